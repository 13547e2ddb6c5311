#include "tunewick/daemon/routes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "shared/atomic_file.hpp"
#include "shared/settings.hpp"
#include "shared/text.hpp"
#include "shared/update.hpp"
#include "tunewick/daemon/mod.hpp"
#include "tunewick/daemon/web_files.hpp"
#include "tunewick/version.hpp"

namespace tunewick::daemon::api {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kFrameRate = 48'000;
constexpr std::int64_t kMaxRange = 1'536'000;  // 32 seconds of frames

constexpr std::array<std::string_view, 13> kActions = {"pcm",   "wav",    "mp3",    "flac",   "stop",   "song",   "pause",
                                                        "cover", "score",  "events", "resume", "retake", "metrics"};

tl::unexpected<Error> not_found() { return fail("Not found"); }

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool finished(const Job& job) { return job.status == "complete" || job.status == "stopped"; }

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
  auto result = app.engine().call("cover_check", std::move(data));
  if (!result) return fail(result.error());
  if ((*result)["ready"] == json::Value(true)) {
    json::Value patch = json::Value::object();
    patch.set("sheetsage2", (*result)["folder"]);
    if (auto merged = write_settings(patch); !merged) return fail(merged.error());
  }
  return Reply::json(*result);
}

Result<Reply> profile_options(App& app) {
  if (app.with_profiles([](Profiles& p) { return p.active(); })) return fail("A performance profile is running");
  return json_reply(app.engine().call("profile_options", json::Value::object()));
}

// Percent-decoding of a header value; a "%" without two hex digits stays.
std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

Result<std::string> decoded_header(const std::string* header, std::string_view fallback) {
  std::string raw = header && !header->empty() && visible_ascii(*header) ? *header : std::string(fallback);
  std::string decoded = percent_decode(raw);
  if (!text::valid_utf8(decoded)) return fail("invalid utf-8 sequence");
  return decoded;
}

Result<Reply> library_upload(App& app, const Request& request) {
  if (request.body.empty()) return fail("The audio file must be smaller than 300 MB");
  auto name = upload_name(request.header("x-filename"));
  if (!name) return fail(name.error());
  const std::string* workspace_header = request.header("x-workspace");
  auto workspace = decoded_header(workspace_header && visible_ascii(*workspace_header) ? workspace_header : nullptr, "");
  if (!workspace) return fail(workspace.error());
  return json_reply(app.upload(*name, *workspace, request.body));
}

// ---- song routes ------------------------------------------------------------

// A version that has not logged anything yet has no log file; the store
// reports the system's not-found error for it.
bool missing_log(const Error& error) { return error.message() == Error::system(ENOENT).message(); }

Result<Job> stored(App& app, const std::string& id) {
  return app.with_store([&](Store& s) { return s.get(id); });
}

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

Result<Reply> events(App& app, const Request& request, const Job& job) {
  std::int64_t since = 0;
  if (auto it = request.query.find("since"); it != request.query.end()) {
    auto parsed = parse_i64(it->second);
    if (!parsed) return fail(parsed.error());
    since = std::max<std::int64_t>(*parsed, 0);
  }
  const bool progress = [&] {
    auto it = request.query.find("progress");
    return it != request.query.end() && it->second == "1";
  }();
  // The status is read with the page, under one lock: a client that sees a
  // finished status has been given every event before it.
  return app.with_store([&](Store& s) -> Result<Reply> {
    auto current = s.get(job.id);
    if (!current) return fail(current.error());
    auto page = s.events(job.id, static_cast<std::uint64_t>(since));
    if (!page) {
      if (!missing_log(page.error())) return fail(page.error());
      page = std::vector<json::Value>();
    }
    json::Value doc = json::Value::object();
    doc.set("events", json::Value(json::Array(std::move(*page))));
    doc.set("status", Job::public_status(current->status));
    if (progress) {
      auto live = s.progress(job.id);
      doc.set("progress", live ? *live : json::Value());
    }
    return Reply::json(doc);
  });
}

Result<Reply> pcm(App& app, const Request& request, const Job& job) {
  auto start_it = request.query.find("start");
  auto end_it = request.query.find("end");
  if (start_it == request.query.end() || end_it == request.query.end()) {
    json::Value body = json::Value::object();
    body.set("error", "unknown session or range");
    Reply reply = Reply::json(body);
    reply.status = 404;
    return reply;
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
    mix = finished(job) ? "track" : "preview";
  }
  if (mix != "preview" && !(mix == "track" && finished(job))) {
    return fail("Track playback requires a completed or stopped session");
  }
  const std::string file = fmt::format("range-{}.f32", new_id());
  json::Value data = json::Value::object();
  data.set("id", job.id);
  data.set("samples", static_cast<unsigned long long>(job.samples));
  data.set("start", static_cast<long long>(*start));
  data.set("end", static_cast<long long>(*end));
  data.set("track", mix == "track");
  data.set("file", file);
  if (auto written = app.engine().call("pcm", std::move(data)); !written) return fail(written.error());
  return Reply::file_reply(app.versions() / job.id / file, "application/octet-stream", true);
}

