#include "tunewick/daemon/store.hpp"

#include <sys/stat.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "shared/atomic_file.hpp"
#include "shared/files.hpp"
#include "tunewick/daemon/execution_fact.hpp"
#include "tunewick/daemon/ids.hpp"
#include "tunewick/daemon/json_file.hpp"
#include "tunewick/daemon/library_text.hpp"

namespace tunewick::daemon {
namespace {

namespace fs = std::filesystem;

constexpr const char* kInterrupted = "Service or engine interrupted; execution was not replayed";

Error os_error(const std::error_code& ec) { return Error::system(ec.value()); }

// The system's error for what was just tried on `path`, naming the file.
tl::unexpected<Error> path_failure(std::string_view what, const fs::path& path) {
  return fail(Error::system(errno).context(fmt::format("{} {}", what, path.string())));
}

Status rename_path(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail(Error::system(errno).context(fmt::format("Cannot move {} to {}", from.string(), to.string())));
  }
  return {};
}

// A version that the dispatcher and the worker's facts leave alone: memory
// keeps the small part of its record, the file the rest.
bool kept_on_disk(const Job& job) { return !job.admitted && !job.reserved && !Job::in_flight(job.status); }

void keep_on_disk(SavedJob& saved) {
  if (!kept_on_disk(saved.job)) return;
  saved.job.options = json::Value();
  saved.job.input = json::Value();
  saved.job.parameter_contract = json::Value();
  saved.on_disk = true;
}

// A version left out as damaged keeps its files as the user left them.
std::string damaged_song(std::string_view id) {
  return fmt::format("Song {} is left out of the library as damaged; its files stay as they are", id);
}

bool keeps_live(const SongStatus& status) {
  return status == SongStatus::paused || status == SongStatus::running || status == SongStatus::pausing;
}

// The record of a failed version. It never runs on from its checkpoint:
// what it committed, past the checkpoint or without one, is what every
// later pass plays. Alone, it fails a version in memory, whose record on
// disk says otherwise until save_unwritten() writes it.
void fail_in_memory(Job& job) {
  job.status = SongStatus::failed;
  job.saved_status = SongStatus::failed;
  job.saved_samples = job.samples;
}

// The status change of a transition, made on `job`, and the events it logs.
std::vector<json::Value> status_change(Job& job, SongStatus status) {
  job.status = status;
  if (status == SongStatus::failed || status == SongStatus::stopped) {
    job.updated = now();
    job.saved_status = job.status;
  }
  if (status == SongStatus::failed) fail_in_memory(job);
  std::vector<json::Value> events;
  if (status == SongStatus::queued || status == SongStatus::dispatching || status == SongStatus::preparing) {
    return events;
  }
  json::Value event = json::Value::object();
  event.set("event", "status");
  const bool pausing = status == SongStatus::pausing;
  event.set("status", pausing ? std::string(status.text()) : Job::public_status(status));
  if (!pausing) event.set("samples", static_cast<unsigned long long>(job.samples));
  events.push_back(std::move(event));
  return events;
}

}  // namespace

Error no_song(std::string_view id) {
  return Error::typed(UnknownSong(std::string(id)), fmt::format("No song {}", id)).with_kind(ErrorKind::not_found);
}

