// The benchmark store: one report per benchmark run, each in its own folder
// `<profiles folder>/<id>/` (`report.json`, `report.md` once the run ended,
// and the cancel marker `cancel` while a stop is asked for), and at most one
// of them in memory, the current report.
//
// A run's report is begun when the run starts, takes the measurements the
// worker sends for it (its plan, its rows, its progress), and is finished
// once with the run's result; only the current report ever changes, and a
// finished one never does. Reports keep their keys in the order they were
// first written. The sample counts are recounted from the rows on every
// change, never kept apart.
//
// Paths: only an id of 32 lowercase hexadecimal digits ever becomes part of
// a path, and a report is read back only when its own `id` is its folder's
// name, so no report read from disk can lead a write out of its folder. The
// run's id belongs to the store: the worker's plan and result never change
// it.
//
// Threading: none of its own. The service keeps one lock for the store and
// holds it around every call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shared/error.hpp"
#include "shared/json.hpp"

namespace tunewick::daemon {

class Profiles {
 public:
  // A store on `folder`. Reports an earlier service left running (it ended
  // during their run) are finished as "interrupted"; the newest report
  // becomes the current one. A missing folder gives an empty store and is
  // not created here.
  static Result<Profiles> open(std::filesystem::path folder);

  const std::filesystem::path& folder() const { return folder_; }

  // The current report, or null when there is none.
  const json::Value& current() const { return current_; }

  // The current report's `status` is the text "running".
  bool active() const;

  // Starts a report for a new run with a copy of `launch`, writes it and makes
  // it the current report; the run's id. On a failure the current report
  // stays as it was.
  Result<std::string> begin(const json::Value& launch);

  // Applies one `profile` fact of the worker (the whole message) to the
  // current report: "plan" merges its data into the report, "row" merges its
  // data into the row at `index` and measures the row when it brings
  // samples, "progress" replaces the progress (in memory only). A fact for
  // another run, or while nothing runs, changes nothing. A refused fact
  // changes nothing; a failed write keeps the merge in memory.
  Status fact(const json::Value& message);

  // Ends the running report with the run's result (an object, else "Invalid
  // benchmark result" and nothing changes): its unfinished rows become
  // "interrupted", the result's keys are merged in, and `report.json` and
  // then `report.md` are written. A report that is not running stays as it
  // is.
  Status finish(json::Value result);

  // Asks the running report's measurement to stop by writing its cancel
  // marker; {"status": "stopping", "id"}. "That profile is no longer
  // running" for any other id. The report stays running until its finish.
  Result<json::Value> stop(std::string_view id);

  // A view of one report, on a copy: the embedded reference for
  // "reference", a saved report for another id, else the current report
  // (null when there is none). Rows are measured when their statistics are
  // of an older layout; `compare` sets a saved baseline beside it; `compact`
  // drops what polling does not need.
  Result<json::Value> snapshot(const std::optional<std::string>& id, bool compact,
                               const std::optional<std::string>& compare) const;

  // A summary of every readable saved report, newest first; an empty list
  // when the folder does not exist.
  Result<json::Value> history() const;

  // The saved report `<folder>/<id>/report.json`: "Not found" unless `id` is
  // a valid id and the file exists; a report that is not an object naming
  // `id` as its own is refused.
  static Result<json::Value> read(const std::filesystem::path& folder, std::string_view id);

  // `<folder>/<id>/report.json`.
  static std::filesystem::path path(const std::filesystem::path& folder, std::string_view id);

  // Removes the measurement's scratch folders (`measure-…`) of every run
  // but the running one: a measurement process ended before its own end
  // (with its worker, or with its service) leaves them behind. Done at
  // open, at every finish, and by the service once a lost worker's
  // processes are gone; a folder that cannot be removed is left and logged.
  void clear_scratch() const;

  // Recounts a report's completed, resolved and total samples from its rows.
  static void count(json::Value& report);

 private:
  explicit Profiles(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // Writes the current report to its `report.json`.
  Status save() const;

  std::filesystem::path folder_;
  json::Value current_;
};

}  // namespace tunewick::daemon
