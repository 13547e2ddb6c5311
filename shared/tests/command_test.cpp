/*
 * Runs real children through `/bin/sh` and `env` and compares what comes back with exact text.
 * `run` passes output on line by line and turns a bad status into an error, whereas `capture`
 * keeps both streams whole and hands the status over as data. The environment tests change this
 * process's variables first, let `host_environment` or `isolate` prepare a command from them, and
 * then read the child's own listing. That order matters, since the preparation depends on the
 * variables set at that moment.
 */
#include "shared/command.hpp"

#include <chrono>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "shared/tests/runtime_support.hpp"

namespace tunewick::runtime {
namespace {

using testing::ScopedEnv;

// The script is one argument after `-c`, so quotes, pipes and `$` in it are read by the shell, not
// by `Command`.
Command shell(std::string script) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  return c;
}

struct RunCase {
  std::string name;
  std::string script;
  std::vector<std::string> lines;  // in order; empty means "not checked"
  std::string error;               // empty: success
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class RunLines : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunLines, PassesEveryLineThenJudgesTheStatus) {
  const RunCase& c = GetParam();
  std::vector<std::string> got;
  auto status = run(shell(c.script), [&got](const std::string& line) { got.push_back(line); });
  // Checked ahead of the status and for failing scripts too: lines printed before a bad exit or a
  // signal must have reached the callback.
  EXPECT_EQ(got, c.lines);
  if (c.error.empty()) {
    EXPECT_TRUE(status) << status.error().chain_text();
  } else {
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().chain_text(), c.error);
  }
}

// Standard error reaches the same callback as standard output. A carriage return before the
// newline is dropped, and a last line without a newline still counts. An exit code and a signal
// are worded differently in the error.
INSTANTIATE_TEST_SUITE_P(
    Children, RunLines,
    ::testing::Values(
        RunCase{"StandardErrorOnly", "printf 'one\\ntwo\\n' >&2", {"one", "two"}, ""},
        RunCase{"FiveLinesThenStatus2",
                "for i in 1 2 3 4 5; do echo line$i; done; exit 2",
                {"line1", "line2", "line3", "line4", "line5"},
                "Command failed (exit status: 2). See the output above; retry after fixing the reported error."},
        RunCase{"CarriageReturnsAndAnUnfinishedLastLine", "printf 'a\\r\\nb\\r\\nlast'", {"a", "b", "last"}, ""},
        RunCase{"EndedBySignal", "echo before; kill -9 $$", {"before"},
                "Command failed (signal: 9 (SIGKILL)). See the output above; retry after fixing the reported error."}),
    [](const auto& info) { return info.param.name; });

// Byte 0xFF (`\377`) cannot occur in UTF-8 and becomes U+FFFD, while the rest of its line stays.
// The 200000 `y` are more than a Linux pipe holds by default (64 KiB), so that line has to be put
// together from several reads.
TEST(Run, InvalidUtf8LineKeepsTheRestOfTheOutput) {
  std::vector<std::string> got;
  auto status = run(shell("printf 'ok\\n\\377bad\\n'; head -c 200000 /dev/zero | tr '\\0' y; echo; echo done"),
                    [&got](const std::string& line) { got.push_back(line); });
  ASSERT_TRUE(status) << status.error().chain_text();
  ASSERT_EQ(got.size(), 4u);
  // The literal is split because a hex escape takes every hex digit that follows: `\xBDbad` would
  // be read as one number.
  EXPECT_EQ(got[1], "\xEF\xBF\xBD" "bad");
  EXPECT_EQ(got[2], std::string(200000, 'y'));
  EXPECT_EQ(got[3], "done");
}

