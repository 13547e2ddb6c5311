// The song store's records and their file, session.json.
//
// Every song version is one `Job`: its status, the options the worker runs it
// with, its committed audio and the attempt that may change it. A record is
// kept as the version folder's `session.json`: one compact JSON line, its
// creation number and then the seventeen stored fields in a fixed order, so
// that a record read and written again keeps every byte. Clients see a
// version only through its public form.
//
// Records are plain values: the store owns the saved entries, every other
// part changes a copy and hands it back. Nothing here holds a lock; reading
// and writing a record touch only the file named.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shared/error.hpp"
#include "shared/json.hpp"

namespace tunewick::daemon {

// A version's status: one of the nine the service moves versions between,
// or `other`, a status of the older layout that the import took over as it
// was written ("created"), kept and shown as its text and treated as none of
// the nine. Statuses are text only where records, event logs and public
// forms are read and written: read() and text().
class SongStatus {
 public:
  enum Name : std::uint8_t { queued, dispatching, preparing, running, pausing, paused, stopped, complete, failed, other };

  SongStatus(Name name = queued) : name_(name) {}  // NOLINT: a Name is a status

  // The status a text names; any other text is `other`, keeping the text.
  static SongStatus read(std::string_view text);
  // The status as records write it.
  std::string_view text() const;
  Name name() const { return name_; }

  // Two `other` statuses are equal when their texts are.
  friend bool operator==(const SongStatus& a, const SongStatus& b) {
    return a.name_ == b.name_ && a.other_ == b.other_;
  }

 private:
  Name name_;
  std::string other_;  // the text of an `other` status
};

// A saved status as records write it: "" stands for none.
std::optional<SongStatus> read_saved_status(std::string_view text);

struct Job {
  // Stored in session.json, in this order.
  std::string id;       // 32 lowercase hex digits; also the folder's name
  SongStatus status;
  std::optional<SongStatus> saved_status;  // what a restart restores; written "" when none
  json::Value options;       // the normalised generation options
  json::Value input;         // the request values the version was made from
  json::Value parameter_contract;
  std::string attempt;  // the current execution attempt's id; "" before the first
  std::optional<std::string> checkpoint;
  std::uint64_t samples = 0;        // committed frames
  std::uint64_t saved_samples = 0;  // frames covered by `checkpoint`
  std::string group_key;
  std::uint64_t capacity = 0;
  double updated = 0;  // seconds since the Unix epoch
  double elapsed = 0;  // seconds of computation; never decreases
  std::optional<std::string> intent;
  std::uint64_t engine_seq = 0;
  bool reserved = false;

  // In memory only.
  json::Value song = json::Value::object();  // the song document (song.json)
  bool admitted = false;                     // may be dispatched in this pass
  bool loaded = false;                       // the worker has seen its files in this pass

  // What clients are shown: dispatching and preparing as queued, pausing as
  // running, anything else as its text.
  static std::string public_status(const SongStatus& status);

  // Whether execution facts may still change a version in this status:
  // dispatching, preparing, running, pausing.
  static bool in_flight(const SongStatus& status);

  // Stopped or complete: the version will not run again.
  static bool finished(const SongStatus& status);
};

// A record with its creation number, as the store keeps it.
struct SavedJob {
  Job job;
  std::uint64_t order = 0;
  // In the store's memory only: `job` lacks its options, input and parameter
  // contract, which its session.json holds.
  bool on_disk = false;

  // The session.json object: order, then the seventeen stored fields.
  json::Value to_json() const;
  // The session.json file's content: to_json() compact, then a line feed.
  std::string line() const;

  // A record from session.json's content. Fails on a missing or repeated
  // field ("missing field `x`", "duplicate field `x`"), a value of the wrong
  // type, a missing creation order, or an id or attempt that is not an id.
  static Result<SavedJob> parse(std::string_view text);
  // The same from an already parsed object (repeated fields cannot be seen).
  static Result<SavedJob> from_json(const json::Value& record);
};

// The record in the session.json file `session` of the version `id`. Every
// failure, a record of another id included ("Session ID does not match
// <file>"), names the file, so that a user can find the one damaged record
// among thousands; a file gone meanwhile is the system's not-found error.
Result<SavedJob> read_record(const std::filesystem::path& session, std::string_view id);

// Replaces the session.json file `session` with `saved` atomically and
// durably (write_atomic()).
Status write_record(const std::filesystem::path& session, const SavedJob& saved);

// The largest count of cover uploads a song document may hold: past 2^53 a
// reader of the JSON (the page's among them) no longer tells one count from
// the next.
inline constexpr std::uint64_t kMaxCoverVersion = std::uint64_t{1} << 53;

// The count of cover uploads in a song document: 0 when it keeps none (no
// `cover_version`, or one that is not a number). A number that is no count
// (negative, fractional, or past kMaxCoverVersion) is an error: only a hand
// edit writes one, and reading it as some other count would hide the edit.
Result<std::uint64_t> cover_version(const json::Value& song);

// An optional text field as records and queue entries write it: the text, or
// null when there is none.
json::Value optional_text(const std::optional<std::string>& text);

// Seconds since the Unix epoch with the fraction of the second; 0.0 when the
// clock reads earlier than the epoch.
double now();

}  // namespace tunewick::daemon