namespace {

// A version as opening the store reads it: its record with the restore rules
// applied, cut to what memory keeps, and its history row.
struct Loaded {
  SavedJob saved;
  library::HistoryIndex::Row row;
  // Written in flight without durable progress: the frames its record committed.
  std::optional<std::uint64_t> interrupted;
};

// A version folder left out as damaged, with the creation number its files
// still tell, if any.
struct Damaged {
  DamagedVersion version;
  std::optional<std::uint64_t> order;
};

// What opening the store makes of one folder: nothing (no session.json), a
// version, or a damaged one.
using Found = std::variant<std::monostate, Loaded, Damaged>;

// A failure of the process rather than of the files: the same version reads
// once descriptors or memory are to be had again, so it is no damage.
bool short_of_resources(const Error& error) {
  const int code = error.system_code();
  return code == EMFILE || code == ENFILE || code == ENOMEM;
}

Result<Found> damage(const fs::path& folder, Error error, std::optional<std::uint64_t> order) {
  if (short_of_resources(error)) return fail(std::move(error));
  return Found(Damaged{.version = {.folder = folder, .error = std::move(error)}, .order = order});
}

// The creation number at the head of a record that cannot be read as a
// whole: every record is written beginning `{"order":<n>,`, and one cut
// short usually keeps that much. None when the number itself is not there
// to its end (cut inside its digits, it might have been longer).
std::optional<std::uint64_t> order_left_in(const fs::path& session) {
  auto text = read_file(session);
  if (!text || !*text) return std::nullopt;
  std::string_view rest = **text;
  auto skip_space = [&] {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\n' || rest.front() == '\r')) {
      rest.remove_prefix(1);
    }
  };
  auto take = [&](std::string_view token) {
    skip_space();
    if (!rest.starts_with(token)) return false;
    rest.remove_prefix(token.size());
    return true;
  };
  if (!take("{") || !take("\"order\"") || !take(":")) return std::nullopt;
  skip_space();
  std::uint64_t order = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), order);
  if (ec != std::errc() || end == rest.data()) return std::nullopt;
  rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
  if (!take(",") && !take("}")) return std::nullopt;
  return order;
}

Result<Found> load_version(const fs::path& folder) {
  const fs::path session = folder / "session.json";
  std::error_code probe;
  if (!fs::is_regular_file(session, probe)) return Found();

  auto saved = read_record(session, folder.filename().string());
  if (!saved) return damage(folder, std::move(saved.error()), order_left_in(session));

  Job& job = saved->job;
  const fs::path song = folder / "song.json";
  if (fs::is_regular_file(song, probe)) {
    auto doc = read_json(song);
    auto counted = doc ? cover_version(*doc) : Result<std::uint64_t>(fail(doc.error()));
    if (!counted) {
      return damage(folder, std::move(counted.error()).context(fmt::format("Cannot read {}", song.string())),
                    saved->order);
    }
    job.song = std::move(*doc);
  } else {
    job.song = json::Value::object();
  }

  // Written in flight and without a durable status of its own: the
  // service ended under it before its first checkpoint.
  std::optional<std::uint64_t> interrupted;
  if (Job::in_flight(job.status) && (!job.saved_status || *job.saved_status == SongStatus::queued)) {
    interrupted = job.samples;
  }
  if (job.saved_status) job.status = *job.saved_status;
  job.samples = job.saved_samples;
  job.reserved = false;
  job.intent.reset();
  job.admitted = false;
  job.loaded = false;
  // Cut here, on the thread that parsed it, so that the whole record is
  // gone before the next one is parsed and what is kept lies close together.
  library::HistoryIndex::Row row = library::HistoryIndex::prepared(job);
  keep_on_disk(*saved);
  return Found(Loaded{.saved = std::move(*saved), .row = std::move(row), .interrupted = interrupted});
}

// Loads every folder, on a few threads when there are many: reading and
// parsing ten thousand records is most of the time a service takes to start.
std::vector<Result<Found>> load_versions(const std::vector<fs::path>& folders) {
  std::vector<Result<Found>> loaded(folders.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < folders.size(); i = next++) loaded[i] = load_version(folders[i]);
  };
  const std::size_t threads =
      std::min<std::size_t>({8, std::max(1u, std::thread::hardware_concurrency()), folders.size() / 256 + 1});
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  for (std::thread& helper : helpers) helper.join();
  return loaded;
}

// Gives the memory that opening the store freed back to the system: every
// record was parsed whole before it was cut to what memory keeps.
void release_free_memory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

}  // namespace

