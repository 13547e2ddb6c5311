/*
 * Carries song plans between the service's JSON and an editable text of `field: value` lines, and
 * runs the client commands that plan, retake and edit a song. plan_text writes the text and
 * read_plan reads it back: it first gathers the raw value of each field, then unquotes, checks and
 * converts them. The Client methods find or create a song id, exchange JSON bodies with the
 * service and hand a result to emit or finish. Each step returns at its first error, so the steps
 * after it can use the values before them unchecked.
 */
#include "tunewick/client/songs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "shared/files.hpp"
#include "shared/text.hpp"
#include "tunewick/client/client.hpp"
#include "tunewick/client/saved_file.hpp"
#include "tunewick/client/text.hpp"

namespace tunewick::client {
namespace songs {
namespace {

// plan_text writes the fields in this order and read_plan accepts no others. A new name also needs
// a branch in converted, where it would otherwise be handled like the caption, and a place in
// read_plan's message, which spells the names out.
constexpr const char* kFields[] = {"bpm", "caption", "duration", "keyscale", "language", "timesignature"};

bool known_field(std::string_view name) {
  return std::find(std::begin(kFields), std::end(kFields), name) != std::end(kFields);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A value without its quotes: "..." with \" inside, '...' with '' inside.
std::string unquote(std::string_view value) {
  auto replaced = [](std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    // The scan goes left to right and steps over each match as a whole, so four single quotes
    // inside become two, not one.
    for (std::size_t i = 0; i < text.size();) {
      if (text.substr(i).starts_with(from)) {
        out += to;
        i += from.size();
      } else {
        out += text[i++];
      }
    }
    return out;
  };
  // The length test keeps a lone quote character from serving as both the opening and the closing
  // one. A value quoted at one end only is returned as it is.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    return replaced(value.substr(1, value.size() - 2), "\\\"", "\"");
  }
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    return replaced(value.substr(1, value.size() - 2), "''", "'");
  }
  return std::string(value);
}

// bpm and duration: a number from 0.08 to `most`, an integer when it has no fraction.
Result<json::Value> ranged_number(const std::string& path, const std::string& field, const std::string& value,
                                  double most) {
  const auto error = [&] { return fail(fmt::format("{}: {} must be a number from 0.08 to {}", path, field, most)); };
  // strtod also reads hexadecimal numbers, which a plan never holds.
  if (value.empty() || value.find_first_of("xX") != std::string::npos) return error();
  char* end = nullptr;
  const double number = std::strtod(value.c_str(), &end);
  // The end pointer has to reach the end of the text, so "120bpm" is refused. The finite test
  // covers "nan", which would pass both range comparisons.
  if (end != value.c_str() + value.size() || !std::isfinite(number) || number < 0.08 || number > most) return error();
  // "120" and "120.0" both become the integer 120, while "92.5" stays a fraction. The cast cannot
  // overflow, as the range check has already passed.
  if (number == std::floor(number)) return json::Value(static_cast<long long>(number));
  return json::Value(number);
}

// Brings the spellings of a key to one form: "bb MINOR" becomes "B♭ minor" and "f♯ major" becomes
// "F# major". Flats are stored with the sign ♭, sharps with the plain #.
Result<json::Value> keyscale(const std::string& path, const std::string& value) {
  const auto error = [&] {
    return fail(fmt::format("{}: keyscale must read like \"B♭ minor\" or \"F# major\", found {}", path, quoted_text(value)));
  };
  std::vector<std::string> parts;
  const std::string words = collapse_spaces(value);
  for (std::size_t at = 0; at < words.size();) {
    const std::size_t space = words.find(' ', at);
    parts.push_back(words.substr(at, space == std::string::npos ? std::string::npos : space - at));
    at = space == std::string::npos ? words.size() : space + 1;
  }
  if (parts.size() != 2) return error();
  const std::string mode = ascii_lower(parts[1]);
  if (mode != "major" && mode != "minor") return error();
  const std::string& tonic = parts[0];
  if (tonic.empty()) return error();
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(tonic[0])));
  if (letter < 'A' || letter > 'G') return error();
  // Everything after the letter is compared as a whole, since ♭ and ♯ take several bytes in UTF-8.
  // A doubled sign such as "F##" matches neither case and is refused.
  const std::string_view accidental = std::string_view(tonic).substr(1);
  std::string shown(1, letter);
  if (accidental == "b" || accidental == "♭") {
    shown += "♭";
  } else if (accidental == "#" || accidental == "♯") {
    shown += "#";
  } else if (!accidental.empty()) {
    return error();
  }
  return json::Value(shown + " " + mode);
}

