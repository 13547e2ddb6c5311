/*
 * Turns the current state of a benchmark report into the lines of a live display. live_lines
 * either hands a start-up document to the start-up tree and stops there, or gathers a heading, a
 * GPU memory line, the speed table from song_table and a window_table for each running song. The
 * helpers append to one shared vector, so the order of the calls is the order on screen, and a
 * last pass fits each line to the width. Nothing is kept between calls.
 */
#include "tunewick/client/profile_live.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "tunewick/client/profile_views.hpp"
#include "tunewick/client/text.hpp"
#include "tunewick/service/startup.hpp"

namespace tunewick::client::profile {
namespace {

constexpr std::string_view kNoRate = "–";
constexpr std::string_view kNoPeak = "—";
constexpr std::string_view kUntimed = "…";
constexpr std::array<std::string_view, 3> kStages = {"plan", "abc", "music"};

// rows[progress.index]; null when there is no such row.
const json::Value& current_row(const json::Value& report) {
  // Static, so the reference returned for a missing row stays valid after the call.
  static const json::Value none;
  const json::Array* rows = report["rows"].as_array();
  // A missing index counts as 0 and picks the first row.
  const std::uint64_t index = report["progress"]["index"].as_u64().value_or(0);
  if (!rows || index >= rows->size()) return none;
  return (*rows)[index];
}

std::string rate(const json::Value& song, std::string_view stage) {
  const json::Value& live = song["live_stage"];
  // The live figure wins while the song is in this very stage. A song live in "abc" takes its ABC
  // cell from live_stage and its Plan cell from stages.plan.
  const json::Value& source = json::text_is(live, "stage", stage) ? live : song["stages"][stage];
  const json::Value& tok_s = source["tok_s"];
  return tok_s.is_number() ? fmt::format("{:.1f}", *tok_s.as_f64()) : std::string(kNoRate);
}

void song_table(const json::Value& row, const json::Value& progress, std::vector<std::string>& lines) {
  const json::Array* finished = row["song_rates"].as_array();
  const json::Array* running = progress["live_samples"].as_array();
  // An empty live_samples array is still an array, so it keeps the heading even when no song has
  // finished.
  if (!(finished && !finished->empty()) && !running) return;
  lines.emplace_back("Song       Plan       ABC     Music   tok/s");
  std::vector<const json::Value*> entries;
  if (finished) {
    for (const json::Value& song : *finished) entries.push_back(&song);
  }
  if (running) {
    for (const json::Value& song : *running) {
      bool listed = false;
      // A song with a live_stage whose id is already among the finished ones would be listed
      // twice, so its finished entry is the one kept.
      if (song.contains("live_stage") && finished) {
        for (const json::Value& done : *finished) listed = listed || done["id"] == song["id"];
      }
      if (!listed) entries.push_back(&song);
    }
  }
  for (const json::Value* song : entries) {
    lines.push_back(fmt::format("{:<4}   {:>8}  {:>8}  {:>8}", text_of((*song)["id"]), rate(*song, kStages[0]),
                                rate(*song, kStages[1]), rate(*song, kStages[2])));
  }
}

// The latest three audio windows of a running song, by (start, end).
void window_table(const json::Value& song, std::vector<std::string>& lines) {
  // Keyed by (start, end), so the dit and decoder events of one window share a row, and rows come
  // out in ascending order however the events arrive.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::pair<std::string, std::string>> windows;
  if (const json::Array* all = song["windows"].as_array()) {
    for (const json::Value& window : *all) {
      const auto start = window["start"].as_u64();
      const auto end = window["end"].as_u64();
      if (!start || !end) continue;
      // try_emplace leaves an existing pair alone, so a decoder event does not erase the dit time
      // found before it. The row is made before seconds is checked, which lets an untimed window
      // appear.
      auto [at, added] = windows.try_emplace({*start, *end}, std::string(kUntimed), std::string(kUntimed));
      const json::Value& seconds = window["seconds"];
      if (!seconds.is_number()) continue;
      const std::string cell = fmt::format("{:.3f}", *seconds.as_f64());
      if (json::text_is(window, "event", "dit")) at->second.first = cell;
      if (json::text_is(window, "event", "decoder")) at->second.second = cell;
    }
  }
  if (windows.empty()) return;
  lines.push_back(fmt::format("Song {} · window      DiT s    Decoder s", text_of(song["id"])));
  auto from = windows.begin();
  // Five windows skip two and show the third to the fifth. Without the test, two windows minus 3
  // would wrap around in unsigned arithmetic.
  if (windows.size() > 3) std::advance(from, windows.size() - 3);
  for (auto at = from; at != windows.end(); ++at) {
    lines.push_back(fmt::format("  {:>5}–{:<5}      {:>6}      {:>6}", at->first.first, at->first.second,
                                at->second.first, at->second.second));
  }
}

}  // namespace

std::vector<std::string> live_lines(const json::Value& report, std::size_t width) {
  const json::Value& progress = report["progress"];
  if (const json::Value* startup = progress.find("startup")) {
    return service::startup::tree(*startup, width, progress["elapsed"].as_f64().value_or(0));
  }
  const json::Value& row = current_row(report);
  std::vector<std::string> lines;
  lines.push_back(fmt::format("{}   {}/{}  {}", label(row), report["completed_samples"].dump(),
                              report["total_samples"].dump(), text_of(progress["phase"])));
  const json::Value& memory = progress["memory"];
  if (const json::Value& used = memory["latest"]["device_used_mib"]; used.is_number()) {
    const json::Value& peak = memory["device_peak_increase_mib"];
    lines.push_back(fmt::format("GPU memory  {:.2f} GiB device-wide · {} GiB peak increase", *used.as_f64() / 1024.0,
                                peak.is_number() ? fmt::format("{:.2f}", *peak.as_f64() / 1024.0)
                                                 : std::string(kNoPeak)));
  }
  song_table(row, progress, lines);
  if (const json::Array* running = progress["live_samples"].as_array()) {
    for (const json::Value& song : *running) window_table(song, lines);
  }
  // Fitting comes last so that it covers the lines the two table helpers added as well.
  for (std::string& line : lines) line = service::startup::fit(line, width);
  return lines;
}

}  // namespace tunewick::client::profile
