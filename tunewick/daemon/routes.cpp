#include "tunewick/daemon/routes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "shared/addons.hpp"
#include "shared/atomic_file.hpp"
#include "shared/models.hpp"
#include "shared/settings.hpp"
#include "shared/text.hpp"
#include "shared/update.hpp"
#include "tunewick/daemon/library.hpp"
#include "tunewick/daemon/mod.hpp"
#include "tunewick/daemon/playback.hpp"
#include "tunewick/daemon/web_files.hpp"
#include "tunewick/version.hpp"

namespace tunewick::daemon::api {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kFrameRate = 48'000;
constexpr std::int64_t kMaxRange = 1'536'000;  // 32 seconds of frames
// How deeply a request body may nest. No client document comes near it;
// the bound keeps a small hostile body from reaching the worker's requests,
// the song records and every recursive walk of a value after them.
constexpr std::size_t kMaxBodyDepth = 64;

constexpr std::array<std::string_view, 13> kActions = {"pcm",   "wav",    "mp3",    "flac",   "stop",   "song",   "pause",
                                                        "cover", "score",  "events", "resume", "retake", "metrics"};

tl::unexpected<Error> not_found() { return fail(ErrorKind::not_found, "Not found"); }

// The score add-on is missing or not ready: the page offers to install it.
tl::unexpected<Error> install_first() { return fail(ErrorKind::conflict, "Install SheetSage2 first"); }

bool finished(const Job& job) { return Job::finished(job.status); }

// Header values a route takes as text: visible ASCII, spaces and tabs.
bool visible_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

Result<Reply> json_reply(Result<json::Value> value) {
  if (!value) return fail(value.error());
  return Reply::json(*value);
}

// ---- service-wide routes ----------------------------------------------------

json::Value identity() {
  json::Value doc = json::Value::object();
  doc.set("service", "tunewick");
  doc.set("version", kVersion);
  return doc;
}

Result<Reply> update_route(const json::Value& body) {
  if (auto saved = update::save_choices(body); !saved) return fail(saved.error());
  if (body.is_object() && body["check"] == json::Value(true)) return Reply::json(update::check());
  return Reply::json(update::status());
}

Result<Reply> desktop(bool post, const json::Value& body) {
  json::Value answer = json::Value::object();
  if (!post) {
    const json::Value saved = settings::read()["close_to_tray"];
    answer.set("close_to_tray", saved.is_bool() ? saved : json::Value(false));
    return Reply::json(answer);
  }
  const json::Value* value = body.is_object() ? body.find("close_to_tray") : nullptr;
  if (!value || !value->is_bool()) return fail("close_to_tray must be true or false");
  answer.set("close_to_tray", *value);
  if (auto merged = write_settings(answer); !merged) return fail(merged.error());
  return Reply::json(answer);
}

// The score add-on check: the folder of the body (POST) or the saved one.
Result<Reply> cover_check(App& app, bool post, const json::Value& body) {
  const json::Value folder = post ? (body.is_object() ? body["folder"] : json::Value()) : settings::read()["sheetsage2"];
  if (!folder.is_string()) {
    json::Value none = json::Value::object();
    none.set("ready", false);
    none.set("folder", nullptr);
    none.set("python", nullptr);
    return Reply::json(none);
  }
  json::Value data = json::Value::object();
  data.set("folder", folder);
  auto result = app.engine()->call("cover_check", std::move(data));
  if (!result) return fail(result.error());
  if ((*result)["ready"] == json::Value(true)) {
    json::Value patch = json::Value::object();
    patch.set("sheetsage2", (*result)["folder"]);
    if (auto merged = write_settings(patch); !merged) return fail(merged.error());
  }
  return Reply::json(*result);
}

Result<Reply> profile_options(App& app) {
  if (app.service.profiling()) return fail(ErrorKind::busy, "A performance profile is running");
  return json_reply(app.engine()->call("profile_options", json::Value::object()));
}

Result<std::string> decoded_header(const std::string* header, std::string_view fallback) {
  std::string raw = header && !header->empty() && visible_ascii(*header) ? *header : std::string(fallback);
  std::string decoded = text::percent_decode(raw);
  if (!text::valid_utf8(decoded)) return fail("invalid utf-8 sequence");
  return decoded;
}

Result<Reply> library_upload(App& app, const Request& request) {
  std::error_code ec;
  const bool received = !request.body_file.empty();
  if (received ? fs::file_size(request.body_file, ec) == 0 || ec : request.body.empty()) {
    return fail("The audio file must be smaller than 300 MB");
  }
  auto name = upload_name(request.header("x-filename"));
  if (!name) return fail(name.error());
  auto workspace = decoded_header(request.header("x-workspace"), "");
  if (!workspace) return fail(workspace.error());
  auto stored = received ? app.documents.upload_file(*name, *workspace, request.body_file)
                         : app.documents.upload(*name, *workspace, request.body);
  // An uploaded song is finished as it arrives.
  if (const std::string* id = stored ? (*stored)["id"].as_string() : nullptr) {
    if (auto job = app.store.get(*id); job && job->samples > 0) app.mixes.make_later(job->id, job->samples);
  }
  return json_reply(std::move(stored));
}

// ---- song routes ------------------------------------------------------------

// A version that has not logged anything yet has no log file; the store
// reports the system's not-found error for it.
bool missing_log(const Error& error) { return error.system_code() == ENOENT; }

// Rust-like messages of a signed 64-bit parse without trimming.
Result<std::int64_t> parse_i64(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  bool negative = text.front() == '-';
  std::string_view digits = text;
  if (text.front() == '+' || text.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return fail("invalid digit found in string");
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
  }
  std::string whole = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(whole.data(), whole.data() + whole.size(), value);
  if (error == std::errc::result_out_of_range) {
    return fail(negative ? "number too small to fit in target type" : "number too large to fit in target type");
  }
  if (error != std::errc() || end != whole.data() + whole.size()) return fail("invalid digit found in string");
  return value;
}

// The events page of a song. With `only_seen`, a record the worker has not
// seen yet in this pass gives nullopt without being read: it must go through
// App::get_session first. Polls of a seen record take the store lock once
// and hold it only to look up the status; the log is checked and the page
// built after it is let go, so polls run side by side.
std::optional<Result<Reply>> events(App& app, const Request& request, const std::string& id, bool only_seen) {
  Result<std::int64_t> since = 0;
  if (auto it = request.query.find("since"); it != request.query.end()) {
    since = parse_i64(it->second);
    if (since) since = std::max<std::int64_t>(*since, 0);
  }
  const bool progress = [&] {
    auto it = request.query.find("progress");
    return it != request.query.end() && it->second == "1";
  }();
  std::string status;
  std::optional<json::Value> live;
  EventLogs* logs = nullptr;
  auto read = app.store.with([&](Store& s) -> std::optional<Status> {
    const Job* current = s.find(id);
    if (only_seen && (!current || !current->loaded)) return std::nullopt;
    if (!current) return fail(s.get(id).error());
    if (!since) return fail(since.error());
    status = Job::public_status(current->status);
    if (progress) live = s.progress(id);
    logs = &s.event_logs();
    return Status{};
  });
  if (!read) return std::nullopt;
  if (!*read) return Result<Reply>(fail(read->error()));
  // Read after the status: a save appends its events before it changes the
  // record, so a client that sees a finished status has been given every
  // event before it.
  auto log = logs->read(id);
  if (!log && !missing_log(log.error())) return Result<Reply>(fail(log.error()));
  // Built from the cached text, so polls neither parse nor serialise the
  // events again; the same bytes as the document {events, status, progress}.
  const std::string shown = json::Value(status).dump();
  Reply reply = Reply::json(json::Value::object());
  reply.body.clear();
  reply.body.reserve((log ? (*log)->bytes + (*log)->events.size() : 0) + shown.size() + 64);
  reply.body += R"({"events":)";
  if (log) {
    (*log)->page(static_cast<std::uint64_t>(*since), reply.body);
  } else {
    reply.body += "[]";
  }
  reply.body += R"(,"status":)";
  reply.body += shown;
  if (progress) reply.body += R"(,"progress":)" + (live ? *live : json::Value()).dump();
  reply.body += '}';
  return Result<Reply>(std::move(reply));
}

Reply pcm_reply(FileBody part) { return Reply::file_part(std::move(part), "application/octet-stream"); }

// What a PCM range needs of its version.
struct Playable {
  std::string id;
  std::uint64_t samples = 0;  // committed frames
  bool finished = false;      // stopped or complete
};

Playable playable(const Job& job) { return {job.id, job.samples, finished(job)}; }

// A range the worker computes, bridged and mixed as asked, into a memory file.
Result<Reply> worker_range(App& app, const Playable& job, std::int64_t start, std::int64_t end, bool track) {
  auto into = playback::memory_file();
  if (!into) return fail(into.error());
  json::Value data = json::Value::object();
  data.set("id", job.id);
  data.set("samples", static_cast<unsigned long long>(job.samples));
  data.set("start", static_cast<long long>(start));
  data.set("end", static_cast<long long>(end));
  data.set("track", track);
  data.set("into", into->path);
  if (auto written = app.engine()->call("pcm", std::move(data)); !written) return fail(written.error());
  auto part = std::move(*into).taken();
  if (!part) return fail(part.error());
  return pcm_reply(std::move(*part));
}

Result<Reply> pcm(App& app, const Request& request, const Playable& job) {
  auto start_it = request.query.find("start");
  auto end_it = request.query.find("end");
  if (start_it == request.query.end() || end_it == request.query.end()) {
    return Reply::json_error(404, "unknown session or range");
  }
  auto start = query_integer(start_it->second);
  if (!start) return fail(start.error());
  auto end = query_integer(end_it->second);
  if (!end) return fail(end.error());
  const auto committed = static_cast<std::int64_t>(std::min<std::uint64_t>(job.samples, std::numeric_limits<std::int64_t>::max()));
  if (*start < 0 || *start > *end || *end - *start > kMaxRange || *end > committed) {
    return fail("PCM range is outside committed samples");
  }
  std::string mix;
  if (auto it = request.query.find("mix"); it != request.query.end()) {
    mix = it->second;
  } else {
    mix = job.finished ? "track" : "preview";
  }
  if (mix != "preview" && !(mix == "track" && job.finished)) {
    return fail("Track playback requires a completed or stopped session");
  }
  const fs::path folder = app.versions() / job.id;
  const auto first = static_cast<std::uint64_t>(*start), last = static_cast<std::uint64_t>(*end);
  const bool track = mix == "track";
  if (track) {
    // Until its mix is kept, the worker computes each range alone.
    if (auto part = app.mixes.kept(job.id, job.samples, first, last)) return pcm_reply(std::move(*part));
  } else if (auto part = playback::raw_frames(folder / "audio.f32", first, last)) {
    return pcm_reply(std::move(*part));
  }
  return worker_range(app, job, *start, *end, track);
}

Result<Reply> export_audio(App& app, const Job& job, const std::string& format) {
  if (job.samples == 0) return fail("This version has no audio yet");
  const std::string file = fmt::format("export-{}.{}", new_id(), format);
  json::Value data = json::Value::object();
  data.set("id", job.id);
  data.set("samples", static_cast<unsigned long long>(job.samples));
  data.set("format", format);
  data.set("file", file);
  // A finished song's download reads its kept listening mix.
  if (finished(job)) {
    if (auto mix = app.mixes.get(job.id, job.samples)) data.set("mix", *mix);
  }
  if (auto written = app.engine()->call("export", std::move(data)); !written) return fail(written.error());
  const char* type = format == "wav" ? "audio/wav" : format == "mp3" ? "audio/mpeg" : "audio/flac";
  Reply reply = Reply::file_reply(app.versions() / job.id / file, type, true);
  const std::string short_id = job.id.substr(0, 8);
  const std::string* title = job.song["title"].as_string();
  reply.disposition = fmt::format("attachment; filename=\"tunewick-{}.{}\"; filename*=UTF-8''{}.{}", short_id, format,
                                  text::percent_encode(title ? *title : short_id), format);
  return reply;
}

Result<Reply> get_cover(App& app, const std::string& id) {
  auto job = app.store.get(id);
  if (!job) return fail(job.error());
  const fs::path folder = app.versions() / job->id;
  if (const std::string* upload = job->song["cover_upload"].as_string()) {
    // The name comes from the stored song document: it must stay inside
    // the song folder and name a file there.
    const bool bare = !upload->empty() && *upload != "." && *upload != ".." &&
                      upload->find('/') == std::string::npos && upload->find('\0') == std::string::npos;
    if (!bare) return fail("Invalid cover path");
    const std::string ext = fs::path(*upload).extension().string();
    const char* type = ext == ".webp" ? "image/webp" : ext == ".jpg" ? "image/jpeg" : "image/png";
    return Reply::file_reply(folder / *upload, type, false);
  }
  const bool final = finished(*job);
  const std::string file = final ? "cover-3.png" : "cover-draft.png";
  std::error_code error;
  if (!fs::exists(folder / file, error)) {
    json::Value data = json::Value::object();
    data.set("id", job->id);
    data.set("samples", final ? static_cast<unsigned long long>(job->samples) : 0ULL);
    const json::Value* seed = job->options.is_object() ? job->options.find("seed") : nullptr;
    data.set("seed", seed ? *seed : json::Value());
    data.set("file", file);
    if (auto painted = app.engine()->call("cover", std::move(data)); !painted) return fail(painted.error());
  }
  return Reply::file_reply(folder / file, "image/png", false);
}

// Up to `count` bytes from the start of a file.
Result<std::string> first_bytes(const fs::path& path, std::size_t count) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  std::string bytes(count, '\0');
  const ssize_t n = ::pread(fd, bytes.data(), count, 0);
  const int error = errno;
  ::close(fd);
  if (n < 0) return fail_errno(error);
  bytes.resize(static_cast<std::size_t>(n));
  return bytes;
}

