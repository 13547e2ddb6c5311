#include "tunewick/daemon/library.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <utf8proc.h>

#include "tunewick/daemon/mod.hpp"

namespace tunewick::daemon::library {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

std::vector<char32_t> decode(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t at = 0;
  while (at < text.size()) {
    utf8proc_int32_t c;
    utf8proc_ssize_t n = utf8proc_iterate(p + at, static_cast<utf8proc_ssize_t>(text.size() - at), &c);
    if (n <= 0) {
      out.push_back(kReplacement);
      at += 1;
    } else {
      out.push_back(static_cast<char32_t>(c));
      at += static_cast<std::size_t>(n);
    }
  }
  return out;
}

void append(std::string& out, char32_t c) {
  utf8proc_uint8_t bytes[4];
  utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), bytes);
  out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
}

std::string encode(const std::vector<char32_t>& chars, std::size_t begin, std::size_t end) {
  std::string out;
  for (std::size_t i = begin; i < end; ++i) append(out, chars[i]);
  return out;
}

bool in(char32_t c, char32_t low, char32_t high) { return c >= low && c <= high; }

// Unicode White_Space: the separators of categories Zs, Zl and Zp, the ASCII
// controls tab to carriage return, and U+0085.
bool white_space(char32_t c) {
  if (in(c, 0x09, 0x0D) || c == 0x85) return true;
  utf8proc_category_t cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

// Direction, joining and zero-width marks that no search should see.
bool invisible(char32_t c) {
  return c == 0x061C || in(c, 0x200B, 0x200F) || in(c, 0x202A, 0x202E) || in(c, 0x2066, 0x2069) || c == 0xFEFF;
}

// Arabic vowel signs, superscript alef and Quranic annotation signs.
bool arabic_sign(char32_t c) { return in(c, 0x064B, 0x065F) || c == 0x0670 || in(c, 0x06D6, 0x06ED); }

// What short_text() does not count as a visible character.
bool mark(char32_t c) {
  return in(c, 0x0300, 0x036F) || in(c, 0x0610, 0x061A) || arabic_sign(c) || invisible(c);
}

std::string trim_with(std::string_view text, bool (*trimmed)(char32_t)) {
  std::vector<char32_t> chars = decode(text);
  std::size_t begin = 0;
  std::size_t end = chars.size();
  while (begin < end && trimmed(chars[begin])) ++begin;
  while (end > begin && trimmed(chars[end - 1])) --end;
  return encode(chars, begin, end);
}

bool trim_mark(char32_t c) { return is_trim_mark(c); }

// "1e5" as "1e+05": the exponent gets its sign and at least two digits, the
// way the library has always shown such numbers.
std::string number_text(const std::string& text) {
  std::size_t e = text.find('e');
  if (e == std::string::npos) return text;
  std::string_view rest = std::string_view(text).substr(e + 1);
  std::string_view digits = rest;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return text;
  long long exponent = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
  if (ec != std::errc() || end != digits.data() + digits.size()) return text;
  if (rest.front() == '-') exponent = -exponent;
  if (exponent < INT_MIN || exponent > INT_MAX) return text;
  return fmt::format("{}e{:+03}", text.substr(0, e), exponent);
}

void hex_escape(std::string& out, char32_t c) {
  if (c < 0x100) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
  } else if (c < 0x10000) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
  }
}

std::string quoted(const std::string& s) {
  bool has_single = s.find('\'') != std::string::npos;
  bool has_double = s.find('"') != std::string::npos;
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  for (char32_t c : decode(s)) {
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == static_cast<char32_t>(quote)) {
      out += '\\';
      out += quote;
    } else if (c < 0x20 || in(c, 0x7F, 0x9F)) {
      hex_escape(out, c);
    } else if (c != ' ' && white_space(c)) {
      hex_escape(out, c);
    } else {
      append(out, c);
    }
  }
  out += quote;
  return out;
}