Result<Store> Store::open(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(os_error(ec).context(fmt::format("Cannot create {}", dir.string())));

  std::vector<fs::path> folders;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) folders.push_back(it->path());
  const std::error_code listing = ec;

  Store store(dir);
  {
    std::vector<Result<Found>> loaded = load_versions(folders);
    std::vector<Loaded*> entries;
    for (auto& one : loaded) {
      if (!one) return fail(std::move(one.error()));
      if (auto* version = std::get_if<Loaded>(&*one)) entries.push_back(version);
      if (auto* damaged = std::get_if<Damaged>(&*one)) {
        // A number it may take again once mended is never given to another.
        if (damaged->order) store.next_order_ = std::max(store.next_order_, *damaged->order + 1);
        store.damaged_.push_back(std::move(damaged->version));
      }
    }
    if (listing) return fail(os_error(listing).context(fmt::format("Cannot list {}", dir.string())));

    std::stable_sort(entries.begin(), entries.end(),
                     [](const Loaded* a, const Loaded* b) { return a->saved.order < b->saved.order; });
    store.history_.reserve(entries.size());
    for (Loaded* entry : entries) {
      std::string id = entry->saved.job.id;
      store.next_order_ = std::max(store.next_order_, entry->saved.order + 1);
      store.ids_.push_back(id);
      store.history_.put_new(std::move(entry->row));
      if (entry->interrupted) store.interrupted_.emplace(id, *entry->interrupted);
      store.jobs_.emplace(std::move(id), std::move(entry->saved));
    }
  }
  release_free_memory();
  return store;
}

bool Store::left_out(std::string_view id) const {
  return std::any_of(damaged_.begin(), damaged_.end(),
                     [&](const DamagedVersion& version) { return version.folder.filename() == id; });
}

Result<Job> Store::get(std::string_view id) const {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return fail(no_song(id));
  if (it->second.on_disk) return whole(it->second.job);
  return it->second.job;
}

Result<Job> Store::whole(const Job& kept) const {
  auto saved = read_record(folder(kept.id) / "session.json", kept.id);
  if (!saved) return fail(std::move(saved.error()));
  Job job = kept;
  job.options = std::move(saved->job.options);
  job.input = std::move(saved->job.input);
  job.parameter_contract = std::move(saved->job.parameter_contract);
  return job;
}

const Job* Store::find(std::string_view id) const {
  auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : &it->second.job;
}

Result<std::vector<Job>> Store::jobs(const std::vector<std::string>& ids) const {
  std::vector<Job> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    auto job = get(id);
    if (!job) return fail(job.error());
    out.push_back(std::move(*job));
  }
  return out;
}

Status Store::append_events(const Job& job, std::vector<json::Value>& events) {
  const fs::path log = folder(job.id) / "events.jsonl";

  LogTail tail;
  if (auto known = last_seq_.find(job.id); known != last_seq_.end()) {
    tail.last_seq = known->second;
  } else {
    auto read = read_log_tail(log);
    if (!read) return fail(read.error());
    tail = *read;
  }

  if (events.empty()) {
    // A log that still needs mending is read again by the next save.
    if (tail.clean()) last_seq_[job.id] = tail.last_seq;
    return {};
  }

  // Until this append is known to be whole, memory no longer knows where the
  // log ends: a later save must count on from what the file really holds, or
  // it would hand out numbers that are already in it.
  last_seq_.erase(job.id);
  logs_->drop(job.id);
  auto last = append_to_log(log, tail, job.id, job.elapsed, std::move(events));
  if (!last) return fail(last.error());
  last_seq_[job.id] = *last;
  return {};
}

Status Store::save(const Job& job, std::vector<json::Value> events) {
  // The id becomes a path: only the id form, which holds no separator or dot,
  // may reach the file system.
  if (!valid_id(job.id)) return fail(fmt::format("Invalid song id {}", library::repr(job.id)));
  if (left_out(job.id)) return fail(damaged_song(job.id));
  for (json::Value& event : events) {
    if (event.is_null()) event = json::Value::object();
    if (!event.is_object()) return fail("An event must be a JSON object");
  }

  std::error_code ec;
  fs::create_directories(folder(job.id), ec);
  if (ec) return fail(os_error(ec).context(fmt::format("Cannot create {}", folder(job.id).string())));

  if (auto appended = append_events(job, events); !appended) return appended;

  auto it = jobs_.find(job.id);
  if (it == jobs_.end() || !(it->second.job.song == job.song)) {
    if (auto written = write_atomic(folder(job.id) / "song.json", job.song.dump() + "\n"); !written) return written;
  }
  return register_job(job);
}

