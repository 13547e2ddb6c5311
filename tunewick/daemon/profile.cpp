#include "tunewick/daemon/profile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "shared/atomic_file.hpp"
#include "tunewick/daemon/ids.hpp"
#include "tunewick/daemon/job_record.hpp"
#include "tunewick/daemon/json_file.hpp"
#include "tunewick/daemon/log_line.hpp"
#include "tunewick/daemon/profile_report.hpp"
#include "tunewick/daemon/version.hpp"

namespace tunewick::daemon {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInterrupted = "Service exited during the benchmark";

// Writes every member of `from` into `into`: existing keys keep their place,
// new ones go to the end. The run's id is the store's own and is never taken
// from the worker: a report saved under another id would overwrite that
// run's files.
void merge(json::Value& into, const json::Value& from, bool keep_id) {
  for (const auto& [key, value] : *from.as_object()) {
    if (keep_id && key == "id") continue;
    into.set(key, value);
  }
}

std::uint64_t length(const json::Value& value) {
  const json::Array* items = value.as_array();
  return items ? items->size() : 0;
}

bool status_in(const json::Value& row, std::initializer_list<std::string_view> statuses) {
  const std::string* status = row["status"].as_string();
  if (!status) return false;
  for (std::string_view s : statuses) {
    if (*status == s) return true;
  }
  return false;
}

// An empty file at `path`, created or emptied.
Status write_empty(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(Error::system(errno).context(fmt::format("Cannot write {}", path.string())));
  ::close(fd);
  return {};
}

}  // namespace

namespace {

// The measurement process keeps its scratch files in a `measure-` folder of
// the run's folder and removes it as it ends; a process killed with its
// service, or with its worker, leaves it there, megabytes that nothing else
// would ever remove.
void remove_scratch(const fs::path& run) {
  std::error_code ec;
  // Stepped with an error code: a folder that goes meanwhile ends the walk
  // rather than throwing out of the service.
  for (fs::directory_iterator it(run, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::error_code kind;
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("measure-") || !entry.is_directory(kind) || entry.is_symlink(kind)) continue;
    std::error_code removed;
    fs::remove_all(entry.path(), removed);
    if (removed) log_line(fmt::format("Removing {}: {}", entry.path().string(), removed.message()));
  }
}

}  // namespace

Result<Profiles> Profiles::open(fs::path folder) {
  Profiles store(std::move(folder));
  // Nothing runs yet: no run's scratch is anyone's, whatever its report
  // says (or when it has none that can be read).
  store.clear_scratch();
  auto summaries = store.history();
  if (!summaries) return fail(summaries.error());
  const json::Array& list = *summaries->as_array();
  if (list.empty()) return store;
  // Every report left running belongs to a service that is gone, not only
  // the newest: one that stayed "running" would read as a run going on.
  for (const json::Value& summary : list) {
    if (!json::text_is(summary, "status", "running")) continue;
    auto report = read(store.folder_, *summary["id"].as_string());
    if (!report) return fail(report.error());
    store.current_ = std::move(*report);
    json::Value result = json::Value::object();
    result.set("status", "interrupted");
    result.set("error", kInterrupted);
    if (auto finished = store.finish(std::move(result)); !finished) return fail(finished.error());
  }
  auto newest = read(store.folder_, *list.front()["id"].as_string());
  if (!newest) return fail(newest.error());
  store.current_ = std::move(*newest);
  return store;
}

void Profiles::clear_scratch() const {
  const std::string* running = active() ? current_["id"].as_string() : nullptr;
  std::error_code ec;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::error_code kind;
    const std::string name = entry.path().filename().string();
    if (!valid_id(name) || (running && name == *running) || !entry.is_directory(kind) || entry.is_symlink(kind)) {
      continue;
    }
    remove_scratch(entry.path());
  }
}

bool Profiles::active() const { return json::text_is(current_, "status", "running"); }

Result<std::string> Profiles::begin(const json::Value& launch) {
  const std::string id = new_id();
  const fs::path run = folder_ / id;
  std::error_code ec;
  fs::create_directories(run, ec);
  if (ec) return fail(Error::system(ec.value()).context(fmt::format("Cannot create {}", run.string())));

  json::Value report = json::Value::object();
  report.set("schema", 2);
  report.set("id", id);
  report.set("version", std::string(kVersion));
  report.set("started_at", now());
  report.set("status", "running");
  json::Value progress = json::Value::object();
  progress.set("phase", "detect");
  report.set("progress", std::move(progress));
  report.set("rows", json::Value::array());
  report.set("report_path", path(folder_, id).string());
  report.set("markdown_path", (run / "report.md").string());
  report.set("completed_samples", 0);
  report.set("resolved_samples", 0);
  report.set("total_samples", 0);
  report.set("launch", launch);

  json::Value previous = std::move(current_);
  current_ = std::move(report);
  if (auto saved = save(); !saved) {
    current_ = std::move(previous);
    return fail(saved.error());
  }
  return id;
}

