#include "tunewick/daemon/song_queue.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "shared/text.hpp"
#include "tunewick/daemon/ids.hpp"
#include "tunewick/daemon/job_record.hpp"
#include "tunewick/daemon/library.hpp"
#include "tunewick/daemon/log_line.hpp"
#include "tunewick/daemon/playback.hpp"

namespace tunewick::daemon {
namespace {

namespace fs = std::filesystem;

std::string model_of(const json::Value& owner) {
  const std::string* model = owner["model"].as_string();
  return model ? *model : std::string("brevix");
}

Status batch_too_large() { return fail(ErrorKind::too_large, fmt::format("Batch must be at most {}", kMaxBatch)); }

// A song request's `batch`: absent, null or "" leaves the worker's default;
// anything else must be a whole number from 1 to kMaxBatch, as a JSON
// integer or as the digits of one in a text (the studio page sends its form
// fields as texts).
Status check_batch(const json::Value* batch) {
  if (!batch || batch->is_null()) return {};
  std::string_view digits;
  if (const std::string* given = batch->as_string()) {
    digits = text::trim(*given);
    if (given->empty()) return {};
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  } else if (batch->is_integer()) {
    digits = *batch->number_text();
  }
  const bool whole = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (!whole || digits == "0") return fail("Batch must be a positive integer");
  if (digits.size() > 2 || std::stoul(std::string(digits)) > kMaxBatch) return batch_too_large();
  return {};
}

// A version that waits in the queue from an earlier pass of the service:
// nothing sends it until a resume admits it again.
bool left_queued(const Job& job) { return job.status == SongStatus::queued && !job.admitted; }

json::Value id_and_attempt(const Job& job) {
  json::Value data = json::Value::object();
  data.set("id", job.id);
  data.set("attempt", job.attempt);
  return data;
}

// Folders made for versions that have no record yet go again when the
// creation fails before they get one, so that nothing without a record is
// left behind.
struct Unrecorded {
  const fs::path& versions;
  std::vector<std::string> ids;
  ~Unrecorded() {
    for (const std::string& id : ids) {
      std::error_code ec;
      fs::remove_all(versions / id, ec);
    }
  }
};

// One queued version of a request from the worker's normalised answer, its
// folder made.
Result<Job> new_version(const fs::path& versions, const json::Value& answer, const json::Value& request,
                        const json::Value& reference_checkpoint, Unrecorded& unrecorded) {
  json::Value options = answer["options"];
  if (reference_checkpoint.is_string() && (options.is_object() || options.is_null())) {
    options.set("reference_checkpoint", reference_checkpoint);
  }
  Job job;
  job.id = new_id();
  std::error_code ec;
  fs::create_directories(versions / job.id, ec);
  if (ec) return fail(fmt::format("Cannot create {}: {}", (versions / job.id).string(), ec.message()));
  unrecorded.ids.push_back(job.id);
  job.song = library::song(options, request);
  const std::string* group_key = answer["group_key"].as_string();
  if (!group_key) return fail("Missing engine group key");

  job.status = SongStatus::queued;
  job.saved_status = SongStatus::queued;
  job.options = std::move(options);
  job.input = request;
  json::Value contract = json::Value::object();
  contract.set("schema", answer["schema"]);
  contract.set("model_revision", answer["model_revision"]);
  job.parameter_contract = std::move(contract);
  job.group_key = *group_key;
  job.capacity = std::clamp<std::uint64_t>(answer["capacity"].as_u64().value_or(1), 1, 4);
  job.updated = now();
  job.admitted = true;
  job.loaded = true;
  return job;
}

// The next group for the worker, whole copies: the leader (a resumed or
// retaken version first, else the first admitted one in the store's order)
// and up to its capacity of versions queued with the same group key and no
// checkpoint.
Result<std::vector<Job>> next_group(Store& s) {
  // Only versions admitted in this pass wait, and the store keeps those
  // whole in memory: the others are not copied.
  auto waiting = [](const Job& job) { return job.status == SongStatus::queued && job.admitted; };
  std::vector<const Job*> all;
  for (const std::string& id : s.ids()) {
    if (const Job* job = s.find(id); waiting(*job)) all.push_back(job);
  }
  std::stable_sort(all.begin(), all.end(), [](const Job* a, const Job* b) { return a->reserved && !b->reserved; });
  std::vector<Job> members;
  if (all.empty()) return members;
  const Job& leader = *all.front();
  // The leader always goes, even with a capacity of 0 read from disk.
  const std::uint64_t capacity =
      !leader.checkpoint && !leader.reserved ? std::max<std::uint64_t>(leader.capacity, 1) : 1;
  const std::string leader_id = leader.id;
  const std::string key = leader.group_key;
  for (const Job* job : all) {
    if (members.size() >= capacity) break;
    if (job->id != leader_id && (job->group_key != key || job->checkpoint)) continue;
    auto whole = s.get(job->id);
    if (!whole) return fail(whole.error());
    members.push_back(std::move(*whole));
  }
  return members;
}

// Each member gets a new attempt and goes to dispatching.
Status mark_dispatching(Store& s, std::vector<Job>& members) {
  const std::vector<Job> before = members;
  for (std::size_t i = 0; i < members.size(); ++i) {
    Job& member = members[i];
    member.attempt = new_id();
    member.engine_seq = 0;
    if (!member.reserved) member.intent.reset();
    member.reserved = false;
    member.admitted = false;
    if (auto moved = s.transition(member, SongStatus::dispatching); !moved) {
      // No start goes out: the members recorded so far wait in the queue
      // again rather than stay dispatching for ever, on disk too when it
      // takes the write.
      for (std::size_t j = 0; j < i; ++j) {
        if (!s.save(before[j], {})) s.put_back(before[j]);
      }
      return moved;
    }
    member.status = SongStatus::dispatching;
  }
  return {};
}

// The worker's "start" of a group, and the ids of its members.
json::Value start_request(const std::vector<Job>& members, std::vector<std::string>& ids) {
  json::Value jobs = json::Value::array();
  for (const Job& member : members) {
    ids.push_back(member.id);
    json::Value entry = json::Value::object();
    entry.set("id", member.id);
    entry.set("attempt", member.attempt);
    entry.set("options", member.options);
    entry.set("checkpoint", optional_text(member.checkpoint));
    entry.set("elapsed", json::Value(member.elapsed));
    entry.set("cancel", member.intent.has_value());
    jobs.push_back(std::move(entry));
  }
  json::Value data = json::Value::object();
  data.set("jobs", std::move(jobs));
  return data;
}

// A retake's new branch of `source`: preparing, first in the queue, with
// the source's options and title and none of its audio.
Job branch_of(const Job& source) {
  Job branch;
  branch.id = new_id();
  branch.attempt = new_id();
  branch.status = SongStatus::preparing;
  // Not the source's: the branch has none of the source's audio yet, so a
  // restart must not bring it back as, say, complete.
  branch.saved_status = SongStatus::queued;
  branch.options = source.options;
  branch.input = source.input;
  branch.parameter_contract = source.parameter_contract;
  branch.group_key = source.group_key;
  branch.capacity = source.capacity;
  branch.updated = now();
  branch.reserved = true;
  branch.admitted = true;
  branch.loaded = true;
  const json::Value shown = library::public_form(source)["song"];
  json::Value song = json::Value::object();
  song.set("title", shown["title"]);
  song.set("workspace", shown["workspace"]);
  song.set("rating", 0);
  branch.song = std::move(song);
  return branch;
}

}  // namespace

SongQueue::SongQueue(fs::path versions, const json::Value& launch_record, LockedStore& store, ServiceState& service,
                     const EngineSlot& engine)
    : versions_(std::move(versions)),
      launch_record_(launch_record),
      store_(store),
      service_(service),
      engine_(engine) {}

Result<json::Value> SongQueue::reply(const Job& job, std::vector<std::string> batch) {
  auto got = store_.get(job.id);
  if (!got) return fail(got.error());
  const Job now = std::move(*got);
  std::error_code ec;
  const bool cover = fs::exists(versions_ / now.id / "cover-3.png", ec);
  json::Value out = library::public_with_cover(now, cover);
  out.set("batch", json::Value(json::Array(batch.begin(), batch.end())));
  return out;
}

Result<json::Value> SongQueue::create(const json::Value& request) {
  MutexLock lifecycle(lifecycle_);
  if (auto ready = service_.require_ready(); !ready) return fail(ready.error());

  // Refused before the worker is asked, so that no request can have the
  // service make folders and records by the thousand while it holds the
  // lifecycle lock.
  if (auto batch = check_batch(request.find("batch")); !batch) return fail(batch.error());
  auto checkpoint = reference_checkpoint(request);
  if (!checkpoint) return fail(checkpoint.error());

  auto first = engine_.get()->call("normalize", request);
  if (!first) return fail(first.error());
  auto count = (*first)["batch_count"].as_u64();
  if (!count || *count == 0) return fail("Batch must be a positive integer");
  if (*count > kMaxBatch) return fail(batch_too_large().error());
  const json::Value first_seed = (*first)["options"]["seed"];

  Unrecorded unrecorded{versions_, {}};
  std::vector<Job> batch;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto answer = i == 0 ? Result<json::Value>(*first) : normalize_next(request, first_seed, i);
    if (!answer) return fail(answer.error());
    auto job = new_version(versions_, *answer, request, *checkpoint, unrecorded);
    if (!job) return fail(job.error());
    batch.push_back(std::move(*job));
  }

