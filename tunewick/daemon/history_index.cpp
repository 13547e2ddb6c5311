#include "tunewick/daemon/history_index.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <climits>
#include <compare>
#include <utility>

#include "tunewick/daemon/job_record.hpp"
#include "tunewick/daemon/library_text.hpp"
#include "tunewick/daemon/public_form.hpp"

namespace tunewick::daemon::library {
namespace {

namespace fs = std::filesystem;

constexpr double kFrameRate = 48000.0;

// Letter groups: every two and three bytes that follow each other in a
// folded text, hashed into this many groups. A version whose texts hold a
// needle holds every group of the needle's letters, so the versions that
// hold all of them are the only ones whose texts need a look.
constexpr std::size_t kGroups = 2048;
constexpr int kGroupBits = 11;
static_assert(std::size_t{1} << kGroupBits == kGroups);

std::uint32_t group_of(const char* at, int length) {
  auto byte = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(at[i])); };
  std::uint32_t v = length == 3 ? (byte(0) << 16 | byte(1) << 8 | byte(2)) : (byte(0) << 8 | byte(1));
  v |= static_cast<std::uint32_t>(length) << 24;
  return (v * 2654435761u) >> (32 - kGroupBits);
}

// The groups of a needle: its three-byte runs, or its one pair.
using GroupSet = std::array<std::uint64_t, kGroups / 64>;

void add_groups(std::string_view text, int length, GroupSet& into) {
  for (std::size_t i = 0; i + static_cast<std::size_t>(length) <= text.size(); ++i) {
    const std::uint32_t g = group_of(text.data() + i, length);
    into[g / 64] |= std::uint64_t{1} << (g % 64);
  }
}

bool has_bit(const std::vector<std::uint64_t>& bits, std::uint32_t slot) {
  return (bits[slot / 64] >> (slot % 64)) & 1;
}

std::string string_or_empty(const json::Value& value) {
  const std::string* s = value.as_string();
  return s ? *s : std::string();
}

// The same messages whichever program of the system parses a count.
Result<std::uint64_t> parse_u64(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return fail("invalid digit found in string");
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error == std::errc::result_out_of_range) return fail("number too large to fit in target type");
  if (error != std::errc() || end != digits.data() + digits.size()) return fail("invalid digit found in string");
  return value;
}

std::string param(const std::map<std::string, std::string>& params, const char* name) {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

// A rating as the sort reads it: an integer, else nothing. Integers beyond
// 64 bits keep their sign.
std::optional<std::int64_t> integer_rating(const json::Value& rating) {
  if (!rating.is_integer()) return std::nullopt;
  if (auto value = rating.as_i64()) return value;
  return rating.number_text()->front() == '-' ? INT64_MIN : INT64_MAX;
}

// The text of a field for the search: a string as it is, anything else
// (missing: null) as compact JSON, so a seed of 42 is found by "42".
std::string searchable(const json::Value& value) {
  if (const std::string* s = value.as_string()) return *s;
  return value.dump();
}

// A name that stands for one entry of the version folder, so that the
// folder's watch reports every change to it.
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

Result<HistoryQuery> history_query(const std::map<std::string, std::string>& params) {
  HistoryQuery query;
  if (auto it = params.find("offset"); it != params.end()) {
    auto offset = parse_u64(it->second);
    if (!offset) return fail(offset.error());
    query.offset = *offset;
  }
  query.needle = search_fold(trim_white(param(params, "q")));
  query.workspace = param(params, "workspace");
  query.playlist = param(params, "playlist");
  query.sort = param(params, "sort");
  query.source = param(params, "source") == "1";
  return query;
}

HistoryIndex::HistoryIndex(fs::path versions, bool watch) : versions_(std::move(versions)) {
  if (!watch) return;
  watch_.emplace();
  // The folder of the folders tells when a version folder comes or goes;
  // without it no version folder's watch could be trusted.
  if (watch_->working()) versions_watch_ = watch_->add(versions_);
}

// ---- rows ---------------------------------------------------------------------

std::uint32_t HistoryIndex::slot_for(const std::string& id) {
  std::uint32_t slot;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    slot = static_cast<std::uint32_t>(rows_.size());
    rows_.emplace_back();
    grow(rows_.size());
  }
  slots_.emplace(id, slot);
  return slot;
}

