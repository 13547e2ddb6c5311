// Following a song: the poll of its events, what its end means, its summary,
// and songs found by id, id prefix or title.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "shared/text.hpp"

#include "tunewick/client/client.hpp"
#include "tunewick/client/text.hpp"
#include "tunewick/terminal/interrupt.hpp"
#include "tunewick/terminal/progress.hpp"
#include "tunewick/terminal/terminal.hpp"

namespace tunewick::client {
namespace {

// details takes a page shorter than this as the last one. A value above the service's real page
// size would make it stop after the first page and miss later events.
constexpr std::size_t kEventPage = 256;  // the service's page of events

// "paused" counts as an end here although the song can be resumed: no more events are awaited, and
// finish tells the endings apart.
bool ended(const std::string& status) {
  return status == "complete" || status == "stopped" || status == "failed" || status == "paused";
}

// The line a plain follow prints for an event, if any.
std::optional<std::string> plain_line(const json::Value& event, bool& plan_shown) {
  const std::string kind = text_of(event["event"]);
  if (kind == "audio") {
    const double end = event["end"].as_f64().value_or(0);
    // `end` counts 48000 to the second, so 720000 prints "Audio: 15.0 s".
    return fmt::format("Audio: {:.1f} s", end / 48000.0);
  }
  if (kind == "warning") return "Warning: " + terminal::clean(text_of(event["message"]));
  // The flag belongs to the caller and outlives this event, so only the first plan of a follow is
  // printed.
  if (kind == "metadata" && !plan_shown) {
    plan_shown = true;
    return "Plan: " + event["metadata"].dump();
  }
  if (kind == "stage_end" && text_of(event["stage"]) == "abc") return "Score: " + terminal::clean(text_of(event["reason"]));
  return std::nullopt;
}

// A full id is exactly 32 lowercase hex digits. Anything else, uppercase hex included, goes
// through the library search in song_id. The cast keeps isdigit defined for negative char values.
bool song_id_text(std::string_view reference) {
  return reference.size() == 32 && std::all_of(reference.begin(), reference.end(), [](char c) {
           return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

// Returns the status the song ended with, even when that is "failed" or "stopped"; finish judges
// it. Errors are kept for failed calls, an error event and Ctrl-C.
Result<std::string> Client::follow(const std::string& id, bool stop_on_interrupt) {
  std::optional<terminal::Progress> panel;
  if (terminal::enabled(quiet_, json_)) {
    terminal::Expectation score = terminal::Expectation::unknown;
    // A command that has the abc option but was not given it expects no score. One without that
    // option, unless score or cover was given, leaves the expectation unknown.
    if (flag("abc") || option("score") || option("cover")) {
      score = terminal::Expectation::yes;
    } else if (declares("abc")) {
      score = terminal::Expectation::no;
    }
    panel.emplace(score);
  }
  std::size_t seen = 0;
  bool plan_shown = false;
  while (!was_interrupted()) {
    auto page = service_.call("GET", fmt::format("/api/sessions/{}/events?since={}", id, seen));
    if (!page) return fail(std::move(page.error()));
    const json::Array* events = (*page)["events"].as_array();
    if (!events) return fail("Expected a JSON array from the service");
    for (const json::Value& event : *events) {
      const std::string kind = text_of(event["event"]);
      // The service's own message is returned before the page's status is read, so a "failed"
      // status reaches finish only when no error event was seen.
      if (kind == "error") return fail(text_of(event["message"]));
      if (!panel) {
        if (auto line = plain_line(event, plan_shown)) say(*line);
      } else if (kind != "metadata" || !plan_shown) {
        // The panel gets the same treatment as plain output: the first metadata event is shown and
        // later ones are dropped.
        plan_shown = plan_shown || kind == "metadata";
        panel->event(event);
      }
    }
    // The service numbers a song's events 1, 2, ...: the count is the last one read.
    seen += events->size();
    // The status comes with the page whose events were just shown, so the last events appear
    // before the follow ends.
    const std::string status = text_of((*page)["status"]);
    if (ended(status)) {
      if (panel) panel->finish(status);
      return status;
    }
    if (panel) panel->draw(status);
    std::this_thread::sleep_for(service_.waits.follow_poll);
  }
  panel.reset();  // erased before anything else is printed
  if (stop_on_interrupt) {
    // The stop is posted after the loop, once the panel is gone. Even when it succeeds the follow
    // returns the interruption error, so the caller does not go on to finish and export.
    auto stopped = service_.call("POST", fmt::format("/api/sessions/{}/stop", id), json::Value::object());
    if (!stopped) return fail(std::move(stopped.error()));
    say(fmt::format("Stopped song {}", short_id(id)));
  }
  return fail(interrupted());
}

// Only a complete song is exported. Other endings become errors, and those for paused and stopped
// songs name the command that carries on from there.
Status Client::finish(const std::string& id, const std::string& status) {
  const std::string shown = short_id(id);
  if (status == "paused") {
    return fail(fmt::format("Song {} was paused. Continue it with `tunewick resume {}`.", shown, shown));
  }
  if (status == "stopped") {
    return fail(fmt::format("Song {} was stopped. What was made is kept: `tunewick export {}`.", shown, shown));
  }
  if (status != "complete") return fail(fmt::format("Song {} ended as {}", shown, status));

  auto summary = details(id);
  if (!summary) return fail(std::move(summary.error()));
  auto target = audio_target(text_of((*summary)["title"]), id);
  if (!target) return fail(std::move(target.error()));
  if (terminal::enabled(quiet_, json_)) {
    std::string format = target->format;
    // Taking unsigned char keeps toupper defined for bytes above 127.
    std::transform(format.begin(), format.end(), format.begin(), [](unsigned char c) { return std::toupper(c); });
    say(fmt::format("  ↓ Exporting {}…", format));
  }
  auto saved = save_audio(id, target->path, target->format);
  if (!saved) return fail(std::move(saved.error()));
  // The score is saved after the audio because it is given the path the audio was saved under.
  auto score = save_song_score(*summary, *saved);
  if (!score) return fail(std::move(score.error()));
  // The audio itself went to standard output, so a summary printed there would end up in the audio
  // data.
  if (*saved == "-") return {};
  json::Value result = json::Value::object();
  result.set("id", id);
  result.set("title", (*summary)["title"]);
  result.set("seconds", (*summary)["seconds"]);
  result.set("file", *saved);
  result.set("format", target->format);
  result.set("plan", (*summary)["plan"]);
  result.set("seed", (*summary)["seed"]);
  const std::string text = export_result(result, *saved, *score);
  return emit(result, text);
}

// Combines the song's record with its full event log: length, plan and score come from the events,
// while title, caption, lyrics and the rest come from the record.
Result<json::Value> Client::details(const std::string& id) {
  auto record = service_.call("GET", "/api/sessions/" + id);
  if (!record) return fail(std::move(record.error()));
  std::vector<json::Value> events;
  json::Value status;
  for (;;) {
    // The number of events held so far is also the number of the last one read. With 300 events
    // the calls ask since 0 and since 256, and the second page of 44 ends the loop; with exactly
    // 256, an empty second page does.
    auto page = service_.call("GET", fmt::format("/api/sessions/{}/events?since={}", id, events.size()));
    if (!page) return fail(std::move(page.error()));
    const json::Array* got = (*page)["events"].as_array();
    if (!got) return fail("Expected a JSON array from the service");
    events.insert(events.end(), got->begin(), got->end());
    // Each page overwrites the status, so the summary carries the one that came with the newest
    // events.
    status = (*page)["status"];
    if (got->size() < kEventPage) break;
  }

  std::uint64_t frames = 0;
  json::Value plan = json::Value::object();
  std::string score;
  for (const json::Value& event : events) {
    const std::string kind = text_of(event["event"]);
    // The furthest end is kept, so events out of order or without a usable end cannot shorten the
    // song. For example, 1000000 becomes 20.83 seconds below.
    if (kind == "audio") frames = std::max(frames, event["end"].as_u64().value_or(0));
    if (kind == "metadata") plan = event["metadata"];
    // The last score event wins, so a later text replaces an earlier one.
    if (kind == "abc" || kind == "abc_final") score = std::string(tunewick::text::trim(text_of(event["text"])));
  }
  const json::Value& options = (*record)["options"];
  const json::Value& song = (*record)["song"];
  // A missing field becomes null instead of being left out, so readers of the summary find the key
  // either way. "error" is the exception: it is set only when the record has a text for it.
  auto or_null = [](const json::Value* value) { return value ? *value : json::Value(); };
  json::Value summary = json::Value::object();
  summary.set("id", id);
  summary.set("title", or_null(song.find("title")));
  summary.set("status", status);
  // Why a failed song failed, as the service tells it.
  if (const json::Value* error = record->find("error"); error && error->is_string()) summary.set("error", *error);
  // Hundredths of a second, halfway cases to even.
  summary.set("seconds", std::nearbyint(static_cast<double>(frames) / 480.0) / 100.0);
  summary.set("caption", options["caption"].is_null() ? json::Value("") : options["caption"]);
  summary.set("lyrics", options["lyrics"].is_null() ? json::Value("") : options["lyrics"]);
  summary.set("seed", or_null(options.find("seed")));
  summary.set("upload", or_null(options.find("upload")));
  summary.set("plan", std::move(plan));
  summary.set("score", score);
  summary.set("workspace", or_null(song.find("workspace")));
  summary.set("rating", or_null(song.find("rating")));
  return summary;
}

Result<std::string> Client::song_id(const std::string& reference) {
  // A full id is returned without asking the service, so an id that does not exist fails only in
  // the caller's next request.
  if (song_id_text(reference)) return reference;
  const std::string query = search_fold(reference);
  auto songs = library(0);
  if (!songs) return fail(std::move(songs.error()));
  std::vector<std::pair<std::string, std::string>> matches;  // id, title
  std::set<std::string> counted;
  for (const json::Value& song : *songs) {
    const std::string* id = song["id"].as_string();
    if (!id) return fail("Service response has no song ID");
    const std::string title = text_of(song["title"]);
    // An id prefix must match exactly, while titles are compared whole, both sides folded. The set
    // counts a song once even if the library lists it twice. An empty reference is a prefix of
    // every id, so it resolves only when the library returned a single song.
    if ((id->starts_with(reference) || search_fold(title) == query) && counted.insert(*id).second) {
      matches.emplace_back(*id, title);
    }
  }
  if (matches.size() == 1) return matches.front().first;
  if (matches.empty()) return fail(fmt::format("No song matches '{}'. `tunewick list` shows the library.", reference));
  std::string listed;
  // At most five matches are listed, while the message still gives the full count.
  for (std::size_t i = 0; i < matches.size() && i < 5; ++i) {
    listed += fmt::format("{}{} ({})", i ? ", " : "", short_id(matches[i].first), matches[i].second);
  }
  return fail(fmt::format("'{}' matches {} songs: {}. Give more of the id.", reference, matches.size(), listed));
}

}  // namespace tunewick::client
