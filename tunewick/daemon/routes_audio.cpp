#include "tunewick/daemon/routes_audio.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "shared/file_name.hpp"
#include "shared/text.hpp"
#include "tunewick/daemon/app.hpp"
#include "tunewick/daemon/ids.hpp"
#include "tunewick/daemon/library.hpp"
#include "tunewick/daemon/playback.hpp"
#include "tunewick/daemon/routes_common.hpp"
#include "tunewick/daemon/supervisor.hpp"

namespace tunewick::daemon::api {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kMaxRange = 1'536'000;  // 32 seconds of frames

Reply pcm_reply(FileBody part) { return Reply::file_part(std::move(part), "application/octet-stream"); }

// What a PCM range needs of its version.
struct Playable {
  std::string id;
  std::uint64_t samples = 0;  // committed frames
  bool finished = false;      // stopped or complete
};

Playable playable(const Job& job) { return {job.id, job.samples, Job::finished(job.status)}; }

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

// What a range request asks for, once read and checked.
struct Asked {
  std::int64_t start = 0, end = 0;
  bool track = false;
};

// The answer to a range request that needs no worker: a refusal, or the
// frames from the kept mix or the recording; none when the worker must
// compute `asked`.
std::optional<Result<Reply>> range_from_files(App& app, const Request& request, const Playable& job, Asked& asked) {
  auto start_it = request.query.find("start");
  auto end_it = request.query.find("end");
  if (start_it == request.query.end() || end_it == request.query.end()) {
    return Result<Reply>(Reply::json_error(404, "unknown session or range"));
  }
  auto start = query_integer(start_it->second);
  if (!start) return Result<Reply>(fail(start.error()));
  auto end = query_integer(end_it->second);
  if (!end) return Result<Reply>(fail(end.error()));
  const auto committed = static_cast<std::int64_t>(std::min<std::uint64_t>(job.samples, std::numeric_limits<std::int64_t>::max()));
  if (*start < 0 || *start > *end || *end - *start > kMaxRange || *end > committed) {
    return Result<Reply>(fail("PCM range is outside committed samples"));
  }
  std::string mix;
  if (auto it = request.query.find("mix"); it != request.query.end()) {
    mix = it->second;
  } else {
    mix = job.finished ? "track" : "preview";
  }
  if (mix != "preview" && !(mix == "track" && job.finished)) {
    return Result<Reply>(fail("Track playback requires a completed or stopped session"));
  }
  const fs::path folder = app.versions() / job.id;
  const auto first = static_cast<std::uint64_t>(*start), last = static_cast<std::uint64_t>(*end);
  asked = {*start, *end, mix == "track"};
  if (asked.track) {
    // Until its mix is kept, the worker computes each range alone.
    if (auto part = app.mixes.kept(job.id, job.samples, first, last)) return Result<Reply>(pcm_reply(std::move(*part)));
  } else if (auto part = playback::raw_frames(folder / "audio.f32", first, last)) {
    return Result<Reply>(pcm_reply(std::move(*part)));
  }
  return std::nullopt;
}

Result<Reply> range(App& app, const Request& request, const Playable& job) {
  Asked asked;
  if (auto answered = range_from_files(app, request, job, asked)) return std::move(*answered);
  return worker_range(app, job, asked.start, asked.end, asked.track);
}

// A version a reader may take as it is (SongQueue::readable_in_place), as a
// range needs it: on the lane that never waits for the worker.
std::optional<Playable> seen(App& app, const std::string& id) {
  // Several ranges a second while a song plays: they need three fields of
  // the record, not the stored options that a whole copy would read from
  // disk under the store lock.
  return app.store.with([&](Store& s) -> std::optional<Playable> {
    const Job* current = s.find(id);
    if (!current || !app.queue.readable_in_place(*current)) return std::nullopt;
    return playable(*current);
  });
}


}  // namespace

std::optional<Result<Reply>> kept_pcm(const RouteInput& in) {
  auto job = seen(in.app, in.id);
  if (!job) return std::nullopt;
  Asked asked;
  return range_from_files(in.app, in.request, *job, asked);
}

Result<Reply> pcm(const RouteInput& in) {
  if (auto job = seen(in.app, in.id)) return range(in.app, in.request, *job);
  auto job = in.app.queue.get_readable(in.id);
  if (!job) return fail(job.error());
  return range(in.app, in.request, playable(*job));
}

Result<Reply> export_audio(const RouteInput& in) {
  auto found = in.app.queue.get_session(in.id);
  if (!found) return fail(found.error());
  const Job& job = *found;
  const std::string format(in.action);
  if (job.samples == 0) return fail("This version has no audio yet");
  const std::string file = fmt::format("export-{}.{}", new_id(), format);
  json::Value data = json::Value::object();
  data.set("id", job.id);
  data.set("samples", static_cast<unsigned long long>(job.samples));
  data.set("format", format);
  data.set("file", file);
  // The title a music library shows, as every client shows the song.
  const json::Value shown = library::public_song(job, false)["title"];
  if (shown.is_string()) data.set("title", shown);
  // A finished song's download reads its kept listening mix.
  if (Job::finished(job.status)) {
    if (auto mix = in.app.mixes.get(job.id, job.samples)) data.set("mix", *mix);
  }
  if (auto written = in.app.engine()->call("export", std::move(data)); !written) {
    const fs::path target = in.app.versions() / job.id / file;
    return fail(written_by_worker(in.app, std::move(written.error()), target.parent_path(), target.string()));
  }
  const char* type = format == "wav" ? "audio/wav" : format == "mp3" ? "audio/mpeg" : "audio/flac";
  Reply reply = Reply::file_reply(in.app.versions() / job.id / file, type, true);
  const std::string short_id = job.id.substr(0, 8);
  const std::string* title = job.song["title"].as_string();
  reply.disposition = fmt::format("attachment; filename=\"tunewick-{}.{}\"; filename*=UTF-8''{}.{}", short_id, format,
                                  text::percent_encode(song_file_name(title ? *title : "", short_id)), format);
  return reply;
}

}  // namespace tunewick::daemon::api