// Moves a body the front end received into a file over `target`, as durably
// as write_atomic writes one: flushed before the rename, the folder after.
Status place_received(const fs::path& received, const fs::path& target) {
  const int fd = ::open(received.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  Status flushed = sync_file(fd);
  ::close(fd);
  if (!flushed) return flushed;
  if (::rename(received.c_str(), target.c_str()) != 0) return fail_errno(errno);
  return sync_folder(target.parent_path());
}

// Whether the bytes begin as an image of this type does.
bool image_signature(std::string_view bytes, std::string_view ext) {
  if (ext == "png") return bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8);
  if (ext == "jpg") return bytes.substr(0, 3) == "\xff\xd8\xff";
  return bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP";
}

Result<Reply> post_cover(App& app, const Request& request, const std::string& id) {
  if (auto job = app.store.get(id); !job) return fail(job.error());
  const std::string* header = request.header("content-type");
  const std::string type = header && visible_ascii(*header) ? *header : std::string();
  const char* ext = type == "image/png" ? "png" : type == "image/jpeg" ? "jpg" : type == "image/webp" ? "webp" : nullptr;
  if (!ext) return fail(fmt::format("'{}'", header ? *header : std::string()));
  // The page shows the file as the type it was stored under; bytes of
  // another kind would be served under a false type.
  const bool received = !request.body_file.empty();
  auto start = received ? first_bytes(request.body_file, 12) : Result<std::string>(request.body.substr(0, 12));
  if (!start) return fail(start.error());
  if (!image_signature(*start, ext)) return fail("The cover must be a PNG, JPEG or WebP image of the type it names");

  auto place = [&](const fs::path& target) -> Status {
    return received ? place_received(request.body_file, target) : write_atomic(target, request.body);
  };
  return json_reply(app.documents.upload_cover(id, ext, place));
}

