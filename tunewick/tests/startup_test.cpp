// The start-up tree the client draws while the models load, how it is
// drawn on a file, and the display line of a model-load event.
#include "tunewick/service/startup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "shared/tests/runtime_support.hpp"
#include "shared/tests/support.hpp"

namespace tunewick::service::startup {
namespace {

// One event and the display line it must give. An empty `line` means the event gives none at all,
// which the comparison of optionals tells apart from an empty text.
struct LineCase {
  const char* name;
  const char* event;
  std::optional<std::string> line;
};
// GoogleTest finds this by argument-dependent lookup and prints a failing case by its name instead
// of its bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class ModelLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ModelLine, Reads) {
  auto event = json::parse(GetParam().event);
  ASSERT_TRUE(event);
  EXPECT_EQ(model_line(*event), GetParam().line);
}

// Seconds are rounded to two places, 1.236 to 1.24, and shown only when they are a number that is
// not negative: both -1 and the text "3" drop the whole "in … s" part. A field that is missing or
// not text reads "unknown". Each control character becomes one space, U+0085 too, although it
// takes two bytes in UTF-8. The status "ready", or none, gives no line.
INSTANTIATE_TEST_SUITE_P(
    Table, ModelLine,
    ::testing::Values(
        LineCase{"loading", R"({"status":"loading","name":"lm","backend":"vllm","path":"/m/lm","seconds":2})",
                 "Loading lm [vllm] — /m/lm"},
        LineCase{"loaded_with_seconds", R"({"status":"loaded","name":"lm","backend":"vllm","path":"/m/lm","seconds":1.236})",
                 "Loaded lm [vllm] in 1.24 s — /m/lm"},
        LineCase{"negative_seconds_are_left_out", R"({"status":"loaded","name":"dit","backend":"torch","path":"/d","seconds":-1})",
                 "Loaded dit [torch] — /d"},
        LineCase{"text_seconds_are_left_out", R"({"status":"loaded","name":"dit","backend":"torch","path":"/d","seconds":"3"})",
                 "Loaded dit [torch] — /d"},
        LineCase{"failed", R"({"status":"failed","name":"dit","backend":"torch","seconds":0.5,"error":"no memory"})",
                 "Failed to load dit [torch] in 0.50 s: no memory"},
        LineCase{"missing_and_non_text_fields", R"({"status":"loading","name":7})", "Loading unknown [unknown] — unknown"},
        LineCase{"control_characters_become_spaces", "{\"status\":\"failed\",\"name\":\"a\\tb\",\"backend\":\"x\\u0085y\",\"error\":\"one\\ntwo\\u001b[2J\"}",
                 "Failed to load a b [x y]: one two [2J"},
        LineCase{"other_status", R"({"status":"ready","name":"lm"})", std::nullopt},
        LineCase{"no_status", R"({"name":"lm"})", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The tree's lines joined by line feeds.
std::string drawn(const std::string& document, std::size_t width = 1000, double elapsed = 3.25) {
  // The default width is beyond every line drawn here, so nothing is cut. The default elapsed time
  // of 3.25 shows as 3.2s: it is exact in binary, and the tie rounds to the even digit.
  auto parsed = json::parse(document);
  EXPECT_TRUE(parsed) << document;
  std::string out;
  for (const std::string& line : tree(*parsed, width, elapsed)) out += line + "\n";
  return out;
}

// The component rows are there before any record is. While warming, an absent device reads
// "Detecting…" and the footer shows the elapsed time passed in.
TEST(Tree, BeforeAnyModelReportsIsThreePlaceholders) {
  EXPECT_EQ(drawn(R"({"readiness":"warming"})"),
            "Tunewick\n"
            "Device    Detecting…\n"
            "Models    Unavailable\n"
            "\n"
            "├─ ○ Language model  load      — · warmup —\n"
            "├─ ○ DiT             load      — · warmup —\n"
            "└─ ○ Audio decoder   load      — · warmup —\n"
            "\n"
            "◌ Loading / warming up · 3.2s elapsed\n");
}

TEST(Tree, AReadyServiceWithItsHardware) {
  testing::ScopedEnv env;
  // The models folder is shortened to ~/models against HOME, so the test fixes HOME instead of
  // taking the machine's.
  env.set("HOME", "/home/ana");
  const std::string document = R"({"readiness":"ready","seconds":41.25,"models_root":"/home/ana/models",
    "hardware":{"device":"cuda:0","platform":"Linux · x86_64","gpus":[{"index":"0","name":"NVIDIA GeForce RTX 4070",
      "memory_kind":"VRAM","total_bytes":12878610432,"available_bytes":10737418240,"available_estimate":true}]},
    "models":[{"name":"Language model","backend":"vllm","status":"loaded","seconds":41.2},
              {"name":"DiT","backend":"pytorch","status":"loaded","seconds":3.5},
              {"name":"Audio decoder","backend":"pytorch","status":"loaded","seconds":0.25}],
    "warmup":{"lm":{"status":"ready","seconds":12.05},"dit":{"seconds":1.5},"decoder":{}}})";
  // 12878610432 bytes divided by 2^30 is 11.99, shown as 12.0 GiB. The title names each backend
  // once, in capitals and alphabetical order, though vllm comes first in the records. A warm-up
  // with seconds but no status still shows its time; an empty one reads "Unavailable". The footer
  // takes the document's 41.25 s, not the 3.25 s passed as elapsed.
  EXPECT_EQ(drawn(document),
            "Tunewick · PYTORCH / VLLM\n"
            "Device    cuda:0\n"
            "Platform  Linux · x86_64\n"
            "GPU 0       NVIDIA GeForce RTX 4070\n"
            "VRAM  12.0 GiB total · 10.0 GiB available (est.)\n"
            "Memory sampled at startup\n"
            "Models    ~/models\n"
            "\n"
            "├─ ✓ Language model  load 41.20s · warmup 12.05s\n"
            "├─ ✓ DiT             load  3.50s · warmup 1.50s\n"
            "└─ ✓ Audio decoder   load  0.25s · warmup Unavailable\n"
            "\n"
            "✓ Ready · Startup 41.2s\n");
}

struct RowCase {
  std::string name;
  std::string document;
  std::vector<std::string> rows;  // the component rows, in order
};
void PrintTo(const RowCase& c, std::ostream* os) { *os << c.name; }
class Rows : public ::testing::TestWithParam<RowCase> {};

TEST_P(Rows, StateAndTimes) {
  const std::string all = drawn(GetParam().document);
  std::vector<std::string> rows;
  std::size_t at = 0;
  // Each turn takes one line and moves `at` past its line feed. drawn() ends the last line with
  // one as well, so no row is missed.
  for (std::size_t end; (end = all.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = all.substr(at, end - at);
    // A component row starts with a branch sign, and three spaces start the error line below one.
    // The header and footer lines start with neither and are left out.
    if (line.starts_with("├─") || line.starts_with("└─") || line.starts_with("   ")) rows.push_back(line);
  }
  EXPECT_EQ(rows, GetParam().rows) << all;
}

// The mlx backend adds a drafter row without a record for it. A combined record stands in for both
// of its components and adds their warm-ups: 1.25 + 0.5 gives 1.75s. A loaded model gets its tick
// only in the ready document; before that it is shown as pending or warming up. When both the load
// and the warm-up failed, the load's error is the one shown. A record beyond the usual components
// comes last, with "n/a" for its warm-up.
INSTANTIATE_TEST_SUITE_P(
    Table, Rows,
    ::testing::Values(
        RowCase{"MlxGetsADrafterRowSharedWithTheLanguageModel",
                R"({"readiness":"warming","models":[{"name":"Language model","backend":"mlx","status":"loaded"}]})",
                {"├─ ○ Language model  load      — · warmup —", "├─ ○ RIduve drafter  load      — · warmup shared with LM",
                 "├─ ○ DiT             load      — · warmup —", "└─ ○ Audio decoder   load      — · warmup —"}},
        RowCase{"ACombinedRecordSumsTwoWarmups",
                R"({"readiness":"ready","models":[{"name":"Language model","status":"loaded"},
                   {"name":"DiT + decoder","status":"loaded","seconds":2}],
                   "warmup":{"lm":{"seconds":1},"dit":{"seconds":1.25},"decoder":{"seconds":0.5}}})",
                {"├─ ✓ Language model  load      — · warmup 1.00s", "└─ ✓ DiT + decoder   load  2.00s · warmup 1.75s"}},
        RowCase{"LoadedBeforeReadyIsNotYetDone",
                R"({"readiness":"warming","models":[{"name":"Language model","status":"loaded","seconds":1},
                   {"name":"DiT","status":"loading"}],"warmup":{"lm":{"status":"warming"}}})",
                {"├─ ◌ Language model  load  1.00s · warmup — · Warming up",
                 "├─ ◌ DiT             load      — · warmup — · Loading", "└─ ○ Audio decoder   load      — · warmup —"}},
        RowCase{"AFailedWarmupShowsItsErrorBelow",
                R"({"readiness":"failed","models":[{"name":"Language model","status":"loaded","seconds":1},
                   {"name":"Text tokenizer","status":"loaded"}],
                   "warmup":{"lm":{"status":"failed","error":"CUDA out\nof memory"}}})",
                {"├─ ✗ Language model  load  1.00s · warmup — · Failed", "   CUDA out of memory",
                 "├─ ○ DiT             load      — · warmup —", "├─ ○ Audio decoder   load      — · warmup —",
                 "└─ ○ Text tokenizer  load      — · warmup n/a"}},
        RowCase{"AFailedLoadShowsItsOwnError",
                R"({"readiness":"failed","models":[{"name":"DiT","status":"failed","error":"no weights"}],
                   "warmup":{"dit":{"status":"failed","error":"other"}}})",
                {"├─ ○ Language model  load      — · warmup —", "├─ ✗ DiT             load      — · warmup — · Failed",
                 "   no weights", "└─ ○ Audio decoder   load      — · warmup —"}}),
    [](const auto& info) { return info.param.name; });

