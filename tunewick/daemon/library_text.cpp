/*
 * Turns song texts and JSON options into titles, search keys, display strings and summary objects
 * for the library. Most functions decode UTF-8 into code points, apply character tests such as
 * `white_space()` and `mark()`, and encode what remains, so malformed bytes come out as U+FFFD
 * instead of failing. `song()` takes its title from the lyrics and falls back to the caption,
 * while `text()` and `repr()` call each other to print nested JSON. The code keeps no state
 * between calls, so the functions can be called in any order.
 */
#include "tunewick/daemon/library_text.hpp"

#include <charconv>
#include <cstdint>
#include <vector>

#include <fmt/format.h>
#include <utf8proc.h>

namespace tunewick::daemon::library {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The character that starts at `at`, which moves past it; a byte that starts
// no valid UTF-8 sequence reads as U+FFFD.
char32_t next_char(std::string_view text, std::size_t& at) {
  // Only read when the call below reports a positive length.
  utf8proc_int32_t c;
  const utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                                              static_cast<utf8proc_ssize_t>(text.size() - at), &c);
  // Advancing by one byte guarantees that every decoding loop ends and picks up again at the next
  // valid character: the bytes FF 61 read as U+FFFD and then "a".
  if (n <= 0) {
    at += 1;
    return kReplacement;
  }
  at += static_cast<std::size_t>(n);
  return static_cast<char32_t>(c);
}

std::vector<char32_t> decode(std::string_view text) {
  std::vector<char32_t> out;
  // Each character uses at least one byte, so the byte count is an upper bound and the vector
  // never reallocates.
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) out.push_back(next_char(text, at));
  return out;
}

void append(std::string& out, char32_t c) {
  // Four bytes is the longest UTF-8 sequence of one character.
  utf8proc_uint8_t bytes[4];
  utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), bytes);
  out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
}

// Encodes the half-open range [begin, end); equal bounds give "".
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
  // U+200B is a format character in Unicode, not a separator, so it does not split words here;
  // `is_trim_mark()` lists it separately.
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

// Strips characters from both ends while `trimmed` accepts them and leaves the inside alone. Text
// made up only of such characters gives "". The result is always encoded anew, so malformed bytes
// become U+FFFD even when nothing is trimmed.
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
  // `std::from_chars` accepts no leading plus, so the sign is taken off here and a minus is
  // applied again after parsing.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return text;
  long long exponent = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
  // An exponent too large for `long long` ends up here, and the number keeps its original
  // spelling.
  if (ec != std::errc() || end != digits.data() + digits.size()) return text;
  if (rest.front() == '-') exponent = -exponent;
  if (exponent < INT_MIN || exponent > INT_MAX) return text;
  // The width of three includes the sign: 5 gives "+05", -7 gives "-07" and 123 gives "+123".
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

// Puts a string in single quotes, or in double quotes when it holds a single quote and no double
// one, so that it's stays unescaped inside. With both kinds present, single quotes are used and
// the inner single ones get a backslash.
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
      // Control characters without a short escape of their own; U+0085 is caught here too, before
      // the white space test.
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
    // The first "]" after the "[" closes the group, so groups do not nest: "[a[b]c]" leaves "c]".
    std::size_t close = line.find(']', open + 1);
    if (close == std::string_view::npos) break;
    out.append(line.substr(at, open - at));
    at = close + 1;
  }
  if (at < line.size()) out.append(line.substr(at));
  return out;
}

// Takes the first line that still has words once its bracketed groups and outer marks are gone,
// cut to 40 visible characters. For "[Verse]" followed by "Hello [x2]" the first line comes out
// empty and the title is "Hello". An empty result tells `song()` to try the caption.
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

// Joins up to six words with single spaces and then applies the 40 character limit, which can cut
// inside a word.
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
    // The count is tested before it is raised, so the first word gets no space in front.
    if (words++) joined += ' ';
    joined += encode(chars, start, i);
  }
  return short_text(joined, 40);
}

}  // namespace