Result<Reply> export_audio(App& app, const Job& job, const std::string& format) {
  if (job.samples == 0) return fail("This version has no audio yet");
  const std::string file = fmt::format("export-{}.{}", new_id(), format);
  json::Value data = json::Value::object();
  data.set("id", job.id);
  data.set("samples", static_cast<unsigned long long>(job.samples));
  data.set("format", format);
  data.set("file", file);
  if (auto written = app.engine().call("export", std::move(data)); !written) return fail(written.error());
  const char* type = format == "wav" ? "audio/wav" : format == "mp3" ? "audio/mpeg" : "audio/flac";
  Reply reply = Reply::file_reply(app.versions() / job.id / file, type, true);
  const std::string short_id = job.id.substr(0, 8);
  const std::string* title = job.song["title"].as_string();
  reply.disposition = fmt::format("attachment; filename=\"tunewick-{}.{}\"; filename*=UTF-8''{}.{}", short_id, format,
                                  text::percent_encode(title ? *title : short_id), format);
  return reply;
}

Result<Reply> get_cover(App& app, const std::string& id) {
  auto job = stored(app, id);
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
    if (auto painted = app.engine().call("cover", std::move(data)); !painted) return fail(painted.error());
  }
  return Reply::file_reply(folder / file, "image/png", false);
}

// Whether the bytes begin as an image of this type does.
bool image_signature(std::string_view bytes, std::string_view ext) {
  if (ext == "png") return bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8);
  if (ext == "jpg") return bytes.substr(0, 3) == "\xff\xd8\xff";
  return bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP";
}

Result<Reply> post_cover(App& app, const Request& request, const std::string& id) {
  if (auto job = stored(app, id); !job) return fail(job.error());
  const std::string* header = request.header("content-type");
  const std::string type = header && visible_ascii(*header) ? *header : std::string();
  const char* ext = type == "image/png" ? "png" : type == "image/jpeg" ? "jpg" : type == "image/webp" ? "webp" : nullptr;
  if (!ext) return fail(fmt::format("'{}'", header ? *header : std::string()));
  // The page shows the file as the type it was stored under; bytes of
  // another kind would be served under a false type.
  if (!image_signature(request.body, ext)) return fail("The cover must be a PNG, JPEG or WebP image of the type it names");

  // Two uploads must not interleave their file write and their count.
  std::lock_guard lifecycle(app.lifecycle());
  const std::string name = fmt::format("cover-upload.{}", ext);
  if (auto written = write_atomic(app.versions() / id / name, request.body); !written) return fail(written.error());
  return app.with_store([&](Store& s) -> Result<Reply> {
    auto job = s.get(id);
    if (!job) return fail(job.error());
    const json::Value& old = job->song["cover_version"];
    std::uint64_t version = 1;
    if (old.is_number()) {
      if (auto n = old.as_f64()) version = static_cast<std::uint64_t>(std::max(0.0, *n)) + 1;
    }
    if (!job->song.is_object()) job->song = json::Value::object();
    job->song.set("cover_upload", name);
    job->song.set("cover_version", static_cast<unsigned long long>(version));
    if (auto saved = s.save(*job, {}); !saved) return fail(saved.error());
    auto after = s.get(id);
    if (!after) return fail(after.error());
    const json::Value record = Job::public_form(*after);
    const json::Value* song = record.find("song");
    return Reply::json(song ? *song : json::Value());
  });
}

