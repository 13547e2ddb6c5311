/*
 * Shows the library and the prompt collections, and saves or deletes prompts. list and show read
 * songs through the client, while examples filters either the compiled-in entries or the user's
 * saved prompts. Each command ends by handing client.emit a JSON value together with its text
 * form. Shortening and padding happen only in the text, so the JSON keeps full ids, titles and
 * captions. list, show and prompt make sure of the service before their first request.
 */
#include "tunewick/client/library.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "tunewick/client/text.hpp"
#include "tunewick/terminal/terminal.hpp"

namespace tunewick::client {

// The static is initialized once, even with several threads calling, and the returned reference
// stays valid until the program exits. Text that does not parse, or is not an array, gives an
// empty list instead of an error.
const std::vector<json::Value>& examples() {
  // Compiled-in data, checked by the tests: parsed once.
  static const std::vector<json::Value> entries = [] {
    auto parsed = json::parse(examples_text());
    const json::Array* array = parsed ? parsed->as_array() : nullptr;
    return array ? std::vector<json::Value>(array->begin(), array->end()) : std::vector<json::Value>();
  }();
  return entries;
}

// The match is returned as a copy, so it does not depend on `entries` staying alive. The first
// entry with the id wins, and entries without a text id are passed over.
std::optional<json::Value> find_example(const std::vector<json::Value>& entries, std::string_view id) {
  for (const json::Value& entry : entries) {
    if (const std::string* text = entry["id"].as_string(); text && *text == id) return entry;
  }
  return std::nullopt;
}

std::string length_text(const json::Value& seconds) {
  const auto value = seconds.as_f64();
  long long whole = 0;
  // The tests come before the cast because converting NaN or infinity to an integer is undefined.
  // Rounding comes before the split, so 59.6 gives "1:00" and not "0:60". Missing or negative
  // lengths give "0:00".
  if (value && std::isfinite(*value) && *value >= 0) whole = static_cast<long long>(std::nearbyint(*value));
  return fmt::format("{}:{:02}", whole / 60, whole % 60);
}

namespace {

// `updated` in local time as "%Y-%m-%d %H:%M"; empty outside the calendar.
std::string modified_text(const json::Value& updated) {
  const double seconds = updated.as_f64().value_or(0);
  // The bound keeps the value well inside a 64-bit time_t before the cast. localtime_r can still
  // refuse a year it cannot represent, which is handled separately below.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 1e15) return {};
  const auto when = static_cast<std::time_t>(std::trunc(seconds));
  std::tm local{};
  if (!::localtime_r(&when, &local)) return {};
  char text[64];
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local) == 0) return {};
  return text;
}

// The status a listed song shows. A plan made without music ends complete
// with no audio: it reads as a plan, not as a finished song.
std::string status_text(const json::Value& song) {
  const std::string status = text_of(song["status"]);
  // A missing length counts as 0, so a complete song without one is also listed as a plan.
  if (status == "complete" && song["seconds"].as_f64().value_or(0) == 0) return "plan";
  return status;
}

json::Value array_of(const std::vector<json::Value>& items) { return json::Value(json::Array(items.begin(), items.end())); }

}  // namespace

Status list(Client& client) {
  if (auto ready = client.service().ensure(client.quiet()); !ready) return ready;
  const std::size_t limit = std::stoull(client.option("limit").value_or("20"));
  auto songs = client.library(limit);
  if (!songs) return fail(std::move(songs.error()));
  // An empty library is a success: JSON readers get an empty array and people get a sentence
  // instead of a bare table header.
  if (songs->empty()) return client.emit(json::Value::array(), "The library is empty.");
  std::vector<std::vector<std::string>> rows;
  for (const json::Value& song : *songs) {
    rows.push_back({short_id(text_of(song["id"])), truncate(text_of(song["title"]), 40), length_text(song["seconds"]),
                    status_text(song), modified_text(song["updated"])});
  }
  return client.emit(array_of(*songs), table({"ID", "TITLE", "LENGTH", "STATUS", "MODIFIED"}, rows));
}

