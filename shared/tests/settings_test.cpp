// The settings file on a real folder, and the launch choices' rules.
#include "shared/settings.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "shared/atomic_file.hpp"
#include "shared/command.hpp"
#include "shared/tests/support.hpp"

namespace tunewick::settings {
namespace {

using test_support::js;
using test_support::slurp;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Writes straight into the file, with no temporary and no rename, so it can plant any bytes,
// damaged ones included. Binary mode keeps them exact, and the stream closes on return, so the
// next call sees the whole file.
void spill(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Each test gets its own configuration folder through XDG_CONFIG_HOME.
class SettingsFile : public ::testing::Test {
 protected:
  // The random name keeps test processes that run at the same time out of each other's folders.
  // The environment variable has to be set before the first call to the settings functions in a
  // test, since it is what leads them to this folder.
  void SetUp() override {
    root = fs::temp_directory_path() / ("settings-" + random_hex32());
    fs::create_directories(root);
    ::setenv("XDG_CONFIG_HOME", root.c_str(), 1);
    // Only the paths are worked out here; the folder itself is not created. A test that writes no
    // file therefore starts with the folder missing too, which is the state of a first run.
    folder = root / "tunewick";
    file = folder / "settings.json";
  }
  // Removing root also clears what a test made deeper inside it, such as the folders of
  // MergeCreatesTheMissingFolders, which points the variable at a path below root.
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(root);
  }
  // Creates the folder first, because SetUp makes only root and an output stream does not create
  // parent folders.
  void write_file(std::string_view bytes) {
    fs::create_directories(folder);
    spill(file, bytes);
  }
  // Lists the folder sorted, since directory iteration has no fixed order; tests can then compare
  // the complete listing and notice a stray file. The folder must exist, or the iterator throws.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path root, folder, file;
};

// ---- read ----------------------------------------------------------------

struct ReadCase {
  // Becomes part of the test's name through the generator at the end of the table, so it must be
  // unique within the table and hold only letters, digits and underscores. The same holds for the
  // other case types below.
  const char* name;
  // A null pointer and an empty string are different cases: null leaves the file absent, while ""
  // creates a file of zero bytes.
  const char* content;  // nullptr: no file
  // Compared as text with the compact dump, so member order and the spelling of numbers count:
  // 1.50 must not come back as 1.5.
  const char* expected;
};
// GoogleTest finds this overload by argument-dependent lookup and uses it in failure messages;
// without it a case would be printed as raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class Read : public SettingsFile, public ::testing::WithParamInterface<ReadCase> {};

// Tests the pointer and not the text, so the "empty" case still writes its file. Reading gives an
// object in every case, even for a missing or damaged file, and never an error.
TEST_P(Read, GivesTheObjectWithUnknownLaunchNamesDropped) {
  if (GetParam().content) write_file(GetParam().content);
  EXPECT_EQ(read().dump(), GetParam().expected);
}

// The filter on launch names works at three places: launch itself and the launch objects inside
// both halves of pending_model. In "pending_requested" it drops x from previous and colour from
// requested, but keeps lora, mode and precision. A launch that is an array passes through
// untouched, even with colour inside it.
INSTANTIATE_TEST_SUITE_P(
    Table, Read,
    ::testing::Values(
        ReadCase{"missing", nullptr, "{}"}, ReadCase{"array", "[1,2]", "{}"}, ReadCase{"not_json", "not json", "{}"},
        ReadCase{"empty", "", "{}"},
        ReadCase{"keeps_other_keys_and_numbers", R"({"onboarded": true, "z": 1.50, "models": "/m"})",
                 R"({"onboarded":true,"z":1.50,"models":"/m"})"},
        ReadCase{"launch", R"({"launch": {"mode": "auto", "colour": "red", "precision": "int8"}})",
                 R"({"launch":{"mode":"auto","precision":"int8"}})"},
        ReadCase{"pending_requested",
                 R"({"pending_model": {"previous": {"launch": {"x": 1, "lora": "/a"}},
                     "requested": {"launch": {"mode": "auto", "colour": "red", "precision": "int8"}}}})",
                 R"({"pending_model":{"previous":{"launch":{"lora":"/a"}},"requested":{"launch":{"mode":"auto","precision":"int8"}}}})"},
        ReadCase{"launch_not_an_object_is_left", R"({"launch": [1, {"colour": 1}]})", R"({"launch":[1,{"colour":1}]})"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- merge ---------------------------------------------------------------

struct MergeCase {
  const char* name;
  const char* before;  // nullptr: no file
  const char* patch;
  // Includes the layout: two spaces for each level, an empty object as {} and no newline at the
  // end.
  const char* after;  // the exact bytes of the file
};
void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class Merge : public SettingsFile, public ::testing::WithParamInterface<MergeCase> {};

// Compares the bytes on disk instead of calling read(), because a second parse would hide changes
// of layout.
TEST_P(Merge, RewritesTheFileInItsOrder) {
  if (GetParam().before) write_file(GetParam().before);
  ASSERT_TRUE(merge(js(GetParam().patch)));
  EXPECT_EQ(slurp(file), GetParam().after);
}

// Removing a key moves the last key into the gap. In "keys_in_patch_order_numbers_as_written" the
// file starts as a; b is appended, giving a, b; a is null, so b takes its place; then c is
// appended, giving b, c. Taking out the last key itself moves nothing. A patch that is not an
// object adds nothing, yet the file is still rewritten with the unknown launch name colour gone.
INSTANTIATE_TEST_SUITE_P(
    Table, Merge,
    ::testing::Values(
        MergeCase{"null_removes_the_last_key_in_place", R"({"models": "/m", "audio": "/a", "launch": {}})",
                  R"({"audio": null})", "{\n  \"models\": \"/m\",\n  \"launch\": {}\n}"},
        MergeCase{"removing_moves_the_last_key_into_its_place", R"({"models": "/m", "audio": "/a", "launch": {}})",
                  R"({"models": null})", "{\n  \"launch\": {},\n  \"audio\": \"/a\"\n}"},
        MergeCase{"new_key_is_appended", R"({"audio": "/a", "launch": {"mode": "off"}})", R"({"models": "/n"})",
                  "{\n  \"audio\": \"/a\",\n  \"launch\": {\n    \"mode\": \"off\"\n  },\n  \"models\": \"/n\"\n}"},
        MergeCase{"existing_key_keeps_its_place", R"({"models": "/m", "audio": "/a"})", R"({"models": "/n"})",
                  "{\n  \"models\": \"/n\",\n  \"audio\": \"/a\"\n}"},
        MergeCase{"keys_in_patch_order_numbers_as_written", R"({"a": 1})", R"({"b": 2.50, "a": null, "c": [1e5]})",
                  "{\n  \"b\": 2.50,\n  \"c\": [\n    1e5\n  ]\n}"},
        MergeCase{"removing_a_missing_key_changes_nothing", R"({"a": 1})", R"({"zz": null})", "{\n  \"a\": 1\n}"},
        MergeCase{"no_file_yet", nullptr, R"({"audio": "/a"})", "{\n  \"audio\": \"/a\"\n}"},
        MergeCase{"patch_not_an_object_still_cleans_the_file", R"({"launch": {"mode": "auto", "colour": 1}})",
                  "[1]", "{\n  \"launch\": {\n    \"mode\": \"auto\"\n  }\n}"}),
    [](const auto& info) { return std::string(info.param.name); });

// Proves the replacement in three ways: a new inode, an old reader that still gets the old
// content, and a folder listing with nothing in it but the settings and the lock file. The lock
// file is expected to stay after the merge.
TEST_F(SettingsFile, MergeReplacesTheFileByRenameAndLeavesNoTemporary) {
  write_file(R"({"a": 1})");
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  // Holding this stream open also keeps the old inode in use, so the file system cannot give the
  // same number to the new file and make the inode comparison below fail by chance.
  std::ifstream old_reader(file);  // a reader that opened the file before the change

  ASSERT_TRUE(merge(js(R"({"b": 2})")));
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino) << "the file was rewritten in place";
  // Read only after the merge, through the descriptor opened before it. A rewrite in place would
  // show the new bytes or a mixture here.
  std::stringstream seen;
  seen << old_reader.rdbuf();
  EXPECT_EQ(seen.str(), R"({"a": 1})") << "a reader must see the old file or the new one, whole";
  EXPECT_EQ(names(), (std::vector<std::string>{"settings.json", "settings.lock"}));
}

TEST_F(SettingsFile, MergeCreatesTheMissingFolders) {
  ::setenv("XDG_CONFIG_HOME", (root / "deep" / "er").c_str(), 1);
  // Three levels are missing at this point: deep, er and tunewick. The merge has to create them
  // all before it can write.
  ASSERT_TRUE(merge(js(R"({"a": 1})")));
  EXPECT_EQ(slurp(root / "deep" / "er" / "tunewick" / "settings.json"), "{\n  \"a\": 1\n}");
}

// ---- damaged files are kept ---------------------------------------------

struct DamagedCase {
  const char* name;
  const char* content;
};
void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.name; }