  std::vector<std::string> ids;
  const Status saved = save_batch(batch, ids);
  // Saved, a version stays queued whatever comes next.
  for (const std::string& id : ids) std::erase(unrecorded.ids, id);
  if (!saved) {
    service_.note_disk_full(saved.error());
    return fail(saved.error());
  }
  if (auto dispatched = dispatch_admitted(); !dispatched) return fail(dispatched.error());
  return reply(batch.front(), ids);
}

Result<json::Value> SongQueue::reference_checkpoint(const json::Value& request) {
  const json::Value* reference = request.find("reference_id");
  if (!reference) return json::Value();
  const std::string* id = reference->as_string();
  if (!id) return fail("Expected a reference song ID");
  auto got = store_.get(*id);
  if (!got) return fail(got.error());
  const Job source = std::move(*got);
  if (source.status != SongStatus::complete || source.samples == 0) return fail("Choose a completed song with audio");
  if (json::text_is(source.options, "model", "orvane-1.5") && source.checkpoint) return json::Value(*source.checkpoint);
  return json::Value();
}

Result<json::Value> SongQueue::normalize_next(const json::Value& request, const json::Value& first_seed,
                                              std::uint64_t index) {
  json::Value data = json::Value::object();
  data.set("input", request);
  data.set("first_seed", first_seed);
  data.set("index", static_cast<unsigned long long>(index));
  return engine_.get()->call("normalize_next", std::move(data));
}

