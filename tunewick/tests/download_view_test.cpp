// The download's progress view, fed the reports fetch::download gives: what
// each file's bar and the total show, how a short terminal is filled, and
// what the plain styles write.
#include "tunewick/terminal/download_view.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tunewick::terminal {
namespace {

using namespace std::chrono_literals;
using Clock = DownloadView::Clock;

// Arguments follow the order of fetch::Progress. While checking is true the two byte counts
// concern the named file alone; otherwise they concern the whole pass, such as 800 of 1150.
fetch::Progress report(std::string file, bool checking, unsigned files_done, unsigned files, std::uint64_t done,
                       std::uint64_t bytes, std::uint32_t retries = 0) {
  return fetch::Progress{std::move(file), checking, files_done, files, done, bytes, retries};
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// What the view wrote into a temporary file.
struct Captured {
  // A temporary file has no name to clean up: closing it removes it. Tests declare Captured before
  // the view, so the view is destroyed first, while the file is still open.
  std::FILE* file = std::tmpfile();
  ~Captured() { std::fclose(file); }
  std::string text() const {
    // A stream that was written to must be flushed or repositioned before it is read. Reading to
    // the end leaves the position there, so later output would be appended.
    std::fflush(file);
    std::string out;
    std::rewind(file);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) out.append(buffer, n);
    return out;
  }
};

// The sizes add up to 1150, the byte total in the reports below, and the order here is the order
// of the rows in a frame.
const std::vector<DownloadView::File> kFiles = {{"lm/config.json", 100}, {"lm/model.safetensors", 1000},
                                                {"dit/model.safetensors", 50}};

// The pass over kFiles as fetch::download reports it: the config lies
// complete on disk, the model is resumed from 400 bytes and has 700 when the
// frame is taken.
void fetch_until_700(DownloadView& view, Clock::time_point t) {
  // The three checks come first, each with one file and that file's own size as its total.
  view.report(report("lm/config.json", true, 0, 1, 100, 100), t);
  view.report(report("lm/model.safetensors", true, 0, 1, 0, 1000), t);
  view.report(report("dit/model.safetensors", true, 0, 1, 0, 50), t);
  // From here the counts span all three files. The config's 100 bytes come first, so the model's
  // own progress is the done count less 100: 500 means 400 and 800 means 700.
  view.report(report("lm/config.json", false, 0, 3, 0, 1150), t);
  view.report(report("lm/model.safetensors", false, 1, 3, 100, 1150), t);
  view.report(report("lm/model.safetensors", false, 1, 3, 500, 1150), t);  // the partial file's 400 bytes
  view.report(report("lm/model.safetensors", false, 1, 3, 800, 1150), t + 1s);
}

TEST(DownloadView, EachFileShowsItsOwnBytesAndTheTotalAllOfThem) {
  Captured out;
  DownloadView bars(DownloadView::Style::bars, kFiles, out.file, [] { return Size{100, 24}; });
  const auto t = Clock::now();
  fetch_until_700(bars, t);
  const std::vector<std::string> frame = bars.frame(Size{100, 24});
  // Three files and the total line.
  ASSERT_EQ(frame.size(), 4u);
  EXPECT_TRUE(has(frame[0], "✓ lm/config.json ")) << frame[0];
  EXPECT_TRUE(has(frame[0], "100.0%  100 B / 100 B")) << frame[0];
  EXPECT_TRUE(has(frame[1], "  lm/model.safetensors ")) << frame[1];
  EXPECT_TRUE(has(frame[1], " 70.0%  700 B / 1000 B")) << frame[1];
  EXPECT_TRUE(has(frame[2], "  0.0%  0 B / 50 B")) << frame[2];
  EXPECT_TRUE(has(frame[3], "Total")) << frame[3];
  // 800 of 1150 bytes is 69.57 %, and 1150 / 1024 is 1.12 KiB, each rounded to one decimal.
  EXPECT_TRUE(has(frame[3], " 69.6%  800 B / 1.1 KiB")) << frame[3];
  // Only the 300 bytes that arrived count for the rate, not the 400 that
  // were already on disk.
  EXPECT_DOUBLE_EQ(bars.rate(), 300.0);
  // 350 bytes remain at 300 bytes a second, about 1.17 s, which is shown rounded up to 2.
  EXPECT_TRUE(has(frame[3], "2 s left")) << frame[3];
  // Width is measured in display columns, not bytes, because marks such as ✓ take several bytes.
  for (const std::string& line : frame) EXPECT_LE(display_width(line), 97u) << line;
  bars.end(true);
}

struct TailCase {
  const char* name;
  fetch::Progress last;
  const char* tail;
};

// Googletest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const TailCase& c, std::ostream* os) { *os << c.name; }

class DownloadViewTail : public ::testing::TestWithParam<TailCase> {};

TEST_P(DownloadViewTail, SaysWhatTheCurrentFileIsWaitingFor) {
  Captured out;
  DownloadView view(DownloadView::Style::bars, kFiles, out.file, [] { return Size{100, 24}; });
  const auto t = Clock::now();
  fetch_until_700(view, t);
  // Both cases follow the same 700-byte state. The retry keeps the count at 800, while the
  // verification has 1100, the config's 100 plus the complete model.
  view.report(GetParam().last, t + 2s);
  const std::vector<std::string> frame = view.frame(Size{100, 24});
  // The tail must be the last thing on the model's row, and the finished config above it must not
  // pick it up.
  EXPECT_TRUE(frame[1].ends_with(GetParam().tail)) << frame[1];
  EXPECT_FALSE(has(frame[0], "checking") || has(frame[0], "trying")) << frame[0];
  view.end(false);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DownloadViewTail,
    ::testing::Values(TailCase{"Retrying", report("lm/model.safetensors", false, 1, 3, 800, 1150, 2),
                               "  no data, trying again (2)"},
                      TailCase{"Verifying", report("lm/model.safetensors", true, 1, 3, 1100, 1150), "  checking"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DownloadView, AShortTerminalGivesFinishedFilesOneLineAndCutsTheRest) {
  std::vector<DownloadView::File> files;
  for (int i = 1; i <= 8; ++i) files.push_back({"part-" + std::to_string(i), 10});
  Captured out;
  DownloadView view(DownloadView::Style::bars, files, out.file, [] { return Size{80, 6}; });
  const auto t = Clock::now();
  // Report i names part i + 1 with i files and 10 * i bytes done. After the loop parts 1 to 3 are
  // finished and part 4 is current with nothing fetched yet.
  for (unsigned i = 0; i < 4; ++i) view.report(report("part-" + std::to_string(i + 1), false, i, 8, 10 * i, 80), t);
  const std::vector<std::string> frame = view.frame(Size{80, 6});
  // Of six rows five are used: one for the 3 finished files, one each for parts 4 and 5, one for
  // the 3 that do not fit, and the total. 3 + 1 + 1 + 3 accounts for all 8 files.
  ASSERT_EQ(frame.size(), 5u) << "one row kept free below the view";
  EXPECT_EQ(frame[0], "  ✓ 3 files done");
  EXPECT_TRUE(has(frame[1], "part-4")) << frame[1];
  EXPECT_TRUE(has(frame[2], "part-5")) << frame[2];
  EXPECT_EQ(frame[3], "  … 3 more files");
  EXPECT_TRUE(has(frame[4], "Total")) << frame[4];
  view.end(true);
  // A successful end counts every file as done, though the last report had only three finished.
  EXPECT_EQ(view.frame(Size{80, 6})[0], "  ✓ 8 files done");
}

TEST(DownloadView, EndingWithoutSuccessLeavesWhatWasNotFinished) {
  Captured out;
  DownloadView view(DownloadView::Style::bars, kFiles, out.file, [] { return Size{100, 24}; });
  fetch_until_700(view, Clock::now());
  view.end(false);
  const std::string text = out.text();
  EXPECT_TRUE(text.ends_with("\n")) << "the shell's prompt starts on a line of its own";
  EXPECT_TRUE(has(text, " 70.0%  700 B / 1000 B")) << text;
  EXPECT_TRUE(has(text, "\x1b[")) << "drawn in place";
}

TEST(DownloadView, TheNamesStyleNamesEachFileOnce) {
  Captured out;
  DownloadView view(DownloadView::Style::names, {}, out.file);
  const auto t = Clock::now();
  // Checked on disk first, then fetched: the model's name comes back after
  // the configuration's.
  for (const char* file : {"yue2/model.safetensors", "yue2/vae/config.json", "yue2/model.safetensors",
                           "yue2/model.safetensors", "yue2/vae/config.json"}) {
    view.report(report(file, false, 0, 1, 0, 3), t);
  }
  view.end(true);
  // Five reports give two lines, in the order in which the names were first seen.
  EXPECT_EQ(out.text(), "yue2/model.safetensors\nyue2/vae/config.json\n");
}

TEST(DownloadView, TheTotalsStyleWritesPlainLinesAtItsOwnPace) {
  Captured out;
  DownloadView view(DownloadView::Style::totals, kFiles, out.file);
  const auto t = Clock::now();
  view.report(report("lm/config.json", false, 0, 3, 0, 1150), t);
  view.report(report("lm/model.safetensors", false, 1, 3, 100, 1150), t);
  view.report(report("lm/model.safetensors", false, 1, 3, 500, 1150), t);            // nothing new
  view.report(report("lm/model.safetensors", false, 1, 3, 900, 1150), t + 2s);       // too soon
  // A new retry count gets its line at once, although the model's last line is only 3 s old.
  view.report(report("lm/model.safetensors", false, 1, 3, 950, 1150, 1), t + 3s);    // a retry begins
  view.report(report("lm/model.safetensors", false, 1, 3, 950, 1150, 1), t + 4s);    // too soon
  view.report(report("lm/model.safetensors", false, 1, 3, 950, 1150, 1), t + 9s);    // 5 s after the last line
  // The end writes its own line, whatever time has passed since the one before.
  view.end(true, t + 10s);
  const std::string text = out.text();
  EXPECT_FALSE(has(text, "\r") || has(text, "\x1b")) << text;
  std::vector<std::string> lines;
  // Only text closed by a line feed counts as a line, so an unterminated last line would make the
  // count below fail.
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 5u) << text;
  EXPECT_TRUE(lines[0].ends_with("  lm/config.json")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("  lm/model.safetensors")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("no data, trying again (1) lm/model.safetensors")) << lines[2];
  EXPECT_EQ(lines[3], lines[2]);
  // The last report stood at 950 of 1150, so the 100 % comes from the successful end and not from
  // the reports.
  EXPECT_EQ(lines[4].substr(0, 6), "100.0%") << lines[4];
}

struct BytesCase {
  std::uint64_t bytes;
  const char* text;
};

class BytesText : public ::testing::TestWithParam<BytesCase> {};

TEST_P(BytesText, ReadsAsPeopleSayIt) { EXPECT_EQ(bytes_text(GetParam().bytes), GetParam().text); }

// Values below 1024 stay whole bytes, KiB and MiB get one decimal and GiB gets two. 1023 is the
// last value written in bytes.
INSTANTIATE_TEST_SUITE_P(Table, BytesText,
                         ::testing::Values(BytesCase{0, "0 B"}, BytesCase{1023, "1023 B"}, BytesCase{1536, "1.5 KiB"},
                                           BytesCase{3u << 20, "3.0 MiB"}, BytesCase{5ull << 30, "5.00 GiB"}));

}  // namespace
}  // namespace tunewick::terminal