class Damaged : public SettingsFile, public ::testing::WithParamInterface<DamagedCase> {};

// For a damaged file the merge still succeeds: it starts from an empty object, so only the patch
// ends up in the settings, and the old bytes survive unchanged under another name that the notice
// on standard error gives in full.
TEST_P(Damaged, MergeKeepsTheFileAsideAndSaysSo) {
  write_file(GetParam().content);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(merge(js(R"({"audio": "/a"})")));
  // Ends the capture before the checks, so that their own output is not swallowed.
  std::string said = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(slurp(file), "{\n  \"audio\": \"/a\"\n}");
  std::vector<std::string> kept;
  for (const auto& n : names()) {
    // With a start position of 0, rfind can match only at the beginning, so this is a prefix test.
    // The rest of the name is left open, because it differs from one kept file to the next.
    if (n.rfind("settings.json.bad-", 0) == 0) kept.push_back(n);
  }
  // An ASSERT and not an EXPECT, because the lines below index kept[0].
  ASSERT_EQ(kept.size(), 1u) << ::testing::PrintToString(names());
  EXPECT_EQ(slurp(folder / kept[0]), GetParam().content);
  EXPECT_NE(said.find("The settings file " + file.string() + " could not be read"), std::string::npos) << said;
  EXPECT_NE(said.find("it was kept as " + (folder / kept[0]).string()), std::string::npos) << said;
}