// The last score of the song's own event log, if any.
Result<std::optional<std::string>> logged_score(App& app, const std::string& id) {
  std::optional<std::string> score;
  std::uint64_t cursor = 0;
  for (;;) {
    auto page = app.store.with([&](Store& s) { return s.events(id, cursor); });
    if (!page) {
      if (missing_log(page.error())) return score;
      return fail(page.error());
    }
    if (page->empty()) return score;
    for (const json::Value& event : *page) {
      const json::Value& seq = event["seq"];
      auto number = seq.as_u64();
      cursor = number ? *number : cursor + 1;
      const std::string* kind = event["event"].as_string();
      if (kind && (*kind == "abc" || *kind == "abc_final")) {
        if (const std::string* text = event["text"].as_string()) score = *text;
      }
    }
  }
}

Result<Reply> score(App& app, const Job& job) {
  const json::Value saved = settings::read()["sheetsage2"];
  const std::string* folder = saved.as_string();
  const bool have_folder = folder && !folder->empty();

  auto found = logged_score(app, job.id);
  if (!found) return fail(found.error());
  if (*found) {
    json::Value answer = json::Value::object();
    answer.set("abc", text::trim(**found));
    answer.set("source", "song");
    answer.set("seconds", static_cast<double>(job.samples) / static_cast<double>(kFrameRate));
    return Reply::json(answer);
  }
  if (!finished(job) || job.samples == 0) return fail("Wait until the song has finished");
  if (!have_folder) return install_first();

  json::Value check = json::Value::object();
  check.set("folder", *folder);
  auto ready = app.engine()->call("cover_check", std::move(check));
  if (!ready) return fail(ready.error());
  if ((*ready)["ready"] != json::Value(true)) return install_first();

  json::Value data = json::Value::object();
  data.set("id", job.id);
  data.set("samples", static_cast<unsigned long long>(job.samples));
  data.set("checkpoint", job.checkpoint ? json::Value(*job.checkpoint) : json::Value());
  data.set("folder", *folder);
  auto result = app.engine()->call("score", std::move(data));
  if (!result) return fail(result.error());

  json::Value abc = json::Value::object();
  abc.set("event", "abc");
  abc.set("text", (*result)["abc"]);
  json::Value end = json::Value::object();
  end.set("event", "stage_end");
  end.set("stage", "abc");
  end.set("reason", "transcribed");
  end.set("seconds", (*result)["transcribe_seconds"]);
  auto saved_events = app.store.with([&](Store& s) -> Status {
    auto current = s.get(job.id);
    if (!current) return fail(current.error());
    return s.save(*current, {std::move(abc), std::move(end)});
  });
  if (!saved_events) return fail(saved_events.error());
  return Reply::json(*result);
}

