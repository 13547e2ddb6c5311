/*
 * Picks one language's table from the compiled-in catalogue and fills in its texts. The catalogue
 * is parsed anew on each call that needs it and the chosen table is copied out, so callers keep
 * nothing that points into it. A broken catalogue or an absent key aborts the process rather than
 * returning an error.
 */
#include "tunewick-desktop/menu_text.hpp"

#include <cstdio>
#include <cstdlib>

#include "shared/json.hpp"

namespace tunewick_desktop::menu_text {
namespace {

namespace json = tunewick::json;

[[noreturn]] void defect(const char* what) {
  std::fprintf(stderr, "tunewick-desktop: %s\n", what);
  std::abort();
}

// The catalogue is compiled in, so one that does not read is a defect of the
// build, found by the first text the program needs.
json::Value catalogue() {
  auto parsed = json::parse(catalogue_text());
  if (!parsed || !parsed->is_object()) defect("valid native menu catalog");
  return std::move(*parsed);
}

// Members that are not strings are dropped, so a later fill() of such a key aborts as if the key
// were absent.
Table table_of(const json::Value& texts) {
  Table table;
  if (const json::Object* members = texts.as_object()) {
    for (const auto& [key, text] : *members) {
      if (const std::string* s = text.as_string()) table.emplace(key, *s);
    }
  }
  return table;
}

// "pt_PT.UTF-8" is cut at "_" to "pt" and becomes "pt-BR". "DE" has no separator, so the whole
// text is kept and lower-cased to "de".
std::string primary_part(std::string_view candidate) {
  std::string part(candidate.substr(0, candidate.find_first_of("-_")));
  for (char& c : part) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return part == "pt" ? "pt-BR" : part;
}

bool is_locale(std::string_view value) { return !value.empty() && value != "C" && value != "POSIX"; }

}  // namespace

std::vector<std::string> languages() {
  std::vector<std::string> codes;
  // The named value keeps the parsed members alive while the loop walks them; catalogue() has
  // already made sure that it is an object.
  const json::Value all = catalogue();
  for (const auto& [code, texts] : *all.as_object()) codes.push_back(code);
  return codes;
}

bool supported(std::string_view language) { return catalogue().find(language) != nullptr; }

Table for_languages(const std::vector<std::string>& candidates) {
  const json::Value all = catalogue();
  for (const std::string& candidate : candidates) {
    if (const json::Value* texts = all.find(primary_part(candidate))) return table_of(*texts);
  }
  const json::Value* english = all.find("en");
  if (!english) defect("English menu labels");
  return table_of(*english);
}

std::vector<std::string> system_locales() {
  std::vector<std::string> locales;
  if (const char* list = std::getenv("LANGUAGE")) {
    std::string_view rest(list);
    while (!rest.empty()) {
      std::string_view item = rest.substr(0, rest.find(':'));
      if (is_locale(item)) locales.emplace_back(item);
      // For "de::en" the steps remove 3, 1 and 2 characters, and the empty item in the middle is
      // skipped. The min is for the last item, which has no colon after it to remove.
      rest.remove_prefix(std::min(rest.size(), item.size() + 1));
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && is_locale(value)) locales.emplace_back(value);
  }
  return locales;
}

std::string fill(const Table& table, std::string_view key, const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto found = table.find(key);
  if (found == table.end()) defect("no entry found for key");
  std::string text = found->second;
  for (const auto& [name, value] : pairs) {
    const std::string placeholder = "{" + name + "}";
    // Search after each inserted value, so a value holding the placeholder
    // is not replaced again.
    for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at)) {
      text.replace(at, placeholder.size(), value);
      at += value.size();
    }
  }
  return text;
}

// table() hands over a copy, so the lock is free during the substitution and a concurrent
// replace() cannot change the text halfway.
std::string Current::fill(std::string_view key, const std::vector<std::pair<std::string, std::string>>& pairs) const {
  return menu_text::fill(table(), key, pairs);
}

Table Current::table() const {
  tunewick::MutexLock lock(mutex_);
  return table_;
}

void Current::replace(Table table) {
  tunewick::MutexLock lock(mutex_);
  table_ = std::move(table);
}

}  // namespace tunewick_desktop::menu_text
