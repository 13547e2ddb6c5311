/*
 * Renders benchmark reports as terminal text and writes them to files. report_text and run_summary
 * first require an id, then build one string from top to bottom; the full report draws its rows as
 * tables or cards from the same cell vectors, so both layouts show the same figures. Placeholders
 * stand in for absent values, which lets a partial report be drawn without failing. write_output
 * overwrites a file in place, while save_report goes through an atomic replacement.
 */
#include "tunewick/client/profile_views.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "shared/atomic_file.hpp"
#include "shared/files.hpp"
#include "tunewick/client/text.hpp"
#include "tunewick/daemon/profile_report.hpp"
#include "tunewick/terminal/terminal.hpp"

namespace tunewick::client::profile {
namespace {

namespace fs = std::filesystem;
using profile_report::stat;

constexpr std::string_view kNoNumber = "–";
constexpr std::string_view kNoMemory = "—";

// The total in the Songs cell; 0 when the suite has no sample array.
std::size_t suite_count(const json::Value& report) {
  const json::Array* samples = report["suite"]["samples"].as_array();
  return samples ? samples->size() : 0;
}

// The static empty array lets callers loop over or index a report without rows and keeps the
// returned reference valid.
const json::Array& rows_of(const json::Value& report) {
  static const json::Array none;
  const json::Array* rows = report["rows"].as_array();
  return rows ? *rows : none;
}

// MiB as GiB with two decimals.
std::string gib(const json::Value& mib) {
  // 1536 MiB gives "1.50"; anything but a number gives the memory placeholder.
  if (!mib.is_number()) return std::string(kNoMemory);
  return fmt::format("{:.2f}", *mib.as_f64() / 1024.0);
}

// The fallback replaces a value that is not a text; an empty text is kept as it is.
std::string text_or(const json::Value& value, std::string_view fallback) {
  const std::string* text = value.as_string();
  return text ? *text : std::string(fallback);
}

// The order of the cells is a contract: tables matches them to its headers by position, and cards
// reads them as c[0] to c[10]. Moving or inserting a cell means changing both.
std::vector<std::string> config_cells(const json::Value& report, const json::Value& row, bool comparing) {
  // The number of songs measured is the n of the generation time, so 3 measured of 8 shows as
  // "3/8" and a row without statistics as "0/8".
  const auto songs = row["statistics"]["generation_seconds"]["n"].as_u64();
  std::vector<std::string> cells = {profile_report::name(row),
                                    text_of(row["status"]),
                                    fmt::format("{}/{}", songs.value_or(0), suite_count(report)),
                                    stat(row, "audio_seconds", 1),
                                    stat(row, "generation_seconds", 1),
                                    stat(row, "first_pcm_seconds", 1),
                                    stat(row, "rtf", 3),
                                    stat(row, "inverse_rtf", 2),
                                    number(row["summary"]["realtime"])};
  // Cells 9 and 10 exist only under this flag, so callers must test the same flag before using
  // them.
  if (comparing) {
    cells.push_back(number(row["delta_realtime_percent"]));
    cells.push_back(number(row["delta_device_peak_increase_mib"]));
  }
  return cells;
}

// Nine cells in a fixed order, again shared by position between tables and cards. Index 0 repeats
// the configuration name, which cards skips because its heading has it.
std::vector<std::string> stage_cells(const json::Value& row) {
  return {profile_report::name(row),      stat(row, "plan", 1),
          stat(row, "abc", 1),            stat(row, "music", 1),
          stat(row, "ar_seconds", 1),     stat(row, "dit_seconds", 1),
          stat(row, "decoder_seconds", 1), gib(row["memory"]["process_lifetime_peak_sum_mib"]),
          gib(row["memory"]["device_peak_increase_mib"])};
}

std::string tables(const json::Value& report, bool comparing) {
  std::vector<std::string> headers = {"Config", "Status", "Songs", "Audio s", "Total s",
                                      "First audio s", "RTF", "1/RTF", "Batch ×RT"};
  // Must follow the same condition as config_cells, or headers and cells would differ in number.
  if (comparing) {
    headers.push_back("ΔRT %");
    headers.push_back("Δnet GPU MiB");
  }
  std::vector<std::vector<std::string>> configs;
  std::vector<std::vector<std::string>> stages;
  for (const json::Value& row : rows_of(report)) {
    configs.push_back(config_cells(report, row, comparing));
    // A row not yet measured keeps its place in the first table, where its status is shown, but is
    // left out of the stage table.
    if (row["statistics"].is_object()) stages.push_back(stage_cells(row));
  }
  return table(headers, configs) + "\n\n" +
         table({"Config", "Plan tok/s", "ABC tok/s", "Music tok/s", "LM s", "DiT s", "Decoder s", "Phys peak GiB",
                "Net GPU GiB"},
               stages);
}

std::string cards(const json::Value& report, bool comparing) {
  std::string out;
  for (const json::Value& row : rows_of(report)) {
    const std::vector<std::string> c = config_cells(report, row, comparing);
    out += fmt::format("\n{} · {} · {}\n", c[0], c[1], c[2]);
    // An unmeasured configuration is reduced to its heading of name, status and song count.
    if (!row["statistics"].is_object()) continue;
    const std::vector<std::string> s = stage_cells(row);
    out += fmt::format("  Audio {} s · total {} s · first {} s\n  RTF {} · song {}× · batch {}×\n", c[3], c[4], c[5],
                       c[6], c[7], c[8]);
    out += fmt::format("  Plan / ABC / Music tok/s   {} / {} / {}\n  LM / DiT / Decoder s       {} / {} / {}\n", s[1],
                       s[2], s[3], s[4], s[5], s[6]);
    out += fmt::format("  Peak GiB · physical {} · GPU increase {}\n", s[7], s[8]);
    if (comparing) out += fmt::format("  Δ batch {}% · Δ peak increase {} MiB\n", c[9], c[10]);
  }
  return out;
}

// Each distinct reason once, with the first row that gave it.
std::string reasons(const json::Value& report) {
  std::string out;
  std::vector<std::string> seen;
  for (const json::Value& row : rows_of(report)) {
    const std::string* reason = row["reason"].as_string();
    // The whole text is compared, so reasons that differ in a single character are both listed.
    if (!reason || std::find(seen.begin(), seen.end(), *reason) != seen.end()) continue;
    seen.push_back(*reason);
    out += fmt::format("\n{} · {}", label(row), *reason);
  }
  return out;
}

std::string recommendations(const json::Value& report) {
  const json::Array& rows = rows_of(report);
  std::string out;
  for (const auto& [title, key] : {std::pair{"Fastest song", "single_song"}, std::pair{"First audio", "first_audio"},
                                   std::pair{"Batch throughput", "batch"}}) {
    // A zero-based position in rows: with two rows, 1 names the second and 2 is skipped.
    const auto index = report["recommendations"][key]["row"].as_u64();
    // A row the report does not have names no configuration: no line, rather
    // than one with an empty label.
    if (!index || *index >= rows.size()) continue;
    out += fmt::format("\n{}: {}", title, label(rows[*index]));
  }
  return out;
}

// The two messages are independent; either, both or neither may appear, each on a line of its own.
// Shared by the full report and the run summary.
std::string errors(const json::Value& report) {
  std::string out;
  if (const std::string* error = report["error"].as_string()) out += "\n" + *error;
  if (const std::string* restore = report["restore_error"].as_string()) out += "\n" + *restore;
  return out;
}

// The report's id goes in the part after "#", which a browser keeps to itself and does not send to
// the server.
std::string workbench(std::string_view address, std::string_view id) {
  return fmt::format("\nWorkbench · {}/#profile/{}", address, id);
}

}  // namespace

// A row with backend "cpp", precision "int4", mode "stream" and concurrency 2 gives "cpp int4
// stream ×2".
std::string label(const json::Value& row) {
  return fmt::format("{} {} {} ×{}", text_of(row["backend"]), text_of(row["precision"]), text_of(row["mode"]),
                     row["concurrency"].dump());
}

std::string number(const json::Value& value) {
  if (!value.is_number()) return std::string(kNoNumber);
  return fmt::format("{:.1f}", *value.as_f64());
}

// The terminal test comes first, so the dimensions are not asked for when output goes to a file or
// pipe.
bool cards_fit() { return ::isatty(STDOUT_FILENO) == 1 && terminal::dimensions().columns <= 144; }

Result<std::string> report_text(const json::Value& report, const TextForm& form) {
  // Checked before anything is drawn, because the closing link needs it.
  auto id = client::id(report);
  if (!id) return fail(id.error());
  std::string out = fmt::format("{} · {} · {}\nSong means ± sample SD\n", text_or(report["device"]["gpu"]["name"], "Device"),
                                text_or(report["suite"]["name"], "v1"), text_of(report["version"]));
  out += form.cards ? cards(report, form.comparing) : tables(report, form.comparing);
  // Compared with JSON true, so a missing or mistyped field adds no note.
  if (report["device"]["unified_memory"] == json::Value(true)) {
    out += "\nNet GPU GiB subtracts pre-load device use from the sampled peak. Phys peak sums model process lifetime "
           "footprints.";
  }
  // Only an explicit false warns; a report without a comparison has null here and stays silent.
  if (report["comparison"]["compatible"] == json::Value(false)) {
    out += "\nThe baseline used a different suite or sampling recipe.";
  }
  out += reasons(report);
  out += recommendations(report);
  out += errors(report);
  out += fmt::format("\n{} · {}", text_of(report["status"]), text_of(report["id"]));
  if (const std::string* path = report["report_path"].as_string()) out += " · " + *path;
  if (const std::string* path = report["markdown_path"].as_string()) out += "\nMarkdown · " + *path;
  out += workbench(form.address, *id);
  return out;
}

Result<std::string> run_summary(const json::Value& report, std::string_view address) {
  auto id = client::id(report);
  if (!id) return fail(id.error());
  const json::Array& rows = rows_of(report);
  // A copy, or null when there are no rows. The references and pointers taken below point into it,
  // so it must outlive the loop.
  const json::Value row = rows.empty() ? json::Value() : rows.front();
  const json::Value& s = row["statistics"];
  std::string out = fmt::format("{} · {} · {} / {} songs\n", label(row), text_of(row["status"]),
                                report["completed_samples"].dump(), report["total_samples"].dump());
  for (const auto& [title, value, unit] :
       {std::tuple{"First audio", &s["first_pcm_seconds"]["mean"], " s"},
        std::tuple{"Realtime speed", &s["inverse_rtf"]["mean"], "×"},
        std::tuple{"Full song", &s["generation_seconds"]["mean"], " s"}}) {
    // A figure that is missing loses its whole line instead of showing a placeholder.
    if (value->is_number()) out += fmt::format("\n{:<14}{:.2f}{}", title, *value->as_f64(), unit);
  }
  const json::Value& peak = row["memory"]["device_peak_increase_mib"];
  if (peak.is_number()) out += fmt::format("\nPeak GPU increase   {:.2f} GiB", *peak.as_f64() / 1024.0);
  out += "\n\nSong     Plan     ABC    Music   tok/s";
  // Unlike the figures above, a missing rate here keeps its column through number's placeholder.
  if (const json::Array* samples = row["samples"].as_array()) {
    for (const json::Value& sample : *samples) {
      const json::Value& stages = sample["stages"];
      out += fmt::format("\n{:<4} {:>8} {:>7} {:>8}", text_of(sample["id"]), number(stages["plan"]["tok_s"]),
                         number(stages["abc"]["tok_s"]), number(stages["music"]["tok_s"]));
    }
  }
  if (const std::string* reason = row["reason"].as_string()) out += "\n" + *reason;
  out += errors(report);
  out += workbench(address, *id);
  return out;
}

// Anything but an array leaves rows empty, so the table is made from its headers alone.
std::string history_table(const json::Value& entries) {
  std::vector<std::vector<std::string>> rows;
  if (const json::Array* list = entries.as_array()) {
    for (const json::Value& entry : *list) {
      rows.push_back({text_of(entry["id"]), text_of(entry["version"]), text_of(entry["status"])});
    }
  }
  return table({"Report", "Version", "Status"}, rows);
}

Status write_output(const fs::path& path, const json::Value& report) {
  // The text after the file name's last dot, unless that dot begins the name.
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // "run.MD" gives "md" and so Markdown, while ".md" has no extension and gets JSON.
  const std::string extension = dot == std::string::npos || dot == 0 ? std::string() : lower(name.substr(dot + 1));
  const std::string bytes = extension == "md" ? profile_report::markdown(report) : report.dump_pretty();
  // The content is built before the file is opened, since opening empties an existing file. The
  // mode 0666 is narrowed by the process's umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail_errno(errno);
  auto written = write_all(fd, bytes);
  // close runs whether or not the write succeeded, so the descriptor is released; its own error is
  // reported only when there is no earlier write error to return.
  if (::close(fd) != 0 && written) return fail_errno(errno);
  return written;
}

Status save_report(const fs::path& path, const json::Value& report) {
  if (path.empty()) return fail("cannot make an empty path absolute");
  std::error_code ec;
  // A bare name like "base.json" has no parent directory until it is resolved against the working
  // directory, so this must precede the parent check.
  const fs::path target = fs::absolute(path, ec);
  if (ec) return fail(Error::system(ec.value()));
  if (target.parent_path().empty()) return fail("Missing state directory");
  return write_atomic(target, report.dump_pretty() + "\n");
}

}  // namespace tunewick::client::profile
