#include "tunewick/daemon/execution_fact.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace tunewick::daemon {
namespace {

std::optional<std::string_view> text_of(const json::Value& value) {
  if (const std::string* text = value.as_string()) return std::string_view(*text);
  return std::nullopt;
}

// The checkpoint file that facts of the record's attempt may name.
std::string expected_checkpoint(const Job& job) { return fmt::format("compute-{}.npz", job.attempt); }

json::Value status_event(std::string_view status) {
  json::Value event = json::Value::object();
  event.set("event", "status");
  event.set("status", status);
  return event;
}

void started(FactChange& change, const json::Value& fact) {
  change.job.status = SongStatus::running;
  json::Value event = status_event("running");
  event.set("seed", fact["seed"]);
  change.events.push_back(std::move(event));
}

Status progress(FactChange& change, const json::Value& fact) {
  json::Value data = fact["data"];
  if (data.is_null()) data = json::Value::object();
  // The worker always sends an object; anything else is refused like any
  // other malformed fact, so the reader thread carries on.
  if (!data.is_object()) return fail("Invalid progress data");
  const std::string* event = data["event"].as_string();
  if (event && *event == "generation_progress") {
    // Only the sequence and the computing time move, neither of which is
    // worth a write at the rate these come.
    change.progress = std::move(data);
    return {};
  }
  if (event && *event == "audio") {
    auto start = data["start"].as_u64();
    const std::uint64_t end = data["end"].as_u64().value_or(0);
    if (!start || *start != change.job.samples || end < *start) return fail("Invalid committed audio range");
    change.job.samples = end;
    change.committed_audio = true;
  }
  change.events.push_back(std::move(data));
  return {};
}

Status checkpoint(FactChange& change, const json::Value& fact) {
  Job& job = change.job;
  const std::string* file = fact["file"].as_string();
  if (!file || *file != expected_checkpoint(job)) return fail("Invalid checkpoint reference");
  auto samples = fact["samples"].as_u64();
  if (!samples || *samples != job.samples) return fail("Checkpoint does not match committed audio");
  job.checkpoint = *file;
  job.saved_samples = *samples;
  const std::string* local = fact["status"].as_string();
  job.saved_status = local ? read_saved_status(*local) : job.status;
  job.updated = now();
  return {};
}

// A version ends paused or complete only on top of a checkpoint of this
// attempt; without one, whatever the worker says, it has failed.
void finished(FactChange& change, const json::Value& fact) {
  Job& job = change.job;
  const bool durable = job.checkpoint == expected_checkpoint(job);
  const std::string* outcome = fact["outcome"].as_string();
  SongStatus status = SongStatus::failed;
  if (durable && outcome && (*outcome == "paused" || *outcome == "complete")) status = SongStatus::read(*outcome);
  job.status = status;
  if (status != SongStatus::paused) job.intent.reset();
  if (durable) job.saved_status = status;
  json::Value event = status_event(status.text());
  event.set("samples", static_cast<unsigned long long>(job.samples));
  change.events.push_back(std::move(event));
}

}  // namespace

FactOrigin fact_origin(const json::Value& fact) {
  return FactOrigin{.job = text_of(fact["job"]),
                    .attempt = text_of(fact["attempt"]),
                    .sequence = fact["sequence"].as_u64().value_or(0)};
}

Result<FactChange> apply_fact(const Job& job, const json::Value& fact) {
  FactChange change;
  change.job = job;
  change.job.engine_seq = fact_origin(fact).sequence;
  if (auto elapsed = fact["elapsed"].as_f64(); elapsed && std::isfinite(*elapsed) && *elapsed >= 0) {
    change.job.elapsed = std::max(change.job.elapsed, *elapsed);
  }

  const std::optional<std::string_view> kind = text_of(fact["kind"]);
  Status applied;
  if (kind == "started") {
    started(change, fact);
  } else if (kind == "progress") {
    applied = progress(change, fact);
  } else if (kind == "checkpoint") {
    applied = checkpoint(change, fact);
  } else if (kind == "finished") {
    finished(change, fact);
  } else {
    return fail("Unknown execution fact");
  }
  if (!applied) return fail(applied.error());
  return change;
}

}  // namespace tunewick::daemon