// The last case is valid JSON but still counts as damaged, since the settings must be an object at
// the top level.
INSTANTIATE_TEST_SUITE_P(Table, Damaged,
                         ::testing::Values(DamagedCase{"truncated", "{\n  \"models\": \"/m\",\n  \"aud"},
                                           DamagedCase{"not_json", "models=/m"},
                                           DamagedCase{"not_an_object", "[\"/m\"]"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Damages the file twice within moments, so a name for the kept copy that could repeat would lose
// the first one. The contents are compared instead of the names, and sorted because the names give
// no promised order.
TEST_F(SettingsFile, ASecondDamagedFileDoesNotReplaceTheFirstKeptOne) {
  ::testing::internal::CaptureStderr();
  write_file("first damage");
  ASSERT_TRUE(merge(js(R"({"a": 1})")));
  write_file("second damage");
  ASSERT_TRUE(merge(js(R"({"a": 2})")));
  ::testing::internal::GetCapturedStderr();

  std::vector<std::string> kept;
  for (const auto& n : names()) {
    if (n.rfind("settings.json.bad-", 0) == 0) kept.push_back(slurp(folder / n));
  }
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"first damage", "second damage"}));
}

// A file of nothing but white space holds nothing worth keeping, so it counts as empty and not as
// damaged. The exact listing shows that no settings.json.bad- copy was made.
TEST_F(SettingsFile, ABlankFileIsReplacedWithoutACopy) {
  write_file("  \n");
  ASSERT_TRUE(merge(js(R"({"a": 1})")));
  EXPECT_EQ(names(), (std::vector<std::string>{"settings.json", "settings.lock"}));
}

// Separates a file that fails to read from one whose content fails to parse. Damaged content is
// set aside and the merge goes on; after a read error the content is unknown, so the merge must
// fail and leave everything in place.
TEST_F(SettingsFile, AFileThatCannotBeReadIsNeverReplaced) {
  // A folder in the file's place reads with EISDIR, as root too.
  fs::create_directories(file / "inside");
  auto r = merge(js(R"({"a": 1})"));
  ASSERT_FALSE(r);
  // This is the system's own text for EISDIR, so the error of the read has to reach the caller
  // unchanged.
  EXPECT_EQ(r.error().message(), "Is a directory");
  EXPECT_TRUE(fs::exists(file / "inside"));
}

