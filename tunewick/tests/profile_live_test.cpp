// The live block of a running benchmark, from compact reports.
#include "tunewick/client/profile_live.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/tests/support.hpp"
#include "tunewick/service/startup.hpp"

namespace tunewick::client::profile {
namespace {

using test_support::js;
using Lines = std::vector<std::string>;

// One table row: a compact report as JSON text, the terminal width in columns, and the full block
// expected for it.
struct LiveCase {
  std::string name;
  std::string report;
  std::size_t width;
  Lines lines;
};

class Live : public ::testing::TestWithParam<LiveCase> {};

// The lists are compared whole, so an extra, missing or reordered line fails just as a wrong one
// does.
TEST_P(Live, Lines) {
  EXPECT_EQ(live_lines(js(GetParam().report), GetParam().width), GetParam().lines);
}

constexpr const char* kHeader = "Song       Plan       ABC     Music   tok/s";

// Missing label parts leave their spaces, hence the three blanks before ×null. Memory is MiB over
// 1024: 9658 gives 9.43. A running stage is laid over finished ones, and a song in song_rates is
// not repeated from the live list. Windows are ordered by start, not arrival, and the last three
// kept; the entry whose start is text is skipped, and an event without seconds still opens a line
// of ellipses. At width 20 the cut line keeps 19 characters plus the ellipsis. Escape and newline
// become spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, Live,
    ::testing::Values(
        LiveCase{"IndexPastTheRowsLabelsNull",
                 R"({"rows":[{},{},{}],"completed_samples":3,"total_samples":8,
                     "progress":{"index":7,"phase":"generate"}})",
                 200, {"   ×null   3/8  generate"}},
        LiveCase{"MemoryWithPeak",
                 R"({"rows":[{"backend":"pytorch","precision":"INT4","mode":"stream","concurrency":1}],
                     "completed_samples":0,"total_samples":4,
                     "progress":{"index":0,"phase":"warmup","memory":{"latest":{"device_used_mib":9658},
                                 "device_peak_increase_mib":1229}}})",
                 200,
                 {"pytorch INT4 stream ×1   0/4  warmup",
                  "GPU memory  9.43 GiB device-wide · 1.20 GiB peak increase"}},
        LiveCase{"MemoryWithoutPeakIsAnEmDash",
                 R"({"rows":[],"progress":{"memory":{"latest":{"device_used_mib":1024}}}})", 200,
                 {"   ×null   null/null  ", "GPU memory  1.00 GiB device-wide · — GiB peak increase"}},
        LiveCase{"EmptyLiveSamplesGiveTheHeaderAlone",
                 R"({"rows":[{}],"progress":{"live_samples":[]}})", 200,
                 {"   ×null   null/null  ", kHeader}},
        LiveCase{"LiveStageOverStagesAndAMissingStage",
                 R"({"rows":[{}],"progress":{"live_samples":[
                     {"id":"03","stages":{"plan":{"tok_s":41.25}},"live_stage":{"stage":"music","tok_s":87.24}}]}})",
                 200, {"   ×null   null/null  ", kHeader, "03         41.2         –      87.2"}},
        LiveCase{"FinishedRatesAreNotListedTwice",
                 R"({"rows":[{"song_rates":[{"id":"01","stages":{"plan":{"tok_s":1},"abc":{"tok_s":2},
                                                                  "music":{"tok_s":3}}}]}],
                     "progress":{"live_samples":[{"id":"01","live_stage":{"stage":"music","tok_s":9}},
                                                 {"id":"02","live_stage":{"stage":"plan","tok_s":5}}]}})",
                 200,
                 {"   ×null   null/null  ", kHeader, "01          1.0       2.0       3.0",
                  "02          5.0         –         –"}},
        LiveCase{"TheLatestThreeWindowsAndAnUntimedDecoder",
                 R"({"rows":[{}],"progress":{"live_samples":[{"id":"07","windows":[
                     {"event":"dit","start":0,"end":100,"seconds":0.1},
                     {"event":"decoder","start":0,"end":100,"seconds":0.2},
                     {"event":"dit","start":400,"end":500,"seconds":1.5},
                     {"event":"dit","start":100,"end":200,"seconds":0.3},
                     {"event":"decoder","start":300,"end":400,"seconds":0.4},
                     {"event":"dit","start":200,"end":300,"seconds":0.25},
                     {"event":"dit","start":"x","end":600,"seconds":9},
                     {"event":"stage","start":500,"end":600}]}]}})",
                 200,
                 {"   ×null   null/null  ", kHeader, "07            –         –         –",
                  "Song 07 · window      DiT s    Decoder s", "    300–400             …       0.400",
                  "    400–500         1.500           …", "    500–600             …           …"}},
        LiveCase{"NarrowWidthCutsWithAnEllipsis",
                 R"({"rows":[{}],"progress":{"live_samples":[]}})", 20,
                 {"   ×null   null/nul…", "Song       Plan    …"}},
        LiveCase{"WidthZeroEmptiesEveryLine", R"({"rows":[{}],"progress":{"live_samples":[]}})", 0, {"", ""}},
        LiveCase{"ControlCharactersOfTheWorkerCannotMoveTheCursor",
                 R"({"rows":[{"backend":"py\u001b[2Jx"}],"progress":{"phase":"gen\nerate"}})", 200,
                 {"py [2Jx   ×null   null/null  gen erate"}}),
    [](const auto& info) { return info.param.name; });

// The presence of the startup key decides, not its value, so a null one already replaces the usual
// block of row label and rates.
TEST(Live, AStartupKeyGivesTheTreeEvenWhenNull) {
  // The report also has a row and a phase, from which the ordinary block could be drawn. That
  // makes it visible which of the two was chosen.
  const json::Value report = js(R"({"rows":[{}],"progress":{"startup":null,"elapsed":2.5,"phase":"load"}})");
  // The expected tree is built from the same function with a null startup, the same width and the
  // 2.5 seconds from elapsed. The test pins the hand-over and leaves the tree's own layout out of
  // it.
  EXPECT_EQ(live_lines(report, 80), service::startup::tree(json::Value(), 80, 2.5));
  // Guards against both sides agreeing by accident: the first line must not begin with the label
  // an empty row gives. Any other position, or none, passes.
  EXPECT_NE(live_lines(report, 80).front().find("   ×null"), 0u);
}

}  // namespace
}  // namespace tunewick::client::profile
