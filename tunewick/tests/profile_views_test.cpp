// What the benchmark client shows of a report and the files it writes.
#include "tunewick/client/profile_views.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/atomic_file.hpp"
#include "shared/tests/support.hpp"
#include "tunewick/daemon/profile_report.hpp"

namespace tunewick::client::profile {
namespace {

namespace fs = std::filesystem;
using test_support::js;
using test_support::slurp;

constexpr const char* kId = "0123456789abcdef0123456789abcdef";
// Base of the Workbench link, to which the views append `/#profile/` and the report's id.
constexpr const char* kAddress = "http://127.0.0.1:23765";

// A measured row and a failed one, on a suite of two songs.
json::Value two_rows() {
  // The songs' values are chosen so that the printed figures can be worked out by hand. Generation
  // takes 10 of 40 and 15 of 50 seconds, so the factors are 0.25 and 0.30, with a mean of 0.275.
  // The recommendations cover a row that exists, none at all, and row 5, which is past the end.
  json::Value report = js(R"({"id":"0123456789abcdef0123456789abcdef","status":"complete","version":"0.3.2",
    "device":{"gpu":{"name":"GPU X"}},"suite":{"name":"Two","samples":[{},{}]},
    "completed_samples":2,"total_samples":2,
    "report_path":"/p/report.json","markdown_path":"/p/report.md",
    "rows":[
      {"backend":"cpp","precision":"F16","mode":"stream","concurrency":1,"status":"ok","summary":{"realtime":2.25},
       "memory":{"process_lifetime_peak_sum_mib":2048,"device_peak_increase_mib":512},
       "samples":[{"id":"01","status":"ok","audio_seconds":40,"generation_seconds":10,"first_pcm_seconds":2,
                   "stages":{"plan":{"seconds":2,"tok_s":50},"abc":{"seconds":5,"tok_s":60},
                             "music":{"seconds":8,"tok_s":125}}},
                  {"id":"02","status":"ok","audio_seconds":50,"generation_seconds":15,"first_pcm_seconds":3}]},
      {"backend":"cpp","precision":"F16","mode":"whole","concurrency":1,"status":"error","reason":"boom"}],
    "recommendations":{"single_song":{"row":0},"first_audio":null,"batch":{"row":5}}})");
  // Adds the statistics that the cards and tables print. Without this step the measured row would
  // have samples but no means to show.
  profile_report::enrich(report);
  return report;
}

// Splits the text so that a test can address one line by its index. Blank lines are kept as empty
// strings, since the layout uses them as separators.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(ProfileViews, CardsOfAReport) {
  // The second option asks for the delta columns or lines, the third for cards in place of tables.
  auto text = report_text(two_rows(), {kAddress, false, true});
  ASSERT_TRUE(text) << text.error().message();
  // The song speed is the inverse of the mean factor, 1 / 0.275 = 3.64, not the mean of 4.00 and
  // 3.33; its ± 0.47 is the spread of those two speeds. LM is the sum of plan, abc and music, 2 +
  // 5 + 8 = 15 seconds. Memory goes from MiB to GiB, 2048 / 1024 = 2. The failed row keeps just
  // its heading, and its reason follows after all the cards.
  EXPECT_EQ(*text,
            "GPU X · Two · 0.3.2\nSong means ± sample SD\n"
            "\nBrevix · cpp F16 · 流式 ×1 · ok · 2/2\n"
            "  Audio 45.0 ± 7.1 s · total 12.5 ± 3.5 s · first 2.5 ± 0.7 s\n"
            "  RTF 0.275 ± 0.035 · song 3.64 ± 0.47× · batch 2.2×\n"
            "  Plan / ABC / Music tok/s   50.0 / 60.0 / 125.0\n"
            "  LM / DiT / Decoder s       15.0 / — / —\n"
            "  Peak GiB · physical 2.00 · GPU increase 0.50\n"
            "\nBrevix · cpp F16 · 整曲 ×1 · error · 0/2\n"
            "\ncpp F16 whole ×1 · boom"
            // The batch pick names a row the report does not have: no line.
            "\nFastest song: cpp F16 stream ×1"
            "\ncomplete · 0123456789abcdef0123456789abcdef · /p/report.json"
            "\nMarkdown · /p/report.md"
            "\nWorkbench · http://127.0.0.1:23765/#profile/0123456789abcdef0123456789abcdef");

  // Comparing is switched on, but the rows carry no deltas. The line is then printed with dashes,
  // and the failed row, which has no figures, gets no such line.
  auto compared = report_text(two_rows(), {kAddress, true, true});
  ASSERT_TRUE(compared);
  EXPECT_NE(compared->find("  Peak GiB · physical 2.00 · GPU increase 0.50\n  Δ batch –% · Δ peak increase – MiB\n"
                           "\nBrevix · cpp F16 · 整曲 ×1 · error · 0/2\n\n"),
            std::string::npos)
      << *compared;
}