// The last score of the song's own event log, if any.
Result<std::optional<std::string>> logged_score(App& app, const std::string& id) {
  std::optional<std::string> score;
  std::uint64_t cursor = 0;
  for (;;) {
    auto page = app.with_store([&](Store& s) { return s.events(id, cursor); });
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

std::string trimmed(std::string_view text) {
  const char* space = " \t\r\n\v\f";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(space);
  return std::string(text.substr(first, last - first + 1));
}

Result<Reply> score(App& app, const Job& job) {
  const json::Value saved = settings::read()["sheetsage2"];
  const std::string* folder = saved.as_string();
  const bool have_folder = folder && !folder->empty();

  auto found = logged_score(app, job.id);
  if (!found) return fail(found.error());
  if (*found) {
    json::Value answer = json::Value::object();
    answer.set("abc", trimmed(**found));
    answer.set("source", "song");
    answer.set("seconds", static_cast<double>(job.samples) / static_cast<double>(kFrameRate));
    return Reply::json(answer);
  }
  if (!finished(job) || job.samples == 0) return fail("Wait until the song has finished");
  if (!have_folder) return fail("Install SheetSage2 first");

  json::Value check = json::Value::object();
  check.set("folder", *folder);
  auto ready = app.engine().call("cover_check", std::move(check));
  if (!ready) return fail(ready.error());
  if ((*ready)["ready"] != json::Value(true)) return fail("Install SheetSage2 first");

  json::Value data = json::Value::object();
  data.set("id", job.id);
  data.set("samples", static_cast<unsigned long long>(job.samples));
  data.set("checkpoint", job.checkpoint ? json::Value(*job.checkpoint) : json::Value());
  data.set("folder", *folder);
  auto result = app.engine().call("score", std::move(data));
  if (!result) return fail(result.error());

  json::Value abc = json::Value::object();
  abc.set("event", "abc");
  abc.set("text", (*result)["abc"]);
  json::Value end = json::Value::object();
  end.set("event", "stage_end");
  end.set("stage", "abc");
  end.set("reason", "transcribed");
  end.set("seconds", (*result)["transcribe_seconds"]);
  auto saved_events = app.with_store([&](Store& s) -> Status {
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
  const std::string* text = value.as_string();
  if (!text) return std::nullopt;
  std::string t = trimmed(*text);
  std::string_view digits = t;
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
  auto bad = [&] { return fail(fmt::format("invalid literal for int() with base 10: '{}'", raw)); };
  std::string_view text = raw;
  const char* space = " \t\r\n\v\f";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return bad();
  text = text.substr(first, text.find_last_not_of(space) - first + 1);
  auto parsed = parse_i64(text);
  if (!parsed) return bad();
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
    return json_reply(app.control(route->id, action, body));
  }
  // Song edits belong to the song library, which this service does not
  // have yet.
  if (post && action == "song") return not_found();
  if (action == "cover") return post ? post_cover(app, request, route->id) : get_cover(app, route->id);

  auto job = app.get_session(route->id);
  if (!job) return fail(job.error());
  if (post) {
    if (action == "score") return score(app, *job);
    if (action == "metrics") return metrics(app, *job, body);
    return not_found();
  }
  if (action == "events") return events(app, request, *job);
  if (action == "pcm") return pcm(app, request, *job);
  if (action == "wav" || action == "mp3" || action == "flac") return export_audio(app, *job, action);
  return Reply::json(Job::public_form(*job));
}

Result<Reply> dispatch(App& app, const Request& request) {
  const std::string& method = request.method;
  const std::string& path = request.path;
  const bool post = method == "POST";
  if (!post && method != "GET") return not_found();

  json::Value body = json::Value::object();
  if (post && !ends_with(path, "/cover") && path != "/api/library/upload" && !request.body.empty()) {
    auto parsed = json::parse(request.body);
    if (!parsed) return fail(parsed.error());
    body = std::move(*parsed);
  }
  if (!post) {
    if (auto page = web_files::static_file(path)) {
      Reply reply;
      reply.content_type = std::string(page->content_type);
      reply.body = std::string(page->body);
      return reply;
    }
  }

  // Routes whose owners this service does not have yet answer "Not found"
  // by falling through to the song routes: /api/startup, /api/service/config,
  // /api/models/installed, /api/prompts, GET /api/sessions,
  // /api/settings (POST), /api/shutdown, /api/model/*, and /api/profile
  // apart from its options.
  if (!post) {
    if (path == "/api/info") return json_reply(app.info());
    if (path == "/api/identity") return Reply::json(identity());
    if (path == "/api/settings") return Reply::json(app.settings());
    if (path == "/api/launch") return Reply::json(app.launch_record());
    if (path == "/api/update") return Reply::json(update::status());
    if (path == "/api/desktop") return desktop(false, body);
    if (path == "/api/cover") return cover_check(app, false, body);
    if (path == "/api/profile/options") return profile_options(app);
    if (path == "/api/library") return json_reply(app.collections(nullptr));
  } else {
    if (path == "/api/sessions") return json_reply(app.create(body));
    if (path == "/api/update") return update_route(body);
    if (path == "/api/desktop") return desktop(true, body);
    if (path == "/api/cover/setup") return cover_check(app, true, body);
    if (path == "/api/library/upload") return library_upload(app, request);
    if (path == "/api/library") return json_reply(app.collections(&body));
  }
  return session_route(app, request, body);
}

Hooks hooks(std::shared_ptr<App> app) {
  Hooks h;
  h.dispatch = [app](const Request& request) { return dispatch(*app, request); };
  h.shutting_down = [app] { return app->shutting_down.load(); };
  h.set_shutting_down = [app] { app->shutting_down = true; };
  h.stop_worker = [app] { app->engine().shutdown(); };
  return h;
}

}  // namespace tunewick::daemon::api