Status show(Client& client) {
  if (auto ready = client.service().ensure(client.quiet()); !ready) return ready;
  auto id = client.song_id(client.option("song").value_or(""));
  if (!id) return fail(std::move(id.error()));
  auto summary = client.details(*id);
  if (!summary) return fail(std::move(summary.error()));
  const json::Value& song = *summary;

  // The first flag set in this order wins, so score and lyrics together give only the score. It is
  // printed bare, without the labels used below, which suits piping it into another command.
  for (const char* key : {"score", "lyrics", "caption"}) {
    if (!client.flag(key)) continue;
    const json::Value* value = song.find(key);
    json::Value result = json::Value::object();
    // A field that is absent or not text gives an empty text output, while the JSON still carries
    // the key.
    result.set(key, value ? *value : json::Value());
    return client.emit(result, value && value->is_string() ? *value->as_string() : std::string());
  }

  // One line each; the description and the lyrics below keep their lines.
  std::string text = fmt::format("Title      {}\nID         {}\nStatus     {}\nLength     {}",
                                 terminal::clean(text_of(song["title"])), text_of(song["id"]),
                                 terminal::clean(text_of(song["status"])), length_text(song["seconds"]));
  if (const std::string* error = song["error"].as_string()) text += "\nError      " + terminal::clean(*error);
  const json::Value& upload = song["upload"];
  // Null and false both leave the line out. Other values are printed as JSON.
  if (!upload.is_null() && upload.as_bool() != std::optional<bool>(false)) text += "\nUploaded   " + upload.dump();
  const json::Value& plan = song["plan"];
  if (plan.is_object() && plan.size() > 0) {
    std::string facts;
    // The order is fixed here and missing keys are skipped. A plan with bpm 120 and keyscale "C
    // major" reads "bpm 120, keyscale C major"; strings are taken directly because dump would add
    // quotes.
    for (const char* key : {"bpm", "keyscale", "timesignature", "duration"}) {
      const json::Value* value = plan.find(key);
      if (!value) continue;
      facts += fmt::format("{}{} {}", facts.empty() ? "" : ", ", key, value->is_string() ? *value->as_string() : value->dump());
    }
    text += "\nPlan       " + facts;
  }
  const std::string score = text_of(song["score"]);
  std::size_t bars = 0;
  // This counts the bar characters themselves, so "C D | E F ||" gives 3. That is why the text
  // says bar lines and not bars.
  for (char c : score) bars += c == '|';
  const std::string caption = text_of(song["caption"]);
  std::string words = text_of(song["lyrics"]);
  std::string indented;
  // Each line after the first gets the two spaces that the format string below puts before the
  // first one.
  for (char c : words) indented += c == '\n' ? std::string("\n  ") : std::string(1, c);
  text += fmt::format("\nScore      {}\n\nDescription\n  {}\n\nLyrics\n  {}",
                      score.empty() ? std::string("none") : fmt::format("yes, {} bar lines", bars),
                      caption.empty() ? std::string("(none)") : caption, words.empty() ? std::string("(none)") : indented);
  return client.emit(song, text);
}

Status examples(Client& client) {
  const bool mine = client.flag("mine");
  std::vector<json::Value> entries;
  if (mine) {
    auto saved = client.saved_prompts();
    if (!saved) return fail(std::move(saved.error()));
    entries = std::move(*saved);
  } else {
    // The shared entries are copied, so both sources go through the same filters.
    entries = examples();
  }
  const auto language = client.option("language");
  const auto style = client.option("style");
  // The wanted style is lowered once here and each entry's text in the loop, which makes that
  // filter ignore case.
  const std::string wanted = style ? lower(*style) : std::string();
  std::vector<json::Value> kept;
  for (const json::Value& entry : entries) {
    // The language must match exactly, case included, whereas the style may occur anywhere in the
    // entry's style and family: "pop" keeps "Synth-Pop". When both are given, an entry must pass
    // both.
    if (language && text_of(entry["language"]) != *language) continue;
    if (style && lower(text_of(entry["style"]) + " " + text_of(entry["family"])).find(wanted) == std::string::npos) continue;
    kept.push_back(entry);
  }
  if (kept.empty()) return client.emit(json::Value::array(), mine ? "No saved prompt matches." : "No example matches.");
  std::vector<std::vector<std::string>> rows;
  for (const json::Value& entry : kept) {
    std::string described = text_of(entry[mine ? "name" : "caption"]);
    // Line breaks become spaces before the text is cut, so each entry stays on one row of the
    // table.
    std::replace(described.begin(), described.end(), '\n', ' ');
    rows.push_back({text_of(entry["id"]), text_of(entry["language"]), truncate(text_of(entry["style"]), 24),
                    truncate(described, 60)});
  }
  return client.emit(array_of(kept), table({"ID", "LANGUAGE", "STYLE", mine ? "NAME" : "DESCRIPTION"}, rows));
}

Status prompt(Client& client) {
  if (auto ready = client.service().ensure(client.quiet()); !ready) return ready;
  // The same argument is the prompt's id when deleting and its caption when saving.
  const std::string value = client.option("value").value_or("");
  json::Value body = json::Value::object();
  std::string done;
  // Only "rm" deletes; any other action, or none, takes the saving branch.
  if (client.option("action") == "rm") {
    body.set("action", "delete");
    body.set("id", value);
    done = "Deleted";
  } else {
    auto words = client.lyrics(std::nullopt, false);
    if (!words) return fail(std::move(words.error()));
    auto given = [&](std::string_view name) {
      auto text = client.option(name);
      // An option that was not given is sent as null, which keeps it distinct from one given as
      // empty text.
      return text ? json::Value(*text) : json::Value();
    };
    body.set("action", "save");
    body.set("caption", value);
    body.set("lyrics", *words);
    body.set("name", given("name"));
    body.set("language", given("language"));
    body.set("style", given("style"));
    done = "Saved";
  }
  // Deleting and saving share this request, and the action in the body tells them apart. The
  // message takes id and name from the reply, because a newly saved prompt has no id in the
  // request.
  auto reply = client.service().call("POST", "/api/prompts", body);
  if (!reply) return fail(std::move(reply.error()));
  return client.emit(*reply, fmt::format("{} prompt {} ({})", done, text_of((*reply)["id"]), text_of((*reply)["name"])));
}

}  // namespace tunewick::client