// Lyrics lines with every "[...]" group removed; an unclosed "[" and what
// follows it are kept.
std::string without_brackets(std::string_view line) {
  std::string out;
  std::size_t at = 0;
  while (at < line.size()) {
    std::size_t open = line.find('[', at);
    if (open == std::string_view::npos) break;
    std::size_t close = line.find(']', open + 1);
    if (close == std::string_view::npos) break;
    out.append(line.substr(at, open - at));
    at = close + 1;
  }
  if (at < line.size()) out.append(line.substr(at));
  return out;
}

std::string title_from_lyrics(std::string_view lyrics) {
  std::size_t at = 0;
  while (at < lyrics.size()) {
    std::size_t end = lyrics.find('\n', at);
    std::string_view line = lyrics.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? lyrics.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string words = trim_marks(without_brackets(line));
    if (!words.empty()) return short_text(words, 40);
  }
  return {};
}

std::string title_from_caption(std::string_view caption) {
  std::vector<char32_t> chars = decode(trim_marks(caption));
  std::string joined;
  int words = 0;
  std::size_t i = 0;
  while (i < chars.size() && words < 6) {
    while (i < chars.size() && white_space(chars[i])) ++i;
    std::size_t start = i;
    while (i < chars.size() && !white_space(chars[i])) ++i;
    if (i == start) break;
    if (words++) joined += ' ';
    joined += encode(chars, start, i);
  }
  return short_text(joined, 40);
}

}  // namespace

bool is_empty(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::null:
      return true;
    case json::Kind::boolean:
      return !*value.as_bool();
    case json::Kind::number:
      return *value.as_f64() == 0;
    case json::Kind::string:
      return value.as_string()->empty();
    case json::Kind::array:
    case json::Kind::object:
      return value.size() == 0;
  }
  return true;
}

bool is_trim_mark(char32_t c) {
  // The joiners U+200C and U+200D shape the letters around them and stay.
  return white_space(c) || c == 0x061C || c == 0x200B || c == 0x200E || c == 0x200F || in(c, 0x202A, 0x202E) ||
         in(c, 0x2066, 0x2069) || c == 0xFEFF;
}

std::string trim_marks(std::string_view text) { return trim_with(text, trim_mark); }

std::string search_fold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : decode(text)) {
    utf8proc_int32_t folded[8];
    utf8proc_int32_t boundclass = 0;
    utf8proc_ssize_t n =
        utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), folded, 8, UTF8PROC_CASEFOLD, &boundclass);
    if (n <= 0 || n > 8) {  // not a character utf8proc maps: keep it as it is
      folded[0] = static_cast<utf8proc_int32_t>(c);
      n = 1;
    }
    for (utf8proc_ssize_t i = 0; i < n; ++i) {
      char32_t f = static_cast<char32_t>(folded[i]);
      if (arabic_sign(f) || f == 0x0640 || invisible(f)) continue;
      if (f == 0x0622 || f == 0x0623 || f == 0x0625 || f == 0x0671) f = 0x0627;
      if (in(f, 0x0660, 0x0669)) f = '0' + (f - 0x0660);
      if (in(f, 0x06F0, 0x06F9)) f = '0' + (f - 0x06F0);
      append(out, f);
    }
  }
  return out;
}

std::size_t visible_length(std::string_view text) {
  std::size_t visible = 0;
  for (char32_t c : decode(text)) visible += !mark(c);
  return visible;
}

std::string short_text(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t visible = 0;
  for (char32_t c : decode(text)) {
    if (mark(c)) {
      if (visible > 0) append(out, c);
      continue;
    }
    if (visible == limit) break;
    append(out, c);
    ++visible;
  }
  return out;
}

std::string repr(const json::Value& value) {
  if (const std::string* s = value.as_string()) return quoted(*s);
  return text(value);
}

std::string text(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::null:
      return "None";
    case json::Kind::boolean:
      return *value.as_bool() ? "True" : "False";
    case json::Kind::number:
      return number_text(*value.number_text());
    case json::Kind::string:
      return *value.as_string();
    case json::Kind::array: {
      std::string out = "[";
      bool first = true;
      for (const json::Value& item : *value.as_array()) {
        if (!first) out += ", ";
        first = false;
        out += repr(item);
      }
      return out + "]";
    }
    case json::Kind::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, member] : *value.as_object()) {
        if (!first) out += ", ";
        first = false;
        out += quoted(key) + ": " + repr(member);
      }
      return out + "}";
    }
  }
  return {};
}