Status Profiles::fact(const json::Value& message) {
  if (!active()) return {};
  if (!(message["id"] == current_["id"])) return {};
  const json::Value& data = message["data"];
  const std::string* event = message["event"].as_string();
  if (!event) return fail("Unknown benchmark event");

  if (*event == "progress") {
    current_.set("progress", data);
    return {};
  }
  if (*event == "plan") {
    if (!data.is_object()) return fail("Invalid profile plan");
    merge(current_, data, true);
    count(current_);
    return save();
  }
  if (*event == "row") {
    auto index = data["index"].as_u64();
    if (!data.is_object() || !index) return fail("Missing profile group index");
    json::Array* rows = current_.find("rows") ? current_.find("rows")->as_array() : nullptr;
    if (!rows || *index >= rows->size()) return fail("Unknown profile group");
    json::Value& row = (*rows)[*index];
    if (!row.is_object()) return fail("Invalid profile group");
    merge(row, data, false);
    if (data.contains("samples")) profile_report::measure_row(row);
    count(current_);
    return save();
  }
  return fail("Unknown benchmark event");
}

Status Profiles::finish(json::Value result) {
  if (!active()) return {};
  // Checked before anything is marked: a refused result leaves the report
  // exactly as it was, still running.
  if (!result.is_object()) return fail("Invalid benchmark result");
  if (json::Array* rows = current_.find("rows") ? current_.find("rows")->as_array() : nullptr) {
    for (json::Value& row : *rows) {
      if (row.is_object() && status_in(row, {"running", "pending"})) row.set("status", "interrupted");
    }
  }
  merge(current_, result, true);
  current_.set("finished_at", now());
  current_.set("progress", json::Value());
  count(current_);
  // A run that ended without its measurement's own end (its worker died)
  // leaves that scratch behind.
  clear_scratch();
  if (auto saved = save(); !saved) return saved;
  const std::string* id = current_["id"].as_string();
  if (!id) return fail("Missing profile ID");
  return write_atomic(folder_ / *id / "report.md", profile_report::markdown(current_));
}

Result<json::Value> Profiles::stop(std::string_view id) {
  const std::string* current = current_["id"].as_string();
  if (!active() || !current || *current != id) return fail("That profile is no longer running");
  if (auto marked = write_empty(folder_ / *current / "cancel"); !marked) return fail(marked.error());
  json::Value answer = json::Value::object();
  answer.set("status", "stopping");
  answer.set("id", *current);
  return answer;
}

void Profiles::count(json::Value& report) {
  const std::uint64_t per_row = length(report["suite"]["samples"]);
  const json::Array* rows = report["rows"].as_array();
  if (!rows) return;
  std::uint64_t completed = 0;
  std::uint64_t resolved = 0;
  for (const json::Value& row : *rows) {
    const std::uint64_t n = length(row["samples"]);
    completed += n;
    // A row still open, or ended by the user, has resolved only what it
    // measured; any other end resolves the whole suite.
    const bool open = json::text_is(row, "skip_kind", "user_stop") ||
                      status_in(row, {"pending", "running", "stopped", "interrupted"});
    resolved += open ? n : per_row;
  }
  report.set("total_samples", static_cast<unsigned long long>(per_row * rows->size()));
  report.set("completed_samples", static_cast<unsigned long long>(completed));
  report.set("resolved_samples", static_cast<unsigned long long>(resolved));
}

fs::path Profiles::path(const fs::path& folder, std::string_view id) {
  return folder / std::string(id) / "report.json";
}

Result<json::Value> Profiles::read(const fs::path& folder, std::string_view id) {
  if (!valid_id(id)) return fail(ErrorKind::not_found, "Not found");
  const fs::path file = path(folder, id);
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return fail(ErrorKind::not_found, "Not found");
  auto report = read_json(file);
  if (!report) return report;
  if (!json::text_is(*report, "id", id)) {
    return fail(fmt::format("The benchmark report in {} names another run", id));
  }
  return report;
}

Status Profiles::save() const {
  const std::string* id = current_["id"].as_string();
  if (!id) return fail("Missing profile ID");
  if (!valid_id(*id)) return fail(fmt::format("Invalid profile ID {}", json::Value(*id).dump()));
  return write_atomic(path(folder_, *id), current_.dump() + "\n");
}

}  // namespace tunewick::daemon
