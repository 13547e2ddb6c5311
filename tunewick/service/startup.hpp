// What the client shows while the service's models start, and the service's
// log line for each model load.
//
// `Progress` draws the start-up tree of GET /api/startup on standard error:
// the back ends, the device, the GPUs and their memory, the models folder,
// one row per model component with its state and its load and warm-up
// times, and a status line. On a live terminal the tree is redrawn in place
// with a spinner and colours; elsewhere only the final tree is printed, once,
// when the service is ready or has failed. Every text from the service is
// cleaned of control characters before it is shown.
//
// A Progress lives for one readiness wait on the client's main thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "shared/json.hpp"

namespace tunewick::service::startup {

class Progress {
 public:
  // Live when standard error is a terminal and TERM is set to something but "dumb".
  Progress();
  explicit Progress(bool live) : live_(live) {}

  // Draws one frame of the start-up document after `elapsed` seconds; on a
  // file only the first frame that reports "ready" or "failed".
  void update(const json::Value& document, double elapsed);

  bool live() const { return live_; }
  bool done() const { return done_; }
  // Some frame was drawn.
  bool drawn() const { return lines_drawn_ > 0; }

 private:
  std::size_t lines_drawn_ = 0;
  bool live_ = false;
  bool done_ = false;
};

// The tree's lines, each cut to `width` display columns.
std::vector<std::string> tree(const json::Value& document, std::size_t width, double elapsed);

// `text` cut to `width` display columns, with "…" when it was cut.
std::string fit(const std::string& text, std::size_t width);

// The display line of one model-load event, by its `status`:
//   loading  "Loading {name} [{backend}] — {path}"
//   loaded   "Loaded {name} [{backend}]{duration} — {path}"
//   failed   "Failed to load {name} [{backend}]{duration}: {error}"
// and no line for any other status. A missing or non-text `name`, `backend`,
// `path` or `error` reads "unknown"; control characters in them become
// spaces, so a worker's text cannot move the cursor or forge a line. The
// duration is " in {seconds} s" with two decimals when `seconds` is a finite
// number that is not negative, else empty.
std::optional<std::string> model_line(const json::Value& event);

}  // namespace tunewick::service::startup