TEST(ProfileViews, TablesOfAReport) {
  for (bool comparing : {false, true}) {
    auto text = report_text(two_rows(), {kAddress, comparing, false});
    ASSERT_TRUE(text);
    const std::vector<std::string> all = lines(*text);
    // Guards the indexes up to 8 used below; a shorter text stops the test here with its content
    // printed.
    ASSERT_GE(all.size(), 9u) << *text;
    EXPECT_EQ(all[2].rfind("Config", 0), 0u);
    EXPECT_EQ(all[2].find("ΔRT %") != std::string::npos, comparing) << all[2];
    // The extra columns go to the right-hand end, so the last heading tells which of the two
    // layouts was chosen.
    EXPECT_EQ(all[2].ends_with(comparing ? "Δnet GPU MiB" : "Batch ×RT"), true) << all[2];
    EXPECT_NE(all[3].find("0.275 ± 0.035   3.64 ± 0.47"), std::string::npos) << all[3];
    EXPECT_NE(all[4].find("error    0/2"), std::string::npos) << all[4];
    EXPECT_EQ(all[5], "");
    // The stage table holds only the row with statistics.
    EXPECT_EQ(all[6].rfind("Config", 0), 0u) << all[6];
    EXPECT_TRUE(all[6].ends_with("Phys peak GiB   Net GPU GiB")) << all[6];
    EXPECT_TRUE(all[7].ends_with("15.0   —       —           2.00            0.50")) << all[7];
    EXPECT_EQ(all[8], "cpp F16 whole ×1 · boom");
  }
}

TEST(ProfileViews, NotesReasonsAndTheLink) {
  json::Value report = two_rows();
  // Replaces the whole device, which also removes the GPU's name. Unified memory is what brings in
  // the note on the memory columns.
  report.set("device", js(R"({"unified_memory":true})"));
  report.set("comparison", js(R"({"compatible":false})"));
  // A pointer into the report itself, so setting the reason changes the report that is printed.
  // Both rows then fail for the same reason, and it is shown once, under the first of them.
  auto rows = report.find("rows")->as_array();
  (*rows)[0].set("reason", "boom");
  report.set("error", "Benchmark process exited before finishing; check the service log");
  report.set("restore_error", "Could not restore the resident models; check the service log");
  auto text = report_text(report, {kAddress, false, true});
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\nNet GPU GiB subtracts pre-load device use from the sampled peak. Phys peak sums model "
                       "process lifetime footprints.\nThe baseline used a different suite or sampling recipe."
                       "\ncpp F16 stream ×1 · boom\nFastest song"),
            std::string::npos)
      << *text;
  EXPECT_EQ(text->find("whole ×1 · boom"), std::string::npos) << "a reason is shown once";
  // The order is fixed: picks first, then the benchmark's error, then the restore error, then the
  // line with the final status.
  EXPECT_NE(text->find("cpp F16 stream ×1\nBenchmark process exited before finishing; check the service log\n"
                       "Could not restore the resident models; check the service log\ncomplete · "),
            std::string::npos)
      << *text;

  // The link and the status line need the id, so a report without one is refused instead of being
  // printed with a gap. The summary of a single run is refused as well.
  report.erase("id");
  auto refused = report_text(report, {kAddress, false, false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Service response has no song ID");
  EXPECT_FALSE(run_summary(report, kAddress));
}

TEST(ProfileViews, TheReferenceExplainsItsMemoryColumns) {
  // The built-in reference goes through the same path as a measured report; its memory note and
  // its link come out without any preparation by the test.
  auto text = report_text(profile_report::reference(), {kAddress, false, false});
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("Apple M5 Max · Reference songs (10) · 2026-11-29\n")) << text->substr(0, 200);
  EXPECT_NE(text->find("\nNet GPU GiB subtracts pre-load device use"), std::string::npos);
  EXPECT_TRUE(text->ends_with("/#profile/reference"));
}

TEST(ProfileViews, RunSummaryOfOneConfiguration) {
  json::Value report = two_rows();
  // Leaves one configuration, the case this summary is for. The second song has no stages, so its
  // three rates are printed as dashes while it still counts among the 2 / 2 songs.
  report.find("rows")->as_array()->pop_back();
  auto text = run_summary(report, kAddress);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "cpp F16 stream ×1 · ok · 2 / 2 songs\n"
            "\nFirst audio   2.50 s"
            "\nRealtime speed3.64×"
            "\nFull song     12.50 s"
            "\nPeak GPU increase   0.50 GiB"
            "\n\nSong     Plan     ABC    Music   tok/s"
            "\n01       50.0    60.0    125.0"
            "\n02          –       –        –"
            "\nWorkbench · http://127.0.0.1:23765/#profile/0123456789abcdef0123456789abcdef");

  // Not enriched and nearly empty: missing texts are left out but keep their spaces, missing
  // counts read `null`, and the lines for the means disappear. The reason still appears above the
  // link.
  json::Value bare = js(R"({"id":"r","rows":[{"backend":"cpp","status":"unavailable","reason":"No GPU"}]})");
  auto short_text = run_summary(bare, kAddress);
  ASSERT_TRUE(short_text);
  EXPECT_EQ(*short_text, "cpp   ×null · unavailable · null / null songs\n\n\nSong     Plan     ABC    Music   tok/s"
                         "\nNo GPU\nWorkbench · http://127.0.0.1:23765/#profile/r");
}