// Two programs share the file: every change of both must survive.
TEST_F(SettingsFile, TwoProcessesMergingAtOnceLoseNoKey) {
  // Handed to the writers as an argument and used again in the check, which expects the keys a0 to
  // a149 and b0 to b149.
  constexpr int kEach = 150;
  // Starts one writer and returns its pid, or -1 on failure. It uses EXPECT because ASSERT returns
  // without a value and so cannot be used in a function that returns one; the callers do the
  // stopping.
  auto start = [&](const char* prefix) {
    runtime::Command c;
    c.program = SETTINGS_WRITER;
    c.arg(prefix).arg(std::to_string(kEach));
    auto child = runtime::spawn(c, runtime::Stdio{});
    EXPECT_TRUE(child) << child.error().chain_text();
    return child ? child->pid : -1;
  };
  // Both writers are started before either is waited for, so that their merges overlap.
  pid_t a = start("a");
  pid_t b = start("b");
  // These checks must come before wait: with -1, waitpid would accept any child and kill would
  // signal every process the user may signal.
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);

  // Polls instead of blocking, so that two writers stuck on the lock cannot hang the test run:
  // 1200 rounds of 50 ms make 60 s. Gives the exit code, 128 if a signal ended the child, or -1
  // after the time limit, when the child is killed and then reaped so that no zombie remains.
  auto wait = [](pid_t pid) {
    for (int i = 0; i < 1200; ++i) {  // at most 60 s
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  };
  EXPECT_EQ(wait(a), 0);
  EXPECT_EQ(wait(b), 0);

  // Read only after both writers have ended, so that the count is final.
  json::Value settings = read();
  int missing = 0;
  for (const char* prefix : {"a", "b"}) {
    for (int n = 0; n < kEach; ++n) missing += settings.contains(prefix + std::to_string(n)) ? 0 : 1;
  }
  EXPECT_EQ(missing, 0) << "of " << 2 * kEach << " keys";
  // Together with the count of missing keys this shows that the file holds exactly the 300
  // expected keys and nothing else.
  EXPECT_EQ(settings.size(), 2u * kEach);
}

// The same promise inside one process, where a lock owned by the process as a whole would not keep
// the threads apart. Four threads with 25 keys each must leave 100.
TEST_F(SettingsFile, ThreadsMergingAtOnceLoseNoKey) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value; a reference would see the loop variable change, and
    // threads could then write each other's keys.
    threads.emplace_back([t] {
      for (int n = 0; n < 25; ++n) {
        json::Value patch = json::Value::object();
        // Thread and round are both in the key, as in t2_17, so no merge overwrites another and
        // each lost update lowers the final size by one.
        patch.set("t" + std::to_string(t) + "_" + std::to_string(n), n);
        EXPECT_TRUE(merge(patch));
      }
    });
  }
  // All threads must be joined before the count, and also before TearDown removes the folder under
  // them.
  for (auto& t : threads) t.join();
  EXPECT_EQ(read().size(), 100u);
}

// ---- model switch --------------------------------------------------------

TEST_F(SettingsFile, SavedSwitchIsPendingUntilTheSelectionChanges) {
  // The save applies the new selection at once and records both sides of it. Each side names
  // models, audio and launch in full: audio was not set before, so previous holds null, and models
  // is not in the patch, so requested takes /m from the earlier settings. The switch then counts
  // as pending only while the current selection equals requested; changing the launch mode ends
  // that, although nothing finished the switch.
  write_file(R"({"models": "/m", "launch": {"mode": "auto"}, "onboarded": true})");
  json::Value before = read();
  ASSERT_TRUE(ModelSwitch::save(js(R"({"launch": {"mode": "auto"}, "audio": "/a"})"), before));
  json::Value now = read();
  EXPECT_EQ(now["pending_model"].dump(),
            R"({"previous":{"models":"/m","audio":null,"launch":{"mode":"auto"}},)"
            R"("requested":{"models":"/m","audio":"/a","launch":{"mode":"auto"}}})");
  auto pending = ModelSwitch::pending(now);
  ASSERT_TRUE(pending);

  ASSERT_TRUE(merge(js(R"({"launch": {"mode": "manual"}})")));
  EXPECT_FALSE(ModelSwitch::pending(read()));
}

struct PendingCase {
  const char* name;
  // The complete settings object, parsed from this text; these cases touch no file, so the plain
  // parameter fixture is enough.
  const char* settings;
  bool pending;
};
void PrintTo(const PendingCase& c, std::ostream* os) { *os << c.name; }
class Pending : public ::testing::TestWithParam<PendingCase> {};

