#include "tunewick/daemon/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "shared/atomic_file.hpp"
#include "shared/files.hpp"
#include "tunewick/daemon/library_text.hpp"
#include "tunewick/daemon/mod.hpp"

namespace tunewick::daemon {
namespace {

// Reads the fields of a stored record one by one; the first problem wins.
class Fields {
 public:
  explicit Fields(const json::Value& record) : record_(record) {}

  const json::Value* required(std::string_view key) {
    const json::Value* v = record_.find(key);
    if (!v) problem(fmt::format("missing field `{}`", key));
    return v;
  }

  void text(std::string_view key, std::string& out, bool must) {
    const json::Value* v = must ? required(key) : record_.find(key);
    if (!v) return;
    if (const std::string* s = v->as_string()) {
      out = *s;
    } else {
      wrong(key, "a string");
    }
  }

  void optional_text(std::string_view key, std::optional<std::string>& out) {
    const json::Value* v = record_.find(key);
    if (!v || v->is_null()) return;
    if (const std::string* s = v->as_string()) {
      out = *s;
    } else {
      wrong(key, "a string or null");
    }
  }

  void count(std::string_view key, std::uint64_t& out, bool must) {
    const json::Value* v = must ? required(key) : record_.find(key);
    if (!v) return;
    if (auto n = v->as_u64()) {
      out = *n;
    } else {
      wrong(key, "an unsigned integer");
    }
  }

  // A null stands for a value that was not finite when it was written; it
  // reads as 0 so that such a record is not lost.
  void seconds(std::string_view key, double& out, bool must) {
    const json::Value* v = must ? required(key) : record_.find(key);
    if (!v || v->is_null()) return;
    if (auto x = v->as_f64()) {
      out = *x;
    } else {
      wrong(key, "a number");
    }
  }

  void flag(std::string_view key, bool& out) {
    const json::Value* v = record_.find(key);
    if (!v) return;
    if (auto b = v->as_bool()) {
      out = *b;
    } else {
      wrong(key, "a boolean");
    }
  }

  void value(std::string_view key, json::Value& out, bool must) {
    const json::Value* v = must ? required(key) : record_.find(key);
    if (v) out = *v;
  }

  void problem(std::string message) {
    if (!error_) error_ = std::move(message);
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  void wrong(std::string_view key, std::string_view expected) {
    problem(fmt::format("invalid type for field `{}`: expected {}", key, expected));
  }

  const json::Value& record_;
  std::optional<std::string> error_;
};

}  // namespace

namespace {

constexpr std::string_view kStatusTexts[] = {"queued",  "dispatching", "preparing", "running", "pausing",
                                             "paused",  "stopped",     "complete",  "failed"};

// A saved status as records write it: "" stands for none.
std::optional<SongStatus> read_saved_status(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return SongStatus::read(text);
}

}  // namespace

SongStatus SongStatus::read(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kStatusTexts); ++i) {
    if (kStatusTexts[i] == text) return static_cast<Name>(i);
  }
  SongStatus status(other);
  status.other_ = std::string(text);
  return status;
}

std::string_view SongStatus::text() const { return name_ == other ? std::string_view(other_) : kStatusTexts[name_]; }

std::string Job::public_status(const SongStatus& status) {
  if (status == SongStatus::pausing) return "running";
  if (status == SongStatus::preparing || status == SongStatus::dispatching) return "queued";
  return std::string(status.text());
}

bool Job::in_flight(const SongStatus& status) {
  switch (status.name()) {
    case SongStatus::dispatching:
    case SongStatus::preparing:
    case SongStatus::running:
    case SongStatus::pausing:
      return true;
    default:
      return false;
  }
}

bool Job::finished(const SongStatus& status) {
  return status == SongStatus::stopped || status == SongStatus::complete;
}