void HistoryIndex::fill(Row& row, const Job& job) {
  const json::Value& options = job.options;
  row.id = job.id;
  const bool final = Job::finished(job.status);
  // The song object's fields are kept apart, and entry() puts them back in
  // their order: one small object per version costs more than its fields.
  // The cover's address is the song's id and a short tag: only the tag is kept.
  const json::Value song = public_song(job, final);
  row.title = song["title"];
  row.rating_shown = song["rating"];
  row.workspace = song["workspace"];
  row.cover_tag = cover_tag(job, final);
  row.caption = short_text(joined_words(string_or_empty(options["caption"]), SIZE_MAX), 120);
  row.status = Job::public_status(job.status);
  row.orphaned = job.status == SongStatus::queued && !job.admitted;
  row.updated = job.updated;
  row.seconds = static_cast<double>(job.saved_samples) / kFrameRate;
  row.seed = options["seed"];
  row.source = song_source(options);

  // The keys are read from what the entry shows, as a client would see
  // them: a time stamp that is not finite is shown as null and sorts as 0.
  const std::optional<std::int64_t> rating = integer_rating(row.rating_shown);
  row.disliked = rating && *rating < 0;
  row.rating = rating.value_or(0);
  row.updated_key = json::Value(job.updated).as_f64().value_or(0.0);

  std::string search;
  std::size_t field = 0;
  const json::Value& title = row.title;
  for (const json::Value* text : {&title, &options["caption"], &options["lyrics"], &options["seed"]}) {
    search += search_fold(searchable(*text));
    row.ends[field++] = static_cast<std::uint32_t>(search.size());
  }
  search += search_fold(job.id);
  row.ends[field] = static_cast<std::uint32_t>(search.size());
  search.shrink_to_fit();
  row.search = std::move(search);
  row.checkpoint = job.checkpoint;
}

HistoryIndex::Row HistoryIndex::prepared(const Job& job) {
  Row row;
  fill(row, job);
  return row;
}

void HistoryIndex::reserve(std::size_t versions) {
  rows_.reserve(versions);
  grow(versions);
}

void HistoryIndex::put_new(Row prepared) {
  const std::uint32_t slot = slot_for(prepared.id);
  Row& row = rows_[slot];
  row = std::move(prepared);
  row.sequence = next_sequence_++;
  set_groups(slot, true);
  check(slot);
  pending_.push_back(slot);
}

void HistoryIndex::put(const Job& job) {
  auto found = slots_.find(job.id);
  if (found == slots_.end()) return put_new(prepared(job));
  const std::uint32_t slot = found->second;
  Row& row = rows_[slot];
  const bool linked = row.linked;
  if (linked) unlink(slot);
  set_groups(slot, false);
  const std::optional<std::string> before = row.checkpoint;
  fill(row, job);
  set_groups(slot, true);
  if (row.checkpoint != before) check(slot);
  if (linked) link(slot);
}

void HistoryIndex::remove(std::string_view id) {
  auto found = slots_.find(std::string(id));
  if (found == slots_.end()) return;
  const std::uint32_t slot = found->second;
  Row& row = rows_[slot];
  if (row.linked) {
    unlink(slot);
  } else {
    std::erase(pending_, slot);
  }
  set_groups(slot, false);
  unwatch(row);
  unwatched_.erase(slot);
  set_listed(row, true);
  row = Row();
  free_.push_back(slot);
  slots_.erase(found);
}

bool HistoryIndex::matches(const Row& row, std::string_view needle) const {
  const std::string_view search = row.search;
  std::uint32_t begin = 0;
  for (std::uint32_t end : row.ends) {
    if (search.substr(begin, end - begin).find(needle) != std::string_view::npos) return true;
    begin = end;
  }
  return false;
}

