#include "tunewick/daemon/store.hpp"

#include <cmath>

#include <fmt/format.h>

#include "tunewick/daemon/library.hpp"
#include "tunewick/daemon/mod.hpp"

namespace tunewick::daemon {
namespace {

// Seconds are written in the shortest form that reads back to the same
// double, always with a fraction (12.0) so they read back as floats.
json::Value seconds(double x) {
  if (!std::isfinite(x)) return nullptr;
  std::string text = fmt::format("{}", x);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return *json::Value::number(text);
}

json::Value optional_text(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

// Reads the fields of a stored record one by one; the first problem wins.
class Fields {
 public:
  explicit Fields(const json::Value& record) : record_(record) {}

  const json::Value* required(std::string_view key) {
    const json::Value* v = record_.find(key);
    if (!v) problem(fmt::format("missing field `{}`", key));
    return v;
  }

  void text(std::string_view key, std::string& out, bool must) {
    const json::Value* v = must ? required(key) : record_.find(key);
    if (!v) return;
    if (const std::string* s = v->as_string()) {
      out = *s;
    } else {
      wrong(key, "a string");
    }
  }

  void optional_text(std::string_view key, std::optional<std::string>& out) {
    const json::Value* v = record_.find(key);
    if (!v || v->is_null()) return;
    if (const std::string* s = v->as_string()) {
      out = *s;
    } else {
      wrong(key, "a string or null");
    }
  }

  void count(std::string_view key, std::uint64_t& out, bool must) {
    const json::Value* v = must ? required(key) : record_.find(key);
    if (!v) return;
    if (auto n = v->as_u64()) {
      out = *n;
    } else {
      wrong(key, "an unsigned integer");
    }
  }

  // A null stands for a value that was not finite when it was written; it
  // reads as 0 so that such a record is not lost.
  void seconds(std::string_view key, double& out, bool must) {
    const json::Value* v = must ? required(key) : record_.find(key);
    if (!v || v->is_null()) return;
    if (auto x = v->as_f64()) {
      out = *x;
    } else {
      wrong(key, "a number");
    }
  }

  void flag(std::string_view key, bool& out) {
    const json::Value* v = record_.find(key);
    if (!v) return;
    if (auto b = v->as_bool()) {
      out = *b;
    } else {
      wrong(key, "a boolean");
    }
  }

  void value(std::string_view key, json::Value& out, bool must) {
    const json::Value* v = must ? required(key) : record_.find(key);
    if (v) out = *v;
  }

  void problem(std::string message) {
    if (!error_) error_ = std::move(message);
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  void wrong(std::string_view key, std::string_view expected) {
    problem(fmt::format("invalid type for field `{}`: expected {}", key, expected));
  }

  const json::Value& record_;
  std::optional<std::string> error_;
};

}  // namespace

std::string Job::public_status(std::string_view status) {
  if (status == "pausing") return "running";
  if (status == "preparing" || status == "dispatching") return "queued";
  return std::string(status);
}

bool Job::in_flight(std::string_view status) {
  return status == "dispatching" || status == "preparing" || status == "running" || status == "pausing";
}

json::Value Job::public_form(const Job& job) {
  return public_with_cover(job, job.status == "stopped" || job.status == "complete");
}

json::Value Job::public_with_cover(const Job& job, bool final) {
  const json::Value& doc = job.song;
  json::Value title = doc["title"];
  if (library::is_empty(title)) title = library::song(job.options, json::Value::object())["title"];

  std::string tag = final ? "final" : "draft";
  if (!library::is_empty(doc["cover_upload"])) tag = "upload" + library::text(doc["cover_version"]);

  json::Value song = json::Value::object();
  song.set("title", std::move(title));
  song.set("rating", doc.contains("rating") ? doc["rating"] : json::Value(0));
  song.set("workspace", doc.contains("workspace") ? doc["workspace"] : json::Value("default"));
  song.set("cover", fmt::format("/api/sessions/{}/cover?v={}", job.id, tag));

  json::Value out = json::Value::object();
  out.set("id", job.id);
  out.set("status", public_status(job.status));
  out.set("options", job.options);
  out.set("song", std::move(song));
  return out;
}

json::Value SavedJob::to_json() const {
  json::Value r = json::Value::object();
  r.set("order", static_cast<unsigned long long>(order));
  r.set("id", job.id);
  r.set("status", job.status);
  r.set("saved_status", job.saved_status);
  r.set("options", job.options);
  r.set("input", job.input);
  r.set("parameter_contract", job.parameter_contract);
  r.set("attempt", job.attempt);
  r.set("checkpoint", optional_text(job.checkpoint));
  r.set("samples", static_cast<unsigned long long>(job.samples));
  r.set("saved_samples", static_cast<unsigned long long>(job.saved_samples));
  r.set("group_key", job.group_key);
  r.set("capacity", static_cast<unsigned long long>(job.capacity));
  r.set("updated", seconds(job.updated));
  r.set("elapsed", seconds(job.elapsed));
  r.set("intent", optional_text(job.intent));
  r.set("engine_seq", static_cast<unsigned long long>(job.engine_seq));
  r.set("reserved", job.reserved);
  return r;
}

std::string SavedJob::line() const { return to_json().dump() + "\n"; }

Result<SavedJob> SavedJob::parse(std::string_view text) {
  auto record = json::parse(text, {.reject_duplicate_keys = true});
  if (!record) return fail(record.error());
  return from_json(*record);
}

Result<SavedJob> SavedJob::from_json(const json::Value& record) {
  if (!record.is_object()) return fail("invalid type: a session record must be an object");
  SavedJob saved;
  auto order = record["order"].as_u64();
  if (!order) return fail("Missing creation order");
  saved.order = *order;

  Job& job = saved.job;
  Fields f(record);
  f.text("id", job.id, true);
  f.text("status", job.status, true);
  f.text("saved_status", job.saved_status, false);
  f.value("options", job.options, true);
  f.value("input", job.input, true);
  f.value("parameter_contract", job.parameter_contract, false);
  f.text("attempt", job.attempt, true);
  f.optional_text("checkpoint", job.checkpoint);
  f.count("samples", job.samples, true);
  f.count("saved_samples", job.saved_samples, false);
  f.text("group_key", job.group_key, true);
  f.count("capacity", job.capacity, true);
  f.seconds("updated", job.updated, true);
  f.seconds("elapsed", job.elapsed, false);
  f.optional_text("intent", job.intent);
  f.count("engine_seq", job.engine_seq, true);
  f.flag("reserved", job.reserved);
  if (f.error()) return fail(*f.error());

  // The id names the version's folder and the attempt its checkpoint file:
  // a record edited or planted on disk must not lead either elsewhere.
  if (!valid_id(job.id)) return fail(fmt::format("field `id` is not a song id: {}", library::repr(job.id)));
  if (!job.attempt.empty() && !valid_id(job.attempt)) {
    return fail(fmt::format("field `attempt` is not an attempt id: {}", library::repr(job.attempt)));
  }
  return saved;
}

}  // namespace tunewick::daemon