// There are three outcomes: an error, a value, or success with an empty optional, which tells
// read_plan to leave the field out.
Result<std::optional<json::Value>> converted(const std::string& path, const std::string& field, const std::string& value) {
  if (field == "bpm" || field == "duration") {
    auto number = ranged_number(path, field, value, field == "bpm" ? 300 : 600);
    if (!number) return fail(std::move(number.error()));
    return std::optional<json::Value>(std::move(*number));
  }
  if (field == "timesignature") {
    // Only the part before a slash is kept: "6/8" gives "6", and "3" stays "3". The result is
    // stored as a string, not as a number.
    const std::string beats(text::trim(std::string_view(value).substr(0, value.find('/'))));
    if (beats.empty() || !std::all_of(beats.begin(), beats.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return fail(fmt::format("{}: timesignature must be a number such as 3 or 4", path));
    }
    return std::optional<json::Value>(json::Value(beats));
  }
  if (field == "language") {
    const std::string code = ascii_lower(value);
    for (const char* open : {"none", "null", "unknown", "und", "n/a"}) {
      if (code == open) return std::optional<json::Value>();  // the model chooses
    }
    if (code.size() < 2 || code.size() > 3 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
      return fail(fmt::format("{}: language must be one code such as en or ko, found {}", path, quoted_text(value)));
    }
    return std::optional<json::Value>(json::Value(code));
  }
  if (field == "keyscale") {
    auto key = keyscale(path, value);
    if (!key) return fail(std::move(key.error()));
    return std::optional<json::Value>(std::move(*key));
  }
  return std::optional<json::Value>(json::Value(collapse_spaces(value)));  // caption
}

}  // namespace

// The text can go back into read_plan unedited: the two heading lines start with #, which it
// skips, and each value is written so that unquote restores it. Fields the plan lacks are left
// out.
std::string plan_text(const json::Value& song) {
  const std::string* id = song["id"].as_string();
  std::string out = fmt::format(
      "# Plan of song {} (seed {}). Edit any value; delete a line to let the model choose it.\n"
      "# Use with: tunewick run \"description\" --lyrics-file words.txt --plan this-file\n",
      id ? short_id(*id) : std::string(), song["seed"].dump());
  const json::Value& plan = song["plan"];
  for (const char* field : kFields) {
    const json::Value* value = plan.find(field);
    if (!value) continue;
    std::string shown;
    if (std::string_view(field) == "language") {
      // One code: a plan that names several keeps the first.
      if (!value->is_string()) continue;
      const std::string& codes = *value->as_string();
      // "en, ko" is written as "en", because converted accepts a single code of two or three
      // letters.
      shown = std::string(text::trim(std::string_view(codes).substr(0, codes.find(','))));
      if (shown.empty()) continue;
    } else {
      shown = value->is_string() ? *value->as_string() : value->dump();
    }
    shown = collapse_spaces(shown);
    // Only a caption that begins with a quote needs wrapping, since unquote looks at the first
    // character. 'Til dawn is written as '''Til dawn' and comes back as 'Til dawn; without the
    // wrapping, a caption that also ended in the same quote would lose both.
    if (std::string_view(field) == "caption" && (shown.starts_with('\'') || shown.starts_with('"'))) {
      std::string doubled;
      for (char c : shown) doubled += c == '\'' ? std::string("''") : std::string(1, c);
      shown = "'" + doubled + "'";
    }
    out += fmt::format("{}: {}\n", field, shown);
  }
  return out;
}

