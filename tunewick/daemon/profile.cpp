#include "tunewick/daemon/profile.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "shared/atomic_file.hpp"
#include "tunewick/daemon/mod.hpp"
#include "tunewick/daemon/store.hpp"
#include "tunewick/version.hpp"

namespace tunewick::daemon {
namespace {

namespace fs = std::filesystem;

// Writes every member of `from` into `into`: existing keys keep their place,
// new ones go to the end.
void merge(json::Value& into, const json::Value& from) {
  for (const auto& [key, value] : *from.as_object()) into.set(key, value);
}

std::uint64_t length(const json::Value& value) {
  const json::Array* items = value.as_array();
  return items ? items->size() : 0;
}

}  // namespace

Result<Profiles> Profiles::open(fs::path folder) { return Profiles(std::move(folder)); }

bool Profiles::active() const {
  const std::string* status = current_["status"].as_string();
  return status && *status == "running";
}

Result<std::string> Profiles::begin(const json::Value& launch) {
  const std::string id = new_id();
  const fs::path run = folder_ / id;
  std::error_code ec;
  fs::create_directories(run, ec);
  if (ec) return fail(ec.message());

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
  report.set("report_path", (run / "report.json").string());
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
    merge(current_, data);
    count();
    return save();
  }
  if (*event == "row") {
    auto index = data["index"].as_u64();
    if (!data.is_object() || !index) return fail("Missing profile group index");
    json::Array* rows = current_.find("rows") ? current_.find("rows")->as_array() : nullptr;
    if (!rows || *index >= rows->size()) return fail("Unknown profile group");
    json::Value& row = (*rows)[*index];
    if (!row.is_object()) return fail("Invalid profile group");
    merge(row, data);
    count();
    return save();
  }
  return fail("Unknown benchmark event");
}

void Profiles::count() {
  const std::uint64_t per_row = length(current_["suite"]["samples"]);
  const json::Array* rows = current_["rows"].as_array();
  if (!rows) return;
  std::uint64_t completed = 0;
  std::uint64_t resolved = 0;
  for (const json::Value& row : *rows) {
    const std::uint64_t n = length(row["samples"]);
    completed += n;
    const std::string* status = row["status"].as_string();
    const std::string* skip = row["skip_kind"].as_string();
    const bool open = (skip && *skip == "user_stop") ||
                      (status && (*status == "pending" || *status == "running" || *status == "stopped" ||
                                  *status == "interrupted"));
    resolved += open ? n : per_row;
  }
  current_.set("total_samples", static_cast<unsigned long long>(per_row * rows->size()));
  current_.set("completed_samples", static_cast<unsigned long long>(completed));
  current_.set("resolved_samples", static_cast<unsigned long long>(resolved));
}

Status Profiles::save() const {
  const std::string* id = current_["id"].as_string();
  if (!id) return fail("Missing profile ID");
  return write_atomic(folder_ / *id / "report.json", current_.dump() + "\n");
}

}  // namespace tunewick::daemon