Status SongQueue::save_batch(const std::vector<Job>& batch, std::vector<std::string>& saved) {
  return store_.with([&](Store& s) -> Status {
    for (const Job& job : batch) {
      if (auto one = s.save(job, {}); !one) return one;
      saved.push_back(job.id);
    }
    return {};
  });
}

Status SongQueue::dispatch() {
  MutexLock lifecycle(lifecycle_);
  return dispatch_admitted();
}

Status SongQueue::dispatch_admitted() {
  if (assignment_running) return {};
  if (!service_.require_ready()) return {};

  std::vector<Job> members;
  auto chosen = store_.with([&](Store& s) -> Status {
    auto group = next_group(s);
    if (!group) return fail(group.error());
    members = std::move(*group);
    return mark_dispatching(s, members);
  });
  if (!chosen) {
    service_.note_disk_full(chosen.error());
    return chosen;
  }
  if (members.empty()) return {};

  std::vector<std::string> ids;
  json::Value data = start_request(members, ids);
  set_group(ids);
  assignment_running = true;
  auto started = engine_.get()->call("start", std::move(data));
  if (started) return {};

  // The worker took nothing: no idle will come for this group, so the queue
  // must not wait for one.
  set_group({});
  assignment_running = false;
  service_.set_readiness_failed();
  return fail_unstarted(members, started.error());
}

Status SongQueue::fail_unstarted(const std::vector<Job>& members, const Error& error) {
  return store_.with([&](Store& s) -> Status {
    for (const Job& member : members) {
      auto got = s.get(member.id);
      if (!got) return fail(got.error());
      // A worker lost during the call has already had its versions failed
      // by recovery; failing them again would log a second end.
      if (got->status != SongStatus::dispatching || got->attempt != member.attempt) continue;
      if (auto failed = s.fail_with_error(*got, error.message()); !failed) {
        if (!service_.note_unwritten(failed.error())) return failed;
        s.fail_unwritten(got->id, error.message());
      }
    }
    return {};
  });
}

void SongQueue::set_group(std::vector<std::string> ids) {
  MutexLock lock(group_mutex_);
  current_group_ = std::move(ids);
}

