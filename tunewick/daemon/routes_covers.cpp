#include "tunewick/daemon/routes_covers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "shared/atomic_file.hpp"
#include "shared/settings.hpp"
#include "tunewick/daemon/app.hpp"
#include "tunewick/daemon/json_file.hpp"
#include "tunewick/daemon/routes_common.hpp"

namespace tunewick::daemon::api {
namespace {

namespace fs = std::filesystem;

// The add-on check of `folder`; the folder is saved once it is ready.
Result<Reply> check_add_on(App& app, const json::Value& folder) {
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

// The worker paints the cover into the song folder unless it is there.
Status paint(App& app, const Job& job, const std::string& file, bool final) {
  std::error_code error;
  if (fs::exists(app.versions() / job.id / file, error)) return {};
  json::Value data = json::Value::object();
  data.set("id", job.id);
  data.set("samples", final ? static_cast<unsigned long long>(job.samples) : 0ULL);
  const json::Value* seed = job.options.is_object() ? job.options.find("seed") : nullptr;
  data.set("seed", seed ? *seed : json::Value());
  data.set("file", file);
  if (auto painted = app.engine()->call("cover", std::move(data)); !painted) return fail(painted.error());
  return {};
}

// The cover a song shows: the uploaded one, else the painted one (the
// draft while the song runs), which may not be painted yet.
struct Cover {
  std::string file;
  const char* type;
  bool painted;  // the worker paints it when it is missing
  bool final;    // painted from the finished song
};

Result<Cover> cover_of(const Job& job) {
  if (const std::string* upload = job.song["cover_upload"].as_string()) {
    // The name comes from the stored song document: it must stay inside
    // the song folder and name a file there.
    const bool bare = !upload->empty() && *upload != "." && *upload != ".." &&
                      upload->find('/') == std::string::npos && upload->find('\0') == std::string::npos;
    if (!bare) return fail("Invalid cover path");
    const std::string ext = fs::path(*upload).extension().string();
    const char* type = ext == ".webp" ? "image/webp" : ext == ".jpg" ? "image/jpeg" : "image/png";
    return Cover{*upload, type, false, false};
  }
  const bool final = Job::finished(job.status);
  return Cover{final ? "cover-3.png" : "cover-draft.png", "image/png", true, final};
}

}  // namespace

Result<Reply> add_on_check(const RouteInput& in) { return check_add_on(in.app, settings::read()["sheetsage2"]); }

Result<Reply> add_on_setup(const RouteInput& in) {
  return check_add_on(in.app, in.body.is_object() ? in.body["folder"] : json::Value());
}

std::optional<Result<Reply>> made_cover(const RouteInput& in) {
  auto job = in.app.store.get(in.id);
  if (!job) return Result<Reply>(fail(job.error()));
  auto cover = cover_of(*job);
  if (!cover) return Result<Reply>(fail(cover.error()));
  const fs::path file = in.app.versions() / job->id / cover->file;
  std::error_code error;
  if (cover->painted && !fs::exists(file, error)) return std::nullopt;
  return Result<Reply>(Reply::file_reply(file, cover->type, false));
}

Result<Reply> song_cover(const RouteInput& in) {
  auto job = in.app.store.get(in.id);
  if (!job) return fail(job.error());
  auto cover = cover_of(*job);
  if (!cover) return fail(cover.error());
  if (cover->painted) {
    if (auto painted = paint(in.app, *job, cover->file, cover->final); !painted) return fail(painted.error());
  }
  return Reply::file_reply(in.app.versions() / job->id / cover->file, cover->type, false);
}

Result<Reply> upload_cover(const RouteInput& in) {
  const Request& request = in.request;
  if (auto job = in.app.store.get(in.id); !job) return fail(job.error());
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
  return json_reply(in.app.documents.upload_cover(in.id, ext, place));
}

}  // namespace tunewick::daemon::api