Status Store::register_job(const Job& job) {
  if (!valid_id(job.id)) return fail(fmt::format("Invalid song id {}", library::repr(job.id)));
  if (left_out(job.id)) return fail(damaged_song(job.id));
  auto it = jobs_.find(job.id);
  SavedJob saved{.job = job, .order = it != jobs_.end() ? it->second.order : next_order_};
  if (auto written = write_record(folder(job.id) / "session.json", saved); !written) return written;

  if (it == jobs_.end()) {
    ++next_order_;
    ids_.push_back(job.id);
  }
  if (!keeps_live(job.status)) live_.erase(job.id);
  keep_on_disk(saved);
  jobs_.insert_or_assign(job.id, std::move(saved));
  history_.put(job);
  return {};
}

Status Store::transition(Job job, SongStatus status) {
  auto events = status_change(job, status);
  return save(job, std::move(events));
}

Status Store::fail_with_error(Job job, std::string_view message) {
  if (auto failed = save(job, status_change(job, SongStatus::failed)); !failed) return failed;
  json::Value event = json::Value::object();
  event.set("event", "error");
  event.set("message", message);
  std::vector<json::Value> events;
  events.push_back(std::move(event));
  return save(job, std::move(events));
}

Status Store::recover() {
  std::vector<std::string> flying;
  for (const std::string& id : ids_) {
    if (Job::in_flight(jobs_.find(id)->second.job.status)) flying.push_back(id);
  }
  Status first;
  for (const std::string& id : flying) {
    auto job = get(id);
    Status failed = job ? fail_with_error(std::move(*job), kInterrupted) : Status(fail(job.error()));
    if (failed) continue;
    // No worker is left to end it: it must not show as running for ever.
    fail_unwritten(id, kInterrupted);
    if (first) first = failed;
  }
  return first;
}

Status Store::settle_interrupted() {
  Status first;
  for (const std::string& id : ids_) {
    Job& job = jobs_.at(id).job;
    if (auto it = interrupted_.find(id); it != interrupted_.end()) {
      // The whole record: memory may keep only part of it.
      auto whole_job = get(id);
      if (!whole_job) {
        if (first) first = fail(whole_job.error());
        continue;
      }
      Job failed = std::move(*whole_job);
      // Its audio file holds what the record committed, whether or not a
      // checkpoint covers it.
      failed.samples = it->second;
      if (auto written = fail_with_error(failed, kInterrupted); !written) {
        fail_in_memory(failed);
        jobs_.at(id).job = failed;
        history_.put(failed);
        unwritten_.insert_or_assign(id, kInterrupted);
        if (first) first = written;
      }
      continue;
    }
    // Resumable from its checkpoint, as the worker's first look at its files
    // would show it anyway.
    if (Job::in_flight(job.status)) {
      job.status = SongStatus::paused;
      history_.put(job);
    }
  }
  interrupted_.clear();
  return first;
}

Status Store::remove_leftovers() {
  Status first;
  auto remove = [&](const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec && first) first = fail(os_error(ec).context(fmt::format("Cannot remove {}", path.string())));
  };
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code probe;
    // Only folders of the id form are the store's: anything else is left alone.
    if (!valid_id(name) || jobs_.contains(name) || !it->is_directory(probe)) continue;
    if (fs::exists(it->path() / "session.json", probe) || fs::exists(it->path() / "state.npz", probe)) continue;
    remove(it->path());
  }
  if (ec && first) first = fail(os_error(ec).context(fmt::format("Cannot list {}", dir_.string())));
  const fs::path out = dir_.parent_path();
  for (fs::directory_iterator it(out, ec); !out.empty() && !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".deleting-") && valid_id(name.substr(10))) remove(it->path());
  }
  return first;
}

