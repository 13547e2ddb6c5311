// The song history: the listing of every song version, narrowed by
// workspace, playlist and a folded free-text search, sorted (newest first,
// oldest first or by rating, disliked songs always last) and cut into pages
// of 20.
//
// `HistoryIndex` keeps what the listing needs of each version: its entry's
// fields, its folded search texts and its sort keys, with the versions kept
// in each of the three orders and a table of the letter groups each
// version's texts hold. The song store fills it once when it opens and
// updates it wherever it writes or forgets a record, so a page costs work in
// proportion to the page and the songs a filter has to look at, not to the
// library. It is a cache of the store's records and of one fact about the
// disk, whether a version's checkpoint file is there: that it learns from a
// FolderWatch of the version folders and looks at again whenever a folder
// reports a change. Without a watch it looks at the file on every page.
//
// Threading: no lock of its own; its owner (the store) calls it under the
// owner's lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shared/error.hpp"
#include "shared/json.hpp"
#include "tunewick/daemon/folder_watch.hpp"

namespace tunewick::daemon {

struct Job;

namespace library {

// The most entries one history page holds.
inline constexpr std::uint64_t kHistoryPage = 20;

// What a history request asks for, as far as it can be checked before the
// store is read.
struct HistoryQuery {
  std::uint64_t offset = 0;
  std::string needle;     // `q` without surrounding white space, folded
  std::string workspace;  // "" for every workspace
  std::string playlist;   // "" for no playlist filter
  std::string sort;       // checked once the entries are known
  bool source = false;    // add each song's provenance record
};

// The query of a listing: `offset` a decimal unsigned 64-bit integer (one
// leading "+" allowed; "cannot parse integer from empty string", "invalid
// digit found in string", "number too large to fit in target type").
Result<HistoryQuery> history_query(const std::map<std::string, std::string>& params);

class HistoryIndex {
 public:
  // What a page needs to know of the checkpoint file: `none` (the version
  // has no checkpoint, always listed), known there or not (kept up to date
  // by the watch), or `unwatched` (looked at on every page).
  enum class Checkpoint : std::uint8_t { none, known, unwatched };

  // What the index keeps of one version.
  struct Row {
    std::string id;
    std::uint64_t sequence = 0;  // creation order among the versions
    // The entry as listed: the public form's song object (its fields, the
    // cover's address made from the id and `cover_tag`), then its own fields.
    json::Value title;
    json::Value rating_shown;
    json::Value workspace;
    std::string cover_tag;
    std::string caption;
    std::string status;
    bool orphaned = false;
    double updated = 0;
    double seconds = 0;
    json::Value seed;
    json::Value source;
    // Sort keys.
    bool disliked = false;
    std::int64_t rating = 0;
    double updated_key = 0;
    // Filters.
    std::string search;                    // the folded texts, one after another
    std::uint32_t ends[5] = {};            // where each text ends in `search`
    std::optional<std::string> checkpoint;
    Checkpoint kept = Checkpoint::none;
    bool listed = true;
    bool stale = false;   // named once already for a look at its checkpoint file
    bool linked = false;  // in orders_; else waits in pending_
    int watch = -1;
  };

  // The row of a record not yet taken in: a function of the record alone, so
  // that opening the store works it out on the threads that parse records.
  static Row prepared(const Job& job);

  // An index of no versions, whose folders are under `versions`. Without
  // `watch` no folder is watched, and each page looks at the checkpoint
  // files of the versions that have one.
  explicit HistoryIndex(std::filesystem::path versions, bool watch = true);

  // Takes in a record: a new version, listed after every known one where
  // the sort keys are equal, or the new state of a known one.
  void put(const Job& job);
  // Takes in a new version's prepared() row, listed after every known one
  // where the sort keys are equal.
  void put_new(Row row);
  // Room for this many versions, so that opening the store grows nothing.
  void reserve(std::size_t versions);
  // Forgets a version; an unknown id is ignored.
  void remove(std::string_view id);

  // One page {"sessions", "more"}, with `collections` the library document
  // for the playlist filter. A version whose checkpoint file is not a
  // regular file is not listed. Fails with "Invalid playlists", "Unknown
  // playlist", "Invalid playlist" (once a song passes the checkpoint and
  // workspace tests) or "Invalid history sort", in that order.
  Result<json::Value> page(const HistoryQuery& query, const json::Value& collections);

  // The number of versions it holds.
  std::size_t size() const { return slots_.size(); }

 private:
  enum Sort { newest, oldest, liked, kSorts };

  std::uint32_t slot_for(const std::string& id);
  static void fill(Row& row, const Job& job);
  bool matches(const Row& row, std::string_view needle) const;
  json::Value entry(const Row& row, bool with_source) const;

  // Keeping the orders.
  bool before(Sort sort, std::uint32_t a, std::uint32_t b) const;
  void link(std::uint32_t slot);
  void unlink(std::uint32_t slot);
  void settle();

  // Keeping the letter groups.
  void set_groups(std::uint32_t slot, bool on);
  std::vector<std::uint64_t> candidates(std::string_view needle) const;
  void grow(std::size_t slots);

  // Keeping the checkpoint facts.
  void refresh();
  void check(std::uint32_t slot);
  void set_listed(Row& row, bool listed);
  void unwatch(Row& row);
  void keep_unwatched(std::uint32_t slot);

  const std::filesystem::path versions_;
  std::vector<Row> rows_;
  std::vector<std::uint32_t> free_;
  std::unordered_map<std::string, std::uint32_t> slots_;
  std::uint64_t next_sequence_ = 0;

  std::vector<std::uint32_t> orders_[kSorts];
  std::vector<std::uint32_t> pending_;  // new rows not yet in orders_

  // Bit `slot` of group g is word g * words_ + slot / 64.
  std::vector<std::uint64_t> groups_;
  std::size_t words_ = 0;

  std::optional<FolderWatch> watch_;
  int versions_watch_ = -1;  // -1: nothing is watched
  std::unordered_map<int, std::uint32_t> watched_;
  std::set<std::uint32_t> unwatched_;
  std::size_t unlisted_ = 0;
};

}  // namespace library
}  // namespace tunewick::daemon
