/*
 * Turns a song version's record into one line of JSON and back, and holds the rules for status
 * texts and cover counts. Reading runs from read_record through SavedJob::parse to from_json,
 * where a Fields reader copies the members into the job and keeps the first problem; a job is
 * returned only once its checks pass. Writing runs from to_json through line to write_record. The
 * keys in to_json and from_json must stay in step: a required key that is no longer written makes
 * the next read fail.
 */
#include "tunewick/daemon/job_record.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "shared/atomic_file.hpp"
#include "shared/files.hpp"
#include "tunewick/daemon/ids.hpp"
#include "tunewick/daemon/library_text.hpp"

namespace tunewick::daemon {
namespace {

// Reads the fields of a stored record one by one; the first problem wins.
class Fields {
 public:
  // Keeps only a reference, so the record must outlive this reader.
  explicit Fields(const json::Value& record) : record_(record) {}

  const json::Value* required(std::string_view key) {
    const json::Value* v = record_.find(key);
    if (!v) problem(fmt::format("missing field `{}`", key));
    return v;
  }

  // An absent optional key leaves `out` as the caller set it. A null counts as a wrong type here,
  // unlike in optional_text.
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
    // A null leaves `out` untouched, so the 0 is whatever the job's field started with.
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

  // Takes a value of whatever type, null included; only absence can be a problem.
  void value(std::string_view key, json::Value& out, bool must) {
    const json::Value* v = must ? required(key) : record_.find(key);
    if (v) out = *v;
  }

