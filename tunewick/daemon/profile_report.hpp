// Benchmark reports as people read them: the statistics of a configuration
// row, the small texts every view of a row shares, the Markdown report, and
// the reference report that the program carries.
//
// A row is one measured configuration of a report (its samples are the
// songs it made). measure_row derives per-song figures into the samples
// whose status is "ok" and replaces the row's `statistics`: for each figure
// the count, mean and sample standard deviation (n - 1 divisor) over those
// songs, layout version 2. A value that is missing or of another type than a
// number counts nowhere, and a figure that comes out infinite or NaN is
// stored as null: nothing here fails.
//
// Pure functions over documents the caller owns; no state, no locks, no
// input or output. A row or report that is not a JSON object is left alone.
//
// It lives with the service, whose benchmark store writes and serves these
// reports; the client's benchmark views read rows through it too, from below.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/json.hpp"

namespace tunewick::profile_report {

// The layout version of a row's `statistics`.
inline constexpr int kStatisticsVersion = 2;

// {"n", "mean", "sd"} of the values, summed in list order; `sd` is null for
// a single value. Null for an empty list.
json::Value distribution(std::vector<double> values);

// The sum of the `seconds` of the sample's `windows` whose `event` is
// `event`; none when there is no such window, when `windows` is not a list,
// or when one of them has no numeric `seconds`.
std::optional<double> window_seconds(const json::Value& sample, std::string_view event);

// Writes the derived figures into the row's "ok" samples and replaces its
// `statistics`; a row without samples keeps what it had.
void measure_row(json::Value& row);

// Measures every row whose statistics are not of the current version.
void enrich(json::Value& report);

// The cell text of one statistic: its mean with `decimals` digits, then
// " ± " and its sd when that is a number; "—" for a mean that is not one.
std::string stat(const json::Value& row, std::string_view metric, int decimals);

// "{model} · {backend} {precision} · {mode} ×{concurrency}" of a row.
std::string name(const json::Value& row);

// The text made safe for one Markdown table cell: "|" escaped, line breaks
// turned into spaces.
std::string safe(std::string_view text);

// The value with `decimals` digits after the point, correctly rounded; "—"
// when it is not a number.
std::string fixed(const json::Value& value, int decimals);

// The report as a Markdown text (in Chinese). A comparison is shown only when
// the report already carries one.
std::string markdown(const json::Value& report);

// The reference report the program carries, with its rows measured: a new
// document on every call.
json::Value reference();

// The reference report's id, which no stored report can have.
inline constexpr std::string_view kReferenceId = "reference";

}  // namespace tunewick::profile_report