std::string prompt_text(const json::Value& value) {
  if (is_empty(value)) return {};
  return trim_with(text(value), white_space);
}

json::Value song(const json::Value& options, const json::Value& metadata) {
  const std::string* lyrics = options["lyrics"].as_string();
  std::string title = title_from_lyrics(lyrics ? *lyrics : std::string_view());
  if (title.empty()) {
    const std::string* caption = options["caption"].as_string();
    title = title_from_caption(caption ? *caption : std::string_view());
  }
  const json::Value& workspace = metadata["workspace"];
  json::Value out = json::Value::object();
  out.set("title", title);
  out.set("rating", 0);
  out.set("workspace", is_empty(workspace) ? json::Value("default") : workspace);
  return out;
}

json::Value song_source(const json::Value& options) {
  json::Value out = json::Value::object();
  if (options.contains("upload")) {
    out.set("upload", true);
    return out;
  }
  for (std::string_view key : {"model", "orv_lm", "orv_dit", "orv_vae", "audiocpp", "audio_kind"}) {
    if (const json::Value* v = options.find(key); v && v->is_string()) out.set(key, *v);
  }
  const json::Value& lora = options["lora"];
  if (lora["name"].is_string()) {
    json::Value pair = json::Value::object();
    pair.set("name", lora["name"]);
    pair.set("scale", lora["scale"]);
    out.set("lora", std::move(pair));
  }
  if (!out.contains("model")) out.set("model", "brevix");
  return out;
}

// ---- workspaces and playlists ---------------------------------------------

namespace {

constexpr std::string_view kDefault = "default";

bool is_default(const json::Value& id) {
  const std::string* text = id.as_string();
  return text && *text == kDefault;
}

// The request's member, null when absent.
json::Value arg(const json::Value& request, std::string_view key) {
  const json::Value* value = request.find(key);
  return value ? *value : json::Value();
}

// The array member of the document, or none when it is absent or not an array.
json::Array* array_member(json::Value& document, std::string_view key) {
  json::Value* member = document.find(key);
  return member ? member->as_array() : nullptr;
}

// The first item of `items` whose id equals `id`. Only objects can be
// changed, so only they are looked at.
json::Value* find_item(json::Array& items, const json::Value& id) {
  for (json::Value& item : items) {
    if (item.is_object() && item["id"] == id) return &item;
  }
  return nullptr;
}

// Moves every song of the workspace `id` to "default", one save each.
Status move_songs_home(Store& store, const json::Value& id) {
  const std::vector<std::string> ids = store.ids();
  for (const std::string& song_id : ids) {
    auto job = store.get(song_id);
    if (!job) return fail(job.error());
    if (!job->song.is_object() || !(job->song["workspace"] == id)) continue;
    job->song.set("workspace", kDefault);
    if (auto saved = store.save(*job, {}); !saved) return saved;
  }
  return {};
}

Status collection_action(Store& store, json::Value& document, const json::Value& request, std::string_view verb,
                         std::string_view kind) {
  json::Array* items = array_member(document, fmt::format("{}s", kind));
  if (!items) return fail("Invalid collections");
  if (verb == "create") {
    const json::Value* name = request.find("name");
    if (!name) return fail("'name'");
    json::Value item = json::Value::object();
    item.set("id", new_id().substr(0, 12));
    item.set("name", *name);
    if (kind == "playlist") item.set("songs", json::Value::array());
    items->push_back(std::move(item));
    return {};
  }
  if (verb == "rename") {
    json::Value* item = find_item(*items, arg(request, "id"));
    if (!item) return fail("Unknown collection");
    item->set("name", arg(request, "name"));
    return {};
  }
  if (verb == "delete") {
    const json::Value id = arg(request, "id");
    std::erase_if(*items, [&](const json::Value& item) { return item["id"] == id && !is_default(item["id"]); });
    if (kind == "workspace" && !is_default(id)) return move_songs_home(store, id);
    return {};
  }
  return fail("Unknown collection action");
}

Status playlist_song_action(json::Value& document, const json::Value& request, bool add) {
  json::Array* playlists = array_member(document, "playlists");
  if (!playlists) return fail("Invalid playlists");
  json::Value* playlist = find_item(*playlists, arg(request, "id"));
  if (!playlist) return fail("Unknown playlist");
  json::Array* songs = array_member(*playlist, "songs");
  if (!songs) return fail("Invalid playlist");
  const json::Value song = arg(request, "song");
  std::erase(*songs, song);
  if (add) songs->push_back(song);
  return {};
}

Status delete_song(Store& store, json::Value& document, const json::Value& request,
                   const std::vector<std::string>& busy) {
  const std::string* given = request["id"].as_string();
  const std::string id = given ? *given : std::string();
  auto job = store.get(id);
  if (!job) return fail(job.error());
  if (auto deletable = check_deletable(*job); !deletable) return deletable;
  if (std::find(busy.begin(), busy.end(), id) != busy.end()) return fail("Wait until the song has finished");

  json::Array* playlists = array_member(document, "playlists");
  if (!playlists) return fail("Invalid playlists");
  for (json::Value& playlist : *playlists) {
    json::Array* songs = array_member(playlist, "songs");
    if (!songs) return fail("Invalid playlist");
    std::erase_if(*songs, [&](const json::Value& song) { return song.as_string() && *song.as_string() == id; });
  }
  // The folder goes and the document is written together: both or neither.
  return store.delete_song(id, document);
}

}  // namespace

