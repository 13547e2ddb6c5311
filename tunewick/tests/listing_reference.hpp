// The song history's listing worked out from every record at each request,
// the way the service listed songs before it kept them indexed in memory:
// the answers the index must keep giving.
#pragma once

#include <algorithm>
#include <compare>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shared/error.hpp"
#include "shared/json.hpp"
#include "tunewick/daemon/library.hpp"
#include "tunewick/daemon/library_text.hpp"
#include "tunewick/daemon/store.hpp"

namespace tunewick::daemon::library::listing_reference {

namespace fs = std::filesystem;

// A missing or non-string value becomes an empty string, so a job without a caption still lists
// one.
inline std::string or_empty(const json::Value& value) {
  const std::string* s = value.as_string();
  return s ? *s : std::string();
}

// Integers beyond 64 bits saturate by sign instead of vanishing: one starting with '-' becomes
// INT64_MIN and still counts as a dislike. A rating that is not an integer yields none.
inline std::optional<std::int64_t> integer_rating(const json::Value& rating) {
  if (!rating.is_integer()) return std::nullopt;
  if (auto value = rating.as_i64()) return value;
  return rating.number_text()->front() == '-' ? INT64_MIN : INT64_MAX;
}

inline bool disliked(const json::Value& entry) {
  auto rating = integer_rating(entry["rating"]);
  return rating && *rating < 0;
}

// A record without a numeric time counts as 0.0, which puts it behind later ones in newest order.
inline double updated_of(const json::Value& entry) { return entry["updated"].as_f64().value_or(0.0); }

// Strings are searched without their JSON quotes; other values through their JSON text, so a seed
// of 42 is found by "42".
inline std::string searchable(const json::Value& value) {
  if (const std::string* s = value.as_string()) return *s;
  return value.dump();
}

// Only the fields are folded here, so the needle has to arrive already folded.
inline bool matches(const std::string& needle, const json::Value& song, const Job& job) {
  const json::Value id(job.id);
  for (const json::Value* field : {&song["title"], &job.options["caption"], &job.options["lyrics"],
                                   &job.options["seed"], &id}) {
    if (search_fold(searchable(*field)).find(needle) != std::string::npos) return true;
  }
  return false;
}

inline Result<json::Value> every_record(const HistoryQuery& query, const json::Value& collections,
                                 const std::vector<Job>& jobs, const fs::path& versions) {
  // Stays unset when no playlist was asked for, which is what switches the membership filter off
  // below.
  std::optional<json::Value> members;
  if (!query.playlist.empty()) {
    const json::Array* playlists = collections["playlists"].as_array();
    if (!playlists) return fail("Invalid playlists");
    const json::Value wanted(query.playlist);
    auto found = std::find_if(playlists->begin(), playlists->end(),
                              [&](const json::Value& p) { return p["id"].is_string() && p["id"] == wanted; });
    if (found == playlists->end()) return fail("Unknown playlist");
    members = (*found)["songs"];
  }

  std::vector<json::Value> entries;
  for (const Job& job : jobs) {
    std::error_code ec;
    // A job naming a checkpoint is listed only while that file exists. With the error code, a
    // failed lookup skips the job instead of throwing.
    if (job.checkpoint && !fs::is_regular_file(versions / job.id / *job.checkpoint, ec)) continue;
    json::Value song = public_with_cover(job, Job::finished(job.status))["song"];
    if (!query.workspace.empty() && !(song["workspace"] == json::Value(query.workspace))) continue;
    if (members) {
      const json::Array* songs = members->as_array();
      if (!songs) return fail("Invalid playlist");
      if (std::find(songs->begin(), songs->end(), json::Value(job.id)) == songs->end()) continue;
    }
    if (!query.needle.empty() && !matches(query.needle, song, job)) continue;
    // The filters above read the song, so it is moved from only once the job has passed them.
    json::Value entry = std::move(song);
    entry.set("id", job.id);
    entry.set("caption", short_text(joined_words(or_empty(job.options["caption"]), SIZE_MAX), 120));
    entry.set("status", Job::public_status(job.status));
    if (job.status == SongStatus::queued && !job.admitted) entry.set("orphaned", true);
    entry.set("updated", job.updated);
    // Samples are counted at 48000 a second: 144000 saved samples give 3.0.
    entry.set("seconds", static_cast<double>(job.saved_samples) / 48000.0);
    entry.set("seed", job.options["seed"]);
    if (query.source) entry.set("source", song_source(job.options));
    entries.push_back(std::move(entry));
  }

  const std::string& sort = query.sort;
  // Checked after the filters, so a playlist error is reported ahead of an unknown sort.
  if (!sort.empty() && sort != "newest" && sort != "oldest" && sort != "liked") return fail("Invalid history sort");
  const bool liked = sort == "liked";
  const bool oldest = sort == "oldest";
  // Dislikes go last under every sort, even oldest. Equal keys keep the order of the jobs, which
  // only a stable sort guarantees.
  std::stable_sort(entries.begin(), entries.end(), [&](const json::Value& a, const json::Value& b) {
    if (disliked(a) != disliked(b)) return disliked(b);
    if (liked) {
      std::int64_t ra = integer_rating(a["rating"]).value_or(0);
      std::int64_t rb = integer_rating(b["rating"]).value_or(0);
      if (ra != rb) return ra > rb;
    }
    // A strong order ranks even NaN, which plain < would leave inconsistent for the sort.
    auto order = std::strong_order(updated_of(a), updated_of(b));
    return oldest ? order < 0 : order > 0;
  });

  json::Value page = json::Value::array();
  // Counting from the offset keeps the subtraction from wrapping; an offset past the end gives an
  // empty page.
  for (std::uint64_t i = query.offset; i < entries.size() && i - query.offset < kHistoryPage; ++i) {
    page.push_back(std::move(entries[i]));
  }
  // Saturates because a wrapped sum would be small and report more songs after an offset near the
  // maximum.
  const std::uint64_t end = query.offset > UINT64_MAX - kHistoryPage ? UINT64_MAX : query.offset + kHistoryPage;
  json::Value reply = json::Value::object();
  reply.set("sessions", std::move(page));
  reply.set("more", end < entries.size());
  return reply;
}

// Turns results and failures alike into text, so two replies can be compared as strings.
inline std::string shown(const Result<json::Value>& reply) {
  return reply ? reply->dump() : "error: " + reply.error().chain_text();
}

}  // namespace tunewick::daemon::library::listing_reference
