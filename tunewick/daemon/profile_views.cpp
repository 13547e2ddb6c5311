// The benchmark store's read-only views: one report (optionally set beside a
// saved baseline, optionally shortened for polling) and the list of saved
// reports. Both work on copies; no file and no report in memory changes.
#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include "tunewick/daemon/ids.hpp"
#include "tunewick/daemon/profile.hpp"
#include "tunewick/daemon/profile_report.hpp"

namespace tunewick::daemon {
namespace {

namespace fs = std::filesystem;

// The deltas and the per-song rates both walk this list, so they cover the same stages under the
// same keys.
constexpr std::array<std::string_view, 3> kStages = {"plan", "abc", "music"};

// Anything but a JSON number gives nullopt, so callers see null or text as "no reading" and never
// as zero.
std::optional<double> number(const json::Value& value) {
  if (!value.is_number()) return std::nullopt;
  return value.as_f64();
}

// This row's value minus the baseline's; null when either is not a number
// or the difference is not finite.
json::Value difference(const json::Value& mine, const json::Value& theirs) {
  auto a = number(mine);
  auto b = number(theirs);
  // Two finite numbers can still overflow when subtracted, and JSON has no way to write infinity
  // or NaN.
  if (!a || !b || !std::isfinite(*a - *b)) return json::Value();
  return json::Value::floating(*a - *b);
}

// Stops at the first key whose values differ. Value equality is used, so the same entry must hold
// the same value and not merely a similar one.
bool same(const json::Value& a, const json::Value& b, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (!(a[key] == b[key])) return false;
  }
  return true;
}

// The first "ok" baseline row of the same configuration; the model is not
// compared, so a renamed model still matches.
const json::Value* match(const json::Value& row, const json::Value& baseline) {
  const json::Array* rows = baseline["rows"].as_array();
  if (!rows) return nullptr;
  for (const json::Value& candidate : *rows) {
    // A failed row of the same configuration is passed over, so a successful one further down can
    // still be found.
    if (json::text_is(candidate, "status", "ok") &&
        same(candidate, row, {"backend", "precision", "mode", "concurrency"})) {
      return &candidate;
    }
  }
  return nullptr;
}

// Writes this run's figures relative to the baseline's into the row itself. Apart from the
// realtime percentage, each delta is a plain difference, positive when this run's number is
// larger, and null when either side has no number.
void add_deltas(json::Value& row, const json::Value& base, bool same_device) {
  auto realtime = number(row["summary"]["realtime"]);
  auto base_realtime = number(base["summary"]["realtime"]);
  // With 12 against a baseline of 10 this gives (12 / 10 - 1) * 100 = 20. A baseline of zero or
  // less allows no useful ratio, so the key is then left out; null is kept for a quotient that
  // overflows.
  if (realtime && base_realtime && *base_realtime > 0) {
    const double percent = (*realtime / *base_realtime - 1.0) * 100.0;
    row.set("delta_realtime_percent", std::isfinite(percent) ? json::Value::floating(percent) : json::Value());
  }
  json::Value stages = json::Value::object();
  for (std::string_view stage : kStages) {
    stages.set(stage, difference(row["summary"]["stages"][stage]["tok_s"], base["summary"]["stages"][stage]["tok_s"]));
  }
  row.set("delta_stage_tok_s", std::move(stages));
  row.set("delta_worker_rss_mib", difference(row["memory"]["worker_rss_mib"], base["memory"]["worker_rss_mib"]));
  // Device readings of two machines, or of two ways of reading one, say
  // nothing about each other.
  if (!same_device || !(row["memory"]["gpu_source"] == base["memory"]["gpu_source"])) return;
  // Both device keys are absent, not null, when the readings cannot be compared. That lets a
  // reader tell "not comparable" from "no number".
  row.set("delta_device_peak_increase_mib",
          difference(row["memory"]["device_peak_increase_mib"], base["memory"]["device_peak_increase_mib"]));
  row.set("delta_device_used_mib", difference(row["memory"]["device_used_mib"], base["memory"]["device_used_mib"]));
}

// Adds a "comparison" block in either case, and per-row deltas only when the two reports measured
// the same thing. The baseline is read as it was saved and stays unchanged.
void compare_with(json::Value& report, const std::string& id, const json::Value& baseline) {
  const json::Value& sha = report["suite"]["sha256"];
  // The null check matters: without it two reports that both lack a suite hash would pass as the
  // same suite.
  const bool compatible =
      !sha.is_null() && sha == baseline["suite"]["sha256"] && report["recipe"] == baseline["recipe"];
  json::Value block = json::Value::object();
  block.set("id", id);
  block.set("compatible", compatible);
  // Version and revision are the baseline's, so that the reader can see what this report was set
  // against.
  block.set("version", baseline["version"]);
  block.set("revision", baseline["device"]["revision"]);
  report.set("comparison", std::move(block));
  // The block is already in the report here, so clients still learn that the baseline was found
  // but does not fit.
  if (!compatible) return;

  const json::Value& mine = report["device"]["gpu"];
  const json::Value& theirs = baseline["device"]["gpu"];
  const bool same_device = same(mine, theirs, {"name", "runtime", "uuid"});
  // The rows are edited in place, which needs the mutable pointer that find gives; a report
  // without a rows array keeps just the block.
  json::Array* rows = report.find("rows") ? report.find("rows")->as_array() : nullptr;
  if (!rows) return;
  for (json::Value& row : *rows) {
    if (!row.is_object() || !json::text_is(row, "status", "ok")) continue;
    // A row with no counterpart in the baseline simply gets no delta keys.
    if (const json::Value* base = match(row, baseline)) add_deltas(row, *base, same_device);
  }
}

// Per song only its three token rates.
json::Value song_rates(const json::Value& samples) {
  // The result is an array even when there are no samples to read, so a polling client can loop
  // over it without a check.
  json::Value rates = json::Value::array();
  const json::Array* list = samples.as_array();
  if (!list) return rates;
  for (const json::Value& sample : *list) {
    json::Value stages = json::Value::object();
    for (std::string_view stage : kStages) {
      json::Value rate = json::Value::object();
      rate.set("tok_s", sample["stages"][stage]["tok_s"]);
      stages.set(stage, std::move(rate));
    }
    json::Value entry = json::Value::object();
    entry.set("id", sample["id"]);
    entry.set("stages", std::move(stages));
    rates.push_back(std::move(entry));
  }
  return rates;
}

// Drops the bulky parts of a report for polling and puts a count and the token rates in place of
// the samples. It changes its argument, so it must be given a copy.
void shorten(json::Value& report) {
  report.erase("launch");
  json::Array* rows = report.find("rows") ? report.find("rows")->as_array() : nullptr;
  if (!rows) return;
  for (json::Value& row : *rows) {
    if (!row.is_object()) continue;
    const json::Value& samples = row["samples"];
    row.set("sample_count", static_cast<unsigned long long>(samples.as_array() ? samples.as_array()->size() : 0));
    row.set("song_rates", song_rates(samples));
    // Erased only now because the count and the rates above are read from it.
    row.erase("samples");
    // Just the series goes; the other memory figures stay. The object check covers rows whose
    // memory or configuration is null or of another type.
    if (json::Value* memory = row.find("memory"); memory && memory->is_object()) memory->erase("series");
    if (json::Value* config = row.find("configuration"); config && config->is_object()) config->erase("load_memory");
  }
}

// One line of the history list. "groups" is the number of rows, and null when the report has no
// rows array, which differs from a report with zero rows.
json::Value summary(const std::string& id, const json::Value& report) {
  json::Value entry = json::Value::object();
  entry.set("id", id);
  entry.set("started_at", report["started_at"]);
  entry.set("status", report["status"]);
  entry.set("version", report["version"]);
  entry.set("revision", report["device"]["revision"]);
  const json::Array* rows = report["rows"].as_array();
  entry.set("groups", rows ? json::Value(static_cast<unsigned long long>(rows->size())) : json::Value());
  entry.set("device", report["device"]["gpu"]["name"]);
  return entry;
}

}  // namespace