  void problem(std::string message) {
    // Later problems are dropped, so the order of the reads in from_json decides which one is
    // reported.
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

// The order must follow SongStatus::Name: read() casts an index to a name and text() indexes with
// the name. "paused" at index 5, for example, becomes the name with value 5.
constexpr std::string_view kStatusTexts[] = {"queued",  "dispatching", "preparing", "running", "pausing",
                                             "paused",  "stopped",     "complete",  "failed"};

}  // namespace

// Empty text means no saved status, the form to_json writes for an absent one, so the two
// round-trip.
std::optional<SongStatus> read_saved_status(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return SongStatus::read(text);
}

SongStatus SongStatus::read(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kStatusTexts); ++i) {
    if (kStatusTexts[i] == text) return static_cast<Name>(i);
  }
  // An unknown text is kept word for word under `other`, so rewriting the record does not lose it.
  SongStatus status(other);
  status.other_ = std::string(text);
  return status;
}

// For `other` the view points into this object, so it must not outlive the status.
std::string_view SongStatus::text() const { return name_ == other ? std::string_view(other_) : kStatusTexts[name_]; }

// Folds the internal steps into the states shown outside; the rest, unknown texts included, pass
// through unchanged.
std::string Job::public_status(const SongStatus& status) {
  if (status == SongStatus::pausing) return "running";
  if (status == SongStatus::preparing || status == SongStatus::dispatching) return "queued";
  return std::string(status.text());
}

bool Job::in_flight(const SongStatus& status) {
  switch (status.name()) {
    case SongStatus::dispatching:
    case SongStatus::preparing:
    case SongStatus::running:
    case SongStatus::pausing:
      return true;
    default:
      return false;
  }
}

// A failed song does not count as finished, nor does a paused one.
bool Job::finished(const SongStatus& status) {
  return status == SongStatus::stopped || status == SongStatus::complete;
}

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

json::Value SavedJob::to_json() const {
  json::Value r = json::Value::object();
  r.set("order", static_cast<unsigned long long>(order));
  r.set("id", job.id);
  r.set("status", job.status.text());
  r.set("saved_status", job.saved_status ? job.saved_status->text() : std::string_view());
  r.set("options", job.options);
  r.set("input", job.input);
  r.set("parameter_contract", job.parameter_contract);
  r.set("attempt", job.attempt);
  r.set("checkpoint", optional_text(job.checkpoint));
  r.set("samples", static_cast<unsigned long long>(job.samples));
  r.set("saved_samples", static_cast<unsigned long long>(job.saved_samples));
  r.set("group_key", job.group_key);
  r.set("capacity", static_cast<unsigned long long>(job.capacity));
  r.set("updated", json::Value::floating(job.updated));
  r.set("elapsed", json::Value::floating(job.elapsed));
  r.set("intent", optional_text(job.intent));
  r.set("engine_seq", static_cast<unsigned long long>(job.engine_seq));
  r.set("reserved", job.reserved);
  return r;
}

std::string SavedJob::line() const { return to_json().dump() + "\n"; }

Result<SavedJob> SavedJob::parse(std::string_view text) {
  // With duplicate keys refused, a record cannot carry two values for one field, such as two ids.
  auto record = json::parse(text, {.reject_duplicate_keys = true});
  if (!record) return fail(record.error());
  return from_json(*record);
}

Result<SavedJob> SavedJob::from_json(const json::Value& record) {
  if (!record.is_object()) return fail("invalid type: a session record must be an object");
  SavedJob saved;
  // Checked ahead of the other fields, so a missing or mistyped order is what gets reported first.
  auto order = record["order"].as_u64();
  if (!order) return fail("Missing creation order");
  saved.order = *order;

  Job& job = saved.job;
  Fields f(record);
  std::string status, saved_status;
  f.text("id", job.id, true);
  f.text("status", status, true);
  f.text("saved_status", saved_status, false);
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
  // The reads above carry on after a problem, so this test must come before the texts they filled
  // are used.
  if (f.error()) return fail(*f.error());
  job.status = SongStatus::read(status);
  job.saved_status = read_saved_status(saved_status);

  // The id names the version's folder and the attempt its checkpoint file:
  // a record edited or planted on disk must not lead either elsewhere.
  if (!valid_id(job.id)) return fail(fmt::format("field `id` is not a song id: {}", library::repr(job.id)));
  // An empty attempt is accepted; only a non-empty one has to have the form of an id.
  if (!job.attempt.empty() && !valid_id(job.attempt)) {
    return fail(fmt::format("field `attempt` is not an attempt id: {}", library::repr(job.attempt)));
  }
  return saved;
}

Result<SavedJob> read_record(const std::filesystem::path& session, std::string_view id) {
  const std::string cannot_read = fmt::format("Cannot read {}", session.string());
  auto text = read_file(session);
  // read_file can succeed yet hold no text. Turning that into an ENOENT error gives it the same
  // message path and keeps the double dereference below valid.
  if (text && !*text) text = fail_errno(ENOENT);  // gone meanwhile
  if (!text) return fail(std::move(text.error()).context(cannot_read));
  auto saved = SavedJob::parse(**text);
  if (!saved) return fail(std::move(saved.error()).context(cannot_read));
  // The record must name the id the caller asked for, so one copied into another version's folder
  // is refused.
  if (id != saved->job.id || !valid_id(id)) return fail(fmt::format("Session ID does not match {}", session.string()));
  return saved;
}

// A missing or non-numeric value reads as 0. Otherwise 3 and 3.0 both give 3, while 2.5 and -1
// fail.
Result<std::uint64_t> cover_version(const json::Value& song) {
  const json::Value& stored = song["cover_version"];
  if (!stored.is_number()) return 0;
  // Digits alone are read exactly; any other form as a real number, so that
  // neither 2^64 nor 1e400 can wrap into range.
  std::optional<double> whole = stored.as_f64();
  if (stored.is_integer()) {
    auto count = stored.as_u64();
    // The limit is tested on the exact integer, before the conversion to double could round it. A
    // count that is negative or too large becomes nullopt and fails below.
    whole = count && *count <= kMaxCoverVersion ? std::optional<double>(static_cast<double>(*count)) : std::nullopt;
  }
  // The range test is written as a negation so that a NaN, for which each comparison is false,
  // fails too. Passing it also makes the final cast well defined.
  if (!whole || !(*whole >= 0 && *whole <= static_cast<double>(kMaxCoverVersion)) || *whole != std::floor(*whole)) {
    return fail(fmt::format("field `cover_version` is not a count of cover uploads: {}", *stored.number_text()));
  }
  return static_cast<std::uint64_t>(*whole);
}

Status write_record(const std::filesystem::path& session, const SavedJob& saved) {
  return write_atomic(session, saved.line());
}

double now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before the epoch reads as 0 instead of a negative time. Otherwise 1500000000
  // nanoseconds give 1.5 seconds.
  if (nanos < 0) return 0.0;
  return static_cast<double>(nanos) / 1e9;
}

}  // namespace tunewick::daemon
