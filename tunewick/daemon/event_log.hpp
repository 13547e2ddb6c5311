// The event logs of song versions: one `events.jsonl` per version folder,
// numbered events in JSON Lines, only ever appended.
//
// A line is one compact JSON object and a line feed: the event's own keys in
// their order, then `id` (the version), `seq` and, when the event had none,
// `elapsed` (the version's seconds of computation when it was written).
// `seq` counts 1, 2, 3, ... over the whole life of a version, across its
// attempts; it never restarts. Lines never hold a raw line feed (JSON escapes
// it).
//
// Durability: an append is flushed to disk before it returns. A crash during
// an append can leave a torn last line: a final fragment without line feed
// that is not JSON. Every reader ignores it, and the next append cuts it off
// before it writes, so that no new line is glued onto it.
//
// Threading: read_log_tail() and append_to_log() touch only the file they are
// given, and keeping two writers of one log apart is their caller's task.
// `EventLogs` may be used from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/error.hpp"
#include "shared/json.hpp"
#include "shared/thread_safety.hpp"

namespace tunewick::daemon {

// At most this many events come back from one page of a log.
inline constexpr std::size_t kEventPage = 256;

// What reading a log found at its end.
struct LogTail {
  std::uint64_t last_seq = 0;  // seq of the last whole event, 0 for none
  std::uint64_t whole = 0;     // bytes up to the end of that event's line
  bool torn = false;           // a final fragment without line feed that is not JSON
  bool unterminated = false;   // the last event lacks its line feed
  // Nothing for the next append to mend.
  bool clean() const { return !torn && !unterminated; }
};

// The end of the log file `log`; a missing file is an empty log. A line that
// is not JSON or lacks `seq` fails ("Missing event sequence"), and so does a
// file that cannot be read ("Cannot read <file>").
Result<LogTail> read_log_tail(const std::filesystem::path& log);

// The line that logs `event` (an object) as number `seq` of version `id`,
// with `elapsed` added when the event has none; with its line feed.
std::string log_line(json::Value event, std::string_view id, std::uint64_t seq, double elapsed);

// Appends `events` (objects) to `log`, created when missing, numbered on from
// `tail` (what read_log_tail() found, or what the last append returned): first
// it cuts off a torn last line, or ends an unterminated one, then it writes
// every line in one write and flushes. The seq of the last line written; on
// failure ("Cannot append to <file>") the log may hold some of the lines,
// whole or torn, and only reading it again tells where it ends.
Result<std::uint64_t> append_to_log(const std::filesystem::path& log, const LogTail& tail, std::string_view id,
                                    double elapsed, std::vector<json::Value> events);

// The parsed event logs of the versions that clients poll, under a store
// folder. A log is read once and kept, as an unchanging snapshot, while its
// file keeps the inode, size and times it had when read; only a few logs are
// kept.
//
// Threading: every member may be called from any thread, with or without
// the store owner's lock; the cache has a lock of its own, held only to look
// up or replace an entry, never while a file is read or a page is built.
class EventLogs {
 public:
  // A log as pages show it: compact events in file order, `plan` events
  // without `text`.
  struct Log {
    struct Key {
      std::uint64_t inode = 0, size = 0;
      std::int64_t modified = 0, changed = 0;  // nanoseconds
      bool operator==(const Key&) const = default;
    };
    Key key;
    std::vector<std::pair<std::uint64_t, std::string>> events;  // seq, text
    std::size_t bytes = 0;                                      // of every text together

    // Appends to `out` the compact JSON array of the events with `seq` above
    // `after`, oldest first, at most kEventPage.
    void page(std::uint64_t after, std::string& out) const;
    // The same page as values.
    Result<std::vector<json::Value>> values(std::uint64_t after) const;
  };

  explicit EventLogs(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // The log of version `id` as its file holds it at the time of the call or
  // later: the file is checked on every call, so a change made before the
  // call is always seen. The system's not-found error when there is no log
  // (or `id` is not an id); a line that is not JSON or lacks `seq` fails.
  // Whether `id` is a known version is the caller's question.
  Result<std::shared_ptr<const Log>> read(std::string_view id) TW_EXCLUDES(mutex_);

  // Forgets the kept log of `id`.
  void drop(std::string_view id) TW_EXCLUDES(mutex_);

 private:
  struct Entry {
    std::shared_ptr<const Log> log;
    std::uint64_t used = 0;
  };
  // The parsed log in `text`, which the file had in the state `key`.
  static Result<std::shared_ptr<const Log>> parse(const std::string& text, const Log::Key& key);
  // Keeps `log` as the log of `id`, in place of the least used when full.
  void keep(std::string_view id, std::shared_ptr<const Log> log) TW_EXCLUDES(mutex_);

  const std::filesystem::path dir_;
  Mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_ TW_GUARDED_BY(mutex_);
  std::uint64_t reads_ TW_GUARDED_BY(mutex_) = 0;
};

}  // namespace tunewick::daemon