json::Value SavedJob::to_json() const {
  json::Value r = json::Value::object();
  r.set("order", static_cast<unsigned long long>(order));
  r.set("id", job.id);
  r.set("status", job.status.text());
  r.set("saved_status", job.saved_status ? job.saved_status->text() : std::string_view());
  r.set("options", job.options);
  r.set("input", job.input);
  r.set("parameter_contract", job.parameter_contract);
  r.set("attempt", job.attempt);
  r.set("checkpoint", optional_text(job.checkpoint));
  r.set("samples", static_cast<unsigned long long>(job.samples));
  r.set("saved_samples", static_cast<unsigned long long>(job.saved_samples));
  r.set("group_key", job.group_key);
  r.set("capacity", static_cast<unsigned long long>(job.capacity));
  r.set("updated", json::Value::floating(job.updated));
  r.set("elapsed", json::Value::floating(job.elapsed));
  r.set("intent", optional_text(job.intent));
  r.set("engine_seq", static_cast<unsigned long long>(job.engine_seq));
  r.set("reserved", job.reserved);
  return r;
}

std::string SavedJob::line() const { return to_json().dump() + "\n"; }

Result<SavedJob> SavedJob::parse(std::string_view text) {
  auto record = json::parse(text, {.reject_duplicate_keys = true});
  if (!record) return fail(record.error());
  return from_json(*record);
}

Result<SavedJob> SavedJob::from_json(const json::Value& record) {
  if (!record.is_object()) return fail("invalid type: a session record must be an object");
  SavedJob saved;
  auto order = record["order"].as_u64();
  if (!order) return fail("Missing creation order");
  saved.order = *order;

  Job& job = saved.job;
  Fields f(record);
  std::string status, saved_status;
  f.text("id", job.id, true);
  f.text("status", status, true);
  f.text("saved_status", saved_status, false);
  f.value("options", job.options, true);
  f.value("input", job.input, true);
  f.value("parameter_contract", job.parameter_contract, false);
  f.text("attempt", job.attempt, true);
  f.optional_text("checkpoint", job.checkpoint);
  f.count("samples", job.samples, true);
  f.count("saved_samples", job.saved_samples, false);
  f.text("group_key", job.group_key, true);
  f.count("capacity", job.capacity, true);
  f.seconds("updated", job.updated, true);
  f.seconds("elapsed", job.elapsed, false);
  f.optional_text("intent", job.intent);
  f.count("engine_seq", job.engine_seq, true);
  f.flag("reserved", job.reserved);
  if (f.error()) return fail(*f.error());
  job.status = SongStatus::read(status);
  job.saved_status = read_saved_status(saved_status);

  // The id names the version's folder and the attempt its checkpoint file:
  // a record edited or planted on disk must not lead either elsewhere.
  if (!valid_id(job.id)) return fail(fmt::format("field `id` is not a song id: {}", library::repr(job.id)));
  if (!job.attempt.empty() && !valid_id(job.attempt)) {
    return fail(fmt::format("field `attempt` is not an attempt id: {}", library::repr(job.attempt)));
  }
  return saved;
}

// ---- the store -------------------------------------------------------------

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

// What reading a log found at its end.
struct LogTail {
  std::uint64_t last_seq = 0;  // seq of the last whole event, 0 for none
  std::uint64_t whole = 0;     // bytes up to the end of that event's line
  bool torn = false;           // a final fragment without line feed that is not JSON
  bool unterminated = false;   // the last event lacks its line feed
  bool clean() const { return !torn && !unterminated; }
};

// Walks the events of a log in file order; `visit` returns false to stop.
// Lines never hold a raw line feed (JSON escapes it), so a final fragment
// without one that does not parse can only be a write that a crash cut short:
// it is skipped. Any other line that is not JSON, or has no `seq`, is an error.
tl::expected<LogTail, Error> read_log(const std::string& text,
                                      const std::function<bool(json::Value&, std::uint64_t)>& visit) {
  LogTail tail;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    const bool terminated = nl != std::string::npos;
    const std::size_t end = terminated ? nl : text.size();
    auto event = json::parse(std::string_view(text).substr(pos, end - pos));
    if (!event && !terminated) {
      tail.torn = true;
      break;
    }
    if (!event) return tl::unexpected<Error>(event.error());
    auto seq = (*event)["seq"].as_u64();
    if (!seq) return tl::unexpected<Error>(Error("Missing event sequence"));
    tail.last_seq = *seq;
    tail.unterminated = !terminated;
    pos = terminated ? nl + 1 : text.size();
    tail.whole = pos;
    if (!visit(*event, *seq)) break;
  }
  return tail;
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