Result<PlanFields> read_plan(const std::string& path) {
  if (path == "-") return fail("--plan needs a file; stdin is for the lyrics");
  auto content = read_text(path, kPlanInput);
  if (!content) return fail(std::move(content.error()));

  // Values stay raw until all lines are read, because an indented line may still extend the last
  // one and a quoted value may close only there.
  std::vector<std::pair<std::string, std::string>> raw;
  std::string_view rest = *content;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Only a # in the first column starts a comment; after an indent it is part of the value. A
    // blank line is skipped without ending the field, so an indented line after it still continues
    // that field.
    if (text::trim(line).empty() || line.front() == '#') continue;
    if (line.front() == ' ' || line.front() == '\t') {
      if (raw.empty()) return fail(fmt::format("{}: indented line before any field", path));
      raw.back().second += " " + std::string(text::trim(line));
      continue;
    }
    // The first colon splits the line, so a caption may hold further colons.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return fail(fmt::format("{}: expected `field: value`, found {}", path, quoted_text(line)));
    }
    const std::string name(text::trim(line.substr(0, colon)));
    if (!known_field(name)) {
      return fail(fmt::format(
          "{}: unknown plan field {}; fields are bpm, caption, duration, keyscale, language, timesignature", path,
          quoted_text(name)));
    }
    // Checked on the raw entries, so a repeated name is refused even when one of its values is
    // empty.
    if (std::any_of(raw.begin(), raw.end(), [&](const auto& pair) { return pair.first == name; })) {
      return fail(fmt::format("{}: {} is given twice", path, name));
    }
    raw.emplace_back(name, std::string(text::trim(line.substr(colon + 1))));
  }

  PlanFields fields;
  for (const auto& [name, value] : raw) {
    const std::string plain = unquote(text::trim(value));
    // An empty value, quoted or not, acts like a deleted line: "bpm:" and "bpm: ''" both leave bpm
    // out of the result.
    if (plain.empty()) continue;
    auto field = converted(path, name, plain);
    if (!field) return fail(std::move(field.error()));
    if (*field) fields.emplace_back(name, std::move(**field));
  }
  return fields;
}

}  // namespace songs

// With --from the plan of an existing song is shown; otherwise a new song is requested and
// followed until it ends. Both ways meet at the details call with id set.
Status Client::plan() {
  std::string id;
  if (auto from = option("from")) {
    if (auto ready = service_.ensure(quiet_); !ready) return ready;
    auto found = song_id(*from);
    if (!found) return fail(std::move(found.error()));
    id = std::move(*found);
  } else {
    auto body = song_request(false);
    if (!body) return fail(std::move(body.error()));
    auto reply = service_.call("POST", "/api/sessions", *body);
    if (!reply) return fail(std::move(reply.error()));
    auto made = client::id(*reply);
    if (!made) return fail(std::move(made.error()));
    id = std::move(*made);
    say(fmt::format("Planning song {}…", short_id(id)));
    auto status = follow(id, true);
    if (!status) return fail(std::move(status.error()));
    // follow succeeds even for a song that ended badly, so its status has to be compared before
    // the plan is read.
    if (*status != "complete") return fail(fmt::format("Song {} ended as {}", short_id(id), *status));
  }
  auto summary = details(id);
  if (!summary) return fail(std::move(summary.error()));
  const json::Value& plan = (*summary)["plan"];
  if (!plan.is_object() || plan.size() == 0) return fail(fmt::format("Song {} has no plan", short_id(id)));
  const std::string text = songs::plan_text(*summary);

  // Becomes a string only when the plan went to a file; the test near the end uses that to choose
  // between naming the file and printing the plan.
  json::Value file;
  const auto output = option("output");
  if (output && *output != "-") {
    const std::string context = fmt::format("Cannot write {}", *output);
    // The plan is written straight into the target, which is emptied on opening, unlike a score,
    // which goes through a SavedFile.
    auto fd = open_for_writing(*output, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!fd) return fail(std::move(fd.error()).context(context));
    auto written = write_all(*fd, text);
    // The descriptor is closed whether or not the write succeeded, and an earlier write error is
    // kept over one from close.
    if (::close(*fd) != 0 && written) written = fail_errno(errno);
    if (!written) return fail(std::move(written.error()).context(context));
    std::error_code ec;
    // Resolved after the write because canonical needs an existing file; before it, a new output
    // would fail here.
    const std::filesystem::path absolute = std::filesystem::canonical(*output, ec);
    if (ec) return fail(Error::system(ec.value()));
    file = tunewick::text::lossy_utf8(absolute.string());
  }
  json::Value result = json::Value::object();
  result.set("id", id);
  result.set("seed", (*summary)["seed"]);
  result.set("plan", plan);
  result.set("file", file);
  if (file.is_string()) return emit(result, "Plan saved: " + *file.as_string());
  const std::size_t end = text.find_last_not_of(" \t\r\n");
  return emit(result, text.substr(0, end == std::string::npos ? 0 : end + 1));
}