json::Value HistoryIndex::entry(const Row& row, bool with_source) const {
  json::Value entry = json::Value::object();
  entry.set("title", row.title);
  entry.set("rating", row.rating_shown);
  entry.set("workspace", row.workspace);
  entry.set("cover", cover_address(row.id, row.cover_tag));
  entry.set("id", row.id);
  entry.set("caption", row.caption);
  entry.set("status", row.status);
  if (row.orphaned) entry.set("orphaned", true);
  entry.set("updated", row.updated);  // not finite: null
  entry.set("seconds", row.seconds);
  entry.set("seed", row.seed);
  if (with_source) entry.set("source", row.source);
  return entry;
}

// ---- orders -------------------------------------------------------------------

bool HistoryIndex::before(Sort sort, std::uint32_t a, std::uint32_t b) const {
  const Row& x = rows_[a];
  const Row& y = rows_[b];
  if (x.disliked != y.disliked) return y.disliked;
  if (sort == liked && x.rating != y.rating) return x.rating > y.rating;
  const auto order = std::strong_order(x.updated_key, y.updated_key);
  if (order != 0) return sort == oldest ? order < 0 : order > 0;
  return x.sequence < y.sequence;
}

void HistoryIndex::link(std::uint32_t slot) {
  for (int s = 0; s < kSorts; ++s) {
    std::vector<std::uint32_t>& order = orders_[s];
    auto at = std::lower_bound(order.begin(), order.end(), slot,
                               [&](std::uint32_t e, std::uint32_t v) { return before(Sort(s), e, v); });
    order.insert(at, slot);
  }
  rows_[slot].linked = true;
}

void HistoryIndex::unlink(std::uint32_t slot) {
  for (int s = 0; s < kSorts; ++s) {
    std::vector<std::uint32_t>& order = orders_[s];
    // The keys are the ones the row was linked with, and no two rows sort
    // alike, so the search lands on the row itself.
    auto at = std::lower_bound(order.begin(), order.end(), slot,
                               [&](std::uint32_t e, std::uint32_t v) { return before(Sort(s), e, v); });
    if (at == order.end() || *at != slot) at = std::find(order.begin(), order.end(), slot);
    order.erase(at);
  }
  rows_[slot].linked = false;
}

void HistoryIndex::settle() {
  if (pending_.empty()) return;
  // Many new rows at once (the store opening): one sort of everything.
  if (pending_.size() * 8 > orders_[0].size()) {
    for (int s = 0; s < kSorts; ++s) {
      std::vector<std::uint32_t>& order = orders_[s];
      order.insert(order.end(), pending_.begin(), pending_.end());
      std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return before(Sort(s), a, b); });
    }
    for (std::uint32_t slot : pending_) rows_[slot].linked = true;
  } else {
    for (std::uint32_t slot : pending_) link(slot);
  }
  pending_.clear();
}

// ---- letter groups ------------------------------------------------------------

void HistoryIndex::grow(std::size_t slots) {
  const std::size_t needed = (slots + 63) / 64;
  if (needed <= words_) return;
  const std::size_t words = std::max(needed, words_ * 2);
  std::vector<std::uint64_t> grown(kGroups * words, 0);
  for (std::size_t g = 0; g < kGroups && words_ > 0; ++g) {
    std::copy_n(groups_.begin() + static_cast<std::ptrdiff_t>(g * words_), words_,
                grown.begin() + static_cast<std::ptrdiff_t>(g * words));
  }
  groups_ = std::move(grown);
  words_ = words;
}

void HistoryIndex::set_groups(std::uint32_t slot, bool on) {
  const Row& row = rows_[slot];
  GroupSet groups{};
  const std::string_view search = row.search;
  std::uint32_t begin = 0;
  for (std::uint32_t end : row.ends) {
    const std::string_view text = search.substr(begin, end - begin);
    add_groups(text, 2, groups);
    add_groups(text, 3, groups);
    begin = end;
  }
  const std::uint64_t bit = std::uint64_t{1} << (slot % 64);
  for (std::size_t w = 0; w < groups.size(); ++w) {
    for (std::uint64_t word = groups[w]; word != 0; word &= word - 1) {
      const std::size_t g = w * 64 + static_cast<std::size_t>(std::countr_zero(word));
      std::uint64_t& target = groups_[g * words_ + slot / 64];
      target = on ? (target | bit) : (target & ~bit);
    }
  }
}

