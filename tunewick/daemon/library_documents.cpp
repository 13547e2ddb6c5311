#include "tunewick/daemon/library_documents.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "shared/atomic_file.hpp"
#include "shared/files.hpp"
#include "tunewick/daemon/ids.hpp"
#include "tunewick/daemon/library.hpp"
#include "tunewick/daemon/log_line.hpp"

namespace tunewick::daemon {
namespace {

namespace fs = std::filesystem;

// The last line of a text whose final line feed (and a carriage return before
// it) ends the last line rather than starting a new one; none for "".
std::optional<std::string_view> last_line(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.back() == '\n') {
    text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  }
  const std::size_t newline = text.rfind('\n');
  return newline == std::string_view::npos ? text : text.substr(newline + 1);
}

// The record of an older-layout version from its header in the worker's
// index and its folder's song document and event log.
Result<Job> legacy_job(const json::Value& header, const std::string& id, const fs::path& folder) {
  json::Value song = json::Value::object();
  if (auto text = read_file_if_readable(folder / "song.json")) {
    if (auto parsed = json::parse(*text)) {
      if (!parsed->is_object()) return fail("Invalid old song");
      song = std::move(*parsed);
    }
  }

  double elapsed = 0.0;
  if (auto text = read_file_if_readable(folder / "events.jsonl")) {
    if (auto line = last_line(*text)) {
      auto event = json::parse(*line);
      if (!event) return fail(event.error());
      elapsed = (*event)["elapsed"].as_f64().value_or(0.0);
    }
  }

  Job job;
  job.id = id;
  // The older layout's own statuses are taken over as they are.
  const std::string* status = header["status"].as_string();
  job.status = status ? SongStatus::read(*status) : SongStatus::failed;
  job.saved_status = job.status;
  job.checkpoint = "state.npz";
  job.options = header["options"];
  job.input = header["options"];
  json::Value contract = json::Value::object();
  contract.set("schema", "legacy");
  job.parameter_contract = std::move(contract);
  job.song = std::move(song);
  job.samples = header["committed"].as_u64().value_or(0);
  job.saved_samples = job.samples;
  job.capacity = 1;
  job.updated = header["updated"].as_f64().value_or(now());
  job.elapsed = elapsed;
  return job;
}

}  // namespace

LibraryDocuments::LibraryDocuments(fs::path versions, LockedStore& store, SongQueue& queue, const EngineSlot& engine)
    : versions_(std::move(versions)), store_(store), queue_(queue), engine_(engine) {}

// ---- workspaces, playlists, history, saved prompts and song edits ---------------

Result<json::Value> LibraryDocuments::collections(const json::Value* request) {
  // Read before the store lock, so that no two data locks are held together.
  // A group that dispatch adds meanwhile takes only versions that are queued
  // and admitted, which no deletion takes either.
  const std::vector<std::string> busy = request ? queue_.in_worker() : std::vector<std::string>();
  return store_.with([&](Store& s) -> Result<json::Value> {
    auto document = s.document("library", library::default_collections());
    if (!document) return fail(document.error());
    if (!request) return std::move(*document);
    return library::apply_collections(s, std::move(*document), *request, busy);
  });
}

Result<json::Value> LibraryDocuments::history(const std::map<std::string, std::string>& query) {
  auto checked = library::history_query(query);
  if (!checked) return fail(checked.error());
  return store_.with([&](Store& s) -> Result<json::Value> {
    auto collections = s.document("library", library::default_collections());
    if (!collections) return fail(collections.error());
    return s.history(*checked, *collections);
  });
}

Result<json::Value> LibraryDocuments::prompts(const json::Value* request) {
  return store_.with([&](Store& s) -> Result<json::Value> {
    json::Value empty = json::Value::object();
    empty.set("prompts", json::Value::array());
    auto document = s.document("prompts", std::move(empty));
    if (!document) return fail(document.error());
    auto listing = library::prompt_listing(std::move(*document));
    if (!listing) return fail(listing.error());
    if (!request) return std::move(*listing);

    auto change = library::prompt_action(std::move(*listing), *request, new_id(), now());
    if (!change) return fail(change.error());
    if (change->document) {
      if (auto stored = s.put_document("prompts", *change->document); !stored) return fail(stored.error());
    }
    return std::move(change->prompt);
  });
}

Result<json::Value> LibraryDocuments::update_song(std::string_view id, const json::Value& request) {
  // New text for the options is only taken for a version whose files the
  // worker has confirmed in this pass.
  if (request.contains("caption") || request.contains("lyrics")) {
    if (auto confirmed = queue_.get_session(id); !confirmed) return fail(confirmed.error());
  }
  // Read, edited and saved under one holding of the store lock: the queue
  // changes records the same way, so neither change can undo the other.
  return store_.with([&](Store& s) -> Result<json::Value> {
    auto record = s.get(id);
    if (!record) return fail(record.error());
    if (auto edited = library::edit_song(*record, request, now()); !edited) return fail(edited.error());
    if (auto saved = s.save(*record, {}); !saved) return fail(saved.error());
    std::error_code ec;
    const bool final = fs::is_regular_file(versions_ / record->id / "cover-3.png", ec);
    return library::public_with_cover(*record, final)["song"];
  });
}