// Asks the service for a new song that keeps the source up to --at seconds. The reply carries the
// new song's id, and that one is followed and finished, not the source.
Status Client::retake() {
  // Comes first, so that a failed check returns before the service is asked for anything.
  if (auto checked = check_audio_output(); !checked) return checked;
  if (auto ready = service_.ensure(quiet_); !ready) return ready;
  auto source = song_id(option("song").value_or(""));
  if (!source) return fail(std::move(source.error()));
  const auto at = option("at");
  if (!at) return fail("Missing --at");
  const double seconds = std::strtod(at->c_str(), nullptr);
  // strtod reads "inf" and "nan" as numbers and turns an overflowing one such as 1e999 into
  // infinity; all three stop here.
  if (!std::isfinite(seconds)) return fail("retake cut must be finite");
  long long seed = 0;
  if (auto given = option("seed")) {
    seed = std::stoll(*given);
  } else {
    // The low 32 bits are reduced to the range 0 to 2147483646, so the seed fits a signed 32-bit
    // integer: 4294967295 gives 1 and 2147483647 gives 0.
    seed = static_cast<long long>(static_cast<std::uint32_t>(random_number()) % 2147483647u);
  }
  json::Value body = json::Value::object();
  body.set("seconds", seconds);
  body.set("seed", seed);
  auto reply = service_.call("POST", fmt::format("/api/sessions/{}/retake", *source), body);
  if (!reply) return fail(std::move(reply.error()));
  auto id = client::id(*reply);
  if (!id) return fail(std::move(id.error()));
  say(fmt::format("Song {}: {} kept up to {} s, the rest written again", short_id(*id), short_id(*source), seconds));
  auto status = follow(*id, false);
  if (!status) return fail(std::move(status.error()));
  return finish(*id, *status);
}

Status Client::edit() {
  if (auto ready = service_.ensure(quiet_); !ready) return ready;
  auto id = song_id(option("song").value_or(""));
  if (!id) return fail(std::move(id.error()));
  // Only options that were given enter the body, and an empty body is refused below before
  // anything is posted.
  json::Value body = json::Value::object();
  if (auto title = option("title")) body.set("title", *title);
  if (auto description = option("description")) body.set("caption", *description);
  if (option("lyrics") || option("lyrics-file")) {
    auto words = lyrics(std::nullopt, false);
    if (!words) return fail(std::move(words.error()));
    body.set("lyrics", *words);
  }
  if (body.size() == 0) return fail("Nothing to change: give --title, --description, --lyrics or --lyrics-file");
  auto changed = service_.call("POST", fmt::format("/api/sessions/{}/song", *id), body);
  if (!changed) return fail(std::move(changed.error()));
  // Read again after the change, so that the output shows the song as the service now holds it
  // rather than the values sent.
  auto summary = details(*id);
  if (!summary) return fail(std::move(summary.error()));
  return emit(*summary, fmt::format("Song {} updated", short_id(*id)));
}

}  // namespace tunewick::client