TEST_P(Pending, ComparesTheRequestWithTheSettingsAsJson) {
  EXPECT_EQ(ModelSwitch::pending(js(GetParam().settings)).has_value(), GetParam().pending);
}

// A key absent from the settings equals a null in the request, as audio does in the second case.
// Member order does not matter and 1.5 equals 1.50, but the integer 2 and the float 2.0 differ.
// The pair may also be an array of previous and requested, which must have exactly two elements,
// and an object without previous gives no switch.
INSTANTIATE_TEST_SUITE_P(
    Table, Pending,
    ::testing::Values(
        PendingCase{"none", R"({"models": "/m"})", false},
        PendingCase{"matches_in_any_member_order",
                    R"({"launch": {"lora_scale": 1.5, "mode": "auto"}, "models": "/m",
                        "pending_model": {"previous": {}, "requested": {"models": "/m", "audio": null,
                        "launch": {"mode": "auto", "lora_scale": 1.50}}}})",
                    true},
        PendingCase{"integer_and_float_differ",
                    R"({"launch": {"loop_depth": 2},
                        "pending_model": {"previous": {}, "requested": {"models": null, "audio": null,
                        "launch": {"loop_depth": 2.0}}}})",
                    false},
        PendingCase{"stale", R"({"models": "/other", "pending_model": {"previous": {}, "requested": {"models": "/m"}}})",
                    false},
        PendingCase{"array_form", R"({"pending_model": [{}, {"models": null, "audio": null, "launch": null}]})", true},
        PendingCase{"missing_previous",
                    R"({"pending_model": {"requested": {"models": null, "audio": null, "launch": null}}})", false},
        PendingCase{"three_elements", R"({"pending_model": [{}, {"models": null, "audio": null, "launch": null}, 1]})",
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

// Passing false rolls back: launch returns to auto, models is removed because its previous value
// was null, and pending_model goes too. Keys outside the selection, such as onboarded, stay as
// they are.
TEST_F(SettingsFile, FinishingAFailedSwitchPutsThePreviousSelectionBack) {
  write_file(R"({"onboarded": true, "launch": {"mode": "auto"}})");
  ASSERT_TRUE(ModelSwitch::save(js(R"({"models": "/new", "launch": {"mode": "off"}})"), read()));
  auto pending = ModelSwitch::pending(read());
  ASSERT_TRUE(pending);

  auto finished = ModelSwitch::finish(*pending, false);
  ASSERT_TRUE(finished);
  // Two separate answers: the outer result tells whether the operation worked, and the value
  // inside tells whether the given switch was the one on record and was therefore finished.
  EXPECT_TRUE(*finished);
  // previous.models was null, so models is removed again
  EXPECT_EQ(read().dump(), R"({"onboarded":true,"launch":{"mode":"auto"}})");
}

// Passing true keeps the new selection: models stays at /new and is not set back to /old.
TEST_F(SettingsFile, FinishingAKeptSwitchOnlyDropsThePendingSwitch) {
  write_file(R"({"models": "/old"})");
  ASSERT_TRUE(ModelSwitch::save(js(R"({"models": "/new"})"), read()));
  auto finished = ModelSwitch::finish(*ModelSwitch::pending(read()), true);
  ASSERT_TRUE(finished);
  EXPECT_TRUE(*finished);
  EXPECT_EQ(read().dump(), R"({"models":"/new"})");
}

TEST_F(SettingsFile, FinishingAnotherSwitchChangesNothing) {
  write_file(R"({"models": "/old"})");
  ASSERT_TRUE(ModelSwitch::save(js(R"({"models": "/new"})"), read()));
  std::string before = slurp(file);
  struct stat st_before {};
  ::stat(file.c_str(), &st_before);

  // Asks for the same selection as the recorded switch but names another previous one, /elsewhere
  // instead of /old. That difference alone must make it a different switch, or a rollback would
  // restore a selection that was never in use here.
  ModelSwitch other{js(R"({"models": "/elsewhere", "audio": null, "launch": null})"),
                    js(R"({"models": "/new", "audio": null, "launch": null})")};
  auto finished = ModelSwitch::finish(other, false);
  ASSERT_TRUE(finished);
  EXPECT_FALSE(*finished);
  struct stat st_after {};
  ::stat(file.c_str(), &st_after);
  EXPECT_EQ(slurp(file), before);
  // Equal bytes alone would also fit a rewrite with the same content; the unchanged inode shows
  // that the file was not replaced at all.
  EXPECT_EQ(st_before.st_ino, st_after.st_ino);
}

// ---- launch choices ------------------------------------------------------

struct LaunchCase {
  const char* name;
  const char* choices;
  // One column serves both outcomes, because the test compares the dump on success and the error
  // text on failure.
  const char* result;  // the normalised object, compact, or the error message
};
void PrintTo(const LaunchCase& c, std::ostream* os) { *os << c.name; }
class CheckedLaunch : public ::testing::TestWithParam<LaunchCase> {};

TEST_P(CheckedLaunch, NormalisesOrGivesTheFirstFailure) {
  auto r = checked_launch(js(GetParam().choices));
  EXPECT_EQ(r ? r->dump() : r.error().chain_text(), GetParam().result);
}

// The result has a fixed field order, whatever the input order, with mode first and "auto" by
// default. Manual choices follow in input order and are dropped in auto mode, even unknown ones.
// The fixed fields are checked first: in "first_failure_wins" colour comes earlier in the input,
// yet loop_depth 9 is reported. A LoRA without a strength gets 1.0, and an integer 2 becomes 2.0;
// a strength key without a path fails even when it is null. The audiocpp fields are checked only
// for that model and otherwise dropped, so a build of 3 passes with yue2.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckedLaunch,
    ::testing::Values(
        LaunchCase{"not_an_object", "[]", "The launch choices must be an object"},
        LaunchCase{"empty", "{}", R"({"mode":"auto"})"},
        LaunchCase{"mode_not_a_string", R"({"mode": 5})", R"({"mode":"auto"})"},
        LaunchCase{"mode_case_matters", R"({"mode": "Manual"})", "Unknown mode Manual"},
        LaunchCase{"mode_off", R"({"mode": "off"})", R"({"mode":"off"})"},
        LaunchCase{"depth_0", R"({"loop_depth": 0})", "loop_depth must be an integer from 1 to 3"},
        LaunchCase{"depth_4", R"({"loop_depth": 4})", "loop_depth must be an integer from 1 to 3"},
        LaunchCase{"depth_float", R"({"loop_depth": 2.0})", "loop_depth must be an integer from 1 to 3"},
        LaunchCase{"depth_null", R"({"loop_depth": null})", "loop_depth must be an integer from 1 to 3"},
        LaunchCase{"depth_3", R"({"loop_depth": 3})", R"({"mode":"auto","loop_depth":3})"},
        LaunchCase{"output_order", R"({"model": "orvane-1.5", "orv_dit": "xl-sft", "orv_lm": "4B", "mode": "off"})",
                   R"({"mode":"off","model":"orvane-1.5","orv_lm":"4B","orv_dit":"xl-sft"})"},
        LaunchCase{"component_case_matters", R"({"orv_vae": "Official"})", "Invalid value for orv_vae"},
        LaunchCase{"component_null", R"({"model": null})", "Invalid value for model"},
        LaunchCase{"audiocpp_needs_a_model", R"({"model": "audiocpp"})", "Choose an installed audio.cpp model"},
        LaunchCase{"audiocpp_refuses_lora", R"({"model": "audiocpp", "audiocpp": "m1", "lora": "/x.safetensors"})",
                   "Select the recommended backend to use a LoRA"},
        LaunchCase{"audiocpp_id_64", R"({"model": "audiocpp", "audiocpp": "A123456789_123456789-123456789012345678901234567890123456789012"})",
                   R"({"mode":"auto","model":"audiocpp","audiocpp":"A123456789_123456789-123456789012345678901234567890123456789012"})"},
        LaunchCase{"audiocpp_id_65", R"({"model": "audiocpp", "audiocpp": "A1234567890123456789012345678901234567890123456789012345678901234"})",
                   "Choose an installed audio.cpp model"},
        LaunchCase{"audiocpp_id_dot", R"({"model": "audiocpp", "audiocpp": "m.1"})", "Choose an installed audio.cpp model"},
        LaunchCase{"audiocpp_id_slash", R"({"model": "audiocpp", "audiocpp": "../m"})", "Choose an installed audio.cpp model"},
        LaunchCase{"audiocpp_build", R"({"model": "audiocpp", "audiocpp_version": "b2", "audiocpp": "m1"})",
                   R"({"mode":"auto","model":"audiocpp","audiocpp":"m1","audiocpp_version":"b2"})"},
        LaunchCase{"audiocpp_bad_build", R"({"model": "audiocpp", "audiocpp": "m1", "audiocpp_version": ""})",
                   "Invalid audio.cpp build ID"},
        LaunchCase{"audiocpp_dropped_for_other_models", R"({"model": "yue2", "audiocpp": "m1", "audiocpp_version": 3})",
                   R"({"mode":"auto","model":"yue2"})"},
        LaunchCase{"lora_trimmed_with_float_scale", "{\"lora\": \"\\u3000 /a/b.safetensors \\n\"}",
                   R"({"mode":"auto","lora":"/a/b.safetensors","lora_scale":1.0})"},
        LaunchCase{"lora_blank", R"({"lora": "   "})", "Invalid LoRA path"},
        LaunchCase{"lora_not_text", R"({"lora": 5})", "Invalid LoRA path"},
        LaunchCase{"scale_without_lora", R"({"lora_scale": 1})", "LoRA strength requires a path"},
        LaunchCase{"null_scale_without_lora", R"({"lora": null, "lora_scale": null})", "LoRA strength requires a path"},
        LaunchCase{"scale_0", R"({"lora": "/a", "lora_scale": 0})", "LoRA strength must be above 0 and at most 2"},
        LaunchCase{"scale_2_5", R"({"lora": "/a", "lora_scale": 2.5})", "LoRA strength must be above 0 and at most 2"},
        LaunchCase{"scale_text", R"({"lora": "/a", "lora_scale": "1"})", "LoRA strength must be above 0 and at most 2"},
        LaunchCase{"scale_2", R"({"lora": "/a", "lora_scale": 2})", R"({"mode":"auto","lora":"/a","lora_scale":2.0})"},
        LaunchCase{"scale_as_float", R"({"lora": "/a", "lora_scale": 0.50})",
                   R"({"mode":"auto","lora":"/a","lora_scale":0.5})"},
        LaunchCase{"manual_choices_copied_after_fields",
                   R"({"staged": true, "mode": "manual", "precision": "int8", "loop_depth": 1})",
                   R"({"mode":"manual","loop_depth":1,"staged":true,"precision":"int8"})"},
        LaunchCase{"manual_choices_dropped_in_auto", R"({"mode": "auto", "precision": "int8", "colour": 1})",
                   R"({"mode":"auto"})"},
        LaunchCase{"precision_unknown", R"({"mode": "manual", "precision": "fp16"})",
                   R"(Unknown precision "fp16"; use one of bf16, int8, int4, fp8, mxfp8)"},
        LaunchCase{"precision_case", R"({"mode": "manual", "precision": "INT8"})",
                   R"(Unknown precision "INT8"; use one of bf16, int8, int4, fp8, mxfp8)"},
        LaunchCase{"precision_number", R"({"mode": "manual", "precision": 8})",
                   "Unknown precision 8; use one of bf16, int8, int4, fp8, mxfp8"},
        LaunchCase{"staged_text", R"({"mode": "manual", "staged": "yes"})", "Invalid value for staged"},
        LaunchCase{"unknown_choice", R"({"mode": "manual", "colour": 1})", "Unknown launch choice colour"},
        LaunchCase{"kv_cache_0", R"({"mode": "manual", "kv_cache_memory_bytes": 0})",
                   "Invalid value for kv_cache_memory_bytes"},
        LaunchCase{"kv_cache_float", R"({"mode": "manual", "kv_cache_memory_bytes": 1.5})",
                   "Invalid value for kv_cache_memory_bytes"},
        LaunchCase{"vram_negative", R"({"mode": "manual", "audio_vram_gib": -1})", "Invalid value for audio_vram_gib"},
        LaunchCase{"gpu_share_above_one", R"({"mode": "manual", "gpu_memory_utilization": 3, "audio_vram_gib": 7.50})",
                   R"({"mode":"manual","gpu_memory_utilization":3,"audio_vram_gib":7.50})"},
        LaunchCase{"first_failure_wins", R"({"mode": "manual", "colour": 1, "loop_depth": 9})",
                   "loop_depth must be an integer from 1 to 3"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tunewick::settings
