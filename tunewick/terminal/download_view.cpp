#include "tunewick/terminal/download_view.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace tunewick::terminal {
namespace {

using namespace std::chrono_literals;

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr auto kDrawEvery = 500ms;
constexpr auto kSampleEvery = 500ms;
constexpr auto kLineEvery = 5s;
constexpr std::size_t kSamples = 10;

std::size_t less(std::size_t value, std::size_t by) { return value > by ? value - by : 0; }

std::string repeated(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

double share(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return done > 0 ? 1.0 : 0.0;
  return std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
}

std::string bar(double part, std::size_t width) {
  const auto full = static_cast<std::size_t>(std::floor(part * static_cast<double>(width)));
  return "[" + repeated("█", full) + repeated("░", width - full) + "]";
}

// `text` cut or padded with spaces to exactly `width` columns.
std::string column(std::string_view text, std::size_t width) {
  std::string out = fit(text, width);
  return out + std::string(less(width, display_width(out)), ' ');
}

std::string time_left(std::uint64_t missing, double rate) {
  if (missing == 0) return "done";
  if (rate <= 0) return "-- left";
  const auto seconds = static_cast<std::uint64_t>(std::ceil(static_cast<double>(missing) / rate));
  if (seconds < 60) return fmt::format("{} s left", seconds);
  if (seconds < 3600) return fmt::format("{} min {} s left", seconds / 60, seconds % 60);
  return fmt::format("{} h {} min left", seconds / 3600, seconds / 60 % 60);
}

}  // namespace

std::string bytes_text(std::uint64_t bytes) {
  const auto value = static_cast<double>(bytes);
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (value < kMiB) return fmt::format("{:.1f} KiB", value / 1024.0);
  if (value < kGiB) return fmt::format("{:.1f} MiB", value / kMiB);
  return fmt::format("{:.2f} GiB", value / kGiB);
}

DownloadView::DownloadView(Style style, std::vector<File> files, std::FILE* out, std::function<Size()> size)
    : style_(style), out_(out), size_(std::move(size)) {
  for (File& file : files) {
    total_ += file.size;
    rows_.push_back(Row{std::move(file)});
  }
}

DownloadView::~DownloadView() {
  if (!ended_) end(false);
}

DownloadView::Style DownloadView::style_for(bool quiet, bool json, Style plain) {
  if (quiet || json) return Style::quiet;
  return enabled(quiet, json) ? Style::bars : plain;
}

DownloadView::Row* DownloadView::row(const std::string& name) {
  for (Row& r : rows_) {
    if (r.file.name == name) return &r;
  }
  return nullptr;
}

void DownloadView::follow(Row& r, const fetch::Progress& progress) {
  // A check of what lies on disk comes before the fetching pass reaches the
  // file and says nothing about its bytes.
  if (progress.checking) return;
  if (current_ != &r) {
    // The fetching pass goes through the files in order: the one it leaves
    // is finished, present or fetched and verified.
    if (current_) {
      current_->done = current_->file.size;
      current_->finished = true;
    }
    current_ = &r;
    r.base = progress.bytes_done;
    r.files_done = progress.files_done;
    r.reports = 0;
  }
  const std::uint64_t now = progress.bytes_done > r.base ? progress.bytes_done - r.base : 0;
  // The report after the first one names the bytes a partial file already
  // held: present, not arrived.
  if (++r.reports > 2 && now > r.done) arrived_ += now - r.done;
  r.done = std::min(now, r.file.size);
  // The pass counts a file among its finished ones once it is verified.
  if (progress.files_done > r.files_done) r.finished = true;
}

void DownloadView::report(const fetch::Progress& progress, Clock::time_point now) {
  if (style_ == Style::quiet || ended_) return;
  retries_ = progress.retries;
  checking_ = progress.checking;
  if (Row* r = row(progress.file)) follow(*r, progress);
  reported_ = progress.file;
  sample(now, false);

  switch (style_) {
    case Style::names:
      // The check of what lies on disk names the files before their
      // download does: each is named the first time only.
      if (named_.insert(progress.file).second) write(clean(progress.file) + "\n");
      break;
    case Style::totals: {
      // Another file or another state is worth a line; the same one only
      // now and then.
      const std::string key = progress.file + "\n" + prefix();
      if (key != line_key_ || !drawn_at_ || now - *drawn_at_ >= kLineEvery) {
        line_key_ = key;
        drawn_at_ = now;
        write(totals_line() + "\n");
      }
      break;
    }
    case Style::bars:
      if (!drawn_at_ || now - *drawn_at_ >= kDrawEvery) draw(now);
      break;
    case Style::quiet:
      break;
  }
}

void DownloadView::end(bool complete, Clock::time_point now) {
  if (ended_) return;
  ended_ = true;
  if (complete) {
    for (Row& r : rows_) {
      r.done = r.file.size;
      r.finished = true;
    }
    retries_ = 0;
    checking_ = false;
  }
  sample(now, true);
  if (style_ == Style::bars) {
    draw(now);
    write("\n");
    drawn_.clear();
  } else if (style_ == Style::totals && complete) {
    write(totals_line() + "\n");
  }
  std::fflush(out_);
}

void DownloadView::sample(Clock::time_point now, bool force) {
  if (!force && !samples_.empty() && now - samples_.back().first < kSampleEvery) return;
  samples_.emplace_back(now, arrived_);
  if (samples_.size() > kSamples) samples_.pop_front();
}

double DownloadView::rate() const {
  if (samples_.size() < 2) return 0;
  const auto& [then, before] = samples_.front();
  const double seconds = std::chrono::duration<double>(samples_.back().first - then).count();
  const std::uint64_t moved = samples_.back().second > before ? samples_.back().second - before : 0;
  return static_cast<double>(moved) / std::max(seconds, 0.5);
}

std::string DownloadView::prefix() const {
  if (retries_ != 0) return fmt::format("no data, trying again ({}) ", retries_);
  if (checking_) return "checking ";
  return "";
}

std::string DownloadView::totals_line() const {
  std::uint64_t done = 0;
  for (const Row& r : rows_) done += r.done;
  const std::uint64_t total = total_ == 0 ? 1 : total_;
  return fmt::format("{:5.1f}%  {:.2f} / {:.2f} GiB  {:.1f} MiB/s  {}{}",
                     100.0 * static_cast<double>(done) / static_cast<double>(total), static_cast<double>(done) / kGiB,
                     static_cast<double>(total_) / kGiB, rate() / kMiB, prefix(), clean(reported_));
}

std::vector<std::string> DownloadView::frame(Size size) const {
  // Three columns stay free: the terminal echoes a Ctrl-C as "^C" after the
  // last line, and a line it made wrap would outlast the erase.
  const std::size_t width = std::max<std::size_t>(less(size.columns, 3), 1);
  const std::size_t lines = less(size.rows, 1);
  std::vector<std::string> tails;
  std::size_t longest = 5;  // "Total"
  std::size_t widest = 0;   // of the columns after the name
  for (const Row& r : rows_) {
    // Only the file of the last report is being checked or retried.
    std::string tail;
    if (checking_ && r.file.name == reported_) {
      tail = "  checking";
    } else if (&r == current_ && retries_ != 0) {
      tail = fmt::format("  no data, trying again ({})", retries_);
    }
    longest = std::max(longest, display_width(clean(r.file.name)));
    // A done count may read two columns wider than the size ("999.9 KiB"
    // beside "1.0 MiB").
    widest = std::max(widest, 2 * display_width(bytes_text(r.file.size)) + 5 + display_width(tail));
    tails.push_back(std::move(tail));
  }
  std::uint64_t done = 0;
  for (const Row& r : rows_) done += r.done;
  const std::string speed =
      fmt::format("  {:.1f} MiB/s  {}", rate() / kMiB, time_left(total_ - std::min(done, total_), rate()));
  widest = std::max(widest, 2 * display_width(bytes_text(total_)) + 5 + display_width(speed));
  // The bars give way first, then the names, so that the numbers and what
  // a file waits for stay in view.
  constexpr std::size_t kFixed = 16;  // margin, mark, spaces, brackets, percent
  const std::size_t bar_width = std::clamp<std::size_t>(less(width, kFixed + longest + widest), 6, 24);
  const std::size_t name_width = std::min(longest, std::max<std::size_t>(10, less(width, kFixed + bar_width + widest)));

  auto line = [&](std::string_view mark, std::string_view name, std::uint64_t done, std::uint64_t size,
                  std::string_view tail) {
    return fit(fmt::format("  {} {} {} {:5.1f}%  {} / {}{}", mark, column(clean(name), name_width),
                           bar(share(done, size), bar_width), 100.0 * share(done, size), bytes_text(done),
                           bytes_text(size), tail),
               width);
  };

  std::vector<std::string> files;  // the line of each row that is not finished
  std::vector<std::string> every;  // the line of each row
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const Row& r = rows_[i];
    every.push_back(line(r.finished ? "✓" : " ", r.file.name, r.done, r.file.size, tails[i]));
    if (!r.finished) files.push_back(every.back());
  }
  const std::size_t finished = every.size() - files.size();

