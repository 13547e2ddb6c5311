// The job progress panel and its speed lanes, fed events as the service
// writes them; the panel draws into a file of its own at a fixed size.
#include "tunewick/terminal/progress.hpp"

#include <cstdio>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "shared/tests/runtime_support.hpp"
#include "tunewick/terminal/metrics.hpp"

namespace tunewick::terminal {
namespace {

using tunewick::testing::ScopedEnv;

json::Value event(const std::string& text) { return json::parse(text).value(); }

// A bar width of 0, the default, leaves the timeline out of the row, so most cases compare the
// label and figures alone.
std::string lane(const Metrics& metrics, Metrics::LaneIndex index, std::size_t bar = 0) {
  return metrics.rows(bar)[index].text;
}

TEST(Lanes, TheScoreLaneFollowsWhatIsExpected) {
  const auto music = event(R"({"event": "stage_end", "stage": "music", "seconds": 1, "tokens": 10})");
  // With nothing said about a score, a music stage that ends before one was seen settles the
  // question as no, and the lane reads "not enabled".
  Metrics unknown;
  unknown.event(music);
  EXPECT_EQ(lane(unknown, Metrics::score), "  Score   not enabled");
  // Told up front that a score is coming, the panel keeps waiting: the same music event leaves
  // "--" and does not turn the answer into no.
  Metrics expected(Expectation::yes);
  expected.event(music);
  EXPECT_EQ(lane(expected, Metrics::score), "  Score   --");

  Metrics transcribed;
  // The reason decides here. A transcribed score was handed in, so its 4 seconds must not become a
  // speed sample, yet the score now counts as expected.
  transcribed.event(event(R"({"event": "stage_end", "stage": "abc", "reason": "transcribed", "seconds": 4})"));
  EXPECT_EQ(lane(transcribed, Metrics::score), "  Score   provided score");
  EXPECT_TRUE(transcribed.lane(Metrics::score).samples.empty());
  EXPECT_EQ(transcribed.score_expected(), Expectation::yes);
}

TEST(Lanes, ProgressReportsReplaceEachOtherUntilAStageStartsAgain) {
  Metrics metrics;
  // Progress reports carry running totals, so the second takes the place of the first: 30 and then
  // 60 tokens leave 60 in current, not 90. Nothing enters samples while the stage is still going.
  metrics.event(event(R"({"event": "lm_progress", "stage": "music", "seconds": 1, "tokens": 30, "elapsed": 2})"));
  metrics.event(event(R"({"event": "lm_progress", "stage": "music", "seconds": 2, "tokens": 60, "elapsed": 3})"));
  EXPECT_TRUE(metrics.lane(Metrics::music).samples.empty());
  EXPECT_EQ(metrics.lane(Metrics::music).current->tokens, 60u);
  // Seconds 0 and tokens 0: the stage began again.
  metrics.event(event(R"({"event": "lm_progress", "stage": "music", "seconds": 0, "tokens": 0, "elapsed": 4})"));
  // Totals that fall back to zero close the earlier run: its last report, 60 tokens, becomes the
  // one sample, and current starts over from the new report.
  ASSERT_EQ(metrics.lane(Metrics::music).samples.size(), 1u);
  EXPECT_EQ(metrics.lane(Metrics::music).samples[0].tokens, 60u);
  EXPECT_EQ(metrics.lane(Metrics::music).current->seconds, 0);
}

TEST(Lanes, SpeedTexts) {
  Metrics metrics;
  // The total is 0.5 + 0.7 + 0.6 = 1.80 s over 3 windows. The 0.60 s/win is both the mean and the
  // median of these three, so this case does not tell the two apart.
  for (const char* seconds : {"0.5", "0.7", "0.6"}) {
    // The doubled braces are fmt's escape for the literal braces of the JSON object; the last pair
    // inside is the placeholder.
    metrics.event(event(fmt::format(R"({{"event": "dit", "seconds": {}}})", seconds)));
  }
  metrics.event(event(R"({"event": "stage_end", "stage": "plan", "seconds": 2, "tokens": 100})"));
  // A stage without a token count still shows its time. The plan stage above has one, and 100
  // tokens in 2 s gives 50.0 tok/s.
  metrics.event(event(R"({"event": "stage_end", "stage": "music", "seconds": 2})"));
  EXPECT_EQ(lane(metrics, Metrics::dit), "  DiT     1.80 s · 0.60 s/win · 3 win");
  EXPECT_EQ(lane(metrics, Metrics::plan), "  Plan    2.00 s · 100 tok · 50.0 tok/s");
  EXPECT_EQ(lane(metrics, Metrics::music), "  Music   2.00 s · tok/s --");
  EXPECT_EQ(lane(metrics, Metrics::decoder), "  Decoder --");
  EXPECT_EQ(metrics.rows(0)[Metrics::dit].colour, "34");
}

TEST(Lanes, UnusableNumbersAddNoSample) {
  Metrics metrics;
  metrics.event(event(R"({"event": "stage_end", "stage": "music", "seconds": -1, "elapsed": 7})"));
  // The seconds are not a number, so no sample is added, but the elapsed time of the same event is
  // still taken: latest becomes 9.
  metrics.event(event(R"({"event": "decoder", "seconds": "fast", "elapsed": 9})"));
  // Each field is judged by itself. One usable second is enough for a sample, which then has
  // neither tokens nor elapsed, and "late" leaves latest at 9.
  metrics.event(event(R"({"event": "decoder", "seconds": 1, "tokens": -3, "elapsed": "late"})"));
  EXPECT_TRUE(metrics.lane(Metrics::music).samples.empty());
  EXPECT_EQ(metrics.score_expected(), Expectation::no) << "the music stage still settles it";
  EXPECT_EQ(metrics.latest(), 9);
  ASSERT_EQ(metrics.lane(Metrics::decoder).samples.size(), 1u);
  EXPECT_FALSE(metrics.lane(Metrics::decoder).samples[0].tokens);
  EXPECT_FALSE(metrics.lane(Metrics::decoder).samples[0].elapsed);
}

TEST(Lanes, TheBarIsATimelineOfTheAttempt) {
  Metrics metrics;
  metrics.event(event(R"({"event": "first_pcm", "elapsed": 10})"));
  // The row spans 10 s, the latest time seen, in 20 cells of 0.5 s. A stage that ended at 5 after
  // 2.5 s ran from 2.5 to 5, which fills cells 5 to 9. This event arrives after the one at 10 and
  // must not shorten the span.
  metrics.event(event(R"({"event": "stage_end", "stage": "plan", "seconds": 2.5, "tokens": 5, "elapsed": 5})"));
  EXPECT_EQ(lane(metrics, Metrics::plan, 20),
            "  Plan    ·····█████··········  2.50 s · 5 tok · 2.0 tok/s");
  EXPECT_EQ(metrics.first_audio(), 10);
}

// A panel drawing into a file, at a size of the test's choice.
class Panel : public ::testing::Test {
 protected:
  ~Panel() override {
    panel.reset();  // a panel clears itself on its way out: before its file closes
    // tmpfile gives null when it fails, and fclose must not be handed null.
    if (file) std::fclose(file);
  }
  Progress& make(Expectation score = Expectation::unknown, Size size = {120, 40}) {
    return make(score, [size] { return size; });
  }
  // The size is a function so that a test can change it between two calls. A second make destroys
  // the panel before it, so a reference from an earlier call must not be used again.
  Progress& make(Expectation score, std::function<Size()> size) {
    panel.emplace(score, file, std::move(size));
    return *panel;
  }
  // Returns everything since the file was opened; tests that want only the newest output note the
  // size first and cut there. Reading on to the end of the file also matters: C allows a write
  // straight after a read only when the read met the end, and the panel goes on writing here.
  std::string written() {
    std::fflush(file);
    std::rewind(file);
    std::string out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) out.append(buffer, n);
    return out;
  }
  // Keeps colour codes out of the compared text. Members are built in order and destroyed in
  // reverse, so this is in place before the panel exists and until after it is gone.
  ScopedEnv colours{{"NO_COLOR", "1"}};
  std::FILE* file = std::tmpfile();
  std::optional<Progress> panel;
};

TEST_F(Panel, APlanTurnsTheStatusLineIntoABar) {
  Progress& p = make();
  EXPECT_EQ(p.panel("running").front().text, "  Waiting · 0.0 s audio");
  p.event(event(R"({"event": "metadata", "metadata": {"bpm": 120, "duration": 30, "keyscale": "C major"}})"));
  const std::string plan = written();
  EXPECT_NE(plan.find("  PLAN\n"), std::string::npos) << plan;
  EXPECT_NE(plan.find("  │ Tempo     120 BPM\n"), std::string::npos) << plan;
  EXPECT_NE(plan.find("  │ Duration  30 s\n"), std::string::npos) << plan;
  // The end is a sample position: 720000 at 48000 samples a second is 15 s, half of the planned
  // 30, so half of the bar fills.
  p.event(event(R"({"event": "audio", "end": 720000})"));
  EXPECT_EQ(p.audio_seconds(), 15);
  const std::string status = p.panel("running").front().text;
  EXPECT_TRUE(status.ends_with("15.0 / 30.0 s   50%")) << status;
  EXPECT_TRUE(status.starts_with("  [████████████████████░░░░░░░░░░░░░░░░░░░░] ")) << status;
}

TEST_F(Panel, TheStatusNamesQueuedAndPausingWhateverThePhase) {
  Progress& p = make();
  p.event(event(R"({"event": "lm_progress", "stage": "music", "seconds": 0, "tokens": 0})"));
  EXPECT_EQ(p.phase(), "Composing");
  // Queued and pausing take the place of the phase in the text; with "running" the phase shows
  // through again. No duration is known, so there is no bar.
  EXPECT_EQ(p.panel("queued").front().text, "  Queued · 0.0 s audio");
  EXPECT_EQ(p.panel("pausing").front().text, "  Pausing · 0.0 s audio");
  EXPECT_EQ(p.panel("running").front().text, "  Composing · 0.0 s audio");
}

TEST_F(Panel, OnlyTheRowsThatFitTheHeightAreDrawn) {
  // One row of the height stays free: 5 rows draw 4, and 2 draw 1. The last row drawn has no
  // newline after it, so the newlines number one fewer than the rows.
  for (const auto& [rows, drawn] : {std::pair<std::size_t, std::size_t>{5, 4}, {2, 1}}) {
    std::FILE* own = std::tmpfile();
    {
      Progress p(Expectation::unknown, own, [rows = rows] { return Size{100, rows}; });
      p.draw("running");
      // The file is read while the panel still lives, so what the panel writes on its way out is
      // not part of the count.
      std::fflush(own);
      std::rewind(own);
      std::string out(4096, '\0');
      out.resize(std::fread(out.data(), 1, out.size(), own));
      EXPECT_EQ(static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')), drawn - 1) << rows << " rows";
    }
    std::fclose(own);
  }
}

TEST_F(Panel, ClearingMovesUpByTheLinesTheTerminalWrapped) {
  Size size{120, 40};
  // The lambda holds size by reference, so the assignment further down is what the panel sees at
  // its next look.
  Progress& p = make(Expectation::unknown, [&] { return size; });
  p.event(event(R"({"event": "metadata", "metadata": {"caption": "x", "duration": 30}})"));
  p.draw("running");
  std::size_t before = written().size();
  p.clear();
  // Eight rows of at most 119 columns at 120 columns: up by seven lines.
  EXPECT_EQ(written().substr(before), "\x1b[7A\r\x1b[J\x1b[2K");

  p.draw("running");
  // Taken before the terminal narrows, because these must be the rows as they were drawn at 120
  // columns.
  const std::vector<Row> rows = p.panel("running");
  std::size_t lines = 0;
  // Rounds up to whole lines of 60: a row of 119 columns gives (119 + 59) / 60 = 2. An empty row
  // would give 0 but still takes a line, hence the minimum of 1.
  for (const Row& row : rows) lines += std::max<std::size_t>(1, (display_width(row.text) + 59) / 60);
  ASSERT_GT(lines, rows.size()) << "a row wider than 60 columns takes two lines";
  size = {60, 40};  // the terminal narrowed
  before = written().size();
  p.clear();
  // The cursor rests on the last line drawn, so the way up to the first is one less than the
  // number of lines.
  EXPECT_EQ(written().substr(before), fmt::format("\x1b[{}A\r\x1b[J\x1b[2K", lines - 1));
}

TEST_F(Panel, AWarningPrintsAboveThePanel) {
  Progress& p = make();
  p.draw("running");
  // In a raw string the escapes reach the JSON parser, which turns them into a real escape
  // character and newline. Each comes out as a space, so the message can neither colour the
  // terminal nor break the line.
  p.event(event(R"({"event": "warning", "message": "slow \u001b[31mdisk\n"})"));
  const std::string out = written();
  EXPECT_NE(out.find("\r\x1b[J\x1b[2K  Warning: slow  [31mdisk \n"), std::string::npos)
      << "erased first, control characters cleaned";
  p.draw("running");
  EXPECT_TRUE(written().ends_with("  Timeline: 0 → 0.00 s (engine)"));
}

TEST_F(Panel, ALongCaptionWrapsUnderItsLabel) {
  Progress& p = make(Expectation::unknown, Size{40, 24});
  p.event(event(R"({"event": "metadata", "metadata": {"caption": "warm synth pads under a slow piano melody"}})"));
  const std::string out = written();
  // The label takes 14 columns and "warm synth pads under a" 23, which makes 37 of 40; " slow"
  // would make 42, so it moves to the next line, indented to the same column.
  EXPECT_NE(out.find("  │ Caption   warm synth pads under a\n  │           slow piano melody\n"), std::string::npos)
      << out;
}

TEST_F(Panel, TheOutcomeLine) {
  // The fixture sets NO_COLOR to 1; an empty value counts as not set and brings the colours back
  // for this test.
  ScopedEnv colour{{"NO_COLOR", ""}};
  struct Case {
    std::string status, line;
  };
  for (const Case& c : {Case{"failed", "\x1b[31m×\x1b[0m Failed"}, Case{"complete", "\x1b[32m✓\x1b[0m Audio ready"},
                        Case{"stopped", "\x1b[33m■\x1b[0m Stopped"}, Case{"paused", "\x1b[33mⅡ\x1b[0m Paused"}}) {
    std::FILE* own = std::tmpfile();
    {
      Progress p(Expectation::unknown, own, [] { return Size{100, 30}; });
      p.finish(c.status);
    }
    // Read only after the panel's scope has ended, so the outcome line must have outlived the
    // panel's own clearing.
    std::fflush(own);
    std::rewind(own);
    std::string out(8192, '\0');
    out.resize(std::fread(out.data(), 1, out.size(), own));
    std::fclose(own);
    EXPECT_NE(out.find("  " + c.line + "  ·  0.0 s audio  ·  0:00 elapsed\n"), std::string::npos) << out;
  }
}

TEST_F(Panel, NarrowTerminalsLeaveTheBarsOut) {
  std::string dots;
  for (int i = 0; i < 30; ++i) dots += "·";
  // At 200 columns an idle lane shows 30 empty cells; at 60 the bar is dropped and only the label
  // and figures remain.
  EXPECT_EQ(make(Expectation::unknown, Size{200, 40}).panel("running")[2].text, "  Plan    " + dots + "  --");
  EXPECT_EQ(make(Expectation::unknown, Size{60, 40}).panel("running")[2].text, "  Plan    --");
}

}  // namespace
}  // namespace tunewick::terminal