json::Value default_collections() {
  json::Value workspace = json::Value::object();
  workspace.set("id", kDefault);
  workspace.set("name", "");
  json::Value document = json::Value::object();
  document.set("workspaces", json::Array{std::move(workspace)});
  document.set("playlists", json::Value::array());
  return document;
}

Status check_deletable(const Job& job) {
  const std::string& s = job.status;
  if (s == "failed" || s == "paused" || s == "stopped" || s == "complete" || (s == "queued" && !job.admitted)) return {};
  return fail("Wait until the song has finished");
}

Result<json::Value> apply_collections(Store& store, json::Value document, const json::Value& request,
                                      const std::vector<std::string>& busy) {
  const std::string* named = request["action"].as_string();
  const std::string action = named ? *named : std::string();

  Status done = fail("Unknown library action");
  const std::size_t underscore = action.find('_');
  const std::string_view kind =
      underscore == std::string::npos ? std::string_view() : std::string_view(action).substr(underscore + 1);
  if (kind == "workspace" || kind == "playlist") {
    done = collection_action(store, document, request, std::string_view(action).substr(0, underscore), kind);
  } else if (action == "add_song" || action == "remove_song") {
    done = playlist_song_action(document, request, action == "add_song");
  } else if (action == "delete_song") {
    if (auto deleted = delete_song(store, document, request, busy); !deleted) return fail(deleted.error());
    return document;
  }
  if (!done) return fail(done.error());
  if (auto stored = store.put_document("library", document); !stored) return fail(stored.error());
  return document;
}

// ---- song history -----------------------------------------------------------