  const std::string total =
      fit(fmt::format("  {} {} {} {:5.1f}%  {} / {}{}", " ", column("Total", name_width),
                      bar(share(done, total_), bar_width), 100.0 * share(done, total_), bytes_text(done),
                      bytes_text(total_), speed),
          width);

  if (lines <= 1) return {total};
  const std::size_t room = lines - 1;
  std::vector<std::string> out;
  if (every.size() <= room) {
    out = std::move(every);
  } else {
    // Finished files give their lines up first, then the files still to
    // come beyond what fits.
    if (finished > 0) out.push_back(fit(fmt::format("  ✓ {} files done", finished), width));
    const std::size_t left = less(room, out.size());
    if (files.size() <= left) {
      out.insert(out.end(), files.begin(), files.end());
    } else if (left > 0) {
      out.insert(out.end(), files.begin(), files.begin() + static_cast<std::ptrdiff_t>(left - 1));
      out.push_back(fit(fmt::format("  … {} more files", files.size() - (left - 1)), width));
    }
  }
  out.push_back(total);
  return out;
}

void DownloadView::draw(Clock::time_point now) {
  const Size size = size_();
  erase();
  const std::vector<std::string> lines = frame(size);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n";
    out += lines[i];
    drawn_.push_back(display_width(lines[i]));
  }
  write(out);
  std::fflush(out_);
  drawn_at_ = now;
}

void DownloadView::erase() {
  if (drawn_.empty()) return;
  write(erase_drawn(drawn_, size_().columns));
  drawn_.clear();
}

void DownloadView::write(const std::string& text) { std::fwrite(text.data(), 1, text.size(), out_); }

}  // namespace tunewick::terminal