std::vector<std::string> SongQueue::in_worker() {
  MutexLock lock(group_mutex_);
  return current_group_;
}

void SongQueue::idle() {
  std::vector<std::string> group;
  {
    MutexLock lock(group_mutex_);
    group = current_group_;
  }
  store_.with([&](Store& s) {
    if (auto finished = s.finish_group(group); !finished) {
      log_line(fmt::format("Finishing model group: {}", finished.error().chain_text()));
      // A store that cannot write holds new songs back by itself, and lets
      // go once it writes again; the stop still pending stays paused until then.
      if (!service_.note_unwritten(finished.error())) service_.set_readiness_failed();
    }
  });
  set_group({});
  assignment_running = false;
}

void SongQueue::worker_lost() {
  set_group({});
  assignment_running = false;
  // The lost worker's versions are over already.
  MutexLock lock(abandoned_mutex_);
  abandoned_.clear();
}

void SongQueue::abandon(const Job& job) {
  MutexLock lock(abandoned_mutex_);
  abandoned_.push_back(id_and_attempt(job));
}

void SongQueue::cancel_abandoned() {
  std::vector<json::Value> ids;
  {
    MutexLock lock(abandoned_mutex_);
    ids.swap(abandoned_);
  }
  for (json::Value& id : ids) {
    // Its facts are ignored from now on, whatever the worker does with it.
    if (auto sent = engine_.get()->call("cancel", std::move(id)); !sent) {
      log_line(fmt::format("Ending a song whose end could not be written: {}", sent.error().chain_text()));
    }
  }
}

Result<std::vector<std::string>> SongQueue::current_group() {
  auto waiting = store_.with([](Store& s) -> Result<std::optional<std::string>> {
    const std::vector<std::string>& ids = s.ids();
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
      const Job& job = *s.find(*it);
      if (job.reserved && job.admitted && job.status == SongStatus::queued) return job.id;
    }
    return std::nullopt;
  });
  if (!waiting) return fail(waiting.error());
  if (*waiting) return std::vector<std::string>{**waiting};
  MutexLock lock(group_mutex_);
  return current_group_;
}

Result<Job> SongQueue::get_session(std::string_view id) {
  auto got = store_.get(id);
  if (!got) return fail(got.error());
  Job job = std::move(*got);
  if (job.loaded) return job;

  json::Value data = json::Value::object();
  data.set("id", job.id);
  data.set("attempt", job.attempt);
  data.set("options", job.options);
  data.set("checkpoint", optional_text(job.checkpoint));
  data.set("samples", static_cast<unsigned long long>(job.samples));
  auto answer = engine_.get()->call("validate", std::move(data));
  if (!answer) return fail(answer.error());
  if ((*answer)["missing"] == json::Value(true)) return fail(no_song(job.id));

  return store_.with([&](Store& s) { return s.mark_loaded(job.id); });
}

namespace {

bool at_rest(const SongStatus& status) {
  return Job::finished(status) || status == SongStatus::failed || status == SongStatus::paused;
}

// Whether a version's folder holds the audio its record counts, as the
// worker checks it: an upload's exactly, a song's at least (a song cut off
// before its first checkpoint may have written past its committed frames).
bool audio_holds(const fs::path& folder, const Job& job) {
  std::error_code ec;
  if (job.samples == 0 && !job.options["upload"].is_string()) return fs::is_directory(folder, ec);
  const std::uintmax_t size = fs::file_size(folder / "audio.f32", ec);
  if (ec) return false;
  const std::uintmax_t committed = job.samples * playback::kBytesPerFrame;
  return job.options["upload"].is_string() ? size == committed : size >= committed;
}

}  // namespace

Result<Job> SongQueue::get_readable(std::string_view id) {
  auto got = store_.get(id);
  if (!got) return fail(got.error());
  if (got->loaded || !at_rest(got->status)) return get_session(id);
  if (!audio_holds(versions_ / got->id, *got)) return fail(no_song(got->id));
  return std::move(*got);
}

bool SongQueue::readable_in_place(const Job& job) const {
  return job.loaded || (at_rest(job.status) && audio_holds(versions_ / job.id, job));
}

Result<json::Value> SongQueue::control(std::string_view id, std::string_view action, const json::Value& body) {
  MutexLock lifecycle(lifecycle_);
  auto record = get_session(id);
  if (!record) return fail(record.error());
  if (action == "stop" || action == "pause") return pause_or_stop(record->id, action);
  if (action == "resume") return resume(std::move(*record));
  if (action == "retake") return retake(std::move(*record), body);
  return fail("Unknown control");
}

