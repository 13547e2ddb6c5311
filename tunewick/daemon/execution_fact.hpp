// The model worker's execution facts, read as changes to a version's record.
//
// While the worker runs a group, the `Engine`'s reader thread hands each of
// its facts over: `started`, `progress`, `checkpoint` and `finished`, every
// one naming its version (`job`), the attempt (`attempt`) and its number
// within the attempt (`sequence`). Which version a fact may change, and
// whether it comes in sequence, is the store's question, asked of the record
// it holds (`Store::fact`); what an accepted fact then changes is answered
// here, from the record and the fact alone.
//
// Every function here is pure: no file, no lock, no state between calls
// (apply_fact() reads the clock for a checkpoint's time).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "shared/error.hpp"
#include "shared/json.hpp"
#include "tunewick/daemon/job_record.hpp"

namespace tunewick::daemon {

// Whose fact it is.
struct FactOrigin {
  std::optional<std::string_view> job;      // none when `job` is not a text
  std::optional<std::string_view> attempt;  // none when `attempt` is not a text
  std::uint64_t sequence = 0;               // 0 when not an unsigned integer
};

// The origin of `fact`; its views point into `fact`.
FactOrigin fact_origin(const json::Value& fact);

// What one accepted fact changes.
struct FactChange {
  Job job;  // the record afterwards, `engine_seq` and `elapsed` moved on
  // The events to log, in order, without their `id`, `seq` and the record's
  // `elapsed` (the log adds them); written together with `job`.
  std::vector<json::Value> events;
  // Generation progress: kept in memory only, with `job`, and nothing written.
  std::optional<json::Value> progress;
  // Audio was committed: whatever generation progress was shown is over.
  bool committed_audio = false;
};

// What `fact` changes of `job`, once the store has accepted it as the next
// fact of the record's attempt (its `sequence` is `engine_seq` + 1) while the
// version is in flight. The refusals, with their texts: "Unknown execution
// fact" for a missing or other `kind`, "Invalid progress data",
// "Invalid committed audio range" (a range that does not start at the
// committed frames or ends before its start), "Invalid checkpoint reference"
// (another file than `compute-<attempt>.npz`) and "Checkpoint does not match
// committed audio".
Result<FactChange> apply_fact(const Job& job, const json::Value& fact);

}  // namespace tunewick::daemon
