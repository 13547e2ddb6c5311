// The panel at the bottom of standard error while the client follows a song
// on a live terminal: a status line with the phase and the audio made so far
// (a bar once the song's length is planned), the elapsed time and the time to
// first audio, the five speed lanes, and a timeline line.
//
// Its state comes only from the song's events and the status the service
// reports. Each draw first erases what the last draw wrote, moving up by
// exactly the screen lines it took (rows the terminal wrapped included, at
// the terminal's width of now), and writes only the rows that fit the
// terminal's height, so the panel redraws in place without scrolling. Lines
// printed above it (the plan, warnings) scroll away normally: the panel
// erases itself before each of them, and when it is dropped. Every text from
// the service is cleaned of control characters before it is shown.
//
// A failed write is ignored: the panel never fails the command. One thread.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/json.hpp"
#include "tunewick/terminal/metrics.hpp"
#include "tunewick/terminal/terminal.hpp"

namespace tunewick::terminal {

class Progress {
 public:
  // `out` and `size` are for tests; by default standard error and the
  // terminal's size, asked at every draw and clear.
  explicit Progress(Expectation score_expected, std::FILE* out = stderr, std::function<Size()> size = dimensions);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  ~Progress();

  // Applies one event of the song's log.
  void event(const json::Value& event);
  // Erases the panel and draws it again for the service's status.
  void draw(std::string_view status);
  // Erases the panel from the terminal.
  void clear();
  // Erases the panel and prints one line in its place.
  void message(std::string_view text);
  // Erases the panel, prints its rows once more and the outcome line.
  void finish(std::string_view status);

  // The panel's rows for the status.
  std::vector<Row> panel(std::string_view status) const;

  std::optional<double> planned_duration() const { return planned_duration_; }
  const std::string& phase() const { return phase_; }
  double audio_seconds() const { return audio_seconds_; }
  const Metrics& metrics() const { return metrics_; }

 private:
  void plan(const json::Value& metadata);
  void write(std::string_view text);
  Size size() const { return size_(); }
  std::string elapsed() const;

  std::optional<double> planned_duration_;
  Metrics metrics_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::string phase_ = "Waiting";
  double audio_seconds_ = 0;
  std::vector<std::size_t> drawn_;  // display width of each row on screen
  std::FILE* out_;
  std::function<Size()> size_;
};

}  // namespace tunewick::terminal