std::optional<Job> Store::fail_unwritten(std::string_view id, std::string message) {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  Job& job = it->second.job;
  const bool in_flight = Job::in_flight(job.status);
  if (in_flight) {
    fail_in_memory(job);
    job.intent.reset();
    job.updated = now();
    live_.erase(it->first);
    history_.put(job);
  }
  if (job.status == SongStatus::failed) unwritten_.insert_or_assign(std::string(id), std::move(message));
  if (!in_flight) return std::nullopt;
  return job;
}

Status Store::save_unwritten() {
  while (!unwritten_.empty()) {
    auto it = unwritten_.begin();
    auto job = get(it->first);
    // Deleted, or moved on (a retake's resume) since: nothing left to write.
    if (!job || job->status != SongStatus::failed) {
      unwritten_.erase(it);
      continue;
    }
    std::vector<json::Value> events = status_change(*job, SongStatus::failed);
    json::Value error = json::Value::object();
    error.set("event", "error");
    error.set("message", it->second);
    events.push_back(std::move(error));
    if (auto written = save(*job, std::move(events)); !written) return written;
    unwritten_.erase(it);
  }
  return {};
}

void Store::put_back(const Job& job) {
  if (auto it = jobs_.find(job.id); it != jobs_.end()) it->second.job = job;
}

Result<std::shared_ptr<const EventLogs::Log>> Store::known_log(std::string_view id) const {
  if (!jobs_.contains(id)) return fail(no_song(id));
  return logs_->read(id);
}

Result<std::vector<json::Value>> Store::events(std::string_view id, std::uint64_t after) const {
  auto log = known_log(id);
  if (!log) return fail(log.error());
  return (*log)->values(after);
}

Result<std::string> Store::event_page(std::string_view id, std::uint64_t after) const {
  auto log = known_log(id);
  if (!log) return fail(log.error());
  std::string page;
  (*log)->page(after, page);
  return page;
}

std::optional<json::Value> Store::progress(std::string_view id) const {
  auto it = live_.find(id);
  if (it == live_.end()) return std::nullopt;
  return it->second;
}

Result<bool> Store::fact(const json::Value& fact) {
  const FactOrigin origin = fact_origin(fact);
  if (!origin.job) return false;
  auto found = jobs_.find(*origin.job);
  // A version kept on disk is not in flight: its facts are ignored anyway.
  if (found == jobs_.end() || found->second.on_disk) return false;
  const Job& kept = found->second.job;
  if (origin.attempt != kept.attempt || origin.sequence <= kept.engine_seq) return false;
  if (!Job::in_flight(kept.status)) return false;
  if (origin.sequence != kept.engine_seq + 1) {
    return fail(fmt::format("Engine event gap for {}: expected {}, received {}", kept.id, kept.engine_seq + 1,
                            origin.sequence));
  }

  auto change = apply_fact(kept, fact);
  if (!change) return fail(change.error());
  const std::string& id = found->first;  // stays: saving replaces the entry's record, not the entry
  if (change->progress) {
    // Only the sequence and the computing time move, neither of which the
    // history lists: its index is left as it is.
    found->second.job = std::move(change->job);
    live_.insert_or_assign(id, std::move(*change->progress));
    return true;
  }
  if (auto saved = save(change->job, std::move(change->events)); !saved) return fail(saved.error());
  if (change->committed_audio) live_.erase(id);
  return true;
}

Result<Job> Store::mark_loaded(std::string_view id) {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return fail("Missing session");
  Job& job = it->second.job;
  job.loaded = true;
  if (job.status == SongStatus::running) {
    // Running, so in flight: the whole record is in memory.
    job.status = SongStatus::paused;
    history_.put(job);
  }
  if (it->second.on_disk) return whole(job);
  return job;
}

Status Store::finish_group(const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    auto job = get(id);
    if (!job) return fail(job.error());
    if (job->status == SongStatus::paused && job->intent == "stop") {
      job->intent.reset();
      if (auto stopped = transition(std::move(*job), SongStatus::stopped); !stopped) return stopped;
    }
  }
  return {};
}