TEST(ProfileViews, LabelsAndNumbers) {
  EXPECT_EQ(label(js(R"({"backend":"pytorch","precision":"INT4","mode":"stream","concurrency":1})")),
            "pytorch INT4 stream ×1");
  // A value that is not an object gives a label of blanks and `null`, so a damaged row cannot stop
  // the report from being shown.
  EXPECT_EQ(label(json::Value()), "   ×null");
  EXPECT_EQ(number(js("12")), "12.0");
  // −0.25 lies exactly between two results and is rounded to the even digit, −0.2. For the same
  // reason a realtime of 2.25 is shown as 2.2 on the card.
  EXPECT_EQ(number(js("-0.25")), "-0.2");
  // A string of digits is not taken as a number; it gets the dash that null gets.
  EXPECT_EQ(number(js("\"12\"")), "–");
  EXPECT_EQ(number(json::Value()), "–");
}

TEST(ProfileViews, HistoryTable) {
  EXPECT_EQ(history_table(json::Value::array()), "Report   Version   Status");
  // Columns are padded to the widest entry, here the headings, plus three spaces. A status that is
  // not a string is left blank, and the blanks at the end of a line are cut.
  EXPECT_EQ(history_table(js(R"([{"id":"a1","version":"0.3.2","status":"complete"},{"id":"b22","status":7}])")),
            "Report   Version   Status\na1       0.3.2     complete\nb22");
}

// Gives each test an existing, empty folder of its own for the files it writes, removed again at
// the end.
class ProfileFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("profile-files-" + random_hex32());
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }
  // Lists what is directly inside the folder, so a temporary file left beside the target would be
  // seen. Sorted because directory iteration has no defined order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(root)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path root;
};

struct OutputCase {
  const char* name;
  const char* file;
  bool markdown;
};
void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }
class OutputFormat : public ProfileFiles, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(OutputFormat, FollowsTheExtension) {
  const json::Value report = two_rows();
  const fs::path file = root / GetParam().file;
  // It is longer than either output, so a write that did not truncate the file would leave a tail
  // of x and fail the comparison.
  std::ofstream(file) << std::string(100000, 'x');  // an older, longer file is replaced whole
  ASSERT_TRUE(write_output(file, report));
  EXPECT_EQ(slurp(file), GetParam().markdown ? profile_report::markdown(report) : report.dump_pretty());
}

// The extension is compared without regard to case, and whatever is not Markdown becomes JSON. For
// `std::filesystem` the name `.md` is a stem without an extension, so it is JSON too.
INSTANTIATE_TEST_SUITE_P(Table, OutputFormat,
                         ::testing::Values(OutputCase{"Markdown", "report.md", true},
                                           OutputCase{"MarkdownInCapitals", "REPORT.MD", true},
                                           OutputCase{"Json", "report.json", false},
                                           OutputCase{"NoExtension", "report", false},
                                           OutputCase{"OnlyADotFirst", ".md", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProfileFiles, OutputIntoAMissingFolderFailsWithTheSystemsWords) {
  auto written = write_output(root / "missing" / "report.md", two_rows());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "No such file or directory");
}

TEST_F(ProfileFiles, SaveReplacesTheFileInOneStep) {
  const fs::path file = root / "run.json";
  std::ofstream(file) << "old";
  const json::Value report = two_rows();
  ASSERT_TRUE(save_report(file, report));
  // The saved file ends with a newline, which the JSON of `write_output` does not.
  EXPECT_EQ(slurp(file), report.dump_pretty() + "\n");
  EXPECT_EQ(names(), std::vector<std::string>{"run.json"}) << "no temporary file is left";

  // The folder is not created on the way: the call fails and leaves the earlier file and the rest
  // of the folder as they were.
  auto missing = save_report(root / "missing" / "run.json", report);
  ASSERT_FALSE(missing);
  EXPECT_EQ(names(), std::vector<std::string>{"run.json"});
  EXPECT_FALSE(fs::exists(root / "missing"));

  // An empty path is refused before any file is made, with a message of its own in place of the
  // system's.
  auto empty = save_report("", report);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "cannot make an empty path absolute");
}

}  // namespace
}  // namespace tunewick::client::profile
