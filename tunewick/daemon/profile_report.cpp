/*
 * Derives per-song figures from a row's raw samples, sums them up as statistics, and formats the
 * result as short texts. enrich hands measure_row each row whose statistics are not of the current
 * version. measure_row must run derive over the ok samples before statistics reads the list,
 * because the summaries take fields such as `rtf` that derive has just written. The text functions
 * at the end only read a row and change nothing in it.
 */
#include "tunewick/daemon/profile_report.hpp"

#include <array>
#include <cmath>
#include <utility>

#include <fmt/format.h>

namespace tunewick::profile_report {
namespace {

// These names are keys in a sample's `stages` and again in the row's `statistics`, so the Markdown
// report depends on them too.
constexpr std::array<std::string_view, 3> kStages = {"plan", "abc", "music"};

// The per-song figures of the statistics, in the order they are written.
constexpr std::array<std::string_view, 11> kMetrics = {
    "audio_seconds", "generation_seconds", "first_pcm_seconds", "rtf",
    "ar_seconds",    "dit_seconds",        "condition_seconds", "decoder_seconds",
    "other_seconds", "playback_wait_seconds", "export_seconds"};

constexpr std::string_view kMissing = "—";

// Null, text and other types all give none, so callers test one optional instead of each type.
std::optional<double> number(const json::Value& value) {
  if (!value.is_number()) return std::nullopt;
  return value.as_f64();
}

bool is_ok(const json::Value& sample) { return json::text_is(sample, "status", "ok"); }

// A computed figure: null unless it is finite.
json::Value figure(double value) { return std::isfinite(value) ? json::Value::floating(value) : json::Value(); }
json::Value figure(std::optional<double> value) { return value ? figure(*value) : json::Value(); }

// Missing, or present as null: the figures a sample may already carry.
bool absent(const json::Value& sample, std::string_view key) {
  const json::Value* found = sample.find(key);
  return !found || found->is_null();
}

// From the first span's start to the first token of the first span that
// carries both times; null when the list is empty or no span does.
json::Value first_token_seconds(const json::Array& spans) {
  if (spans.empty()) return json::Value();
  const std::optional<double> start0 = number(spans.front()["start"]);
  // Without the first span's start there is no origin to measure from, so later spans are not
  // tried.
  if (!start0) return json::Value();
  for (const json::Value& span : spans) {
    auto start = number(span["start"]);
    auto first = number(span["first_output_seconds"]);
    // `first_output_seconds` counts from its own span's start. With spans starting at 10 and 14,
    // where only the second has a first output, at 0.5, the result is (0.5 + 14) - 10 = 4.5.
    if (start && first) return figure((*first + *start) - *start0);
  }
  return json::Value();
}

// Sum of three numbers in a fixed order, or none when one is missing.
std::optional<double> stage_sum(const json::Value& stages, std::string_view field) {
  double total = 0.0;
  for (std::string_view stage : kStages) {
    auto value = number(stages[stage][field]);
    // One missing stage voids the sum: a partial total would read as a complete but faster run.
    if (!value) return std::nullopt;
    total += *value;
  }
  return total;
}

// `rtf` is replaced whenever it can be computed, while the stage, DiT, decoder and condition
// seconds are filled in only where absent. `other_seconds` comes last because it reads back three
// of those fields.
void derive(json::Value& sample, bool whole_single) {
  if (json::Value* stages = sample.find("stages"); stages && stages->is_object()) {
    for (std::string_view stage : kStages) {
      json::Value* entry = stages->find(stage);
      const json::Array* spans = entry ? (*entry)["spans"].as_array() : nullptr;
      if (spans) entry->set("first_token_seconds", first_token_seconds(*spans));
    }
  }
  auto audio = number(sample["audio_seconds"]);
  auto generation = number(sample["generation_seconds"]);
  // 30 s of generation for 120 s of audio gives 0.25. With no audio length above zero, an `rtf`
  // the sample already carries stays.
  if (audio && generation && *audio > 0) sample.set("rtf", figure(*generation / *audio));
  if (absent(sample, "ar_seconds")) sample.set("ar_seconds", figure(stage_sum(sample["stages"], "seconds")));
  if (absent(sample, "dit_seconds")) sample.set("dit_seconds", figure(window_seconds(sample, "dit")));
  if (absent(sample, "decoder_seconds")) sample.set("decoder_seconds", figure(window_seconds(sample, "decoder")));
  if (absent(sample, "condition_seconds")) {
    sample.set("condition_seconds", figure(window_seconds(sample, "dit_condition")));
  }
  if (!whole_single) return;
  // Only a single whole song has one clock for all its parts; the DiT's
  // condition runs beside the language model, so it covers nothing more.
  auto ar = number(sample["ar_seconds"]);
  auto dit = number(sample["dit_seconds"]);
  auto decoder = number(sample["decoder_seconds"]);
  if (!ar || !dit || !decoder || !generation) return;
  // With 20 s of language model, 12 s of DiT and 5 s of decoder, 37 s are covered, so a generation
  // of 40 s leaves 3 s. Parts that add up to more than the whole write nothing, so no negative
  // remainder is stored.
  const double covered = (*dit + *ar) + *decoder;
  if (*generation >= covered) sample.set("other_seconds", figure(*generation - covered));
}

// The distribution of one field over the ok samples, read by `field`.
template <class Read>
json::Value over(const json::Array& samples, Read read) {
  std::vector<double> values;
  for (const json::Value& sample : samples) {
    // Each field has its own `n`: an ok song without this field is left out of this distribution
    // but still counts in the others.
    if (!is_ok(sample)) continue;
    if (auto value = number(read(sample))) values.push_back(*value);
  }
  return distribution(std::move(values));
}

json::Value statistics(const json::Array& samples) {
  json::Value stats = json::Value::object();
  stats.set("version", kStatisticsVersion);
  for (std::string_view metric : kMetrics) {
    // The explicit reference return type keeps the lambda from copying the value out of the
    // sample.
    stats.set(metric, over(samples, [&](const json::Value& s) -> const json::Value& { return s[metric]; }));
  }
  json::Value stages = json::Value::object();
  for (std::string_view stage : kStages) {
    // The stage's own name holds its speed; its token count and times go under `ar_stages`.
    stats.set(stage, over(samples, [&](const json::Value& s) -> const json::Value& { return s["stages"][stage]["tok_s"]; }));
    json::Value parts = json::Value::object();
    for (std::string_view field : {"tokens", "seconds", "first_token_seconds"}) {
      parts.set(field, over(samples, [&](const json::Value& s) -> const json::Value& { return s["stages"][stage][field]; }));
    }
    stages.set(stage, std::move(parts));
    // Set first after `plan`, which places it between `plan` and `abc`;
    // later sets keep that place.
    stats.set("ar_stages", stages);
  }

  auto mean = number(stats["rtf"]["mean"]);
  // No usable mean, or one of zero, leaves out both `speed` and `inverse_rtf`, which avoids
  // dividing by zero.
  if (mean && *mean > 0) {
    const double m = *mean;
    stats.set("speed", figure(1.0 / m));
    json::Value inverse = json::Value::object();
    inverse.set("mean", figure(1.0 / m));
    inverse.set("n", stats["rtf"]["n"]);
    // First-order propagation of the spread of 1/x.
    auto sd = number(stats["rtf"]["sd"]);
    // The spread is sd / mean²: a mean of 0.25 with an sd of 0.01 becomes a speed of 4 with an sd
    // of 0.01 / 0.0625 = 0.16.
    inverse.set("sd", sd ? figure(*sd / (m * m)) : json::Value());
    stats.set("inverse_rtf", std::move(inverse));
  }
  return stats;
}

}  // namespace

json::Value distribution(std::vector<double> values) {
  if (values.empty()) return json::Value();
  const double n = static_cast<double>(values.size());
  double sum = 0.0;
  for (double x : values) sum += x;
  const double mean = sum / n;
  json::Value sd;
  // A single value would divide by n - 1 = 0. For 2, 4 and 6 the mean is 4, the squares add up to
  // 8, and the sd is √(8 / 2) = 2.
  if (values.size() > 1) {
    double squares = 0.0;
    for (double x : values) squares += (x - mean) * (x - mean);
    sd = figure(std::sqrt(squares / (n - 1)));
  }
  json::Value out = json::Value::object();
  out.set("n", static_cast<unsigned long long>(values.size()));
  out.set("mean", figure(mean));
  out.set("sd", std::move(sd));
  return out;
}

std::optional<double> window_seconds(const json::Value& sample, std::string_view event) {
  const json::Array* windows = sample["windows"].as_array();
  if (!windows) return std::nullopt;
  // Stays empty until a window matches, which keeps "no such window" apart from a true sum of 0.
  std::optional<double> total;
  for (const json::Value& window : *windows) {
    if (!json::text_is(window, "event", event)) continue;
    auto seconds = number(window["seconds"]);
    if (!seconds) return std::nullopt;
    total = total.value_or(0.0) + *seconds;
  }
  return total;
}

void measure_row(json::Value& row) {
  if (!row.is_object()) return;
  const bool whole_single = json::text_is(row, "mode", "whole") && row["concurrency"].is_integer() &&
                            row["concurrency"].as_i64() == 1;
  json::Value* samples = row.find("samples");
  json::Array* list = samples ? samples->as_array() : nullptr;
  if (!list || list->empty()) return;
  for (json::Value& sample : *list) {
    // Samples that are not ok stay in the list untouched; the statistics pass over them by the
    // same status test.
    if (sample.is_object() && is_ok(sample)) derive(sample, whole_single);
  }
  row.set("statistics", statistics(*list));
}

void enrich(json::Value& report) {
  json::Value* rows = report.is_object() ? report.find("rows") : nullptr;
  json::Array* list = rows ? rows->as_array() : nullptr;
  if (!list) return;
  for (json::Value& row : *list) {
    const json::Value& version = row["statistics"]["version"];
    // `version` refers into the row and must not be read after measure_row, which replaces the
    // `statistics` it points to.
    if (!(version.is_integer() && version.as_i64() == kStatisticsVersion)) measure_row(row);
  }
}

std::string fixed(const json::Value& value, int decimals) {
  auto x = number(value);
  if (!x || !std::isfinite(*x)) return std::string(kMissing);
  // The inner braces take the number of digits from `decimals`: 0.25 with 3 gives "0.250".
  return fmt::format("{:.{}f}", *x, decimals);
}

std::string stat(const json::Value& row, std::string_view metric, int decimals) {
  const json::Value& entry = row["statistics"][metric];
  std::string text = fixed(entry["mean"], decimals);
  // A figure measured on one song has a null sd, so only its mean is shown.
  if (number(entry["sd"])) text += " ± " + fixed(entry["sd"], decimals);
  return text;
}

std::string name(const json::Value& row) {
  auto text_or = [&](std::string_view key, std::string_view fallback) {
    const std::string* found = row[key].as_string();
    return found ? *found : std::string(fallback);
  };
  std::string backend = text_or("backend", kMissing);
  // Only the label changes here; code that compares rows must go on using the raw `backend` value.
  if (backend == "pytorch") backend = "vLLM + PyTorch";
  const std::string mode = json::text_is(row, "mode", "whole")    ? "整曲"
                           : json::text_is(row, "mode", "stream") ? "流式"
                                                                  : std::string(kMissing);
  return fmt::format("{} · {} {} · {} ×{}", text_or("model", "Brevix"), backend, text_or("precision", kMissing), mode,
                     row["concurrency"].dump());
}

std::string safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Going byte by byte is sound for UTF-8, since no byte of a multi-byte character equals "|" or a
  // line break. A "\r\n" pair becomes two spaces.
  for (char c : text) {
    if (c == '|') {
      out += "\\|";
    } else if (c == '\n' || c == '\r') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace tunewick::profile_report