// Picks the report from one of three places: the built-in reference, a saved file, or the one in
// memory. The last answers both a request without an id and one that names its id, so that case
// never reads the folder.
Result<json::Value> Profiles::snapshot(const std::optional<std::string>& id, bool compact,
                                       const std::optional<std::string>& compare) const {
  json::Value report;
  if (id && *id == profile_report::kReferenceId) {
    report = profile_report::reference();
  } else if (id && !json::text_is(current_, "id", *id)) {
    auto saved = read(folder_, *id);
    if (!saved) return saved;
    report = std::move(*saved);
  } else {
    report = current_;
  }
  // Null is a successful answer here, returned before the baseline is read, so a bad `compare` id
  // goes unnoticed in that case.
  if (report.is_null()) return report;

  // Works on the local copy, ahead of the comparison, so the deltas are taken from the enriched
  // rows.
  profile_report::enrich(report);
  if (compare) {
    auto baseline = read(folder_, *compare);
    // An unreadable baseline fails the whole request; the report is not returned without its
    // comparison.
    if (!baseline) return baseline;
    compare_with(report, *compare, *baseline);
  }
  if (compact) shorten(report);
  return report;
}

// Reads each saved report in full to build its summary line, so the cost grows with the number and
// size of the files.
Result<json::Value> Profiles::history() const {
  std::error_code ec;
  if (!fs::exists(folder_, ec)) {
    // A folder that does not exist yet means an empty list; other failures to look at it are
    // errors.
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(Error::system(ec.value()));
    return json::Value::array();
  }
  std::vector<json::Value> entries;
  fs::directory_iterator it(folder_, ec);
  // The error_code forms do not throw. A failed step ends the loop with `ec` set, which is checked
  // after it.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!valid_id(name)) continue;
    auto report = read(folder_, name);
    // A report that cannot be read is left out, so one damaged file does not hide the others.
    if (report) entries.push_back(summary(name, *report));
  }
  if (ec) return fail(Error::system(ec.value()).context("Cannot list " + folder_.string()));
  // Newest first; undated reports after every dated one, in listing order.
  std::stable_sort(entries.begin(), entries.end(), [](const json::Value& a, const json::Value& b) {
    auto x = number(a["started_at"]);
    auto y = number(b["started_at"]);
    // Two undated reports compare false both ways and so count as equal, which lets the stable
    // sort keep their order. Start times 30, none, 50 come out as 50, 30, none.
    if (!y) return x.has_value();
    return x && *x > *y;
  });
  return json::Value(json::Array(std::move(entries)));
}

}  // namespace tunewick::daemon
