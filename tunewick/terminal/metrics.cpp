/*
 * Turns a song's events into samples per lane and renders them as text rows. event() picks a lane
 * from the event's kind and stage, then either replaces the lane's running sample or files a
 * finished one; rows() sums both for the speed and paints both on the bar. The bars share one
 * scale, from zero to the largest elapsed time seen, so filled parts shrink as time moves on.
 */
#include "tunewick/terminal/metrics.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace tunewick::terminal {
namespace {

// Indexed by LaneIndex, as is kColours, so the order of both must match that enum.
constexpr const char* kNames[] = {"Plan", "Score", "Music", "DiT", "Decoder"};
constexpr const char* kColours[] = {"35", "35", "35", "34", "32"};

std::string text_of(const json::Value& value) {
  const std::string* text = value.as_string();
  return text ? *text : std::string();
}

std::string token_text(const std::vector<Sample>& samples, double total) {
  std::uint64_t tokens = 0;
  bool counted_all = true;
  for (const Sample& sample : samples) {
    // One sample without a token count withholds the lane's rate, since the sum would be too low
    // for the total time.
    if (!sample.tokens) counted_all = false;
    tokens += sample.tokens.value_or(0);
  }
  if (counted_all && total > 0) {
    return fmt::format("{:.2f} s · {} tok · {:.1f} tok/s", total, tokens, static_cast<double>(tokens) / total);
  }
  return fmt::format("{:.2f} s · tok/s --", total);
}

std::vector<Sample> all_samples(const Lane& lane) {
  std::vector<Sample> samples;
  if (lane.current) samples.push_back(*lane.current);
  samples.insert(samples.end(), lane.samples.begin(), lane.samples.end());
  return samples;
}

}  // namespace

std::optional<double> counted(const json::Value& value) {
  const auto number = value.as_f64();
  if (!number || !std::isfinite(*number) || *number < 0) return std::nullopt;
  return *number == 0 ? 0.0 : *number;  // -0 reads 0
}

void Metrics::event(const json::Value& event) {
  const std::optional<double> elapsed = counted(event["elapsed"]);
  // Raised before the kind is examined, so events that fill no lane still stretch the bars' time
  // axis.
  latest_ = std::max(latest_, elapsed.value_or(0));
  const std::string kind = text_of(event["event"]);
  std::optional<LaneIndex> index;
  if (kind == "first_pcm") {
    if (!first_audio_ && elapsed) first_audio_ = elapsed;
    return;
  } else if (kind == "dit") {
    index = dit;
  } else if (kind == "decoder") {
    index = decoder;
  } else if (kind == "stage_end" || kind == "lm_progress") {
    const std::string stage = text_of(event["stage"]);
    if (stage == "abc") {
      score_expected_ = Expectation::yes;
      const std::string reason = text_of(event["reason"]);
      if (reason == "transcribed" || reason == "retained" || reason == "given") {
        // No sample is stored for a score that came from elsewhere.
        lanes_[score].provided = true;
        return;
      }
      index = score;
    } else if (stage == "plan") {
      index = plan;
    } else if (stage == "music") {
      index = music;
      // Music arriving while nothing is known about a score settles it as absent; a later abc
      // event still turns it to yes.
      if (score_expected_ == Expectation::unknown) score_expected_ = Expectation::no;
    }
  }
  if (!index) return;
  const std::optional<double> seconds = counted(event["seconds"]);
  if (!seconds) return;
  Sample sample{elapsed, event["tokens"].as_u64(), *seconds};
  Lane& lane = lanes_[*index];
  if (kind == "lm_progress") {
    // A report of nothing yet: the stage started again, and what it reported
    // before is a finished attempt.
    if (sample.seconds == 0 && sample.tokens == std::optional<std::uint64_t>(0) && lane.current &&
        lane.current->seconds > 0) {
      // Each progress report replaces the one before it. After 4 s, a report of 0 s and 0 tokens
      // therefore first files the 4 s as finished, or that time would vanish from the total.
      lane.samples.push_back(*lane.current);
    }
    lane.current = sample;
  } else {
    // The end report stands in for the running sample; keeping both would count the stage's time
    // twice.
    lane.current.reset();
    lane.samples.push_back(sample);
  }
}

std::string Metrics::speed(LaneIndex index) const {
  const Lane& lane = lanes_[index];
  const std::vector<Sample> samples = all_samples(lane);
  double total = 0;
  for (const Sample& sample : samples) total += sample.seconds;
  if (index == score && score_expected_ == Expectation::no) {
    return samples.empty() ? "not enabled" : token_text(samples, total);
  }
  if (samples.empty()) return lane.provided ? "provided score" : "--";
  if (index == dit || index == decoder) {
    return fmt::format("{:.2f} s · {:.2f} s/win · {} win", total, total / static_cast<double>(samples.size()),
                       samples.size());
  }
  return token_text(samples, total);
}

std::string Metrics::bar(const Lane& lane, std::size_t width) const {
  std::vector<bool> filled(width, false);
  if (latest_ > 0) {
    for (const Sample& sample : all_samples(lane)) {
      if (!sample.elapsed || sample.seconds <= 0) continue;
      const double scale = static_cast<double>(width) / latest_;
      // With width 20, latest_ 10, elapsed 5 and seconds 2, the scale is 2 cells per second and
      // cells 6 to 9 fill. Rounding outwards lets a sample shorter than one cell still show.
      const auto from = std::min(width, static_cast<std::size_t>(std::floor(std::max(*sample.elapsed - sample.seconds, 0.0) * scale)));
      const auto to = std::min(width, static_cast<std::size_t>(std::ceil(*sample.elapsed * scale)));
      for (std::size_t cell = from; cell < to; ++cell) filled[cell] = true;
    }
  }
  std::string out;
  for (bool cell : filled) out += cell ? "█" : "·";
  return out;
}

std::vector<Row> Metrics::rows(std::size_t bar_width) const {
  std::vector<Row> rows;
  for (std::size_t i = 0; i < lanes_.size(); ++i) {
    const auto index = static_cast<LaneIndex>(i);
    std::string text = bar_width == 0 ? fmt::format("  {:<7} {}", kNames[i], speed(index))
                                      : fmt::format("  {:<7} {}  {}", kNames[i], bar(lanes_[i], bar_width), speed(index));
    rows.push_back({std::move(text), kColours[i]});
  }
  return rows;
}

}  // namespace tunewick::terminal
