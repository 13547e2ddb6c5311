// Small text functions that turn a song's stored JSON into what the library
// shows and searches: titles, search keys, truncation and display text.
//
// All are pure: no state, no input or output, no failure. Text is UTF-8; a
// byte that is not valid UTF-8 is read as U+FFFD. They know nothing of the
// store, so that the store may use them too.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "shared/json.hpp"

namespace tunewick::daemon::library {

// Null, false, a number equal to zero, "", [] and {} are empty; a missing key
// reads as null. Everything else (true, " ", 0.5) is not.
bool is_empty(const json::Value& value);

// White space and the invisible direction and joining marks that may stand at
// the ends of a text: White_Space, U+061C, U+200B, U+200E, U+200F,
// U+202A-U+202E, U+2066-U+2069, U+FEFF. Joiners (U+200C, U+200D) are kept.
bool is_trim_mark(char32_t c);

// The text without leading and trailing trim marks.
std::string trim_marks(std::string_view text);

// The search key of a title or text: full Unicode case folding (no Turkic
// mappings), Arabic harakat, Quranic signs, tatweel and invisible marks
// dropped, alef variants made plain alef, Arabic-Indic digits made ASCII.
std::string search_fold(std::string_view text);

// At most `limit` visible characters. Combining and invisible marks do not
// count: ones before the first kept character are dropped, ones after a kept
// character stay with it. No ellipsis.
std::string short_text(std::string_view text, std::size_t limit);

// The number of visible characters short_text() counts in `text`.
std::size_t visible_length(std::string_view text);

// A string as a quoted literal ('it', "it's"); any other value as text().
std::string repr(const json::Value& value);

// Display text: None, True, False, numbers as written (a lowercase exponent
// shown with sign and two digits, 1e5 as 1e+05), strings unquoted, arrays and
// objects with repr() of their parts.
std::string text(const json::Value& value);

// "" for an empty value, else text() without surrounding white space.
std::string prompt_text(const json::Value& value);

// The summary a new song starts with: {"title", "rating": 0, "workspace"}.
// The title is the first lyrics line that holds words once bracketed tags are
// removed, else the first six words of the caption, at most 40 characters.
json::Value song(const json::Value& options, const json::Value& metadata);

// Where a song came from: {"upload": true}, or the model names its options
// hold (model, orv_lm, orv_dit, orv_vae, audiocpp, audio_kind, lora), then
// the `abc` and `music` switches when the options hold them as booleans.
json::Value song_source(const json::Value& options);

// The first `most` words of `text` (split at White_Space), one space apart.
std::string joined_words(std::string_view text, std::size_t most);

// The text without leading and trailing White_Space.
std::string trim_white(std::string_view text);

// The number of characters of `text`; each ill-formed byte counts as one.
std::size_t character_count(std::string_view text);

}  // namespace tunewick::daemon::library