// Zero, false, null, "" and containers without members all count as empty, which is why
// `prompt_text()` gives "" for 0 where `text()` gives "0".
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

// Folds case and Arabic spelling variants so that different spellings compare equal. Characters
// are not composed or decomposed otherwise: "é" as one character and as "e" with U+0301 stay
// different.
std::string search_fold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    // ASCII folds to itself with A-Z made lower case, and none of it is
    // dropped or replaced below: lyrics are mostly ASCII, and the library
    // folds every song's texts when it opens.
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      const char c = text[at++];
      out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      continue;
    }
    const char32_t c = next_char(text, at);
    // One character can fold to several, such as "ß" to "ss", hence a buffer and the loop over its
    // result.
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
      // Vowel signs, the stretching mark U+0640 and invisible marks vanish. Together with the next
      // step, U+0622 and the pair U+0627 U+0653 both end as U+0627.
      if (arabic_sign(f) || f == 0x0640 || invisible(f)) continue;
      if (f == 0x0622 || f == 0x0623 || f == 0x0625 || f == 0x0671) f = 0x0627;
      // Both Arabic digit ranges become ASCII digits: U+0663 is three past U+0660 and gives "3".
      if (in(f, 0x0660, 0x0669)) f = '0' + (f - 0x0660);
      if (in(f, 0x06F0, 0x06F9)) f = '0' + (f - 0x06F0);
      append(out, f);
    }
  }
  return out;
}

// Spaces count as visible; combining and invisible marks do not.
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
      // Marks before the first visible character have nothing to attach to and are dropped.
      if (visible > 0) append(out, c);
      continue;
    }
    // Tested only on a visible character, so marks that follow the last kept one stay with it:
    // with a limit of 1, "e", U+0301, "x" gives "e" and U+0301.
    if (visible == limit) break;
    append(out, c);
    ++visible;
  }
  return out;
}

// Differs from `text()` only for strings, which are quoted here and returned bare there.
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
        // Nested items go through `repr()`, so the array of "a", null and true prints as ['a',
        // None, True].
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
  // A workspace that is not empty is kept as the JSON value it is, without a check of its kind.
  out.set("workspace", is_empty(workspace) ? json::Value("default") : workspace);
  return out;
}

json::Value song_source(const json::Value& options) {
  json::Value out = json::Value::object();
  // The presence of the key decides, whatever its value, and none of the model fields is reported
  // for an upload.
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
  // Runs after the copy loop, so the default applies when "model" is absent or is not a string.
  if (!out.contains("model")) out.set("model", "brevix");
  // What the song was asked to make: the studio page tells a saved plan
  // (neither a score nor audio) from a song by them.
  for (std::string_view key : {"abc", "music"}) {
    if (const json::Value* v = options.find(key); v && v->is_bool()) out.set(key, *v);
  }
  return out;
}

// The first `most` words of `text` (split at white space), one space apart.
std::string joined_words(std::string_view text, std::size_t most) {
  std::vector<char32_t> chars = decode(text);
  std::string joined;
  std::size_t words = 0;
  std::size_t i = 0;
  while (words < most) {
    while (i < chars.size() && white_space(chars[i])) ++i;
    // Trailing white space stops the loop before a separator is added, so the result never ends in
    // a space.
    if (i == chars.size()) break;
    std::size_t start = i;
    while (i < chars.size() && !white_space(chars[i])) ++i;
    if (words++) joined += ' ';
    joined += encode(chars, start, i);
  }
  return joined;
}

std::string trim_white(std::string_view text) { return trim_with(text, white_space); }

// Counts marks as well, unlike `visible_length()`: "e" with U+0301 is two here and one there.
std::size_t character_count(std::string_view text) { return decode(text).size(); }

}  // namespace tunewick::daemon::library
