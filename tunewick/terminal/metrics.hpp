// The speed lanes of a song's progress panel: one row per stage of the
// generation (Plan, Score, Music, DiT, Decoder) with the time the stage
// worked, its speed and, as a bar, when it ran within the attempt.
//
// `Metrics` is fed every event of the song's log as the client receives it
// and keeps only what the events' own fields say: the stages' timing reports
// ("lm_progress" while a stage runs, "stage_end" when it ends, one "dit" or
// "decoder" per audio window) become samples of their lane. A number counts
// only when it is finite and not negative; a malformed event or field is
// ignored, never an error.
//
// Plain data of one follow, used on one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/json.hpp"

namespace tunewick::terminal {

// Whether the song has a score stage: the panel's creator knows it from the
// command, events may settle it.
enum class Expectation { unknown, yes, no };

// One line of a live view and its colour code ("36", "1;36").
struct Row {
  std::string text;
  std::string colour;
  friend bool operator==(const Row&, const Row&) = default;
};

struct Sample {
  std::optional<double> elapsed;  // the event's time since the attempt started
  std::optional<std::uint64_t> tokens;
  double seconds = 0;  // how long the stage worked
};

struct Lane {
  std::optional<Sample> current;  // a stage still running
  std::vector<Sample> samples;    // finished, in arrival order
  bool provided = false;          // the Score lane only: the score came from elsewhere
};

class Metrics {
 public:
  enum LaneIndex : std::size_t { plan, score, music, dit, decoder };

  explicit Metrics(Expectation score_expected = Expectation::unknown) : score_expected_(score_expected) {}

  // Applies one event of the song's log.
  void event(const json::Value& event);
  // The five lane rows in lane order; `bar_width` 0 leaves the bar out.
  std::vector<Row> rows(std::size_t bar_width) const;

  std::optional<double> first_audio() const { return first_audio_; }
  double latest() const { return latest_; }
  Expectation score_expected() const { return score_expected_; }
  void expect_score(Expectation expected) { score_expected_ = expected; }
  const Lane& lane(LaneIndex index) const { return lanes_[index]; }

 private:
  std::string speed(LaneIndex index) const;
  std::string bar(const Lane& lane, std::size_t width) const;

  std::optional<double> first_audio_;
  std::array<Lane, 5> lanes_;
  double latest_ = 0;
  Expectation score_expected_ = Expectation::unknown;
};

// A number of an event that counts: finite and not negative (-0 reads 0).
std::optional<double> counted(const json::Value& value);

}  // namespace tunewick::terminal