constexpr std::array<std::string_view, 8> kTimings = {"abc_buffer",       "abc_playable",       "audio_buffer",
                                                      "audio_playable",   "abc_first_render",   "abc_play_requested",
                                                      "audio_first_render", "audio_play_requested"};

std::optional<double> timing_seconds(const json::Value& value) {
  if (auto b = value.as_bool(); value.is_bool() && b) return *b ? 1.0 : 0.0;
  if (value.is_number()) return value.as_f64();
  const std::string* given = value.as_string();
  if (!given) return std::nullopt;
  std::string_view digits = text::trim(*given);
  // One sign at most; from_chars takes "-" but not "+".
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) return std::nullopt;
  }
  double parsed = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return parsed;
}

Result<Reply> metrics(App& app, const Job& job, const json::Value& body) {
  const std::string* kind = body.is_object() ? body["kind"].as_string() : nullptr;
  const bool known = kind && std::find(kTimings.begin(), kTimings.end(), *kind) != kTimings.end();
  auto seconds = body.is_object() ? timing_seconds(body["seconds"]) : std::nullopt;
  if (!known || !seconds || !std::isfinite(*seconds) || *seconds < 0) return fail("invalid browser timing");

  json::Value line = json::Value::object();
  line.set("kind", *kind);
  line.set("seconds", *seconds);
  const std::string text = line.dump() + "\n";
  const fs::path path = app.versions() / job.id / "client_metrics.jsonl";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail_errno(errno);
  // One write per line: appends of concurrent requests do not interleave.
  ssize_t n = ::write(fd, text.data(), text.size());
  int write_error = errno;
  ::close(fd);
  if (n < 0) return fail_errno(write_error);
  if (static_cast<std::size_t>(n) != text.size()) return fail_errno(EIO);
  json::Value answer = json::Value::object();
  answer.set("recorded", true);
  return Reply::json(answer);
}

// ---- service control: settings, shutdown, model wake and initialize ---------
//
// These run under the lifecycle lock, which the router takes around them;
// the shutdown, which only sets a flag, runs without it.

