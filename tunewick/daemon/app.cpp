#include "tunewick/daemon/app.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "shared/files.hpp"
#include "shared/settings.hpp"
#include "shared/text.hpp"
#include "tunewick/daemon/library.hpp"
#include "tunewick/daemon/mod.hpp"
#include "tunewick/service/startup.hpp"

namespace tunewick::daemon {
namespace {

namespace fs = std::filesystem;

// The model-load list keeps the newest events only.
constexpr std::size_t kModelEvents = 64;

void log_line(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// A fault of the program itself, not of its input: carrying on would act on
// a state that cannot exist.
[[noreturn]] void fatal(const char* what) {
  log_line(what);
  std::abort();
}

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

std::string model_of(const json::Value& owner) {
  const std::string* model = owner["model"].as_string();
  return model ? *model : std::string("brevix");
}

// The members of a state document can only be set on an object; anything
// else the worker might have sent in its place gives way to one.
void ensure_object(json::Value& value) {
  if (!value.is_object() && !value.is_null()) value = json::Value::object();
}

json::Value ids_array(const std::vector<std::string>& ids) {
  json::Value out = json::Value::array();
  for (const std::string& id : ids) out.push_back(id);
  return out;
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

json::Value id_and_attempt(const Job& job) {
  json::Value data = json::Value::object();
  data.set("id", job.id);
  data.set("attempt", job.attempt);
  return data;
}

}  // namespace

App::App(Setup setup, Store store, Profiles profiles)
    : versions_(setup.out / "versions"),
      launch_options_(std::move(setup.launch_options)),
      launch_record_(std::move(setup.launch_record)),
      store_(std::move(store)),
      profiles_(std::move(profiles)) {
  state_ = json::Value::object();
  state_.set("readiness", "warming");
  settings_ = json::Value::object();
  settings_.set("models", setup.models.string());
  settings_.set("audio", setup.out.string());
}

App::~App() {
  // A reload still waiting for the worker would wait for ever once no one
  // is left to end the worker: end it first, so that the call returns.
  std::lock_guard lock(initialize_mutex_);
  if (initialize_thread_.joinable()) {
    if (Engine* engine = engine_.load()) engine->shutdown();
    initialize_thread_.join();
  }
}

Engine::FactHandler App::fact_handler(std::weak_ptr<App> app) {
  return [app = std::move(app)](json::Value message) {
    if (auto live = app.lock()) live->fact(std::move(message));
  };
}

Status App::set_engine(std::unique_ptr<Engine> engine) {
  std::unique_lock lock(engine_mutex_);
  if (engine_owner_) {
    lock.unlock();
    engine->shutdown();
    return fail("Engine already set");
  }
  engine_owner_ = std::move(engine);
  engine_.store(engine_owner_.get());
  return {};
}

Engine& App::engine() {
  Engine* engine = engine_.load();
  if (!engine) fatal("engine initialized before HTTP admission");
  return *engine;
}

Status App::greet() {
  auto answer = engine().call("hello", json::Value::object());
  if (!answer) return fail(answer.error());
  const json::Value& protocol = (*answer)["protocol"];
  if (!protocol.is_integer() || protocol.as_i64() != 1) return fail("Incompatible model executor");
  std::lock_guard lock(state_mutex_);
  // Only the initial document gives way: a capabilities fact that came
  // before this answer is newer than the answer's info.
  if (state_.is_object() && state_.size() == 1) state_ = (*answer)["info"];
  return {};
}

// ---- state and readiness ---------------------------------------------------

Status App::require_ready() {
  if (shutting_down) return fail(ErrorKind::busy, "Service is shutting down");
  {
    std::lock_guard lock(profiles_mutex_);
    if (profiles_.active()) return fail(ErrorKind::busy, "A performance profile is running");
  }
  std::lock_guard lock(state_mutex_);
  const std::string* readiness = state_["readiness"].as_string();
  if (!readiness) return {};
  if (*readiness == "warming") return fail(ErrorKind::not_ready, "The models are warming up");
  if (*readiness == "failed") return fail(ErrorKind::not_ready, "Model warmup failed; check the service log and restart");
  if (*readiness == "cold") return fail("Load the resident models before generating");
  return {};
}

Result<json::Value> App::info() {
  json::Value doc = state();
  ensure_object(doc);
  if (json::text_is(doc, "readiness", "warming")) {
    // No lock is held while the worker answers.
    auto hello = engine().call("hello", json::Value::object());
    if (hello && (*hello)["info"].is_object()) {
      for (const auto& [key, value] : *(*hello)["info"].as_object()) {
        if (key != "readiness") doc.set(key, value);
      }
    }
  }

  std::vector<Job> jobs;
  {
    std::lock_guard lock(store_mutex_);
    auto all = store_.jobs(store_.ids());
    if (!all) return fail(all.error());
    jobs = std::move(*all);
  }
  auto group = current_group();
  if (!group) return fail(group.error());

  doc.set("busy", !group->empty());
  doc.set("current", group->empty() ? json::Value() : json::Value(group->front()));
  doc.set("running", ids_array(*group));
  std::vector<std::string> queued;
  for (const Job& job : jobs) {
    if (job.status == SongStatus::queued && job.admitted && !job.reserved) queued.push_back(job.id);
  }
  doc.set("queued", ids_array(queued));

  bool profiling;
  {
    std::lock_guard lock(profiles_mutex_);
    profiling = profiles_.active();
  }
  if (profiling) doc.set("readiness", "profiling");
  if (restart) doc.set("readiness", "warming");
  doc.erase("max_batch");
  doc.erase("error");
  return doc;
}

Status App::check_model_settings(const Job& record) {
  const json::Value& o = record.options;
  const json::Value& L = launch_record_;
  const std::string model = model_of(o);
  if (model != model_of(L)) return fail("Select the original generation model before resuming this song");

  json::Value precision;
  {
    std::lock_guard lock(state_mutex_);
    const json::Value& lora = state_["lora"];
    if (!(o["lora"]["sha256"] == lora["sha256"]) || !(o["lora"]["scale"] == lora["scale"])) {
      return fail("Select the original LoRA and strength before resuming this song");
    }
    precision = state_["brevix_precision"];
  }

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

void App::set_readiness_failed() {
  std::lock_guard lock(state_mutex_);
  ensure_object(state_);
  state_.set("readiness", "failed");
}

void App::note_model_load(json::Value event) {
  auto line = service::startup::model_line(event);
  if (!line) return;
  log_line(*line);
  std::lock_guard lock(models_mutex_);
  for (json::Value& known : models_) {
    if (known["name"] == event["name"] && known["path"] == event["path"] && known["backend"] == event["backend"]) {
      known = std::move(event);
      return;
    }
  }
  if (models_.size() >= kModelEvents) models_.erase(models_.begin());
  models_.push_back(std::move(event));
}

void App::fact(json::Value message) {
  const std::string* kind = message["kind"].as_string();
  const std::string k = kind ? *kind : std::string();

  if (k == "idle") {
    std::vector<std::string> group;
    {
      std::lock_guard lock(group_mutex_);
      group = current_group_;
    }
    {
      std::lock_guard lock(store_mutex_);
      if (auto finished = store_.finish_group(group); !finished) {
        log_line(fmt::format("Finishing model group: {}", finished.error().chain_text()));
        set_readiness_failed();
      }
    }
    {
      std::lock_guard lock(group_mutex_);
      current_group_.clear();
    }
    assignment_running = false;
  } else if (k == "hardware") {
    std::lock_guard lock(hardware_mutex_);
    hardware_ = message["data"];
  } else if (k == "warmup_metrics") {
    std::lock_guard lock(store_mutex_);
    if (auto saved = store_.put_document("warmup-metrics", message["data"]); !saved) {
      log_line(fmt::format("Saving warmup metrics: {}", saved.error().chain_text()));
    }
  } else if (k == "profile") {
    std::lock_guard lock(profiles_mutex_);
    if (auto saved = profiles_.fact(message); !saved) {
      log_line(fmt::format("Saving benchmark measurements: {}", saved.error().chain_text()));
    }
  } else if (k == "model_load") {
    note_model_load(message["data"]);
  } else if (k == "model_warmup") {
    const json::Value& data = message["data"];
    const std::string* component = data["component"].as_string();
    if (!component || (*component != "lm" && *component != "dit" && *component != "decoder")) return;
    const std::string* status = data["status"].as_string();
    const double seconds = data["seconds"].as_f64().value_or(0.0);
    {
      std::lock_guard lock(warmup_mutex_);
      warmup_.set(*component, data);
    }
    log_line(fmt::format("Warmup {}: {} ({:.2f} s)", *component, status ? *status : std::string("unknown"), seconds));
  } else if (k == "capabilities") {
    std::lock_guard lock(state_mutex_);
    state_ = message["data"];
  } else if (k == "disconnected") {
    {
      std::lock_guard lock(state_mutex_);
      ensure_object(state_);
      state_.set("readiness", "failed");
      state_.set("error", message["error"]);
    }
    {
      std::lock_guard lock(group_mutex_);
      current_group_.clear();
    }
    assignment_running = false;
    std::lock_guard lock(store_mutex_);
    if (auto recovered = store_.recover(); !recovered) {
      log_line(fmt::format("Recovery: {}", recovered.error().chain_text()));
    }
  } else {
    std::lock_guard lock(store_mutex_);
    if (auto applied = store_.fact(message); !applied) {
      log_line(fmt::format("Rejected engine fact: {}", applied.error().chain_text()));
      set_readiness_failed();
    }
  }
}

// ---- songs ------------------------------------------------------------------

Result<json::Value> App::reply(const Job& job, std::vector<std::string> batch) {
  auto got = stored(job.id);
  if (!got) return fail(got.error());
  const Job now = std::move(*got);
  std::error_code ec;
  const bool cover = fs::exists(versions_ / now.id / "cover-3.png", ec);
  json::Value out = library::public_with_cover(now, cover);
  out.set("batch", ids_array(batch));
  return out;
}

Result<json::Value> App::create(const json::Value& request) {
  std::lock_guard lifecycle(lifecycle_);
  if (auto ready = require_ready(); !ready) return fail(ready.error());

  // Refused before the worker is asked, so that no request can have the
  // service make folders and records by the thousand while it holds the
  // lifecycle lock.
  if (auto batch = check_batch(request.find("batch")); !batch) return fail(batch.error());

  json::Value reference_checkpoint;
  if (const json::Value* reference = request.find("reference_id")) {
    const std::string* id = reference->as_string();
    if (!id) return fail("Expected a reference song ID");
    auto got = stored(*id);
    if (!got) return fail(got.error());
    const Job source = std::move(*got);
    if (source.status != SongStatus::complete || source.samples == 0) return fail("Choose a completed song with audio");
    if (json::text_is(source.options, "model", "orvane-1.5") && source.checkpoint) {
      reference_checkpoint = *source.checkpoint;
    }
  }

  auto first = engine().call("normalize", request);
  if (!first) return fail(first.error());
  auto count = (*first)["batch_count"].as_u64();
  if (!count || *count == 0) return fail("Batch must be a positive integer");
  if (*count > kMaxBatch) return fail(batch_too_large().error());
  const json::Value first_seed = (*first)["options"]["seed"];

  std::vector<Job> batch;
  for (std::uint64_t i = 0; i < *count; ++i) {
    json::Value answer;
    if (i == 0) {
      answer = *first;
    } else {
      json::Value data = json::Value::object();
      data.set("input", request);
      data.set("first_seed", first_seed);
      data.set("index", static_cast<unsigned long long>(i));
      auto next = engine().call("normalize_next", std::move(data));
      if (!next) return fail(next.error());
      answer = std::move(*next);
    }

    json::Value options = answer["options"];
    if (reference_checkpoint.is_string() && (options.is_object() || options.is_null())) {
      options.set("reference_checkpoint", reference_checkpoint);
    }
    Job job;
    job.id = new_id();
    std::error_code ec;
    fs::create_directories(versions_ / job.id, ec);
    if (ec) return fail(fmt::format("Cannot create {}: {}", (versions_ / job.id).string(), ec.message()));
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
    batch.push_back(std::move(job));
  }

  std::vector<std::string> ids;
  {
    std::lock_guard lock(store_mutex_);
    for (const Job& job : batch) {
      if (auto saved = store_.save(job, {}); !saved) return fail(saved.error());
      ids.push_back(job.id);
    }
  }
  if (auto dispatched = dispatch_admitted(); !dispatched) return fail(dispatched.error());
  return reply(batch.front(), ids);
}

Status App::dispatch() {
  std::lock_guard lifecycle(lifecycle_);
  return dispatch_admitted();
}

Status App::dispatch_admitted() {
  if (assignment_running) return {};
  if (!require_ready()) return {};

  std::vector<Job> members;
  {
    std::lock_guard lock(store_mutex_);
    auto all = store_.jobs(store_.ids());
    if (!all) return fail(all.error());
    std::stable_sort(all->begin(), all->end(), [](const Job& a, const Job& b) { return a.reserved && !b.reserved; });

    auto waiting = [](const Job& job) { return job.status == SongStatus::queued && job.admitted; };
    auto leader = std::find_if(all->begin(), all->end(), waiting);
    if (leader == all->end()) return {};
    // The leader always goes, even with a capacity of 0 read from disk.
    const std::uint64_t capacity =
        !leader->checkpoint && !leader->reserved ? std::max<std::uint64_t>(leader->capacity, 1) : 1;
    const std::string leader_id = leader->id;
    const std::string key = leader->group_key;
    for (const Job& job : *all) {
      if (members.size() >= capacity) break;
      if (!waiting(job)) continue;
      if (job.id == leader_id || (job.group_key == key && !job.checkpoint)) members.push_back(job);
    }

    for (Job& member : members) {
      member.attempt = new_id();
      member.engine_seq = 0;
      if (!member.reserved) member.intent.reset();
      member.reserved = false;
      member.admitted = false;
      if (auto moved = store_.transition(member, SongStatus::dispatching); !moved) return moved;
      member.status = SongStatus::dispatching;
    }
  }

  std::vector<std::string> ids;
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
  {
    std::lock_guard lock(group_mutex_);
    current_group_ = ids;
  }
  assignment_running = true;

  json::Value data = json::Value::object();
  data.set("jobs", std::move(jobs));
  auto started = engine().call("start", std::move(data));
  if (started) return {};

  // The worker took nothing: no idle will come for this group, so the queue
  // must not wait for one.
  {
    std::lock_guard lock(group_mutex_);
    current_group_.clear();
  }
  assignment_running = false;
  set_readiness_failed();

  std::lock_guard lock(store_mutex_);
  for (const Job& member : members) {
    auto got = store_.get(member.id);
    if (!got) return fail(got.error());
    // A worker lost during the call has already had its versions failed by
    // recovery; failing them again would log a second end.
    if (got->status != SongStatus::dispatching || got->attempt != member.attempt) continue;
    if (auto failed = store_.fail_with_error(std::move(*got), started.error().message()); !failed) return failed;
  }
  return {};
}

Result<Job> App::stored(std::string_view id) {
  std::lock_guard lock(store_mutex_);
  return store_.get(id);
}

Result<std::vector<std::string>> App::current_group() {
  {
    std::lock_guard lock(store_mutex_);
    const std::vector<std::string>& ids = store_.ids();
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
      auto job = store_.get(*it);
      if (!job) return fail(job.error());
      if (job->reserved && job->admitted && job->status == SongStatus::queued) return std::vector<std::string>{job->id};
    }
  }
  std::lock_guard lock(group_mutex_);
  return current_group_;
}

Result<Job> App::get_session(std::string_view id) {
  auto got = stored(id);
  if (!got) return fail(got.error());
  Job job = std::move(*got);
  if (job.loaded) return job;

  json::Value data = json::Value::object();
  data.set("id", job.id);
  data.set("attempt", job.attempt);
  data.set("options", job.options);
  data.set("checkpoint", optional_text(job.checkpoint));
  data.set("samples", static_cast<unsigned long long>(job.samples));
  auto answer = engine().call("validate", std::move(data));
  if (!answer) return fail(answer.error());
  if ((*answer)["missing"] == json::Value(true)) return fail(no_song(job.id));

  std::lock_guard lock(store_mutex_);
  return store_.mark_loaded(job.id);
}

Result<json::Value> App::control(std::string_view id, std::string_view action, const json::Value& body) {
  std::lock_guard lifecycle(lifecycle_);
  auto record = get_session(id);
  if (!record) return fail(record.error());
  if (action == "stop" || action == "pause") return pause_or_stop(record->id, action);
  if (action == "resume") return resume(std::move(*record));
  if (action == "retake") return retake(std::move(*record), body);
  return fail("Unknown control");
}

Result<json::Value> App::pause_or_stop(const std::string& id, std::string_view action) {
  Job record;
  bool cancel = false;
  {
    std::lock_guard lock(store_mutex_);
    auto got = store_.get(id);
    if (!got) return fail(got.error());
    record = std::move(*got);
    const SongStatus status = record.status;
    Status changed;
    if (status == SongStatus::running || status == SongStatus::pausing || status == SongStatus::dispatching) {
      record.intent = std::string(action);
      changed = store_.transition(record, SongStatus::pausing);
      cancel = true;
    } else if (status == SongStatus::queued) {
      // A version that has not started yet is not in the worker: nothing
      // there can end it later, so it ends here, and stays ended across a
      // restart.
      record.intent.reset();
      if (action == "stop") {
        changed = store_.transition(record, SongStatus::stopped);
      } else {
        record.saved_status = SongStatus::paused;
        changed = store_.transition(record, SongStatus::paused);
      }
    } else if (status == SongStatus::paused && action == "stop") {
      record.intent.reset();
      changed = store_.transition(record, SongStatus::stopped);
    }
    if (!changed) return fail(changed.error());
  }
  if (cancel) {
    if (auto sent = engine().call("cancel", id_and_attempt(record)); !sent) return fail(sent.error());
  }
  return reply(record, {record.id});
}

Result<json::Value> App::resume(Job record) {
  if (auto ready = require_ready(); !ready) return fail(ready.error());
  if (record.status != SongStatus::paused) return fail("Only a paused version can resume");
  if (auto same = check_model_settings(record); !same) return fail(same.error());
  auto group = current_group();
  if (!group) return fail(group.error());
  if (!group->empty()) return fail(ErrorKind::busy, "Pause or stop the current generation first");

  record.reserved = true;
  record.admitted = true;
  record.intent.reset();
  {
    std::lock_guard lock(store_mutex_);
    if (auto queued = store_.transition(record, SongStatus::queued); !queued) return fail(queued.error());
  }
  return reply(record, {record.id});
}

Result<json::Value> App::retake(Job source, const json::Value& body) {
  if (!body.is_null() && !body.is_object()) return fail("Retake options must be a JSON object");
  if (auto ready = require_ready(); !ready) return fail(ready.error());
  if (const std::string* model = source.options["model"].as_string(); model && *model != "brevix") {
    return fail("Retake requires Brevix");
  }
  if (auto same = check_model_settings(source); !same) return fail(same.error());
  auto group = current_group();
  if (!group) return fail(group.error());
  const bool source_in_worker = *group == std::vector<std::string>{source.id};
  if (!group->empty() && !source_in_worker) return fail(ErrorKind::busy, "Pause the running version first");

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

  const fs::path folder = versions_ / branch.id;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(fmt::format("Cannot create {}: {}", folder.string(), ec.message()));
  {
    std::lock_guard lock(store_mutex_);
    if (auto saved = store_.save(branch, {}); !saved) return fail(saved.error());
  }

  json::Value data = body.is_null() ? json::Value::object() : body;
  data.set("id", branch.id);
  data.set("attempt", branch.attempt);
  json::Value from = id_and_attempt(source);
  from.set("options", source.options);
  from.set("checkpoint", optional_text(source.checkpoint));
  data.set("source", std::move(from));
  auto answer = engine().call("retake", std::move(data));
  if (!answer) {
    Status removed;
    {
      std::lock_guard lock(store_mutex_);
      removed = store_.remove(branch.id);
    }
    fs::remove_all(folder, ec);
    if (!removed) return fail(removed.error());
    if (ec) return fail(fmt::format("Cannot remove {}: {}", folder.string(), ec.message()));
    return fail(answer.error());
  }

  auto saved_branch = stored(branch.id);
  if (!saved_branch) return fail(saved_branch.error());
  branch = std::move(*saved_branch);
  branch.options = (*answer)["options"];
  const std::string* checkpoint = (*answer)["checkpoint"].as_string();
  branch.checkpoint = checkpoint ? std::optional<std::string>(*checkpoint) : std::nullopt;
  branch.samples = (*answer)["samples"].as_u64().value_or(0);
  // The worker's own status at the branch's first checkpoint is not one of
  // the service's.
  branch.saved_status = SongStatus::queued;

  if (source_in_worker) {
    auto saved_source = stored(source.id);
    if (!saved_source) return fail(saved_source.error());
    Job current = std::move(*saved_source);
    if (current.reserved && current.admitted && current.status == SongStatus::queued) {
      current.intent = "pause";
      std::lock_guard lock(store_mutex_);
      if (auto saved = store_.save(current, {}); !saved) return fail(saved.error());
    } else if (auto sent = engine().call("cancel", id_and_attempt(current)); !sent) {
      return fail(sent.error());
    }
  }

  {
    std::lock_guard lock(store_mutex_);
    if (auto queued = store_.transition(branch, SongStatus::queued); !queued) return fail(queued.error());
  }
  return reply(branch, {branch.id});
}

Status App::import() {
  std::string after;
  for (;;) {
    json::Value data = json::Value::object();
    data.set("after", after);
    auto answer = engine().call("import", std::move(data));
    if (!answer) return fail(answer.error());

    std::lock_guard lock(store_mutex_);
    const json::Array* records = (*answer)["records"].as_array();
    if (!records) return fail("Invalid legacy index");
    for (const json::Value& header : *records) {
      const std::string* id = header["id"].as_string();
      if (!id || !valid_id(*id)) continue;
      if (store_.get(*id)) continue;
      const fs::path folder = versions_ / *id;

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
      job.id = *id;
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
      if (auto registered = store_.register_job(job); !registered) return registered;
    }

    const std::string* next = (*answer)["next"].as_string();
    if (!next) return {};
    after = *next;
  }
}

// ---- uploads, workspaces and playlists ----------------------------------------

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

Result<json::Value> App::upload(std::string_view name, std::string_view workspace, std::string_view bytes) {
  return store_upload(name, workspace, [&](const fs::path& target) { return write_upload(target, bytes); });
}

Result<json::Value> App::upload_file(std::string_view name, std::string_view workspace, const fs::path& received) {
  return store_upload(name, workspace, [&](const fs::path& target) -> Status {
    if (::rename(received.c_str(), target.c_str()) != 0) return fail_errno(errno);
    return {};
  });
}

Result<json::Value> App::store_upload(std::string_view name, std::string_view workspace,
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
    auto answer = engine().call("upload", std::move(data));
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
    {
      std::lock_guard lock(store_mutex_);
      if (auto saved = store_.save(job, {std::move(audio), std::move(status)}); !saved) return fail(saved.error());
    }
    return library::public_form(job);
  }();
  if (!stored) discard_folder(folder);
  return stored;
}

Result<json::Value> App::collections(const json::Value* request) {
  std::lock_guard lifecycle(lifecycle_);
  // Only dispatch adds to the current group, and it runs under the lifecycle
  // lock held here: the group can only shrink from now on, so it is read
  // before the store lock, and no two data locks are ever held together.
  std::vector<std::string> busy;
  if (request) {
    std::lock_guard lock(group_mutex_);
    busy = current_group_;
  }
  std::lock_guard lock(store_mutex_);
  auto document = store_.document("library", library::default_collections());
  if (!document) return fail(document.error());
  if (!request) return std::move(*document);
  return library::apply_collections(store_, std::move(*document), *request, busy);
}

// ---- precision change ---------------------------------------------------------

Status App::start_initialize(json::Value request) {
  std::lock_guard lock(initialize_mutex_);
  // A previous reload has already settled the readiness that let this one
  // in; all that may remain of it is its last few lines.
  if (initialize_thread_.joinable()) initialize_thread_.join();
  try {
    initialize_thread_ = std::thread([this, request = std::move(request)]() mutable {
      auto answer = engine().call("initialize", std::move(request));
      if (!answer) {
        log_line(fmt::format("Model initialization: {}", answer.error().chain_text()));
        set_readiness_failed();
        return;
      }
      const std::string* precision = (*answer)["brevix_precision"].as_string();
      if (!precision) return;
      unsigned bits = *precision == "8-bit" ? 8 : *precision == "4-bit" ? 4 : *precision == "BF16" ? 16 : 0;
      if (bits == 0) return;
      json::Value patch = json::Value::object();
      patch.set("mlx_bits", bits);
      if (auto saved = settings::merge(patch); !saved) {
        log_line(fmt::format("Could not save the model precision: {}", saved.error().chain_text()));
      }
    });
  } catch (const std::system_error& e) {
    return fail(Error::system(e.code().value()).context("Cannot start the model initialization"));
  }
  return {};
}

// ---- history, saved prompts and song edits ------------------------------------

Result<json::Value> App::history(const std::map<std::string, std::string>& query) {
  auto checked = library::history_query(query);
  if (!checked) return fail(checked.error());
  std::lock_guard lock(store_mutex_);
  auto collections = store_.document("library", library::default_collections());
  if (!collections) return fail(collections.error());
  auto jobs = store_.jobs(store_.ids());
  if (!jobs) return fail(jobs.error());
  return library::history(*checked, *collections, *jobs, versions_);
}

Result<json::Value> App::prompts(const json::Value* request) {
  std::lock_guard lifecycle(lifecycle_);
  std::lock_guard lock(store_mutex_);
  json::Value empty = json::Value::object();
  empty.set("prompts", json::Value::array());
  auto document = store_.document("prompts", std::move(empty));
  if (!document) return fail(document.error());
  auto listing = library::prompt_listing(std::move(*document));
  if (!listing) return fail(listing.error());
  if (!request) return std::move(*listing);

  auto change = library::prompt_action(std::move(*listing), *request, new_id(), now());
  if (!change) return fail(change.error());
  if (change->document) {
    if (auto stored = store_.put_document("prompts", *change->document); !stored) return fail(stored.error());
  }
  return std::move(change->prompt);
}

Result<json::Value> App::update_song(std::string_view id, const json::Value& request) {
  std::lock_guard lifecycle(lifecycle_);
  // New text for the options is only taken for a version whose files the
  // worker has confirmed in this pass.
  if (request.contains("caption") || request.contains("lyrics")) {
    if (auto confirmed = get_session(id); !confirmed) return fail(confirmed.error());
  }
  std::lock_guard lock(store_mutex_);
  auto record = store_.get(id);
  if (!record) return fail(record.error());
  if (auto edited = library::edit_song(*record, request, now()); !edited) return fail(edited.error());
  if (auto saved = store_.save(*record, {}); !saved) return fail(saved.error());
  std::error_code ec;
  const bool final = fs::is_regular_file(versions_ / record->id / "cover-3.png", ec);
  return library::public_with_cover(*record, final)["song"];
}

// ---- documents ----------------------------------------------------------------

json::Value App::state() {
  std::lock_guard lock(state_mutex_);
  return state_;
}

json::Value App::settings() {
  std::lock_guard lock(settings_mutex_);
  return settings_;
}

std::vector<json::Value> App::models() {
  std::lock_guard lock(models_mutex_);
  return models_;
}

json::Value App::warmup() {
  std::lock_guard lock(warmup_mutex_);
  return warmup_;
}

json::Value App::hardware() {
  std::lock_guard lock(hardware_mutex_);
  return hardware_;
}

}  // namespace tunewick::daemon