TEST(Tree, LinesAreCutToTheWidth) {
  const std::string document = R"({"readiness":"ready","hardware":{"device":"NVIDIA","gpus":[]}})";
  auto lines = tree(*json::parse(document), 10, 0);
  // Uncut, the line is "Device    NVIDIA". Nine columns are kept and the ellipsis is the tenth,
  // counted as one column despite its three bytes. At width 0 not even the ellipsis is left.
  EXPECT_EQ(lines[1], "Device   …");
  for (const std::string& line : tree(*json::parse(document), 0, 0)) EXPECT_EQ(line, "");
}

TEST(Tree, ServiceTextCannotMoveTheCursor) {
  const std::string all = drawn(R"({"readiness":"warming","models_root":"/m\u001b[2J\r\nx","models":[{"name":"Language model\u0085"}]})");
  EXPECT_EQ(all.find('\x1b'), std::string::npos);
  // Escape, carriage return and line feed each become one space, hence two spaces before the x.
  EXPECT_NE(all.find("Models    /m [2J  x\n"), std::string::npos) << all;
}

// A file gets nothing until the start-up ends, then the whole tree once,
// plain.
TEST(Progress, OnAFileOnlyTheFinalFrame) {
  testing::TempDir dir;
  const std::string file = (dir / "err").string();
  std::fflush(stderr);
  // Keeps the real error stream, since descriptor 2 belongs to the whole test process and must be
  // put back.
  const int saved = ::dup(2);
  const int into = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(into, 2);
  ::close(into);
  Progress progress(false);
  progress.update(*json::parse(R"({"readiness":"warming"})"), 1);
  // Read while the redirection stands, between the warming update and the ready one, to show that
  // nothing was written by then.
  const std::string before = test_support::slurp(file);
  progress.update(*json::parse(R"({"readiness":"ready","seconds":2})"), 2);
  progress.update(*json::parse(R"({"readiness":"ready","seconds":2})"), 3);
  // Anything still buffered must reach the file before descriptor 2 is put back, or it would go to
  // the real error stream.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  EXPECT_EQ(before, "");
  const std::string after = test_support::slurp(file);
  // With the start-up over, a device that was never reported reads "Unavailable", no longer
  // "Detecting…".
  EXPECT_TRUE(after.starts_with("Tunewick\nDevice    Unavailable\n")) << after;
  EXPECT_TRUE(after.ends_with("✓ Ready · Startup 2.0s\n")) << after;
  EXPECT_EQ(after.find('\x1b'), std::string::npos);
  EXPECT_TRUE(progress.done());
}

}  // namespace
}  // namespace tunewick::service::startup