// The folders a models folder may hold the language model in: one per
// precision, then the MLX conversions.
constexpr std::array<std::string_view, 7> kLanguageModelFolders = {"lm",      "lm-int8",     "lm-int4",    "lm-fp8",
                                                                   "lm-mxfp8", "lm-mlx-4bit", "lm-mlx-8bit"};
// The launch keys that choose the models.
constexpr std::array<std::string_view, 6> kSelectionKeys = {"model",   "orv_lm",   "orv_dit",
                                                            "orv_vae", "audiocpp", "audiocpp_version"};
// The audio.cpp build of a selection that names none. This service carries
// no audio.cpp engine, so no build is pinned and an audio.cpp selection
// never gets past its check.
constexpr std::string_view kPinnedAudioCppBuild = "";

using json::text_is;

Reply accepted(json::Value document, int status) {
  Reply reply = Reply::json(document);
  reply.status = status;
  return reply;
}

json::Value flag_document(std::string_view key) {
  json::Value doc = json::Value::object();
  doc.set(key, true);
  return doc;
}

std::string home_folder() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    if (const char* value = std::getenv(name)) return value;
  }
  return ".";
}

// "~" alone is the home folder and "~/rest" a path inside it.
fs::path expand_home(const std::string& text) {
  if (text == "~") return home_folder();
  if (text.rfind("~/", 0) == 0) return fs::path(home_folder()) / text.substr(2);
  return text;
}

Result<fs::path> body_folder(const json::Value& body, std::string_view key) {
  const json::Value* value = body.find(key);
  if (!value) return fail(fmt::format("'{}'", key));
  const std::string* text = value->as_string();
  if (!text) return fail("expected str, bytes or os.PathLike object");
  return expand_home(*text);
}

std::string audiocpp_build(const json::Value& selection, std::string_view fallback) {
  const std::string* build = selection["audiocpp_version"].as_string();
  return build ? *build : std::string(fallback);
}

// Whether `selection` asks for other models than the running `record`;
// `wanted` is the selection's own 1.5-generation choice.
Result<bool> model_changed(const json::Value& selection, const std::optional<addons::Orv15>& wanted,
                           const json::Value& record) {
  const bool audiocpp = text_is(selection, "model", "audiocpp");
  if (audiocpp != text_is(record, "model", "audiocpp")) return true;
  if (audiocpp) {
    return !(selection["audiocpp"] == record["audiocpp"]) ||
           audiocpp_build(selection, kPinnedAudioCppBuild) != audiocpp_build(record, "");
  }
  for (std::string_view family : {"orvane-1.0", "yue2"}) {
    if (text_is(selection, "model", family) != text_is(record, "model", family)) return true;
  }
  auto running = addons::Orv15::from_launch(record);
  if (!running) return fail(running.error());
  if (!wanted && !*running) return false;
  return !(wanted && *running && *wanted == **running);
}

// An adapter path as the worker will load it: absolute, a folder or a
// .safetensors file, in canonical form.
Result<std::string> lora_path(const std::string& text) {
  const fs::path path = text.rfind("~/", 0) == 0 ? fs::path(home_folder()) / text.substr(2) : fs::path(text);
  std::error_code ec;
  const bool usable = path.is_absolute() && (fs::is_directory(path, ec) ||
                                             (fs::is_regular_file(path, ec) && path.extension() == ".safetensors"));
  fs::path canonical = usable ? fs::canonical(path, ec) : fs::path();
  if (!usable || ec) return fail("Choose an existing local LoRA .safetensors file or adapter folder");
  return canonical.string();
}

std::optional<std::string_view> bits_option(App& app) {
  const std::string* bits = app.launch_options()["bits"].as_string();
  return bits ? std::optional<std::string_view>(*bits) : std::nullopt;
}

bool runs_on_mlx(App& app) { return text_is(app.launch_record()["recommended"], "runtime", "mlx"); }

// The files the selection in effect needs are in `folder`.
Status model_files(App& app, const json::Value& selection, const std::optional<addons::Orv15>& orv15,
                   const fs::path& folder, bool changed) {
  if (text_is(selection, "model", "audiocpp")) {
    if (!selection["audiocpp"].is_string()) return fail("Choose an audio.cpp model");
    return fail("Install the pinned audio.cpp engine in Setup");
  }
  if (orv15) return orv15->check(folder);
  if (text_is(selection, "model", "orvane-1.0")) return addons::check_orv10(folder);
  if (text_is(selection, "model", "yue2")) return addons::check_yue2(folder);
  if (changed && runs_on_mlx(app)) {
    if (!models::mlx_ready(models::inspect(folder, std::nullopt), bits_option(app))) {
      return fail("The models directory must contain an MLX language model, drafter, dit and decoder");
    }
    return {};
  }
  std::error_code ec;
  const bool lm = std::any_of(kLanguageModelFolders.begin(), kLanguageModelFolders.end(),
                              [&](std::string_view name) { return fs::is_directory(folder / name, ec); });
  if (!lm || !fs::is_directory(folder / "dit", ec) || !fs::is_directory(folder / "decoder", ec)) {
    return fail("The models directory must contain the lm, dit and decoder folders");
  }
  return {};
}

