/*
 * Builds what clients see of a song from its record alone. public_form decides from the status
 * whether the version is finished and passes that to public_with_cover, which nests the object
 * made by public_song; the cover's address there is built from the tag that cover_tag picks.
 */
#include "tunewick/daemon/public_form.hpp"

#include <fmt/format.h>

#include "tunewick/daemon/library_text.hpp"

namespace tunewick::daemon::library {

json::Value public_form(const Job& job) {
  return public_with_cover(job, Job::finished(job.status));
}

json::Value public_with_cover(const Job& job, bool final) {
  json::Value out = json::Value::object();
  out.set("id", job.id);
  out.set("status", Job::public_status(job.status));
  out.set("options", job.options);
  out.set("song", public_song(job, final));
  return out;
}

json::Value public_song(const Job& job, bool final) {
  const json::Value& doc = job.song;
  json::Value title = doc["title"];
  if (is_empty(title)) title = song(job.options, json::Value::object())["title"];

  json::Value song = json::Value::object();
  song.set("title", std::move(title));
  // The default stands in for a missing key only; a stored value is passed on as it is.
  song.set("rating", doc.contains("rating") ? doc["rating"] : json::Value(0));
  song.set("workspace", doc.contains("workspace") ? doc["workspace"] : json::Value("default"));
  song.set("cover", cover_address(job.id, cover_tag(job, final)));
  return song;
}

std::string cover_tag(const Job& job, bool final) {
  const json::Value& doc = job.song;
  // An uploaded cover wins over `final`, so finishing a song leaves its address unchanged.
  if (!is_empty(doc["cover_upload"])) return "upload" + text(doc["cover_version"]);
  return final ? "final" : "draft";
}

std::string cover_address(std::string_view id, std::string_view tag) {
  return fmt::format("/api/sessions/{}/cover?v={}", id, tag);
}

}  // namespace tunewick::daemon::library