Status Store::delete_song(std::string_view id, const json::Value& library) {
  if (!valid_id(id)) return fail(no_song(id));
  const fs::path out = dir_.parent_path();
  if (out.empty()) return fail("Missing output directory");

  const fs::path song = folder(id);
  const fs::path source = out / "cover-sources" / std::string(id);
  const fs::path trash = out / (".deleting-" + new_id());

  std::error_code ec;
  const bool had_source = fs::exists(source, ec);
  if (ec) return fail(os_error(ec).context(fmt::format("Cannot look for {}", source.string())));

  // A full disk must not keep the user from freeing it: the song's files go
  // first (from the trash, or where they are when not even the trash folder
  // can be made), and the library document is written into the room they
  // leave. Should even that fail, the song is gone all the same, and its
  // playlists go on naming an id that nothing lists.
  auto remove_first = [&](std::initializer_list<fs::path> places) -> Status {
    forget(id);
    for (const fs::path& place : places) {
      fs::remove_all(place, ec);
      if (ec) std::fputs(fmt::format("Cleaning up deleted song in {}: {}\n", place.string(), ec.message()).c_str(), stderr);
    }
    if (auto again = put_document("library", library); !again) {
      std::fputs(fmt::format("Removing a deleted song from its playlists: {}\n", again.error().chain_text()).c_str(),
                 stderr);
    }
    return {};
  };
  if (::mkdir(trash.c_str(), 0777) != 0) {
    Status made = path_failure("Cannot create", trash);
    if (made.error().kind() != ErrorKind::no_space) return made;
    return remove_first({song, source});
  }

  auto empty_trash = [&] {
    fs::remove_all(trash, ec);
    if (ec) std::fputs(fmt::format("Cleaning up deleted song in {}: {}\n", trash.string(), ec.message()).c_str(), stderr);
  };
  Status done = rename_path(song, trash / "song");
  if (done && had_source) done = rename_path(source, trash / "source");
  if (done) done = put_document("library", library);
  if (!done && done.error().kind() == ErrorKind::no_space) return remove_first({trash, song, source});

  if (done) {
    forget(id);
    empty_trash();
    return {};
  }

  Status undo;
  if (fs::exists(trash / "source", ec)) undo = rename_path(trash / "source", source);
  if (fs::exists(trash / "song", ec)) {
    Status back = rename_path(trash / "song", song);
    if (undo && !back) undo = back;
  }
  if (::rmdir(trash.c_str()) != 0 && undo) undo = path_failure("Cannot remove", trash);
  return undo ? done : undo;
}

Status Store::remove(std::string_view id) {
  if (!valid_id(id)) return fail(no_song(id));
  for (const char* name : {"session.json", "song.json", "events.jsonl"}) {
    const fs::path path = folder(id) / name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (::unlink(path.c_str()) != 0) return path_failure("Cannot delete", path);
  }
  forget(id);
  return {};
}

void Store::forget(std::string_view id) {
  if (auto it = jobs_.find(id); it != jobs_.end()) jobs_.erase(it);
  history_.remove(id);
  if (auto it = last_seq_.find(id); it != last_seq_.end()) last_seq_.erase(it);
  if (auto it = live_.find(id); it != live_.end()) live_.erase(it);
  logs_->drop(id);
  if (auto it = unwritten_.find(id); it != unwritten_.end()) unwritten_.erase(it);
  std::erase(ids_, id);
}

Result<json::Value> Store::document(std::string_view name, json::Value fallback) const {
  const fs::path path = dir_ / fmt::format("{}.json", name);
  auto text = read_file(path);
  const std::string cannot_read = fmt::format("Cannot read {}", path.string());
  if (!text) return fail(std::move(text.error()).context(cannot_read));
  if (!*text) return fallback;
  return with_context(json::parse(**text), cannot_read);
}

Status Store::put_document(std::string_view name, const json::Value& value) {
  return write_atomic(dir_ / fmt::format("{}.json", name), value.dump() + "\n");
}

}  // namespace tunewick::daemon