TEST(Run, KeepsTheOrderOfEachStream) {
  // The streams are told apart by the first letter. How `o` and `e` lines interleave is left open;
  // only the order within each stream is checked.
  std::vector<std::string> out, err;
  auto status = run(shell("i=0; while [ $i -lt 300 ]; do echo o$i; echo e$i >&2; i=$((i+1)); done"),
                    [&](const std::string& line) { (line[0] == 'o' ? out : err).push_back(line); });
  ASSERT_TRUE(status);
  ASSERT_EQ(out.size(), 300u);
  ASSERT_EQ(err.size(), 300u);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(out[i], "o" + std::to_string(i));
    EXPECT_EQ(err[i], "e" + std::to_string(i));
  }
}

TEST(Run, AMissingProgramCannotStart) {
  Command c;
  c.program = "tunewick-no-such-program";
  // The error comes from starting the program, not from an exit status, so its text carries the
  // system's reason.
  auto status = run(c, [](const std::string&) {});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().chain_text(), "Could not start the requested program: No such file or directory");
}

// `wc` counts until its input ends, so it would hang on an inherited terminal; 0 shows that the
// end came at once.
TEST(Run, StandardInputIsEmpty) {
  std::vector<std::string> got;
  ASSERT_TRUE(run(shell("wc -c"), [&got](const std::string& line) { got.push_back(line); }));
  EXPECT_EQ(got, std::vector<std::string>{"0"});
}

// --- environment cleaning -------------------------------------------------