Result<json::Value> SongQueue::pause_or_stop(const std::string& id, std::string_view action) {
  Job record;
  bool cancel = false;
  auto changed = store_.with([&](Store& s) -> Status {
    auto got = s.get(id);
    if (!got) return fail(got.error());
    record = std::move(*got);
    const SongStatus status = record.status;
    if (status == SongStatus::running || status == SongStatus::pausing || status == SongStatus::dispatching) {
      record.intent = std::string(action);
      cancel = true;
      return s.transition(record, SongStatus::pausing);
    }
    if (status == SongStatus::queued) {
      // A version that has not started yet is not in the worker: nothing
      // there can end it later, so it ends here, and stays ended across a
      // restart.
      record.intent.reset();
      if (action == "stop") return s.transition(record, SongStatus::stopped);
      record.saved_status = SongStatus::paused;
      return s.transition(record, SongStatus::paused);
    }
    if (status == SongStatus::paused && action == "stop") {
      record.intent.reset();
      return s.transition(record, SongStatus::stopped);
    }
    return {};
  });
  if (!changed) return fail(changed.error());
  if (cancel) {
    if (auto sent = engine_.get()->call("cancel", id_and_attempt(record)); !sent) return fail(sent.error());
  }
  return reply(record, {record.id});
}

Result<json::Value> SongQueue::resume(Job record) {
  if (auto ready = service_.require_ready(); !ready) return fail(ready.error());
  if (record.status != SongStatus::paused && !left_queued(record)) return fail("Only a paused version can resume");
  if (auto same = check_model_settings(record); !same) return fail(same.error());
  auto group = current_group();
  if (!group) return fail(group.error());
  // A version the user sees paused may still be in a group whose idle has
  // not come yet; it waits in the queue until then, as the next group.
  auto resting = group->empty() ? Result<bool>(true) : winding_down(*group);
  if (!resting) return fail(resting.error());
  if (!*resting) return fail(ErrorKind::busy, "Pause or stop the current generation first");

  // Changed on the record as it stands now, not on the copy read before:
  // an edit of its song in between is kept.
  auto queued = store_.with([&](Store& s) -> Status {
    auto current = s.get(record.id);
    if (!current) return fail(current.error());
    if (current->status != SongStatus::paused && !left_queued(*current)) return fail("Only a paused version can resume");
    record = std::move(*current);
    record.reserved = true;
    record.admitted = true;
    record.intent.reset();
    return s.transition(record, SongStatus::queued);
  });
  if (!queued) return fail(queued.error());
  return reply(record, {record.id});
}

Result<bool> SongQueue::winding_down(const std::vector<std::string>& group) {
  return store_.with([&](Store& s) -> Result<bool> {
    for (const std::string& id : group) {
      const Job* job = s.find(id);
      if (job && !at_rest(job->status)) return false;
    }
    return true;
  });
}

Result<json::Value> SongQueue::retake(Job source, const json::Value& body) {
  auto source_in_worker = check_retake(source, body);
  if (!source_in_worker) return fail(source_in_worker.error());

  Job branch = branch_of(source);
  const fs::path folder = versions_ / branch.id;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(fmt::format("Cannot create {}: {}", folder.string(), ec.message()));
  if (auto saved = store_.with([&](Store& s) { return s.save(branch, {}); }); !saved) return fail(saved.error());

  auto answer = start_retake(source, branch, body);
  if (!answer) return fail(answer.error());
  if (*source_in_worker) {
    if (auto paused = pause_source(source.id); !paused) return fail(paused.error());
  }
  if (auto queued = queue_branch(branch, *answer); !queued) return fail(queued.error());
  return reply(branch, {branch.id});
}

Result<bool> SongQueue::check_retake(const Job& source, const json::Value& body) {
  if (!body.is_null() && !body.is_object()) return fail("Retake options must be a JSON object");
  if (auto ready = service_.require_ready(); !ready) return fail(ready.error());
  if (const std::string* model = source.options["model"].as_string(); model && *model != "brevix") {
    return fail("Retake requires Brevix");
  }
  if (auto same = check_model_settings(source); !same) return fail(same.error());
  auto group = current_group();
  if (!group) return fail(group.error());
  const bool source_in_worker = *group == std::vector<std::string>{source.id};
  if (!group->empty() && !source_in_worker) return fail(ErrorKind::busy, "Pause the running version first");
  return source_in_worker;
}