// Whether a stored version may still be handed to the worker in this pass
// (only the queued ones with `queued_only`).
Result<bool> dispatchable(App& app, bool queued_only) {
  return app.store.with([&](Store& s) -> Result<bool> {
    return std::any_of(s.ids().begin(), s.ids().end(), [&](const std::string& id) {
      const Job& job = *s.find(id);
      return job.admitted && (!queued_only || job.status == SongStatus::queued);
    });
  });
}

// Saves new folders and launch choices and restarts the service with them.
// Nothing runs with them in this pass; a model change on ready models is
// saved as a switch that the next pass keeps or undoes.
Result<Reply> settings_route(App& app, const json::Value& body) {
  if (app.service.profiling()) return fail(ErrorKind::busy, "A performance profile is running");
  if (app.service.shutting_down) return fail(ErrorKind::busy, "Service is shutting down");

  auto folder = body_folder(body, "models");
  if (!folder) return fail(folder.error());
  auto library = body_folder(body, "audio");
  if (!library) return fail(library.error());

  const json::Value& record = app.launch_record();
  const json::Value& saved = record["saved"];
  const bool from_cli = text_is(record, "model_source", "cli");

  const json::Value* given = body.find("launch");
  if (given && given->is_null()) given = nullptr;
  std::optional<json::Value> launch;
  if (given) {
    auto checked = settings::checked_launch(*given);
    if (!checked) return fail(checked.error());
    for (std::string_view key : kSelectionKeys) {
      const json::Value* kept = saved.find(key);
      if (!checked->contains(key) && kept) checked->set(key, *kept);
    }
    launch = std::move(*checked);
  }

  // A model named on the service's command line stays whatever the request
  // asks: the checks look at what runs.
  const json::Value selection = from_cli || !launch ? record : *launch;
  auto orv15 = addons::Orv15::from_launch(selection);
  if (!orv15) return fail(orv15.error());
  auto changed = model_changed(selection, *orv15, record);
  if (!changed) return fail(changed.error());
  bool model_change = *changed;

  const bool lora_asked = given && given->contains("lora");
  if (lora_asked && from_cli) return fail("This service uses command-line model settings. Restart it with --lora");
  if (launch) {
    if (lora_asked || model_change) {
      if (const std::string* lora = (*launch)["lora"].as_string()) {
        auto path = lora_path(*lora);
        if (!path) return fail(path.error());
        launch->set("lora", *path);
      }
    } else {
      for (std::string_view key : {"lora", "lora_scale"}) {
        if (const json::Value* kept = saved.find(key)) launch->set(key, *kept);
      }
    }
  }

  if (auto files = model_files(app, selection, *orv15, *folder, model_change); !files) return fail(files.error());
  auto group = app.queue.current_group();
  if (!group) return fail(group.error());
  if (!group->empty()) return fail(ErrorKind::busy, "A song is being generated; change the directories when it has finished");

  std::error_code ec;
  fs::create_directories(*library, ec);
  if (ec) return fail(Error::system(ec.value()));
  const fs::path models_folder = fs::canonical(*folder, ec);
  if (ec) return fail(Error::system(ec.value()));
  const fs::path library_folder = fs::canonical(*library, ec);
  if (ec) return fail(Error::system(ec.value()));

  // An adapter changes what the language model computes, as a new model does.
  model_change = model_change || lora_asked;
  json::Value change = json::Value::object();
  change.set("models", models_folder.string());
  change.set("audio", library_folder.string());
  if (launch) {
    const std::uint64_t depth = (*launch)["loop_depth"].as_u64().value_or(2);
    if (model_change || record["loop_depth"].as_u64() != depth) {
      auto waiting = dispatchable(app, false);
      if (!waiting) return fail(waiting.error());
      if (*waiting) {
        return fail(ErrorKind::busy, model_change ? "Wait for queued songs to finish before changing models"
                                                  : "Wait for queued songs to finish before changing loop depth");
      }
    }
    change.set("launch", std::move(*launch));
  }

  Status written;
  if (model_change && text_is(app.service.state(), "readiness", "ready")) {
    json::Value before = json::Value::object();
    before.set("models", app.launch_options()["models"]);
    before.set("audio", app.launch_options()["out"]);
    before.set("launch", saved);
    written = settings::ModelSwitch::save(change, before);
  } else {
    written = write_settings(change);
  }
  if (!written) return fail(written.error());

  // Whoever sees shutting_down must also see restart.
  app.service.restart = true;
  app.service.shutting_down = true;
  return accepted(flag_document("restarting"), 202);
}

Result<Reply> shutdown_route(App& app) {
  app.service.restart = false;
  app.service.shutting_down = true;
  return accepted(flag_document("shutting_down"), 202);
}

// Loads models that a deferred start left cold; the worker's facts report
// the warm-up.
Result<Reply> wake(App& app) {
  if (app.service.profiling() || app.service.shutting_down) return fail(ErrorKind::busy, "Model device is busy");
  const bool cold = app.service.with_state([](json::Value& state) {
    if (!text_is(state, "readiness", "cold")) return false;
    state.set("readiness", "warming");
    return true;
  });
  if (cold) {
    auto answer = app.engine()->call("wake", json::Value::object());
    if (!answer) {
      app.service.with_state([](json::Value& state) { state.set("readiness", "failed"); });
      return fail(answer.error());
    }
  }
  return Reply::json(flag_document("accepted"));
}