bool keeps_live(const SongStatus& status) {
  return status == SongStatus::paused || status == SongStatus::running || status == SongStatus::pausing;
}

// The status change of a transition, made on `job`, and the events it logs.
std::vector<json::Value> status_change(Job& job, SongStatus status) {
  job.status = status;
  if (status == SongStatus::failed || status == SongStatus::stopped) {
    job.updated = now();
    job.saved_status = job.status;
  }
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

double now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (nanos < 0) return 0.0;
  return static_cast<double>(nanos) / 1e9;
}

namespace {

// The session.json of the version `id`. Every problem names the file, so
// that a user can find the one damaged record among thousands.
Result<SavedJob> read_record(const fs::path& session, const std::string& id) {
  const std::string cannot_read = fmt::format("Cannot read {}", session.string());
  auto text = read_file(session);
  if (text && !*text) text = fail_errno(ENOENT);  // gone meanwhile
  if (!text) return fail(std::move(text.error()).context(cannot_read));
  auto saved = SavedJob::parse(**text);
  if (!saved) return fail(std::move(saved.error()).context(cannot_read));
  if (id != saved->job.id || !valid_id(id)) return fail(fmt::format("Session ID does not match {}", session.string()));
  return saved;
}

// A version as opening the store reads it: its record with the restore rules
// applied, cut to what memory keeps, and its history row.
struct Loaded {
  SavedJob saved;
  library::HistoryIndex::Row row;
  // Written in flight without durable progress: the frames its record committed.
  std::optional<std::uint64_t> interrupted;
};

// Nullopt for a folder without a session.json.
Result<std::optional<Loaded>> load_version(const fs::path& folder) {
  const fs::path session = folder / "session.json";
  std::error_code probe;
  if (!fs::is_regular_file(session, probe)) return std::nullopt;

  auto saved = read_record(session, folder.filename().string());
  if (!saved) return fail(std::move(saved.error()));

  Job& job = saved->job;
  const fs::path song = folder / "song.json";
  if (fs::is_regular_file(song, probe)) {
    auto doc = read_json(song);
    if (!doc) return fail(std::move(doc.error()).context(fmt::format("Cannot read {}", song.string())));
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
  return std::optional<Loaded>(Loaded{.saved = std::move(*saved), .row = std::move(row), .interrupted = interrupted});
}

// Loads every folder, on a few threads when there are many: reading and
// parsing ten thousand records is most of the time a service takes to start.
std::vector<Result<std::optional<Loaded>>> load_versions(const std::vector<fs::path>& folders) {
  std::vector<Result<std::optional<Loaded>>> loaded(folders.size());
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
    std::vector<Result<std::optional<Loaded>>> loaded = load_versions(folders);
    std::vector<Loaded*> entries;
    for (auto& one : loaded) {
      if (!one) return fail(std::move(one.error()));
      if (*one) entries.push_back(&**one);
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
    auto text = read_file(log);
    if (!text) return fail(std::move(text.error()).context(fmt::format("Cannot read {}", log.string())));
    if (*text) {
      auto read = read_log(**text, [](json::Value&, std::uint64_t) { return true; });
      if (!read) return fail(read.error());
      tail = *read;
    }
  }

  std::uint64_t n = tail.last_seq;
  if (events.empty()) {
    // A log that still needs mending is read again by the next save.
    if (tail.clean()) last_seq_[job.id] = n;
    return {};
  }

  std::string lines;
  if (tail.unterminated) lines += '\n';
  for (json::Value& event : events) {
    event.set("id", job.id);
    event.set("seq", static_cast<unsigned long long>(++n));
    if (!event.contains("elapsed")) event.set("elapsed", json::Value::floating(job.elapsed));
    lines += event.dump();
    lines += '\n';
  }

  // Until this append is known to be whole, memory no longer knows where the
  // log ends: a later save must count on from what the file really holds, or
  // it would hand out numbers that are already in it.
  last_seq_.erase(job.id);
  logs_->drop(job.id);
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return path_failure("Cannot append to", log);
  Status written;
  if (tail.torn && ::ftruncate(fd, static_cast<off_t>(tail.whole)) != 0) written = fail_errno(errno);
  if (written) written = write_all(fd, lines);
  if (written) written = sync_file(fd);
  if (::close(fd) != 0 && written) written = fail_errno(errno);
  if (!written) return fail(std::move(written.error()).context(fmt::format("Cannot append to {}", log.string())));
  last_seq_[job.id] = n;
  return {};
}

Status Store::save(const Job& job, std::vector<json::Value> events) {
  // The id becomes a path: only the id form, which holds no separator or dot,
  // may reach the file system.
  if (!valid_id(job.id)) return fail(fmt::format("Invalid song id {}", library::repr(job.id)));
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
  auto it = jobs_.find(job.id);
  SavedJob saved{.job = job, .order = it != jobs_.end() ? it->second.order : next_order_};
  if (auto written = write_atomic(folder(job.id) / "session.json", saved.line()); !written) return written;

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
  for (const std::string& id : flying) {
    auto job = get(id);
    if (!job) return fail(job.error());
    if (auto failed = fail_with_error(std::move(*job), kInterrupted); !failed) return failed;
  }
  return {};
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
        failed.status = SongStatus::failed;
        failed.saved_status = SongStatus::failed;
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
    job.status = SongStatus::failed;
    job.saved_status = SongStatus::failed;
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

namespace {
constexpr std::size_t kCachedLogs = 8;
}

void EventLogs::Log::page(std::uint64_t after, std::string& out) const {
  out += '[';
  std::size_t count = 0;
  for (const auto& [seq, text] : events) {
    if (seq <= after) continue;
    if (count++ > 0) out += ',';
    out += text;
    if (count == kEventPage) break;
  }
  out += ']';
}

Result<std::shared_ptr<const EventLogs::Log>> EventLogs::read(std::string_view id) {
  // The id becomes a path.
  if (!valid_id(id)) return fail_errno(ENOENT);
  // Built as plain text: polls of a kept log make no other allocation here.
  std::string log;
  log.reserve(dir_.native().size() + id.size() + 16);
  log.append(dir_.native());
  if (log.empty() || log.back() != '/') log += '/';
  log.append(id).append("/events.jsonl");
  // Taken before the read: a file that changes in between is kept under its
  // older state and read again by the next call, never served stale.
  struct stat st {};
  if (::stat(log.c_str(), &st) != 0) return fail_errno(errno);
  const Log::Key key{static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
                     st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
                     st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
  {
    MutexLock lock(mutex_);
    if (auto it = entries_.find(id); it != entries_.end() && it->second.log->key == key) {
      it->second.used = ++reads_;
      return it->second.log;
    }
  }

  // Read without the lock: polls of other logs need not wait for this one.
  // An append under way shows at most as a torn last line, which is skipped,
  // and the file's changed state makes the next call read it again.
  auto text = read_file(fs::path(log));
  if (!text) return fail(text.error());
  if (!*text) return fail_errno(ENOENT);
  auto fresh = std::make_shared<Log>();
  fresh->key = key;
  auto read = read_log(**text, [&](json::Value& event, std::uint64_t seq) {
    // The full score text can be long; the page carries only the plan's
    // other keys and the score comes by its own events.
    if (const std::string* kind = event["event"].as_string(); kind && *kind == "plan") event.erase("text");
    std::string compact = event.dump();
    fresh->bytes += compact.size();
    fresh->events.emplace_back(seq, std::move(compact));
    return true;
  });
  if (!read) return fail(read.error());

  MutexLock lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end() && entries_.size() >= kCachedLogs) {
    entries_.erase(std::min_element(entries_.begin(), entries_.end(),
                                    [](const auto& a, const auto& b) { return a.second.used < b.second.used; }));
  }
  Entry entry{.log = fresh, .used = ++reads_};
  if (it == entries_.end()) {
    entries_.emplace(std::string(id), std::move(entry));
  } else {
    it->second = std::move(entry);
  }
  return fresh;
}

void EventLogs::drop(std::string_view id) {
  MutexLock lock(mutex_);
  if (auto it = entries_.find(id); it != entries_.end()) entries_.erase(it);
}

Result<std::shared_ptr<const EventLogs::Log>> Store::known_log(std::string_view id) const {
  if (!jobs_.contains(id)) return fail(no_song(id));
  return logs_->read(id);
}

Result<std::vector<json::Value>> Store::events(std::string_view id, std::uint64_t after) const {
  auto log = known_log(id);
  if (!log) return fail(log.error());
  std::vector<json::Value> page;
  for (const auto& [seq, text] : (*log)->events) {
    if (seq <= after) continue;
    auto event = json::parse(text);
    if (!event) return fail(event.error());
    page.push_back(std::move(*event));
    if (page.size() == kEventPage) break;
  }
  return page;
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
  const std::string* id = fact["job"].as_string();
  if (!id) return false;
  auto found = jobs_.find(*id);
  // A version kept on disk is not in flight: its facts are ignored anyway.
  if (found == jobs_.end() || found->second.on_disk) return false;
  Job job = found->second.job;

  const std::uint64_t sequence = fact["sequence"].as_u64().value_or(0);
  const std::string* attempt = fact["attempt"].as_string();
  if (!attempt || *attempt != job.attempt || sequence <= job.engine_seq) return false;
  if (!Job::in_flight(job.status)) return false;
  if (sequence != job.engine_seq + 1) {
    return fail(fmt::format("Engine event gap for {}: expected {}, received {}", job.id, job.engine_seq + 1, sequence));
  }

  job.engine_seq = sequence;
  if (auto elapsed = fact["elapsed"].as_f64(); elapsed && std::isfinite(*elapsed) && *elapsed >= 0) {
    job.elapsed = std::max(job.elapsed, *elapsed);
  }

  const std::string expected_checkpoint = fmt::format("compute-{}.npz", job.attempt);
  const std::string* kind = fact["kind"].as_string();
  std::vector<json::Value> events;
  bool committed_audio = false;

  if (kind && *kind == "started") {
    job.status = SongStatus::running;
    json::Value event = json::Value::object();
    event.set("event", "status");
    event.set("status", "running");
    event.set("seed", fact["seed"]);
    events.push_back(std::move(event));
  } else if (kind && *kind == "progress") {
    json::Value data = fact["data"];
    if (data.is_null()) data = json::Value::object();
    // The worker always sends an object; anything else is refused like any
    // other malformed fact, so the reader thread carries on.
    if (!data.is_object()) return fail("Invalid progress data");
    const std::string* event = data["event"].as_string();
    if (event && *event == "generation_progress") {
      // Only the sequence and the computing time move, neither of which the
      // history lists: its index is left as it is.
      found->second.job = std::move(job);
      live_.insert_or_assign(*id, std::move(data));
      return true;
    }
    if (event && *event == "audio") {
      auto start = data["start"].as_u64();
      const std::uint64_t end = data["end"].as_u64().value_or(0);
      if (!start || *start != job.samples || end < *start) return fail("Invalid committed audio range");
      job.samples = end;
      committed_audio = true;
    }
    events.push_back(std::move(data));
  } else if (kind && *kind == "checkpoint") {
    const std::string* file = fact["file"].as_string();
    if (!file || *file != expected_checkpoint) return fail("Invalid checkpoint reference");
    auto samples = fact["samples"].as_u64();
    if (!samples || *samples != job.samples) return fail("Checkpoint does not match committed audio");
    job.checkpoint = *file;
    job.saved_samples = *samples;
    const std::string* local = fact["status"].as_string();
    job.saved_status = local ? read_saved_status(*local) : job.status;
    job.updated = now();
  } else if (kind && *kind == "finished") {
    const bool durable = job.checkpoint == expected_checkpoint;
    const std::string* outcome = fact["outcome"].as_string();
    SongStatus status = SongStatus::failed;
    if (durable && outcome && (*outcome == "paused" || *outcome == "complete")) status = SongStatus::read(*outcome);
    job.status = status;
    if (status != SongStatus::paused) job.intent.reset();
    if (durable) job.saved_status = status;
    json::Value event = json::Value::object();
    event.set("event", "status");
    event.set("status", status.text());
    event.set("samples", static_cast<unsigned long long>(job.samples));
    events.push_back(std::move(event));
  } else {
    return fail("Unknown execution fact");
  }

  if (auto saved = save(job, std::move(events)); !saved) return fail(saved.error());
  if (committed_audio) live_.erase(*id);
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
