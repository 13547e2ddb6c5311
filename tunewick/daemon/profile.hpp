// The benchmark store: one report per benchmark run, each in its own folder
// `<profiles folder>/<id>/report.json`, and at most one of them in memory,
// the current report.
//
// What is here is what the rest of the service needs while it runs: whether
// a run is going on (active), the start of a report and the measurements the
// worker sends for it. Reading back earlier reports, finishing and stopping a
// run come with the benchmark service itself.
//
// Threading: none of its own. The service keeps one lock for it and holds it
// around every call.
#pragma once

#include <filesystem>
#include <string>

#include "shared/error.hpp"
#include "shared/json.hpp"

namespace tunewick::daemon {

class Profiles {
 public:
  // A store on `folder`, holding no current report. The folder is created by
  // the first run, not here.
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
  // data into the row at `index`, "progress" replaces the progress (in memory
  // only). A fact for another run, or while nothing runs, changes nothing. A
  // refused fact changes nothing; a failed write keeps the merge in memory.
  Status fact(const json::Value& message);

 private:
  explicit Profiles(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // Recounts the samples of the current report from its rows.
  void count();
  // Writes the current report to `<folder>/<id>/report.json`.
  Status save() const;

  std::filesystem::path folder_;
  json::Value current_;
};

}  // namespace tunewick::daemon