Result<Reply> initialize(App& app, const json::Value& body) {
  if (auto ready = app.service.require_ready(); !ready) return fail(ready.error());
  if (app.queue.assignment_running) return fail(ErrorKind::busy, "Pause or stop the current generation first");
  auto waiting = dispatchable(app, true);
  if (!waiting) return fail(waiting.error());
  if (*waiting) return fail(ErrorKind::busy, "Pause or stop the current generation first");

  const json::Value& bits = body["weight_bits"];
  const auto width = bits.is_integer() ? bits.as_u64() : std::nullopt;
  if (!width || (*width != 4 && *width != 8 && *width != 16)) return fail("Choose BF16, 8-bit or 4-bit");

  const bool allowed = app.service.with_state([](json::Value& state) {
    if (state["can_initialize"] != json::Value(true)) return false;
    state.set("readiness", "warming");
    return true;
  });
  if (!allowed) return fail("This service cannot change the model precision");
  if (auto started = app.start_initialize(body); !started) {
    // The worker was never asked: the models are as ready as before.
    app.service.with_state([](json::Value& state) { state.set("readiness", "ready"); });
    return fail(started.error());
  }
  auto info = app.info();
  if (!info) return fail(info.error());
  return accepted(std::move(*info), 202);
}

// ---- start-up, service configuration and installed models -------------------

json::Value member_or_null(const json::Value& owner, std::string_view key) {
  const json::Value* value = owner.find(key);
  return value ? *value : json::Value();
}

Result<Reply> startup_document(App& app) {
  auto info = app.info();
  if (!info) return fail(info.error());
  json::Value loads = json::Value::array();
  for (json::Value& event : app.service.models()) loads.push_back(std::move(event));
  json::Value doc = json::Value::object();
  doc.set("models", std::move(loads));
  doc.set("warmup", app.service.warmup());
  doc.set("hardware", app.service.hardware());
  doc.set("models_root", member_or_null(app.launch_options(), "models"));
  doc.set("readiness", member_or_null(*info, "readiness"));
  doc.set("seconds", member_or_null(*info, "warmup_seconds"));
  return Reply::json(doc);
}

// The launch options with what the worker reports it actually runs.
Result<Reply> service_config(App& app) {
  auto info = app.info();
  if (!info) return fail(info.error());
  json::Value doc = app.launch_options().is_object() ? app.launch_options() : json::Value::object();
  for (auto [key, source] : {std::pair{"backend", "audio_backend"}, std::pair{"lm-backend", "lm_backend"},
                             std::pair{"audio-device", "audio_device"}}) {
    if (const std::string* text = (*info)[source].as_string()) doc.set(key, *text);
  }
  if (const std::string* precision = (*info)["brevix_precision"].as_string()) {
    if (*precision == "F16" || *precision == "BF16") {
      doc.set("bits", "16");
    } else if (precision->ends_with("-bit")) {
      doc.set("bits", precision->substr(0, precision->size() - 4));
    }
  }
  return Reply::json(doc);
}

Result<Reply> installed_models(App& app) {
  const json::Value snapshot = app.settings();
  const std::string* text = snapshot["models"].as_string();
  if (!text) return fail("Missing models directory");
  const fs::path folder = *text;
  const models::Inspection found = models::inspect(folder, std::nullopt);
  const bool lm = runs_on_mlx(app) ? models::mlx_ready(found, bits_option(app)) : !found.precisions.empty();

  json::Value doc = json::Value::object();
  doc.set("brevix", lm && found.dit && found.decoder);
  doc.set("yue2", found.weights.yue2 && addons::check_yue2(folder).has_value());
  doc.set("orv10", found.weights.orv10 && addons::check_orv10(folder).has_value());
  json::Value sets = json::Value::array();
  for (const models::Combination& set : found.orv15) {
    json::Value one = json::Value::array();
    one.push_back(set.lm);
    one.push_back(set.dit);
    one.push_back(set.vae);
    sets.push_back(std::move(one));
  }
  doc.set("orv15", std::move(sets));
  return Reply::json(doc);
}

}  // namespace

std::optional<SessionPath> session_path(std::string_view path) {
  constexpr std::string_view prefix = "/api/sessions/";
  if (path.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view rest = path.substr(prefix.size());
  SessionPath out;
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) {
    out.id = std::string(rest);
  } else {
    out.id = std::string(rest.substr(0, slash));
    out.action = std::string(rest.substr(slash + 1));
    if (std::find(kActions.begin(), kActions.end(), out.action) == kActions.end()) return std::nullopt;
  }
  if (!valid_id(out.id)) return std::nullopt;
  return out;
}

Result<std::int64_t> query_integer(std::string_view raw) {
  auto parsed = parse_i64(text::trim(raw));
  if (!parsed) return fail(fmt::format("invalid literal for int() with base 10: '{}'", raw));
  return *parsed;
}

