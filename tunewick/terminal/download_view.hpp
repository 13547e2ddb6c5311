// How a model download shows its progress on standard error.
//
// On a live terminal (terminal::enabled) the view draws a bar per file, with
// its bytes, and a total bar with the bytes, the rate and the time left; it
// redraws in place at most twice a second and once more, whole, when the
// download ends, so the last state stays on the screen. Elsewhere it writes
// plain lines that a log keeps as they are, without a cursor movement:
//   - `totals`: "  52.3%  1.21 / 2.31 GiB  4.0 MiB/s  dit/model.safetensors"
//     each time another file starts or a check or a retry begins, else at
//     most every 5 s, and once at a complete end;
//   - `names`: each file's name once, when it is first reported (by the
//     check of what lies on disk, or by its download).
// `quiet` writes nothing.
//
// The view follows fetch::download's reports: a file's first report of the
// fetching pass gives its starting point, the next one the bytes a partial
// file already held, and every later one what arrived. The rate counts only
// bytes that arrived, over the last ten samples taken at most every 0.5 s.
// File names are cleaned of control characters before they are shown.
//
// One thread: the download's calling thread. A failed write is ignored: the
// view never fails the download.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "shared/fetch.hpp"
#include "tunewick/terminal/terminal.hpp"

namespace tunewick::terminal {

class DownloadView {
 public:
  enum class Style { quiet, bars, totals, names };
  using Clock = std::chrono::steady_clock;

  struct File {
    std::string name;  // as the reports name it
    std::uint64_t size = 0;
  };

  // `out` and `size` are for tests; by default standard error and the
  // terminal's size, asked at every draw.
  DownloadView(Style style, std::vector<File> files, std::FILE* out = stderr, std::function<Size()> size = dimensions);
  DownloadView(const DownloadView&) = delete;
  DownloadView& operator=(const DownloadView&) = delete;
  // Ends the view as end(false) does, unless it was ended.
  ~DownloadView();

  // Nothing when quiet (--quiet or --json), bars on a live terminal, else
  // the plain style given.
  static Style style_for(bool quiet, bool json, Style plain);

  // One progress report of a download.
  void report(const fetch::Progress& progress, Clock::time_point now = Clock::now());
  // The download ended; when `complete`, every file counts as done.
  void end(bool complete, Clock::time_point now = Clock::now());

  // The bars view's lines for a terminal of this size: at most rows - 1,
  // each at most columns - 3 wide.
  std::vector<std::string> frame(Size size) const;

  // Bytes that arrived per second over the sample window; 0 before two
  // samples differ.
  double rate() const;

 private:
  struct Row {
    File file;
    std::uint64_t done = 0;
    std::uint64_t base = 0;  // the report's bytes_done when the fetching pass reached the file
    unsigned reports = 0;    // reports of the fetching pass for this file
    unsigned files_done = 0;  // the pass's finished files when it reached this one
    bool finished = false;   // present, or fetched and verified
  };

  Row* row(const std::string& name);
  void follow(Row& row, const fetch::Progress& progress);
  void sample(Clock::time_point now, bool force);
  void draw(Clock::time_point now);
  void erase();
  void write(const std::string& text);
  std::string totals_line() const;
  std::string prefix() const;

  Style style_;
  std::vector<Row> rows_;
  std::FILE* out_;
  std::function<Size()> size_;
  std::uint64_t total_ = 0;
  std::uint64_t arrived_ = 0;  // bytes that came over the network
  std::uint32_t retries_ = 0;  // of the last report
  bool checking_ = false;      // the last report's file is being verified
  Row* current_ = nullptr;     // the file the fetching pass is on
  std::string reported_;       // the last report's file
  std::set<std::string> named_;  // the names written in the names style
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;  // (time, bytes arrived)
  std::optional<Clock::time_point> drawn_at_;
  std::string line_key_;  // file and prefix of the last totals line
  std::vector<std::size_t> drawn_;  // display width of each line on the screen
  bool ended_ = false;
};

// A byte count as people read it: "512 B", "1.5 KiB", "3.2 MiB", "1.21 GiB".
std::string bytes_text(std::uint64_t bytes);

}  // namespace tunewick::terminal
