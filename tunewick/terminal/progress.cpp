/*
 * Turns the song's events into a few fields and lays those out as rows that are drawn, erased and
 * drawn again. event() feeds Metrics and then updates the phase, the audio length and the plan;
 * panel() reads that state without changing it, and draw() and finish() print its rows. drawn_
 * ties the output together: draw() records the width of each row it writes, and clear() turns
 * those widths into the cursor move that removes them. For that reason plan(), message(), draw()
 * and finish() call clear() before they print.
 */
#include "tunewick/terminal/progress.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace tunewick::terminal {
namespace {

// A value that is not a string reads as empty text, which matches none of the kinds and stages
// compared in event().
std::string text_of(const json::Value& value) {
  const std::string* text = value.as_string();
  return text ? *text : std::string();
}

// A key without an entry is shown as it came, so a new metadata field still gets its line in the
// plan.
std::string label_of(std::string_view key) {
  static const std::pair<std::string_view, std::string_view> kLabels[] = {
      {"bpm", "Tempo"},  {"caption", "Caption"},   {"keyscale", "Key"},
      {"duration", "Duration"}, {"language", "Language"}, {"timesignature", "Meter"}};
  for (const auto& [name, label] : kLabels) {
    if (name == key) return std::string(label);
  }
  return std::string(key);
}

// Sizes are unsigned, so a plain 3 - 5 would wrap to a huge number; less(3, 5) is 0.
std::size_t less(std::size_t value, std::size_t by) { return value > by ? value - by : 0; }

std::string repeated(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

}  // namespace

Progress::Progress(Expectation score_expected, std::FILE* out, std::function<Size()> size)
    : metrics_(score_expected), out_(out), size_(std::move(size)) {}

Progress::~Progress() { clear(); }

void Progress::write(std::string_view text) { std::fwrite(text.data(), 1, text.size(), out_); }

// Counts from the construction of the object. Minutes are not split into hours: 3725 seconds show
// as 62:05.
std::string Progress::elapsed() const {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count();
  return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

void Progress::event(const json::Value& event) {
  // Metrics gets the event whatever its kind; a kind without a branch below changes nothing else
  // here.
  metrics_.event(event);
  const std::string kind = text_of(event["event"]);
  const std::string stage = text_of(event["stage"]);
  if (kind == "abc" || kind == "abc_final") {
    metrics_.expect_score(Expectation::yes);
    phase_ = "Writing score";
  } else if (kind == "dit" || kind == "decoder" || (kind == "stage_end" && stage == "music")) {
    phase_ = "Rendering";
  } else if (kind == "delta" || kind == "lm_progress") {
    if (stage == "abc") phase_ = "Writing score";
    if (stage == "music") phase_ = "Composing";
    if (stage == "plan") phase_ = "Planning";
  } else if (kind == "audio") {
    const auto end = event["end"].as_f64();
    // An end of 96000 becomes 2.0 seconds. The result replaces the earlier one instead of adding
    // to it, and an end that is not a number sets it back to 0.
    audio_seconds_ = end ? *end / 48000.0 : 0.0;
    phase_ = "Generating";
  } else if (kind == "warning") {
    message("Warning: " + text_of(event["message"]));
  } else if (kind == "metadata") {
    plan(event["metadata"]);
    phase_ = "Composing";
  }
}

void Progress::plan(const json::Value& metadata) {
  const auto duration = metadata["duration"].as_f64();
  // panel() divides by this value, so only a finite number above zero is kept. Anything else also
  // drops the duration of an earlier plan, and the panel returns to the line without a bar.
  planned_duration_ = duration && std::isfinite(*duration) && *duration > 0 ? duration : std::nullopt;
  clear();
  write("\n  " + colored("PLAN", "1;36") + "\n");
  const std::size_t width = less(size().columns, 1);
  if (const json::Object* members = metadata.as_object()) {
    for (const auto& [key, value] : *members) {
      std::string shown = value.is_string() ? *value.as_string() : value.dump();
      if (key == "bpm") shown += " BPM";
      if (key == "duration") shown += " s";
      const std::string label = fit(label_of(key), 9);
      // The label is cut and padded to 9 columns, so the prefix takes 4 + 9 + 1 = 14 and the
      // values line up.
      const std::string prefix = "  │ " + label + std::string(less(9, display_width(label)), ' ') + " ";
      const std::size_t prefix_width = display_width(prefix);
      // Continuation lines repeat the 4 columns of the rule and add 14 - 4 = 10 spaces, which puts
      // them under the value's first line.
      const std::string indent = "  │ " + std::string(less(prefix_width, 4), ' ');
      const std::vector<std::string> pieces = wrap(shown, less(width, prefix_width));
      for (std::size_t i = 0; i < pieces.size(); ++i) write((i == 0 ? prefix : indent) + pieces[i] + "\n");
    }
  }
  write("\n");
  std::fflush(out_);
}

std::vector<Row> Progress::panel(std::string_view status) const {
  const Size screen = size();
  const std::string label = status == "pausing" ? "Pausing" : status == "queued" ? "Queued" : phase_;
  const std::size_t width = less(screen.columns, 1);
  std::vector<Row> rows;

  std::string first;
  if (planned_duration_) {
    // Audio can run past the plan; the clamp keeps `full` from exceeding `bar`, so `bar - full`
    // below cannot wrap.
    const double share = std::clamp(audio_seconds_ / *planned_duration_, 0.0, 1.0);
    const std::string numbers = fmt::format("{:.1f} / {:.1f} s  {:>3}%", audio_seconds_, *planned_duration_,
                                            static_cast<long>(std::lround(share * 100)));
    // The 5 columns are the two leading spaces, both brackets and the space before the numbers.
    // With a width of 79 and 19 columns of numbers, 55 are left and the bar takes its maximum of
    // 40.
    const std::size_t room = display_width(numbers) + 5;
    const std::size_t bar = std::min<std::size_t>(less(width, room), 40);
    if (room < width) {
      // Rounds down while the percentage rounds to nearest: at 99.6% the text says 100% but 39 of
      // 40 cells are full.
      const auto full = static_cast<std::size_t>(std::floor(share * static_cast<double>(bar)));
      first = "  [" + repeated("█", full) + repeated("░", bar - full) + "] " + numbers;
    } else {
      first = numbers;
    }
  } else {
    first = fmt::format("  {} · {:.1f} s audio", label, audio_seconds_);
  }
  rows.push_back({fit(first, width), "36"});

  const std::string first_audio =
      metrics_.first_audio() ? fmt::format("{:.2f} s", *metrics_.first_audio()) : std::string("--");
  for (const std::string& piece :
       wrap(fmt::format("Elapsed {} (CLI) · First audio {} (engine)", elapsed(), first_audio), less(screen.columns, 3))) {
    rows.push_back({"  " + piece, "2"});
  }

  // Testing the width first keeps the subtraction from wrapping: 70 columns give a bar of 12, 88
  // or more give 30.
  const std::size_t bar_width = width >= 70 ? std::min<std::size_t>(width - 58, 30) : 0;
  for (const Row& lane : metrics_.rows(bar_width)) {
    if (display_width(lane.text) <= width) {
      rows.push_back(lane);
      continue;
    }
    for (const std::string& piece : wrap(lane.text, less(screen.columns, 3))) rows.push_back({"  " + piece, lane.colour});
  }

  rows.push_back({fit(fmt::format("  Timeline: 0 → {:.2f} s (engine)", metrics_.latest()), width), "2"});
  return rows;
}

void Progress::draw(std::string_view status) {
  clear();
  const std::vector<Row> rows = panel(status);
  if (rows.empty()) return;
  const std::size_t height = less(size().rows, 1);
  // Line feeds go between rows and not after the last, so the cursor stays on the last row, where
  // erase_drawn() expects it.
  std::string out = colored(rows.front().text, rows.front().colour);
  drawn_.push_back(display_width(rows.front().text));
  for (std::size_t i = 1; i < rows.size() && drawn_.size() < height; ++i) {
    out += "\n" + colored(rows[i].text, rows[i].colour);
    drawn_.push_back(display_width(rows[i].text));
  }
  write(out);
  std::fflush(out_);
}

void Progress::clear() {
  if (drawn_.empty()) return;
  write(erase_drawn(drawn_, size().columns));
  std::fflush(out_);
  drawn_.clear();
}

void Progress::message(std::string_view text) {
  clear();
  write("  " + clean(text) + "\n");
  std::fflush(out_);
}

// These rows end in line feeds and are not recorded in drawn_, so neither a later clear() nor the
// destructor removes them. The height limit of draw() does not apply.
void Progress::finish(std::string_view status) {
  clear();
  std::string out;
  for (const Row& row : panel(status)) out += colored(row.text, row.colour) + "\n";
  // Failure is the default, so a status that matches no branch below is reported as failed.
  const char* symbol = "×";
  const char* label = "Failed";
  const char* colour = "31";
  if (status == "paused") {
    symbol = "Ⅱ";
    label = "Paused";
    colour = "33";
  } else if (status == "stopped") {
    symbol = "■";
    label = "Stopped";
    colour = "33";
  } else if (status == "complete") {
    symbol = "✓";
    label = "Audio ready";
    colour = "32";
  }
  out += fmt::format("  {} {}  ·  {:.1f} s audio  ·  {} elapsed\n", colored(symbol, colour), label, audio_seconds_,
                     elapsed());
  write(out);
  std::fflush(out_);
}

}  // namespace tunewick::terminal