Result<json::Value> LibraryDocuments::upload_cover(std::string_view id, std::string_view ext,
                                                   const std::function<Status(const fs::path&)>& place) {
  MutexLock covers(covers_mutex_);
  const std::string name = fmt::format("cover-upload.{}", ext);
  if (auto written = place(versions_ / std::string(id) / name); !written) return fail(written.error());
  return store_.with([&](Store& s) -> Result<json::Value> {
    auto job = s.get(id);
    if (!job) return fail(job.error());
    auto uploads = cover_version(job->song);
    if (!uploads) return fail(uploads.error());
    if (!job->song.is_object()) job->song = json::Value::object();
    job->song.set("cover_upload", name);
    job->song.set("cover_version", static_cast<unsigned long long>(*uploads + 1));
    // One count past the largest would make the record unreadable at the next start.
    if (auto counted = cover_version(job->song); !counted) return fail(counted.error());
    if (auto saved = s.save(*job, {}); !saved) return fail(saved.error());
    auto after = s.get(id);
    if (!after) return fail(after.error());
    const json::Value record = library::public_form(*after);
    const json::Value* song = record.find("song");
    return song ? *song : json::Value();
  });
}

// ---- songs from outside -------------------------------------------------------

namespace {

// Removes a version folder that never got a record, so that a failed upload
// leaves nothing of its file (which may be hundreds of megabytes) behind.
// The outcome stays the upload's own error.
void discard_folder(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) log_line(fmt::format("Removing the failed upload {}: {}", folder.string(), ec.message()));
}

Status write_upload(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail_errno(errno);
  Status written = write_all(fd, bytes);
  if (::close(fd) != 0 && written) written = fail_errno(errno);
  return written;
}

}  // namespace

Result<json::Value> LibraryDocuments::upload(std::string_view name, std::string_view workspace, std::string_view bytes) {
  return store_upload(name, workspace, [&](const fs::path& target) { return write_upload(target, bytes); });
}

Result<json::Value> LibraryDocuments::upload_file(std::string_view name, std::string_view workspace, const fs::path& received) {
  return store_upload(name, workspace, [&](const fs::path& target) -> Status {
    if (::rename(received.c_str(), target.c_str()) != 0) return fail_errno(errno);
    return {};
  });
}

Result<json::Value> LibraryDocuments::store_upload(std::string_view name, std::string_view workspace,
                                      const std::function<Status(const fs::path&)>& place) {
  const std::string id = new_id();
  const fs::path folder = versions_ / id;
  std::error_code ec;
  fs::create_directories(versions_, ec);
  if (ec) return fail(Error::system(ec.value()));
  // Made here and nowhere else, so removing it on failure cannot take
  // anything that another part wrote.
  if (::mkdir(folder.c_str(), 0777) != 0) return fail_errno(errno);

  auto stored = [&]() -> Result<json::Value> {
    if (auto placed = place(folder / "upload"); !placed) return fail(placed.error());

    json::Value data = json::Value::object();
    data.set("id", id);
    data.set("name", name);
    auto answer = engine_.get()->call("upload", std::move(data));
    if (!answer) return fail(answer.error());
    if (::unlink((folder / "upload").c_str()) != 0) return fail_errno(errno);

    const std::optional<std::uint64_t> samples = (*answer)["samples"].as_u64();
    if (!samples || !(*answer)["samples"].is_integer()) return fail("Missing audio length");

    Job job;
    job.id = id;
    job.status = SongStatus::complete;
    job.saved_status = SongStatus::complete;
    job.options = (*answer)["options"];
    job.input = job.options;
    json::Value contract = json::Value::object();
    contract.set("schema", "upload");
    job.parameter_contract = std::move(contract);
    job.samples = *samples;
    job.saved_samples = *samples;
    job.capacity = 1;
    job.updated = now();
    job.loaded = true;
    json::Value metadata = json::Value::object();
    metadata.set("workspace", workspace);
    job.song = library::song(job.options, metadata);
    job.song.set("title", (*answer)["title"]);

    json::Value audio = json::Value::object();
    audio.set("event", "audio");
    audio.set("start", 0);
    audio.set("end", static_cast<unsigned long long>(*samples));
    audio.set("sample_rate", 48000);
    audio.set("retained", true);
    json::Value status = json::Value::object();
    status.set("event", "status");
    status.set("status", "complete");
    status.set("samples", static_cast<unsigned long long>(*samples));
    auto saved = store_.with([&](Store& s) { return s.save(job, {std::move(audio), std::move(status)}); });
    if (!saved) return fail(saved.error());
    return library::public_form(job);
  }();
  if (!stored) discard_folder(folder);
  return stored;
}

Status LibraryDocuments::import() {
  std::string after;
  for (;;) {
    json::Value data = json::Value::object();
    data.set("after", after);
    auto answer = engine_.get()->call("import", std::move(data));
    if (!answer) return fail(answer.error());

    const json::Array* records = (*answer)["records"].as_array();
    if (!records) return fail("Invalid legacy index");
    auto registered = store_.with([&](Store& s) -> Status {
      for (const json::Value& header : *records) {
        const std::string* id = header["id"].as_string();
        // A damaged record of an older song is no older song to import
        // over it: it stays as the user left it.
        if (!id || !valid_id(*id) || s.find(*id) || s.left_out(*id)) continue;
        auto job = legacy_job(header, *id, versions_ / *id);
        if (!job) return fail(job.error());
        if (auto one = s.register_job(*job); !one) return one;
      }
      return {};
    });
    if (!registered) return registered;

    const std::string* next = (*answer)["next"].as_string();
    if (!next) return {};
    after = *next;
  }
}

}  // namespace tunewick::daemon
