/*
 * Keeps a running account of the model worker from the facts reported to it, and turns that
 * account into one answer: may a song be made now, and if not, why. Losses, late exits, stops and
 * failed writes each leave a mark in their own field, and `cause_locked()` ranks those marks into
 * a single text. The state document carries `readiness` beside them, and `require_ready()`
 * consults it after the marks. A loss passes through `worker_lost()`, `worker_starting()` and then
 * `greeted()` or `replace_state()`, and the recorded cause outlives the restart until a document
 * reads "ready" or "cold".
 */
#include "tunewick/daemon/service_state.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "tunewick/daemon/log_line.hpp"
#include "tunewick/service/startup.hpp"

namespace tunewick::daemon {
namespace {

// The model-load list keeps the newest events only.
constexpr std::size_t kModelEvents = 64;

// The members of a state document can only be set on an object; anything
// else the worker might have sent in its place gives way to one.
void ensure_object(json::Value& value) {
  if (!value.is_object() && !value.is_null()) value = json::Value::object();
}

}  // namespace

ServiceState::ServiceState(Profiles profiles) : profiles_(std::move(profiles)) {
  // The document starts with exactly one member, which is how `greeted()` recognises that nothing
  // newer has come in.
  MutexLock lock(mutex_);
  state_ = json::Value::object();
  state_.set("readiness", "warming");
}

Status ServiceState::require_ready() {
  if (shutting_down) return fail(ErrorKind::busy, std::string(kShuttingDown));
  // `profiling()` takes and releases the benchmark store's lock, so it has to run before `mutex_`
  // is taken.
  if (profiling()) return fail(ErrorKind::busy, "A performance profile is running");
  MutexLock lock(mutex_);
  // The service's own holds go before `readiness`: a lost worker's document reads "failed" too,
  // and the plain warm-up text would hide the cause and the coming restart.
  if (auto held = cause_locked()) return fail(ErrorKind::not_ready, std::move(*held));
  const std::string* readiness = state_["readiness"].as_string();
  // A document without a textual `readiness` refuses nothing, and neither does a value not named
  // below.
  if (!readiness) return {};
  if (*readiness == "warming") return fail(ErrorKind::not_ready, "The models are warming up");
  if (*readiness == "failed") return fail(ErrorKind::not_ready, "Model warmup failed; check the service log and restart");
  if (*readiness == "cold") return fail("Load the resident models before generating");
  return {};
}

std::optional<std::string> ServiceState::cause() {
  MutexLock lock(mutex_);
  return cause_locked();
}

// The order of the checks is the ranking when several holds are on: failed writes, a stopped
// worker, then the restart plan from its most specific case to its least.
std::optional<std::string> ServiceState::cause_locked() {
  if (unwritten_ && unwritten_->disk_full) {
    return fmt::format("The disk of the song library is full ({}); songs can be made again once it has room",
                       unwritten_->what);
  }
  if (unwritten_) {
    return fmt::format("The song library could not be written ({}); songs can be made again once it can",
                       unwritten_->what);
  }
  if (stopped_) return stopped_;
  const std::string lost = restarts_.cause().value_or("Model executor disconnected");
  if (restarts_.gave_up()) {
    return fmt::format("The model worker stopped {} times in a row ({}); check the service log and restart",
                       restarts_.losses(), lost);
  }
  // This has to precede the plain countdown, which would otherwise promise a start that is waiting
  // for the old process to end.
  if (restarts_.due() && lingering_) {
    return fmt::format("The model worker (process {}) does not answer and has not ended yet ({}); a new one starts "
                       "once it has",
                       *lingering_, lost);
  }
  if (auto due = restarts_.due()) {
    // Rounded up and held at zero: 2.3 s left reads as 3 s, and a worker already overdue reads as
    // 0 s instead of a negative number.
    const auto left = std::chrono::ceil<std::chrono::seconds>(std::max(*due - Clock::now(), Clock::duration::zero()));
    return fmt::format("The model worker stopped ({}); a new one starts in {} s", lost, left.count());
  }
  // A warming document with a recorded cause belongs to a successor; without one it gets the
  // ordinary warm-up text of `require_ready()`.
  if (restarts_.cause() && json::text_is(state_, "readiness", "warming")) {
    return fmt::format("The model worker stopped ({}); a new one is loading the models", lost);
  }
  return std::nullopt;
}

bool ServiceState::recovering() {
  MutexLock lock(mutex_);
  // Under these holds a planned worker alone does not bring generation back, so they answer false
  // even while one is due.
  if (unwritten_ || stopped_ || lingering_ || restarts_.gave_up()) return false;
  return restarts_.due() || (restarts_.cause() && json::text_is(state_, "readiness", "warming"));
}

// "warming" and "failed" do not settle anything, so a worker lost while still loading adds to the
// same run of losses.
void ServiceState::settle_locked(const json::Value& document) {
  if (json::text_is(document, "readiness", "ready") || json::text_is(document, "readiness", "cold")) {
    restarts_.settled();
  }
}

json::Value ServiceState::state() {
  MutexLock lock(mutex_);
  return state_;
}

void ServiceState::set_readiness_failed() {
  MutexLock lock(mutex_);
  ensure_object(state_);
  state_.set("readiness", "failed");
}

void ServiceState::greeted(const json::Value& info) {
  MutexLock lock(mutex_);
  // Only the initial document gives way: a capabilities fact that came
  // before this answer is newer than the answer's info.
  if (state_.is_object() && state_.size() == 1) {
    // {"readiness": "warming"} has size 1 and is replaced; once an `error` has been added the size
    // is 2 and the greeting is dropped, without settling the losses.
    state_ = info;
    settle_locked(state_);
  }
}

void ServiceState::replace_state(json::Value document) {
  MutexLock lock(mutex_);
  state_ = std::move(document);
  settle_locked(state_);
}

void ServiceState::worker_lost(json::Value error, bool replace, Clock::time_point at) {
  MutexLock lock(mutex_);
  ensure_object(state_);
  state_.set("readiness", "failed");
  // A stopped worker that is gone is stopped no longer.
  stopped_.reset();
  lingering_.reset();
  // Reads `error` before the last line moves it into the document; swapping the two would record
  // an emptied value as the cause.
  if (replace) restarts_.lost(error.as_string() ? *error.as_string() : std::string("Model executor disconnected"), at);
  state_.set("error", std::move(error));
}

void ServiceState::worker_lingers(pid_t pid) {
  MutexLock lock(mutex_);
  // Logs once for each process, so repeated calls with the same `pid` stay quiet.
  if (lingering_ != pid) log_line(fmt::format("The lost model worker (process {}) has not ended yet", pid));
  lingering_ = pid;
}

bool ServiceState::worker_lingering() {
  MutexLock lock(mutex_);
  return lingering_.has_value();
}

void ServiceState::worker_stopped(std::optional<std::string> cause) {
  MutexLock lock(mutex_);
  stopped_ = std::move(cause);
}

std::optional<ServiceState::Clock::time_point> ServiceState::worker_due() {
  MutexLock lock(mutex_);
  return restarts_.due();
}

void ServiceState::worker_starting() {
  MutexLock lock(mutex_);
  restarts_.starting();
  lingering_.reset();
  // Starting from a fresh object drops the old `error` and restores the single member that
  // `greeted()` looks for.
  state_ = json::Value::object();
  state_.set("readiness", "warming");
}

void ServiceState::worker_failed_to_start(const Error& error, Clock::time_point at) {
  MutexLock lock(mutex_);
  restarts_.lost(error.chain_text(), at);
  ensure_object(state_);
  state_.set("readiness", "failed");
  state_.set("error", error.chain_text());
}

bool ServiceState::gave_up() {
  MutexLock lock(mutex_);
  return restarts_.gave_up();
}

void ServiceState::start_again(Clock::time_point at) {
  MutexLock lock(mutex_);
  restarts_.again(at);
}

bool ServiceState::note_disk_full(const Error& error) {
  if (error.kind() != ErrorKind::no_space) return false;
  MutexLock lock(mutex_);
  // The first write that found the disk full names the hold until it is
  // lifted: later ones say the same thing, and a cause that changed under a
  // client between two reads would tell it two different stories.
  if (unwritten_ && unwritten_->disk_full) return true;
  // Reached only when the hold goes on, so the log gets one line however many writes fail. A hold
  // for another reason is overwritten here.
  log_line(fmt::format("The disk of the song library is full: {}", error.chain_text()));
  unwritten_ = WriteHold{error.chain_text(), true};
  return true;
}

bool ServiceState::note_unwritten(const Error& error) {
  // Called before the lock below, since it takes `mutex_` itself.
  if (note_disk_full(error)) return true;
  // Without a system error code this was no failed write, and no hold is set.
  if (error.system_code() == 0) return false;
  MutexLock lock(mutex_);
  if (unwritten_ && unwritten_->disk_full) return true;
  // Only the first failure is logged, yet the next line takes the newest text: after two different
  // failures the cause names the second.
  if (!unwritten_) log_line(fmt::format("The song library could not be written: {}", error.chain_text()));
  unwritten_ = WriteHold{error.chain_text(), false};
  return true;
}

bool ServiceState::disk_full() {
  MutexLock lock(mutex_);
  return unwritten_ && unwritten_->disk_full;
}

bool ServiceState::writes_held() {
  MutexLock lock(mutex_);
  return unwritten_.has_value();
}

void ServiceState::writes_again() {
  MutexLock lock(mutex_);
  if (unwritten_) {
    log_line(unwritten_->disk_full ? "The disk of the song library has room again"
                                   : "The song library can be written again");
  }
  unwritten_.reset();
}

void ServiceState::model_loaded(json::Value event) {
  auto line = service::startup::model_line(event);
  // An event that yields no log line is not kept either.
  if (!line) return;
  log_line(*line);
  MutexLock lock(mutex_);
  for (json::Value& known : models_) {
    // A repeated load of the same model updates its entry in place, so it neither moves to the end
    // nor pushes out another one.
    if (known["name"] == event["name"] && known["path"] == event["path"] && known["backend"] == event["backend"]) {
      known = std::move(event);
      return;
    }
  }
  // With 64 entries the front one goes first, leaving 63 before the new one is added.
  if (models_.size() >= kModelEvents) models_.erase(models_.begin());
  models_.push_back(std::move(event));
}

void ServiceState::model_warmed(const json::Value& data) {
  const std::string* component = data["component"].as_string();
  if (!component || (*component != "lm" && *component != "dit" && *component != "decoder")) return;
  const std::string* status = data["status"].as_string();
  const double seconds = data["seconds"].as_f64().value_or(0.0);
  {
    // The lock covers the store alone; `status` points into `data`, which is not changed, so it
    // can still be logged afterwards.
    MutexLock lock(mutex_);
    warmup_.set(*component, data);
  }
  log_line(fmt::format("Warmup {}: {} ({:.2f} s)", *component, status ? *status : std::string("unknown"), seconds));
}

void ServiceState::set_hardware(json::Value report) {
  MutexLock lock(mutex_);
  hardware_ = std::move(report);
}

std::vector<json::Value> ServiceState::models() {
  MutexLock lock(mutex_);
  return models_;
}

json::Value ServiceState::warmup() {
  MutexLock lock(mutex_);
  return warmup_;
}

json::Value ServiceState::hardware() {
  MutexLock lock(mutex_);
  return hardware_;
}

bool ServiceState::profiling() {
  MutexLock lock(profiles_mutex_);
  return profiles_.active();
}

}  // namespace tunewick::daemon
