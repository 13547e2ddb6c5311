#include "tunewick/daemon/routes_songs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "shared/settings.hpp"
#include "shared/text.hpp"
#include "tunewick/daemon/app.hpp"
#include "tunewick/daemon/library.hpp"
#include "tunewick/daemon/routes_common.hpp"

namespace tunewick::daemon::api {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kFrameRate = 48'000;

constexpr std::array<std::string_view, 8> kTimings = {"abc_buffer",       "abc_playable",       "audio_buffer",
                                                      "audio_playable",   "abc_first_render",   "abc_play_requested",
                                                      "audio_first_render", "audio_play_requested"};

// The score add-on is missing or not ready: the page offers to install it.
tl::unexpected<Error> install_first() { return fail(ErrorKind::conflict, "Install SheetSage2 first"); }

// A version that has not logged anything yet has no log file; the store
// reports the system's not-found error for it.
bool missing_log(const Error& error) { return error.system_code() == ENOENT; }

// Why a failed version failed: the message of the last error event of its
// log. Every way into `failed` logs that event with the status, and a save
// appends its events before it changes the record, so a record read as
// failed finds it. None when the log has no such event.
Result<std::optional<std::string>> failure_reason(App& app, const std::string& id) {
  EventLogs* logs = app.store.with([](Store& s) { return &s.event_logs(); });
  auto log = logs->read(id);
  if (!log) {
    if (missing_log(log.error())) return std::optional<std::string>();
    return fail(log.error());
  }
  const auto& events = (*log)->events;
  for (auto event = events.rbegin(); event != events.rend(); ++event) {
    auto parsed = json::parse(event->second);
    if (!parsed) return fail(parsed.error());
    if ((*parsed)["event"] != json::Value("error")) continue;
    if (const std::string* message = (*parsed)["message"].as_string()) return std::optional<std::string>(*message);
    return std::optional<std::string>();
  }
  return std::optional<std::string>();
}

// The events page of a song. With `only_seen`, a record that is not readable
// in place (SongQueue::readable_in_place) gives nullopt without being read:
// it must go through SongQueue::get_readable first. Polls of a seen record take the store lock once
// and hold it only to look up the status; the log is checked and the page
// built after it is let go, so polls run side by side.
std::optional<Result<Reply>> events_page(App& app, const Request& request, const std::string& id, bool only_seen) {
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
    if (only_seen && (!current || !app.queue.readable_in_place(*current))) return std::nullopt;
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

// The score the add-on in `folder` transcribes from the song, with its two
// events logged.
Result<Reply> transcribe(App& app, const Job& job, const std::string& folder) {
  json::Value check = json::Value::object();
  check.set("folder", folder);
  auto ready = app.engine()->call("cover_check", std::move(check));
  if (!ready) return fail(ready.error());
  if ((*ready)["ready"] != json::Value(true)) return install_first();

  json::Value data = json::Value::object();
  data.set("id", job.id);
  data.set("samples", static_cast<unsigned long long>(job.samples));
  data.set("checkpoint", job.checkpoint ? json::Value(*job.checkpoint) : json::Value());
  data.set("folder", folder);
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

// Appends one line to the file in a single write, so that the lines of
// concurrent requests do not interleave.
Status append_line(const fs::path& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail_errno(errno);
  ssize_t n = ::write(fd, line.data(), line.size());
  int write_error = errno;
  ::close(fd);
  if (n < 0) return fail_errno(write_error);
  if (static_cast<std::size_t>(n) != line.size()) return fail_errno(EIO);
  return {};
}

}  // namespace

Result<Reply> create(const RouteInput& in) { return json_reply(in.app.queue.create(in.body)); }

// A song's public form; a failed one carries why it failed.
Result<Reply> document_of(App& app, const Job& job) {
  json::Value document = library::public_form(job);
  if (job.status == SongStatus::failed) {
    auto reason = failure_reason(app, job.id);
    if (!reason) return fail(reason.error());
    if (*reason) document.set("error", std::move(**reason));
  }
  return Reply::json(std::move(document));
}

Result<Reply> song_document(const RouteInput& in) {
  auto job = in.app.queue.get_readable(in.id);
  if (!job) return fail(job.error());
  return document_of(in.app, *job);
}

std::optional<Result<Reply>> seen_song(const RouteInput& in) {
  auto job = in.app.store.with([&](Store& s) -> std::optional<Result<Job>> {
    const Job* current = s.find(in.id);
    if (current && !in.app.queue.readable_in_place(*current)) return std::nullopt;
    return s.get(in.id);
  });
  if (!job) return std::nullopt;
  if (!*job) return Result<Reply>(fail(job->error()));
  return document_of(in.app, **job);
}

// Polls are the busiest route: a record the worker has already seen is
// read in place, not copied first.
std::optional<Result<Reply>> seen_events(const RouteInput& in) { return events_page(in.app, in.request, in.id, true); }

Result<Reply> events(const RouteInput& in) {
  if (auto answer = seen_events(in)) return std::move(*answer);
  auto job = in.app.queue.get_readable(in.id);
  if (!job) return fail(job.error());
  return *events_page(in.app, in.request, job->id, false);
}

Result<Reply> control(const RouteInput& in) { return json_reply(in.app.queue.control(in.id, in.action, in.body)); }

Result<Reply> update_song(const RouteInput& in) { return json_reply(in.app.documents.update_song(in.id, in.body)); }

Result<Reply> score(const RouteInput& in) {
  auto job = in.app.queue.get_session(in.id);
  if (!job) return fail(job.error());
  const json::Value saved = settings::read()["sheetsage2"];
  const std::string* folder = saved.as_string();
  const bool have_folder = folder && !folder->empty();

  auto found = logged_score(in.app, job->id);
  if (!found) return fail(found.error());
  if (*found) {
    json::Value answer = json::Value::object();
    answer.set("abc", text::trim(**found));
    answer.set("source", "song");
    answer.set("seconds", static_cast<double>(job->samples) / static_cast<double>(kFrameRate));
    return Reply::json(answer);
  }
  if (!Job::finished(job->status) || job->samples == 0) return fail("Wait until the song has finished");
  if (!have_folder) return install_first();
  return transcribe(in.app, *job, *folder);
}

Result<Reply> metrics(const RouteInput& in) {
  auto job = in.app.queue.get_session(in.id);
  if (!job) return fail(job.error());
  const json::Value& body = in.body;
  const std::string* kind = body.is_object() ? body["kind"].as_string() : nullptr;
  const bool known = kind && std::find(kTimings.begin(), kTimings.end(), *kind) != kTimings.end();
  auto seconds = body.is_object() ? timing_seconds(body["seconds"]) : std::nullopt;
  if (!known || !seconds || !std::isfinite(*seconds) || *seconds < 0) return fail("invalid browser timing");

  json::Value line = json::Value::object();
  line.set("kind", *kind);
  line.set("seconds", *seconds);
  if (auto appended = append_line(in.app.versions() / job->id / "client_metrics.jsonl", line.dump() + "\n");
      !appended) {
    return fail(appended.error());
  }
  json::Value answer = json::Value::object();
  answer.set("recorded", true);
  return Reply::json(answer);
}

Result<Reply> post_without_route(const RouteInput& in) {
  if (auto job = in.app.queue.get_session(in.id); !job) return fail(job.error());
  return not_found();
}

}  // namespace tunewick::daemon::api