std::vector<std::uint64_t> HistoryIndex::candidates(std::string_view needle) const {
  std::vector<std::uint64_t> out(words_, ~std::uint64_t{0});
  // A needle of one byte has no group: every version may hold it.
  if (needle.size() < 2) return out;
  GroupSet groups{};
  add_groups(needle, needle.size() >= 3 ? 3 : 2, groups);
  for (std::size_t w = 0; w < groups.size(); ++w) {
    for (std::uint64_t word = groups[w]; word != 0; word &= word - 1) {
      const std::size_t g = w * 64 + static_cast<std::size_t>(std::countr_zero(word));
      const std::uint64_t* bits = groups_.data() + g * words_;
      for (std::size_t i = 0; i < words_; ++i) out[i] &= bits[i];
    }
  }
  return out;
}

// ---- checkpoint files ---------------------------------------------------------

void HistoryIndex::set_listed(Row& row, bool listed) {
  if (row.listed == listed) return;
  row.listed = listed;
  if (listed) {
    --unlisted_;
  } else {
    ++unlisted_;
  }
}

void HistoryIndex::unwatch(Row& row) {
  if (row.watch < 0) return;
  watched_.erase(row.watch);
  watch_->remove(row.watch);
  row.watch = -1;
}

void HistoryIndex::keep_unwatched(std::uint32_t slot) {
  Row& row = rows_[slot];
  unwatch(row);
  row.kept = Checkpoint::unwatched;
  unwatched_.insert(slot);
  std::error_code ec;
  set_listed(row, fs::is_regular_file(versions_ / row.id / *row.checkpoint, ec));
}

void HistoryIndex::check(std::uint32_t slot) {
  Row& row = rows_[slot];
  unwatched_.erase(slot);
  if (!row.checkpoint) {
    unwatch(row);
    row.kept = Checkpoint::none;
    set_listed(row, true);
    return;
  }
  if (versions_watch_ < 0 || !plain_name(*row.checkpoint)) return keep_unwatched(slot);

  // A folder or checkpoint that is a symbolic link leads somewhere that the
  // folder's watch does not see. The watch is in place before the file is
  // looked at, so a change right after the look is reported.
  const fs::path folder = versions_ / row.id;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return keep_unwatched(slot);
  if (row.watch < 0) {
    const int watch = watch_->add(folder);
    if (watch < 0) {
      // A missing folder shows up in the watch of the folder of folders.
      if (errno != ENOENT && errno != ENOTDIR) return keep_unwatched(slot);
      row.kept = Checkpoint::known;
      set_listed(row, false);
      return;
    }
    if (auto [at, added] = watched_.emplace(watch, slot); !added && at->second != slot) {
      return keep_unwatched(slot);  // one folder under two names
    }
    row.watch = watch;
  }
  row.kept = Checkpoint::known;
  const fs::path file = folder / *row.checkpoint;
  if (::lstat(file.c_str(), &st) != 0) {
    set_listed(row, false);
  } else if (S_ISLNK(st.st_mode)) {
    keep_unwatched(slot);
  } else {
    set_listed(row, S_ISREG(st.st_mode));
  }
}

void HistoryIndex::refresh() {
  if (watch_ && versions_watch_ >= 0) {
    std::vector<std::uint32_t> looks;  // rows whose checkpoint fact must be looked at again
    auto stale = [&](std::uint32_t slot) {
      Row& row = rows_[slot];
      if (row.stale) return;
      row.stale = true;
      looks.push_back(slot);
    };
    auto all_stale = [&] {
      for (const auto& [id, slot] : slots_) {
        if (rows_[slot].checkpoint) stale(slot);
      }
    };
    std::vector<FolderWatch::Change> changes;
    if (!watch_->changes(changes)) all_stale();
    for (const FolderWatch::Change& change : changes) {
      if (change.watch == versions_watch_) {
        if (change.self) {
          // The folder of folders itself changed: watch it anew (or give up
          // watching when it is gone) and look at everything again.
          versions_watch_ = watch_->add(versions_);
          all_stale();
        } else if (auto found = slots_.find(change.name); found != slots_.end()) {
          // A version folder came, went or was replaced: its watch may
          // follow a folder that is no longer the version's.
          unwatch(rows_[found->second]);
          stale(found->second);
        }
        continue;
      }
      auto found = watched_.find(change.watch);
      if (found == watched_.end()) continue;  // a watch dropped since
      Row& row = rows_[found->second];
      if (change.self) {
        stale(found->second);
        unwatch(row);
      } else if (row.checkpoint && change.name == *row.checkpoint) {
        stale(found->second);
      }
    }
    // Every row named is a known version: a forgotten one has neither a
    // watch nor an id left to be found by.
    for (std::uint32_t slot : looks) {
      rows_[slot].stale = false;
      check(slot);
    }
  }
  for (std::uint32_t slot : std::vector<std::uint32_t>(unwatched_.begin(), unwatched_.end())) keep_unwatched(slot);
}

