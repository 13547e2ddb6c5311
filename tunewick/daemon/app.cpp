#include "tunewick/daemon/app.hpp"

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "shared/settings.hpp"
#include "tunewick/daemon/ids.hpp"
#include "tunewick/daemon/log_line.hpp"
#include "tunewick/daemon/supervisor.hpp"

namespace tunewick::daemon {
namespace {

json::Value folders(const App::Setup& setup) {
  json::Value doc = json::Value::object();
  doc.set("models", setup.models.string());
  doc.set("audio", setup.out.string());
  return doc;
}

json::Value ids_array(const std::vector<std::string>& ids) { return json::Value(json::Array(ids.begin(), ids.end())); }

// How long a lost worker that was killed may take to be gone before the
// service says it has not ended.
constexpr std::chrono::milliseconds kKillGrace{1'000};

}  // namespace

App::App(Setup setup, Store store, Profiles profiles)
    : versions_(setup.out / "versions"),
      launch_options_(std::move(setup.launch_options)),
      launch_record_(std::move(setup.launch_record)),
      settings_(folders(setup)),
      start_worker_(std::move(setup.start_worker)),
      watch_(setup.watch),
      catalogue_(setup.catalogue),
      pass_id_(new_id()),
      store(std::move(store)),
      service(std::move(profiles)),
      queue(versions_, launch_record_, this->store, service, engine_),
      documents(versions_, this->store, queue, engine_),
      mixes(versions_, engine_) {
  stop_watch_ = std::thread([this] { watch_stops(); });
}

App::~App() {
  ending_ = true;
  if (stop_watch_.joinable()) stop_watch_.join();
  // A reload still waiting for the worker would wait for ever once no one
  // is left to end the worker: end it first, so that the call returns.
  MutexLock lock(initialize_mutex_);
  if (initialize_thread_.joinable()) {
    if (auto engine = engine_.find()) engine->shutdown();
    initialize_thread_.join();
  }
}

Engine::FactHandler App::fact_handler(std::weak_ptr<App> app) {
  return [app = std::move(app)](json::Value message) {
    if (auto live = app.lock()) live->fact(std::move(message));
  };
}

Status App::start_worker() {
  if (!start_worker_) return fail("No way to start the model worker");
  if (!disk_has_room(versions_)) {
    service.note_disk_full(Error::system(ENOSPC).context(fmt::format("Too little room in {}", versions_.string())));
  }
  auto engine = start_worker_(fact_handler(weak_from_this()));
  if (!engine) return fail(engine.error());
  if (auto set = set_engine(std::move(*engine)); !set) return fail(set.error());
  return greet();
}

Status App::start_worker_again() {
  if (!start_worker_) return fail(ErrorKind::not_ready, "No way to start the model worker");
  if (auto held = service.writes_held() ? service.cause() : std::nullopt) return fail(ErrorKind::not_ready, *held);
  log_line("A new model worker was asked for");
  service.start_again(ServiceState::Clock::now());
  return {};
}

void App::supervise() {
  MutexLock lock(supervise_mutex_);
  queue.cancel_abandoned();
  const auto now = ServiceState::Clock::now();
  lift_write_hold(now);
  watch_worker();
  replace_lost_worker(now);
}

void App::lift_write_hold(ServiceState::Clock::time_point now) {
  if (!service.writes_held() || now - write_checked_ < std::chrono::seconds(1)) return;
  write_checked_ = now;
  if (service.disk_full() && !disk_has_room(versions_)) return;
  // Lifted only once what could not be written is written after all.
  auto written = store.with([](Store& s) { return s.save_unwritten(); });
  if (!written) {
    if (!service.note_unwritten(written.error())) {
      log_line(fmt::format("Writing the failures of songs: {}", written.error().chain_text()));
    }
    return;
  }
  service.writes_again();
  // A worker whose models failed while nothing could be written (its
  // warm-up writes into the library) would stay failed until a restart: it
  // goes as a lost one, and its successor warms up again.
  const bool failed = json::text_is(service.state(), "readiness", "failed");
  if (failed && !service.recovering() && !queue.assignment_running) {
    if (auto engine = engine_.find()) engine->end_lost("Its models failed while the song library could not be written");
  }
}

void App::watch_worker() {
  auto engine = engine_.find();
  // A stopped worker is held (watch_stops), not asked: the question would
  // only wait for its deadline and end a worker that may yet go on. A lost
  // one has nothing left to answer.
  if (!engine || !engine->alive() || engine->stopped()) return;
  if (engine->silent_for() < watch_.quiet || engine->inline_calls() > 0) return;
  // No answer in time ends the worker (the deadline's stuck_after), and its
  // loss is reported at once, whether or not the kill lands.
  if (auto answer = engine->call("hello", json::Value::object(), Deadline{watch_.answer, true}); !answer) {
    log_line(fmt::format("Asking the quiet model worker whether it answers: {}", answer.error().chain_text()));
  }
}

void App::watch_stops() {
  while (!ending_) {
    if (auto engine = engine_.find()) {
      MutexLock lock(stops_mutex_);
      watch_stopped(*engine);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void App::watch_stopped(Engine& engine) {
  if (watched_ != engine.pid()) {
    // A new worker: nothing is known of it yet (the old one's hold went with it).
    watched_ = engine.pid();
    stopped_since_.reset();
    held_ = false;
  }
  const auto now = ServiceState::Clock::now();
  if (!engine.stopped()) {
    stopped_since_.reset();
    if (held_) {
      held_ = false;
      engine.release();
      service.worker_stopped(std::nullopt);
      log_line(fmt::format("The model worker (process {}) runs again", engine.pid()));
    }
    return;
  }
  if (!stopped_since_) stopped_since_ = now;
  if (!held_ && now - *stopped_since_ >= watch_.stopped) {
    held_ = true;
    const std::string cause = fmt::format(
        "The model worker (process {}) is stopped; nothing is asked of it until it runs again", engine.pid());
    log_line(cause);
    service.worker_stopped(cause);
    engine.hold(cause);
  }
}

void App::replace_lost_worker(ServiceState::Clock::time_point now) {
  const auto due = service.worker_due();
  if (!due || now < *due || !start_worker_ || service.shutting_down || service.disk_full()) return;
  // The lost worker goes for good first: its group may still hold model
  // processes, and it holds the library's engine lock until it is reaped.
  // One that a kill does not end at once (a frozen process dies only once
  // it thaws) is not waited for here, where the rounds of supervision would
  // stop with it: its successor starts in a later round, once it is gone.
  auto lost = engine_.find();
  if (lost && !lost->exited()) {
    lost->kill();
    // A process that a kill ends is gone within moments (one whose output
    // ended may be exiting still); one that has outlasted a kill already
    // is not waited for again in every round.
    if (!lost->exits_within(service.worker_lingering() ? std::chrono::milliseconds(0) : kKillGrace)) {
      service.worker_lingers(lost->pid());
      return;
    }
  }
  if (lost) {
    lost->terminate();
    // A benchmark's measurement went with the lost worker's group: what it
    // was writing is no one's now.
    service.with_profiles([](Profiles& profiles) { profiles.clear_scratch(); });
  }
  service.worker_starting();
  log_line("Starting a new model worker");
  auto next = start_worker_(fact_handler(weak_from_this()));
  if (!next) {
    log_line(fmt::format("Starting a new model worker: {}", next.error().chain_text()));
    service.worker_failed_to_start(next.error(), ServiceState::Clock::now());
    return;
  }
  engine_.replace(std::move(*next));
  if (auto greeted = greet(); !greeted) {
    // Its loss comes as every loss does, from the end of its output.
    log_line(fmt::format("Greeting the new model worker: {}", greeted.error().chain_text()));
    engine()->terminate();
  }
}

Status App::greet() {
  auto answer = engine()->call("hello", json::Value::object());
  if (!answer) return fail(answer.error());
  const json::Value& protocol = (*answer)["protocol"];
  if (!protocol.is_integer() || protocol.as_i64() != 1) return fail("Incompatible model executor");
  service.greeted((*answer)["info"]);
  return {};
}

Result<json::Value> App::info() {
  json::Value doc = service.state();
  if (!doc.is_object()) doc = json::Value::object();
  if (json::text_is(doc, "readiness", "warming")) {
    // No lock is held while the worker answers, and a worker busy with
    // something else does not hold the answer up for long.
    auto hello = engine()->call("hello", json::Value::object(), Deadline{std::chrono::seconds(2), false});
    if (hello && (*hello)["info"].is_object()) {
      for (const auto& [key, value] : *(*hello)["info"].as_object()) {
        if (key != "readiness") doc.set(key, value);
      }
    }
  }

  std::vector<std::string> queued = store.with([](Store& s) {
    std::vector<std::string> ids;
    for (const std::string& id : s.ids()) {
      const Job& job = *s.find(id);
      if (job.status == SongStatus::queued && job.admitted && !job.reserved) ids.push_back(id);
    }
    return ids;
  });
  auto group = queue.current_group();
  if (!group) return fail(group.error());

  doc.set("pass_id", pass_id_);
  doc.set("busy", !group->empty());
  doc.set("current", group->empty() ? json::Value() : json::Value(group->front()));
  doc.set("running", ids_array(*group));
  doc.set("queued", ids_array(queued));

  // The service's own holds, with their cause: a lost worker that is being
  // replaced reads as warming (the models come back by themselves).
  if (auto held = service.cause()) {
    doc.set("readiness", service.recovering() ? "warming" : "failed");
    doc.set("cause", std::move(*held));
  }
  if (service.profiling()) doc.set("readiness", "profiling");
  if (service.restart) doc.set("readiness", "warming");
  doc.erase("max_batch");
  doc.erase("error");
  return doc;
}

void App::fact(json::Value message) {
  const std::string* kind = message["kind"].as_string();
  const std::string k = kind ? *kind : std::string();

  if (k == "idle") {
    queue.idle();
  } else if (k == "hardware") {
    service.set_hardware(message["data"]);
  } else if (k == "warmup_metrics") {
    store.with([&](Store& s) {
      if (auto saved = s.put_document("warmup-metrics", message["data"]); !saved) {
        log_line(fmt::format("Saving warmup metrics: {}", saved.error().chain_text()));
        service.note_unwritten(saved.error());
      }
    });
  } else if (k == "profile") {
    service.with_profiles([&](Profiles& p) {
      if (auto saved = p.fact(message); !saved) {
        log_line(fmt::format("Saving benchmark measurements: {}", saved.error().chain_text()));
      }
    });
  } else if (k == "model_load") {
    service.model_loaded(message["data"]);
  } else if (k == "model_warmup") {
    service.model_warmed(message["data"]);
  } else if (k == "capabilities") {
    // The hold first: readiness never reads failed without its cause.
    if (json::text_is(message["data"], "readiness", "failed")) warm_up_failed(message["data"]);
    service.replace_state(message["data"]);
  } else if (k == "disconnected") {
    // At the end of the pass a worker goes because it was told to.
    const bool replace = start_worker_ && !service.shutting_down;
    service.worker_lost(message["error"], replace, ServiceState::Clock::now());
    queue.worker_lost();
    store.with([&](Store& s) {
      if (auto recovered = s.recover(); !recovered) {
        log_line(fmt::format("Recovery: {}", recovered.error().chain_text()));
        service.note_unwritten(recovered.error());
      }
    });
  } else {
    if (k == "progress") blame_full_disk(message);
    std::optional<Job> finished;
    store.with([&](Store& s) {
      if (auto applied = s.fact(message); !applied) {
        refused_fact(s, message, applied.error());
        return;
      }
      const std::string* id = message["job"].as_string();
      if (k != "finished" || !id) return;
      if (auto job = s.get(*id); job && Job::finished(job->status) && job->samples > 0) finished = std::move(*job);
    });
    // The first range of a finished song is read from its kept mix.
    if (finished) mixes.make_later(finished->id, finished->samples);
  }
}

namespace {

// A song's failure on a full disk says so first, then the words of the write.
std::string full_disk_failure(const std::filesystem::path& versions, std::string_view said) {
  return fmt::format("The disk of the song library is full ({}); the song could not be written ({})",
                     versions.string(), said);
}

}  // namespace

void App::warm_up_failed(const json::Value& document) {
  // The worker names the system's error that failed its warm-up, when one
  // did; the warm-up's files are gone by then, and so may be what made the
  // disk look full, so the disk is asked only when it names none.
  const int system_code = system_code_of(document["warmup_errno"]);
  Error failure = Error::system(system_code > 0 ? system_code : ENOSPC);
  if (failure.kind() != ErrorKind::no_space || (system_code == 0 && disk_has_room(versions_))) return;
  service.note_disk_full(
      std::move(failure).context(fmt::format("The models could not warm up in {}", versions_.string())));
}

void App::blame_full_disk(json::Value& message) const {
  json::Value* data = message.find("data");
  if (!data || !data->is_object() || !json::text_is(*data, "event", "error") || disk_has_room(versions_)) return;
  const std::string* said = (*data)["message"].as_string();
  data->set("message", full_disk_failure(versions_, said ? *said : std::string("no reason given")));
}

void App::refused_fact(Store& s, const json::Value& message, const Error& error) {
  log_line(fmt::format("Rejected engine fact: {}", error.chain_text()));
  if (!service.note_unwritten(error)) {
    service.set_readiness_failed();
    return;
  }
  // Not written: every later fact of the attempt would be refused for the
  // gap it leaves, and the song would show as running for ever, deaf to a
  // pause or a stop. It ends failed now, the worker is told to end it, and
  // its end is written once the store can write again.
  if (const std::string* id = message["job"].as_string()) {
    const std::string said = error.kind() == ErrorKind::no_space ? full_disk_failure(versions_, error.chain_text())
                                                                   : error.chain_text();
    if (auto ended = s.fail_unwritten(*id, said)) queue.abandon(*ended);
  }
}

Status App::start_initialize(json::Value request) {
  MutexLock lock(initialize_mutex_);
  // A previous reload has already settled the readiness that let this one
  // in; all that may remain of it is its last few lines.
  if (initialize_thread_.joinable()) initialize_thread_.join();
  try {
    initialize_thread_ = std::thread([this, request = std::move(request)]() mutable {
      auto answer = engine()->call("initialize", std::move(request));
      if (!answer) {
        log_line(fmt::format("Model initialization: {}", answer.error().chain_text()));
        service.set_readiness_failed();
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

}  // namespace tunewick::daemon