Result<json::Value> SongQueue::start_retake(const Job& source, const Job& branch, const json::Value& body) {
  json::Value data = body.is_null() ? json::Value::object() : body;
  data.set("id", branch.id);
  data.set("attempt", branch.attempt);
  json::Value from = id_and_attempt(source);
  from.set("options", source.options);
  from.set("checkpoint", optional_text(source.checkpoint));
  data.set("source", std::move(from));
  auto answer = engine_.get()->call("retake", std::move(data));
  if (answer) return answer;
  // The worker has no branch: neither its record nor its folder stays.
  const Status removed = store_.with([&](Store& s) { return s.remove(branch.id); });
  std::error_code ec;
  const fs::path folder = versions_ / branch.id;
  fs::remove_all(folder, ec);
  if (!removed) return fail(removed.error());
  if (ec) return fail(fmt::format("Cannot remove {}: {}", folder.string(), ec.message()));
  return fail(answer.error());
}

Status SongQueue::pause_source(const std::string& id) {
  // Read, changed and saved under one holding of the store lock, so that
  // nothing written in between is lost; the worker is asked after.
  std::optional<Job> running;
  auto held = store_.with([&](Store& s) -> Status {
    auto current = s.get(id);
    if (!current) return fail(current.error());
    if (current->reserved && current->admitted && current->status == SongStatus::queued) {
      current->intent = "pause";
      return s.save(*current, {});
    }
    running = std::move(*current);
    return {};
  });
  if (!held) return fail(held.error());
  if (running) {
    if (auto sent = engine_.get()->call("cancel", id_and_attempt(*running)); !sent) return fail(sent.error());
  }
  return {};
}

Status SongQueue::queue_branch(Job& branch, const json::Value& answer) {
  return store_.with([&](Store& s) -> Status {
    auto saved_branch = s.get(branch.id);
    if (!saved_branch) return fail(saved_branch.error());
    branch = std::move(*saved_branch);
    branch.options = answer["options"];
    const std::string* checkpoint = answer["checkpoint"].as_string();
    branch.checkpoint = checkpoint ? std::optional<std::string>(*checkpoint) : std::nullopt;
    branch.samples = answer["samples"].as_u64().value_or(0);
    // The worker's own status at the branch's first checkpoint is not one
    // of the service's.
    branch.saved_status = SongStatus::queued;
    return s.transition(branch, SongStatus::queued);
  });
}

Status SongQueue::check_model_settings(const Job& record) {
  const json::Value& o = record.options;
  const json::Value& L = launch_record_;
  const std::string model = model_of(o);
  if (model != model_of(L)) return fail("Select the original generation model before resuming this song");

  const json::Value state = service_.state();
  const json::Value& lora = state["lora"];
  if (!(o["lora"]["sha256"] == lora["sha256"]) || !(o["lora"]["scale"] == lora["scale"])) {
    return fail("Select the original LoRA and strength before resuming this song");
  }
  const json::Value& precision = state["brevix_precision"];

  if (model == "yue2" || model == "orvane-1.0") return {};
  if (model == "orvane-1.5") {
    if (o["orv_vae"].is_string() && !(L["orv_vae"] == o["orv_vae"])) {
      return fail("Select the original Orvane VAE before resuming this song");
    }
    if (!(L["orv_lm"] == o["orv_lm"]) || !(L["orv_dit"] == o["orv_dit"])) {
      return fail("Select the original Orvane LM and DiT before resuming this song");
    }
    return {};
  }
  if (model == "audiocpp") {
    if (!(L["audiocpp"] == o["audiocpp"]) || !(L["audiocpp_version"] == o["audiocpp_version"])) {
      return fail("Select the original audio.cpp model before resuming this song");
    }
    return {};
  }

  const std::uint64_t depth = o["loop_depth"].as_u64().value_or(2);
  if (L["loop_depth"].as_u64() != depth) {
    return fail(fmt::format("Set the core loop depth to {} before resuming this version", depth));
  }
  const json::Value& wanted = o["brevix_precision"];
  if (!wanted.is_null() && !(wanted == precision)) {
    const std::string* text = wanted.as_string();
    return fail(fmt::format("Initialize the model at {} before resuming this version", text ? *text : wanted.dump()));
  }
  return {};
}

}  // namespace tunewick::daemon