Result<std::string> upload_name(const std::string* header) {
  auto decoded = decoded_header(header, "song");
  if (!decoded) return fail(decoded.error());
  std::string name = decoded->substr(decoded->rfind('/') == std::string::npos ? 0 : decoded->rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") return fail("Missing filename");
  if (name.find('\0') != std::string::npos) return fail("Invalid filename");
  return text::lossy_utf8(name);
}

Result<Reply> session_route(App& app, const Request& request, const json::Value& body) {
  auto route = session_path(request.path);
  if (!route) return not_found();
  const std::string& action = route->action;
  const bool post = request.method == "POST";

  if (post && (action == "stop" || action == "pause" || action == "resume" || action == "retake")) {
    return json_reply(app.queue.control(route->id, action, body));
  }
  if (post && action == "song") return json_reply(app.documents.update_song(route->id, body));
  if (action == "cover") return post ? post_cover(app, request, route->id) : get_cover(app, route->id);

  // Polls are the busiest route: a record the worker has already seen is
  // read in place, not copied first.
  if (!post && action == "events") {
    if (auto answer = events(app, request, route->id, true)) return std::move(*answer);
  }
  // So are the page player's ranges, several a second while a song plays:
  // they need three fields of the record, not the stored options that a
  // whole copy would read from disk under the store lock.
  if (!post && action == "pcm") {
    auto seen = app.store.with([&](Store& s) -> std::optional<Playable> {
      const Job* current = s.find(route->id);
      if (!current || !current->loaded) return std::nullopt;
      return playable(*current);
    });
    if (seen) return pcm(app, request, *seen);
  }
  auto job = app.queue.get_session(route->id);
  if (!job) return fail(job.error());
  if (post) {
    if (action == "score") return score(app, *job);
    if (action == "metrics") return metrics(app, *job, body);
    return not_found();
  }
  if (action == "events") return *events(app, request, job->id, false);
  if (action == "pcm") return pcm(app, request, playable(*job));
  if (action == "wav" || action == "mp3" || action == "flac") return export_audio(app, *job, action);
  return Reply::json(library::public_form(*job));
}

Result<Reply> dispatch(App& app, const Request& request) {
  const std::string& method = request.method;
  const std::string& path = request.path;
  const bool post = method == "POST";
  if (!post && method != "GET") return not_found();

  json::Value body = json::Value::object();
  if (post && !path.ends_with("/cover") && path != "/api/library/upload" && !request.body.empty()) {
    auto parsed = json::parse(request.body, {.max_depth = kMaxBodyDepth});
    if (!parsed) return fail(parsed.error());
    body = std::move(*parsed);
  }
  if (!post) {
    if (auto page = web_files::static_file(path)) return Reply::page(*page);
  }

  // Routes whose owners this service does not have yet answer "Not found"
  // by falling through to the song routes: /api/profile apart from its
  // options.
  if (!post) {
    if (path == "/api/info") return json_reply(app.info());
    if (path == "/api/startup") return startup_document(app);
    if (path == "/api/service/config") return service_config(app);
    if (path == "/api/models/installed") return installed_models(app);
    if (path == "/api/identity") return Reply::json(identity());
    if (path == "/api/settings") return Reply::json(app.settings());
    if (path == "/api/launch") return Reply::json(app.launch_record());
    if (path == "/api/update") return Reply::json(update::status());
    if (path == "/api/desktop") return desktop(false, body);
    if (path == "/api/cover") return cover_check(app, false, body);
    if (path == "/api/profile/options") return profile_options(app);
    if (path == "/api/sessions") return json_reply(app.documents.history(request.query));
    if (path == "/api/prompts") return json_reply(app.documents.prompts(nullptr));
    if (path == "/api/library") return json_reply(app.documents.collections(nullptr));
  } else {
    if (path == "/api/sessions") return json_reply(app.queue.create(body));
    // The routes that change the models hold the lifecycle lock to their
    // end: no song is created or dispatched meanwhile. A shutdown only sets
    // its flag, which every creation and dispatch looks at first, so it
    // never waits behind a worker that is slow to answer.
    if (path == "/api/settings") return app.queue.exclusively([&] { return settings_route(app, body); });
    if (path == "/api/shutdown") return shutdown_route(app);
    if (path == "/api/model/wake") return app.queue.exclusively([&] { return wake(app); });
    if (path == "/api/model/initialize") return app.queue.exclusively([&] { return initialize(app, body); });
    if (path == "/api/update") return update_route(body);
    if (path == "/api/desktop") return desktop(true, body);
    if (path == "/api/cover/setup") return cover_check(app, true, body);
    if (path == "/api/prompts") return json_reply(app.documents.prompts(&body));
    if (path == "/api/library/upload") return library_upload(app, request);
    if (path == "/api/library") return json_reply(app.documents.collections(&body));
  }
  return session_route(app, request, body);
}

Hooks hooks(std::shared_ptr<App> app) {
  Hooks h;
  h.dispatch = [app](const Request& request) { return dispatch(*app, request); };
  h.shutting_down = [app] { return app->service.shutting_down.load(); };
  h.set_shutting_down = [app] { app->service.shutting_down = true; };
  h.stop_worker = [app] { app->engine()->shutdown(); };
  h.upload_folder = [app] { return app->versions(); };
  return h;
}

}  // namespace tunewick::daemon::api