// ---- pages --------------------------------------------------------------------

Result<json::Value> HistoryIndex::page(const HistoryQuery& query, const json::Value& collections) {
  refresh();
  settle();

  const json::Value* members = nullptr;
  if (!query.playlist.empty()) {
    const json::Array* playlists = collections["playlists"].as_array();
    if (!playlists) return fail("Invalid playlists");
    const json::Value wanted(query.playlist);
    auto found = std::find_if(playlists->begin(), playlists->end(),
                              [&](const json::Value& p) { return p["id"].is_string() && p["id"] == wanted; });
    if (found == playlists->end()) return fail("Unknown playlist");
    members = &(*found)["songs"];
  }

  const std::string& workspace = query.workspace;
  auto in_workspace = [&](const Row& row) {
    const std::string* in = row.workspace.as_string();
    return workspace.empty() || (in && *in == workspace);
  };
  if (members && !members->is_array()) {
    // Only a song that gets as far as the playlist test shows that the
    // playlist is broken.
    for (const auto& [id, slot] : slots_) {
      if (rows_[slot].listed && in_workspace(rows_[slot])) return fail("Invalid playlist");
    }
  }

  const std::string& named = query.sort;
  if (!named.empty() && named != "newest" && named != "oldest" && named != "liked") return fail("Invalid history sort");
  const Sort sort = named == "oldest" ? oldest : named == "liked" ? liked : newest;
  const std::vector<std::uint32_t>& order = orders_[sort];

  const std::uint64_t offset = query.offset;
  const std::uint64_t end = offset > UINT64_MAX - kHistoryPage ? UINT64_MAX : offset + kHistoryPage;
  json::Value page = json::Value::array();
  std::uint64_t count = 0;

  const std::string& needle = query.needle;
  if (workspace.empty() && !members && needle.empty() && unlisted_ == 0) {
    count = order.size();
    for (std::uint64_t i = offset; i < count && i < end; ++i) page.push_back(entry(rows_[order[i]], query.source));
  } else if (!members || members->is_array()) {
    std::vector<std::uint64_t> in_playlist;
    if (members) {
      in_playlist.assign(words_, 0);
      for (const json::Value& song : *members->as_array()) {
        const std::string* id = song.as_string();
        if (!id) continue;
        if (auto found = slots_.find(*id); found != slots_.end()) {
          in_playlist[found->second / 64] |= std::uint64_t{1} << (found->second % 64);
        }
      }
    }
    std::vector<std::uint64_t> holding;
    if (!needle.empty()) holding = candidates(needle);
    // One entry past the page tells whether there are more.
    const std::uint64_t enough = end == UINT64_MAX ? UINT64_MAX : end + 1;
    for (std::uint32_t slot : order) {
      const Row& row = rows_[slot];
      if (!row.listed || !in_workspace(row)) continue;
      if (members && !has_bit(in_playlist, slot)) continue;
      if (!needle.empty() && (!has_bit(holding, slot) || !matches(row, needle))) continue;
      if (count >= offset && count < end) page.push_back(entry(row, query.source));
      if (++count == enough) break;
    }
  }

  json::Value reply = json::Value::object();
  reply.set("sessions", std::move(page));
  reply.set("more", end < count);
  return reply;
}

}  // namespace tunewick::daemon::library
