// The song store's records.
//
// Every song version is one `Job`: its status, the options the worker runs it
// with, its committed audio and the attempt that may change it. The store
// keeps each record as the version folder's `session.json` (one compact JSON
// line, keys in a fixed order) together with its creation number; clients
// see a version only through its public form.
//
// Records are plain values: the store owns the saved entries, every other
// part changes a copy and hands it back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/error.hpp"
#include "shared/json.hpp"

namespace tunewick::daemon {

struct Job {
  // Stored in session.json, in this order.
  std::string id;            // 32 lowercase hex digits; also the folder's name
  std::string status;        // queued, dispatching, preparing, running, pausing, paused, stopped, complete, failed
  std::string saved_status;  // what a restart restores; "" when none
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
  // running, anything else unchanged.
  static std::string public_status(std::string_view status);

  // Whether execution facts may still change a version in this status.
  static bool in_flight(std::string_view status);

  // public_with_cover() with `final` true for stopped and complete versions.
  static json::Value public_form(const Job& job);

  // {"id", "status", "options", "song": {"title", "rating", "workspace",
  // "cover"}}; the title falls back to the one the options give.
  static json::Value public_with_cover(const Job& job, bool final);
};

// A record with its creation number, as the store keeps it.
struct SavedJob {
  Job job;
  std::uint64_t order = 0;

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

}  // namespace tunewick::daemon