std::map<std::string, std::string> child_environment(Command c) {
  // The command is a copy, so the caller's stays as it was. Program and arguments are replaced and
  // the environment changes kept, which makes `env` print what the real child would see.
  c.program = "/usr/bin/env";
  c.args.clear();
  auto done = capture(c);
  EXPECT_TRUE(done && done->status.success());
  std::map<std::string, std::string> vars;
  std::istringstream lines(done ? done->out : "");
  std::string line;
  while (std::getline(lines, line)) {
    // Splits at the first `=`, as values may contain more of them. A value with a line break loses
    // what follows it, or yields a false entry if that part has a `=`.
    auto eq = line.find('=');
    if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return vars;
}

struct AppCase {
  std::string name;
  std::optional<std::string> appdir;
  std::string variable;
  std::string value;
  std::optional<std::string> expected;  // nullopt: removed
};

void PrintTo(const AppCase& c, std::ostream* os) { *os << c.name; }

class AppImageCleaning : public ::testing::TestWithParam<AppCase> {};

TEST_P(AppImageCleaning, ChildEnvironment) {
  const AppCase& c = GetParam();
  ScopedEnv env{{"APPDIR", c.appdir},
                {"APPIMAGE", std::string("/home/u/tunewick.AppImage")},
                {"ARGV0", std::string("tunewick")},
                {"OWD", std::string("/home/u")},
                {c.variable.c_str(), c.value}};
  Command command;
  host_environment(command);
  auto vars = child_environment(command);
  if (c.expected) {
    ASSERT_TRUE(vars.count(c.variable)) << c.variable;
    EXPECT_EQ(vars[c.variable], *c.expected);
  } else {
    EXPECT_FALSE(vars.count(c.variable)) << vars[c.variable];
  }
  // `///` counts as no package folder at all, since every absolute path lies below the root and
  // would be removed.
  bool cleaned = c.appdir && c.appdir->find_first_not_of('/') != std::string::npos;
  for (const char* name : {"APPDIR", "APPIMAGE", "ARGV0", "OWD"}) {
    // The other three are set in every case, APPDIR only when the case gives it. Without APPDIR
    // the test thus expects APPDIR absent and the three still there; with `/tmp/.mount_x` it
    // expects all four gone.
    bool present_before = std::string(name) != "APPDIR" || c.appdir;
    EXPECT_EQ(vars.count(name) == 1, present_before && !cleaned) << name;
  }
}

// In the first case the value splits into `/tmp/.mount_x/usr/bin`, an empty part, `/usr/bin` and
// `/tmp/.mount_xy/bin`. The first lies in the package and goes, the empty one goes with it, and
// the last stays because `.mount_xy` merely begins with the same letters. Empty parts are dropped
// only from a value that loses a folder.
INSTANTIATE_TEST_SUITE_P(
    Variables, AppImageCleaning,
    ::testing::Values(
        AppCase{"PathLosesThePackageFoldersAndEmptyParts", "/tmp/.mount_x/", "TW_TEST_PATH",
                "/tmp/.mount_x/usr/bin::/usr/bin:/tmp/.mount_xy/bin", "/usr/bin:/tmp/.mount_xy/bin"},
        AppCase{"OnlyThePackageFolderRemovesTheVariable", "/tmp/.mount_x", "TW_TEST_LIBS", "/tmp/.mount_x/usr/lib",
                std::nullopt},
        AppCase{"TheFolderItselfCounts", "/tmp/.mount_x", "TW_TEST_DIRS", "/tmp/.mount_x:/opt", "/opt"},
        AppCase{"UntouchedValuesKeepTheirEmptyParts", "/tmp/.mount_x", "TW_TEST_OTHER", "/a::/b", "/a::/b"},
        AppCase{"SlashesOnlyChangeNothing", "///", "TW_TEST_ROOTED", "/usr/bin", "/usr/bin"},
        AppCase{"WithoutAppdirNothingChanges", std::nullopt, "TW_TEST_PLAIN", "/tmp/.mount_x/usr/bin",
                "/tmp/.mount_x/usr/bin"}),
    [](const auto& info) { return info.param.name; });

TEST(HostEnvironment, WithoutAppdirTheChildSeesTheProgramsEnvironment) {
  ScopedEnv env{{"APPDIR", std::nullopt}};
  Command command;
  host_environment(command);
  command.set_env("TW_CALLER", "mine");
  auto vars = child_environment(command);
  std::map<std::string, std::string> own;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) own[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  own["TW_CALLER"] = "mine";
  vars.erase("_");  // set by the shell-less env itself on some systems
  own.erase("_");
  EXPECT_EQ(vars, own);
}

// The shell's `PYTHONUTF8=0` shows that a value already present is overwritten, not just filled in
// when absent.
TEST(Isolate, RemovesPythonSettingsOfTheShell) {
  ScopedEnv env{{"APPDIR", std::nullopt},
                {"PYTHONHOME", std::string("/opt/py")},
                {"PYTHONPATH", std::string("/src")},
                {"VIRTUAL_ENV", std::string("/venv")},
                {"CONDA_PREFIX", std::string("/conda")},
                {"PYTHONUTF8", std::string("0")}};
  Command command;
  isolate(command);
  auto vars = child_environment(command);
  for (const char* name : {"PYTHONHOME", "PYTHONPATH", "VIRTUAL_ENV", "CONDA_PREFIX"}) EXPECT_FALSE(vars.count(name));
  EXPECT_EQ(vars["PYTHONNOUSERSITE"], "1");
  EXPECT_EQ(vars["PYTHONUTF8"], "1");
}

// --- decoding and capture ---------------------------------------------------

TEST(Capture, FeedsInputAndKeepsBothStreams) {
  CaptureOptions options;
  // More than a default Linux pipe holds, and `cat` sends it back while it is still being fed.
  // `capture` has to write and read by turns, or both sides would wait on a full pipe.
  options.input = std::string(100000, 'z');
  auto done = capture(shell("cat; echo warn >&2; exit 3"), options);
  // Exit status 3 does not make `capture` fail, unlike `run`; it is reported in `status`.
  ASSERT_TRUE(done) << done.error().chain_text();
  EXPECT_EQ(done->out, std::string(100000, 'z'));
  EXPECT_EQ(done->err, "warn\n");
  EXPECT_EQ(done->status.describe(), "exit status: 3");
}

TEST(Capture, ATimeLimitEndsTheWholeGroup) {
  CaptureOptions options;
  options.limit = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  // The helper holds the pipe too: only killing the group ends the capture.
  auto done = capture(shell("sleep 30 & sleep 30"), options);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "timed out");
  // Well below the 30 seconds of the sleeps, so a capture that waited for either of them fails
  // here.
  EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
}  // namespace tunewick::runtime
