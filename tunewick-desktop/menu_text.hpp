// The native texts: every word the desktop program itself shows (the two
// menus, the message boxes of quitting, saving and updating), in the ten
// interface languages.
//
// One catalogue compiled into the program (data/menu_text.json) maps each
// language code to the same 35 text keys; each text has the same "{name}"
// placeholders in every language, and the product name stays in Latin
// letters. The program picks one language's table at start (the saved
// interface language first, then the system's preferred locales) and keeps
// it in `Current`, which the setup page's language choice replaces whole.
//
// Threads: the free functions keep no state. `Current` holds its table
// under a mutex taken only to copy or swap it, so any thread may read it
// (the UI thread, quitting, saving and update threads) while the UI thread
// swaps in a new language; a text is taken at the moment it is shown.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/thread_safety.hpp"

namespace tunewick_desktop::menu_text {

// Text key -> text of one language.
using Table = std::map<std::string, std::string, std::less<>>;

// The compiled-in catalogue's text.
std::string_view catalogue_text();

// The language codes of the catalogue, in its order ("en", "zh", ...).
std::vector<std::string> languages();

// Whether the catalogue has exactly this code (case and all).
bool supported(std::string_view language);

// The table of the first candidate whose primary part (before "-" or "_",
// ASCII lower-cased; "pt" read as "pt-BR") the catalogue has, else English.
Table for_languages(const std::vector<std::string>& candidates);

// The system's preferred locales, most preferred first: the entries of
// LANGUAGE, then LC_ALL, LC_MESSAGES and LANG; "C", "POSIX" and empty
// values are no locale.
std::vector<std::string> system_locales();

// The text of `key` with every "{name}" of `pairs` replaced, in order, as
// plain text. A key the table lacks is a defect of the program: it stops.
std::string fill(const Table& table, std::string_view key,
                 const std::vector<std::pair<std::string, std::string>>& pairs = {});

// The program-wide table of the current interface language.
class Current {
 public:
  explicit Current(Table table) : table_(std::move(table)) {}

  // fill() on the current table.
  std::string fill(std::string_view key, const std::vector<std::pair<std::string, std::string>>& pairs = {}) const
      TW_EXCLUDES(mutex_);
  // A copy of the whole table.
  Table table() const TW_EXCLUDES(mutex_);
  // Puts another language's table in place.
  void replace(Table table) TW_EXCLUDES(mutex_);

 private:
  mutable tunewick::Mutex mutex_;
  Table table_ TW_GUARDED_BY(mutex_);
};

}  // namespace tunewick_desktop::menu_text