namespace {

constexpr double kFrameRate = 48000.0;

// The first `most` words of `text` (split at white space), one space apart.
std::string joined_words(std::string_view text, std::size_t most) {
  std::vector<char32_t> chars = decode(text);
  std::string joined;
  std::size_t words = 0;
  std::size_t i = 0;
  while (words < most) {
    while (i < chars.size() && white_space(chars[i])) ++i;
    if (i == chars.size()) break;
    std::size_t start = i;
    while (i < chars.size() && !white_space(chars[i])) ++i;
    if (words++) joined += ' ';
    joined += encode(chars, start, i);
  }
  return joined;
}

std::string trim_white(std::string_view text) { return trim_with(text, white_space); }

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

bool disliked(const json::Value& entry) {
  auto rating = integer_rating(entry["rating"]);
  return rating && *rating < 0;
}

double updated_of(const json::Value& entry) {
  auto value = entry["updated"].as_f64();
  return value ? *value : 0.0;
}

// The text of a field for the search: a string as it is, anything else
// (missing: null) as compact JSON, so a seed of 42 is found by "42".
std::string searchable(const json::Value& value) {
  if (const std::string* s = value.as_string()) return *s;
  return value.dump();
}

bool matches(const std::string& needle, const json::Value& song, const Job& job) {
  const json::Value id(job.id);
  for (const json::Value* field : {&song["title"], &job.options["caption"], &job.options["lyrics"],
                                   &job.options["seed"], &id}) {
    if (search_fold(searchable(*field)).find(needle) != std::string::npos) return true;
  }
  return false;
}

bool checkpoint_gone(const Job& job, const std::filesystem::path& versions) {
  if (!job.checkpoint) return false;
  std::error_code ec;
  return !std::filesystem::is_regular_file(versions / job.id / *job.checkpoint, ec);
}

json::Value history_entry(const Job& job, json::Value song, bool with_source) {
  json::Value entry = std::move(song);
  entry.set("id", job.id);
  entry.set("caption", short_text(joined_words(string_or_empty(job.options["caption"]), SIZE_MAX), 120));
  entry.set("status", Job::public_status(job.status));
  if (job.status == "queued" && !job.admitted) entry.set("orphaned", true);
  entry.set("updated", job.updated);  // not finite: null
  entry.set("seconds", static_cast<double>(job.saved_samples) / kFrameRate);
  entry.set("seed", job.options["seed"]);
  if (with_source) entry.set("source", song_source(job.options));
  return entry;
}

// Whether `a` is listed before `b`.
std::function<bool(const json::Value&, const json::Value&)> history_order(std::string_view sort) {
  const bool liked = sort == "liked";
  const bool oldest = sort == "oldest";
  return [liked, oldest](const json::Value& a, const json::Value& b) {
    if (disliked(a) != disliked(b)) return disliked(b);
    if (liked) {
      std::int64_t ra = integer_rating(a["rating"]).value_or(0);
      std::int64_t rb = integer_rating(b["rating"]).value_or(0);
      if (ra != rb) return ra > rb;
    }
    auto order = std::strong_order(updated_of(a), updated_of(b));
    return oldest ? order < 0 : order > 0;
  };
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

Result<json::Value> history(const HistoryQuery& query, const json::Value& collections, const std::vector<Job>& jobs,
                            const std::filesystem::path& versions) {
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
    if (checkpoint_gone(job, versions)) continue;
    const bool final = job.status == "complete" || job.status == "stopped";
    json::Value song = Job::public_with_cover(job, final)["song"];
    if (!query.workspace.empty() && !(song["workspace"] == json::Value(query.workspace))) continue;
    if (members) {
      const json::Array* songs = members->as_array();
      if (!songs) return fail("Invalid playlist");
      const json::Value id(job.id);
      if (std::find(songs->begin(), songs->end(), id) == songs->end()) continue;
    }
    if (!query.needle.empty() && !matches(query.needle, song, job)) continue;
    entries.push_back(history_entry(job, std::move(song), query.source));
  }

  const std::string& sort = query.sort;
  if (!sort.empty() && sort != "newest" && sort != "oldest" && sort != "liked") return fail("Invalid history sort");
  std::stable_sort(entries.begin(), entries.end(), history_order(sort));

  json::Value page = json::Value::array();
  for (std::uint64_t i = query.offset; i < entries.size() && i - query.offset < kHistoryPage; ++i) {
    page.push_back(std::move(entries[i]));
  }
  const std::uint64_t end = query.offset > UINT64_MAX - kHistoryPage ? UINT64_MAX : query.offset + kHistoryPage;
  json::Value reply = json::Value::object();
  reply.set("sessions", std::move(page));
  reply.set("more", end < entries.size());
  return reply;
}

// ---- saved prompts ----------------------------------------------------------

namespace {

constexpr std::array<std::string_view, 5> kPromptFields = {"name", "caption", "lyrics", "language", "style"};

std::pair<std::string, std::string> prompt_key(const json::Value& prompt) {
  return {string_or_empty(prompt["caption"]), string_or_empty(prompt["lyrics"])};
}

json::Value new_prompt(const json::Value& request, std::string_view id, double created, std::string caption) {
  std::string name = prompt_text(request["name"]);
  if (name.empty()) name = short_text(joined_words(caption, 8), 60);
  json::Value prompt = json::Value::object();
  prompt.set("id", fmt::format("m{}", id.substr(0, 6)));
  prompt.set("created", created);
  prompt.set("name", std::move(name));
  prompt.set("caption", std::move(caption));
  prompt.set("lyrics", prompt_text(request["lyrics"]));
  prompt.set("language", prompt_text(request["language"]));
  prompt.set("style", prompt_text(request["style"]));
  return prompt;
}

}  // namespace

Result<json::Value> prompt_listing(json::Value document) {
  json::Value* member = document.find("prompts");
  json::Array* prompts = member ? member->as_array() : nullptr;
  if (!prompts) return fail("Invalid prompts");
  std::set<std::pair<std::string, std::string>> seen;
  std::erase_if(*prompts, [&](const json::Value& prompt) { return !seen.insert(prompt_key(prompt)).second; });
  return document;
}

Result<PromptChange> prompt_action(json::Value listing, const json::Value& request, std::string_view id,
                                   double created) {
  json::Array& prompts = *listing.find("prompts")->as_array();
  const std::string action = string_or_empty(request["action"]);

  if (action == "save") {
    std::string caption = prompt_text(request["caption"]);
    if (caption.empty()) return fail("A prompt needs a description");
    const std::string lyrics = prompt_text(request["lyrics"]);
    for (const json::Value& prompt : prompts) {
      const std::string* c = prompt["caption"].as_string();
      const std::string* l = prompt["lyrics"].as_string();
      if (c && l && *c == caption && *l == lyrics) return PromptChange{prompt, std::nullopt};
    }
    json::Value prompt = new_prompt(request, id, created, std::move(caption));
    prompts.insert(prompts.begin(), prompt);
    return PromptChange{std::move(prompt), std::move(listing)};
  }

  const json::Value& wanted = request["id"];
  auto found = std::find_if(prompts.begin(), prompts.end(), [&](const json::Value& p) { return p["id"] == wanted; });
  if (found == prompts.end()) return fail(fmt::format("No saved prompt {}", text(wanted)));
  json::Value prompt;
  if (action == "delete") {
    prompt = std::move(*found);
    prompts.erase(found);
  } else if (action == "update") {
    // An entry that is not an object cannot hold the fields; it becomes one.
    if (!found->is_object()) *found = json::Value::object();
    for (std::string_view field : kPromptFields) {
      if (const json::Value* value = request.find(field)) found->set(field, trim_white(text(*value)));
    }
    prompt = *found;
  } else {
    return fail(fmt::format("Unknown prompt action {}", action));
  }
  return PromptChange{std::move(prompt), std::move(listing)};
}

// ---- song edits -------------------------------------------------------------

Status edit_song(Job& record, const json::Value& request, double now) {
  if (request.contains("caption") || request.contains("lyrics")) {
    if (!record.options.contains("upload")) return fail("Only an uploaded song's description and lyrics can be changed");
    for (std::string_view field : {"caption", "lyrics"}) {
      if (const json::Value* value = request.find(field)) record.options.set(field, trim_white(text(*value)));
    }
    const std::size_t characters = decode(string_or_empty(record.options["caption"])).size() +
                                   decode(string_or_empty(record.options["lyrics"])).size();
    if (characters > kEditCharacters) return fail("The description and lyrics must fit 4096 characters together");
    record.updated = now;
  }
  if (!record.song.is_object()) record.song = json::Value::object();
  for (std::string_view field : {"title", "rating", "workspace"}) {
    if (const json::Value* value = request.find(field)) record.song.set(field, *value);
  }
  return {};
}

}  // namespace tunewick::daemon::library
