// What the benchmark client shows and keeps of a report: the report text
// (two tables, or a card per configuration on a narrow terminal), the short
// summary of a fresh run of one configuration, the table of saved reports,
// and the files of --output (Markdown or JSON by the file's extension) and
// --save (JSON, replaced atomically).
//
// The figures come from the rows' statistics (profile_report), so a report
// is expected with its rows measured (profile_report::enrich). A missing or
// mistyped field shows as a placeholder: "–" for a number in the
// configuration table and the song lines, "—" for memory and for the
// statistics' own cells.
//
// Pure functions of their arguments, but for the files they write and
// cards_fit(), which looks at the terminal.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "shared/error.hpp"
#include "shared/json.hpp"

namespace tunewick::client::profile {

// "{backend} {precision} {mode} ×{concurrency}" of a row: a missing text
// is empty, the concurrency its JSON text ("null" when missing).
std::string label(const json::Value& row);

// A JSON number with one decimal; "–" for anything else.
std::string number(const json::Value& value);

// How the report text is drawn.
struct TextForm {
  std::string address;     // the service's base address, for the page's link
  bool comparing = false;  // a baseline was asked for: the delta columns
  bool cards = false;      // a card per configuration instead of the tables
};

// Cards suit standard output when it is a terminal of at most 144 columns.
bool cards_fit();

// The whole report as text; "Service response has no song ID" when it has
// no text `id` (its link names it).
Result<std::string> report_text(const json::Value& report, const TextForm& form);

// The short text after a fresh run of one configuration: its headline
// figures and each song's token rates; the same failure as report_text.
Result<std::string> run_summary(const json::Value& report, std::string_view address);

// The saved reports (the history route's entries): Report, Version, Status.
std::string history_table(const json::Value& entries);

// Writes the report to `path`: its Markdown for an extension "md" in any
// letter case, else its pretty JSON; created or truncated in place. The
// error is the file system's own.
Status write_output(const std::filesystem::path& path, const json::Value& report);

// Replaces `path` with the report's pretty JSON and a line feed in one
// step, through a temporary sibling; nothing is left behind by a failure.
Status save_report(const std::filesystem::path& path, const json::Value& report);

}  // namespace tunewick::client::profile
