// The settings change as a decision: each case is a request body and what
// the service is doing, with what the disk was found to hold, and the
// refusal or what is saved. Nothing here touches a file.
#include "tunewick/daemon/settings_change.hpp"

#include <gtest/gtest.h>

#include "shared/tests/support.hpp"

namespace tunewick::daemon::settings_change {
namespace {

using test_support::js;

// A fact the route gathers, which it may fail to learn.
enum class Fact { no, yes, unknown };

// An unknown fact becomes a failed Result, not a false, so the table can tell "no" from "could not
// be learned". The message is the one that GenerationUnknown and DepthWhileTheQueueIsUnknown
// expect to get back word for word.
Result<bool> fact(Fact f) {
  if (f == Fact::unknown) return fail("The song store could not be read");
  return f == Fact::yes;
}

// The record of a service running brevix at loop depth 2. Against it a request for depth 3 is a
// change and one for depth 2 is not. It has no model_source, so the cases about command-line
// models bring a record of their own.
const std::string kRecord = R"({"model":"brevix","loop_depth":2,"saved":{"mode":"auto","model":"brevix"}})";
// Members without their braces, so that a case can go on with a launch: "{" + kFolders + "}" is a
// body of folders alone. The "~/songs" makes each of these bodies pass through the home expansion
// as well.
const std::string kFolders = R"("models":"/new/models","audio":"~/songs")";
// Opens a brace that each expected patch has to close, with "}" alone or after a launch. The audio
// folder is kFolders' "~/songs" under the home that now_of sets, /home/u.
const std::string kSaved = R"({"models":"/new/models","audio":"/home/u/songs")";
// What a switch from the running models keeps, to put back if the new ones fail.
const std::string kRunning = R"({"models":"/m","audio":"/o","launch":{"mode":"auto","model":"brevix"}})";

// The defaults describe a ready, idle service with everything in place on disk, so a case names
// just what differs. An empty refusal means the case must be accepted, and then a patch is
// required, since the test parses it. The designated initialisers in the table must follow the
// order of these fields.
struct ChangeCase {
  std::string name;
  std::string body;
  // The outcome: a refusal (its message and kind), or the patch saved (with
  // the folders as given) and, for a model switch, the selection it keeps.
  std::string refusal = "";
  // Compared for each refusal: a fault of the body or the disk has to carry none, and a service
  // that is occupied has to carry busy.
  ErrorKind kind = ErrorKind::none;
  std::string patch = "";
  std::string switch_from = "";
  // As the request wrote it, before any expansion: "~/style" is expected here, while the patch
  // holds the canonical path from found_adapter. Left empty, it requires an accepted request to
  // have asked for no adapter.
  std::string adapter = "";  // the adapter the request has looked for on disk
  // What the service is doing.
  std::string record = kRecord;
  // Decides whether there is something to fall back on: a change of selection on ready models
  // keeps a switch_from, while the one asked of models still warming is expected without it.
  bool ready = true;
  bool profiling = false;
  bool shutting_down = false;
  Fact generating = Fact::no;
  Fact waiting = Fact::no;
  // What the disk holds: the adapter's canonical path ("" when it is not
  // there), and the refusal of the model files check ("" when they are there).
  std::string found_adapter = "/adapters/style";
  std::string files = "";
};
// GoogleTest finds this by the argument's namespace and uses it in failure messages, which then
// show the case's name instead of the bytes of the struct.
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

Now now_of(const ChangeCase& c) {
  Now now;
  now.profiling = c.profiling;
  now.shutting_down = c.shutting_down;
  now.ready = c.ready;
  now.record = js(c.record);
  now.options = js(R"({"models":"/m","out":"/o"})");
  now.home = "/home/u";
  // The Result goes in whole, so a failure to learn a fact matters only if the decision asks for
  // it: FoldersOnlyWhileSongsWait is accepted although waiting is unknown.
  now.generating = fact(c.generating);
  now.waiting = fact(c.waiting);
  return now;
}

// Both findings are filled in whatever the body asks, so that a case can hold two faults at once
// and show which of them is named.
Found found_of(const ChangeCase& c) {
  Found found;
  if (c.found_adapter.empty()) {
    found.adapter = fail("Choose an existing local LoRA .safetensors file or adapter folder");
  } else {
    found.adapter = c.found_adapter;
  }
  if (!c.files.empty()) found.files = fail(c.files);
  return found;
}

class SettingsChange : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(SettingsChange, Decides) {
  const ChangeCase& c = GetParam();
  const Now now = now_of(c);
  auto asked = read(js(c.body), now);
  // read works from the body and the service alone, and what the disk holds comes in with decide.
  // A refusal by read is moved into the same kind of Result, so the table need not say which of
  // the two steps refused.
  const Result<Plan> plan = asked ? decide(*asked, found_of(c), now) : Result<Plan>(fail(asked.error()));
  if (!c.refusal.empty()) {
    // Has to be fatal, as the lines after it take the error out of the plan.
    ASSERT_FALSE(plan) << "accepted";
    EXPECT_EQ(plan.error().message(), c.refusal);
    EXPECT_EQ(plan.error().kind(), c.kind);
    return;
  }
  ASSERT_TRUE(plan) << plan.error().message();
  // asked can be dereferenced here, because the plan holds a value only when read succeeded.
  EXPECT_EQ(asked->adapter.value_or(""), c.adapter);
  // The expected text is parsed and dumped again, so its spacing does not matter. The folders
  // passed are the plan's own, already expanded.
  EXPECT_EQ(patch(*plan, plan->models, plan->audio).dump(), js(c.patch).dump());
  // A missing switch_from counts as "", so a case that names none fails if the plan makes one.
  EXPECT_EQ(plan->switch_from ? plan->switch_from->dump() : "", c.switch_from.empty() ? "" : js(c.switch_from).dump());
}

// Some cases carry two faults to fix their order. The body "{}" would be refused for 'models', yet
// the running profile is named; AdapterNotThereComesBeforeTheFiles lacks both adapter and model
// files; ModelFilesNotThere also has a song being generated. The names become test names, so they
// must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsChange,
    ::testing::Values(
        // Refused before the body is read.
        ChangeCase{.name = "WhileABenchmarkRuns", .body = "{}", .refusal = "A performance profile is running",
                   .kind = ErrorKind::busy, .profiling = true},
        ChangeCase{.name = "WhileTheServiceShutsDown", .body = "{" + kFolders + "}",
                   .refusal = "Service is shutting down", .kind = ErrorKind::busy, .shutting_down = true},
        // The body's faults.
        ChangeCase{.name = "NoModels", .body = R"({"audio":"/a"})", .refusal = "'models'"},
        ChangeCase{.name = "ModelsNotAText", .body = R"({"models":5,"audio":"/a"})",
                   .refusal = "expected str, bytes or os.PathLike object"},
        ChangeCase{.name = "NoAudio", .body = R"({"models":"/a"})", .refusal = "'audio'"},
        ChangeCase{.name = "NotAnObject", .body = "[1]", .refusal = "'models'"},
        ChangeCase{.name = "UnknownMode", .body = "{" + kFolders + R"(,"launch":{"mode":"fast"}})",
                   .refusal = "Unknown mode fast"},
        ChangeCase{.name = "AdapterOfACommandLineModel", .body = "{" + kFolders + R"(,"launch":{"lora":null}})",
                   .refusal = "This service uses command-line model settings. Restart it with --lora",
                   .record = R"({"model":"brevix","model_source":"cli","saved":{}})"},
        // What the disk and the queue hold, in the order they are heard of.
        ChangeCase{.name = "AdapterNotThereComesBeforeTheFiles",
                   .body = "{" + kFolders + R"(,"launch":{"lora":"~/style"}})",
                   .refusal = "Choose an existing local LoRA .safetensors file or adapter folder",
                   .found_adapter = "", .files = "The models directory must contain the lm, dit and decoder folders"},
        ChangeCase{.name = "ModelFilesNotThere", .body = "{" + kFolders + "}",
                   .refusal = "The models directory must contain the lm, dit and decoder folders",
                   .generating = Fact::yes,
                   .files = "The models directory must contain the lm, dit and decoder folders"},
        ChangeCase{.name = "WhileASongIsGenerated", .body = "{" + kFolders + "}",
                   .refusal = "A song is being generated; change the directories when it has finished",
                   .kind = ErrorKind::busy, .generating = Fact::yes},
        ChangeCase{.name = "GenerationUnknown", .body = "{" + kFolders + "}",
                   .refusal = "The song store could not be read", .generating = Fact::unknown},
        ChangeCase{.name = "DepthWhileSongsWait", .body = "{" + kFolders + R"(,"launch":{"loop_depth":3}})",
                   .refusal = "Wait for queued songs to finish before changing loop depth", .kind = ErrorKind::busy,
                   .waiting = Fact::yes},
        ChangeCase{.name = "ModelWhileSongsWait", .body = "{" + kFolders + R"(,"launch":{"model":"yue2"}})",
                   .refusal = "Wait for queued songs to finish before changing models", .kind = ErrorKind::busy,
                   .waiting = Fact::yes},
        ChangeCase{.name = "AdapterWhileSongsWaitIsAModelChange",
                   .body = "{" + kFolders + R"(,"launch":{"loop_depth":2,"lora":"/a"}})",
                   .refusal = "Wait for queued songs to finish before changing models", .kind = ErrorKind::busy,
                   .waiting = Fact::yes},
        ChangeCase{.name = "DepthWhileTheQueueIsUnknown", .body = "{" + kFolders + R"(,"launch":{"loop_depth":3}})",
                   .refusal = "The song store could not be read", .waiting = Fact::unknown},
        // Accepted.
        ChangeCase{.name = "FoldersOnlyWhileSongsWait", .body = "{" + kFolders + R"(,"launch":null})",
                   .patch = kSaved + "}", .waiting = Fact::unknown},
        ChangeCase{.name = "SameDepthWhileSongsWait", .body = "{" + kFolders + R"(,"launch":{"loop_depth":2}})",
                   .patch = kSaved + R"(,"launch":{"mode":"auto","loop_depth":2,"model":"brevix"}})",
                   .waiting = Fact::yes},
        ChangeCase{.name = "HomeAlone", .body = R"({"models":"~","audio":"~"})",
                   .patch = R"({"models":"/home/u","audio":"/home/u"})"},
        ChangeCase{.name = "TheSavedSelectionIsKept",
                   .body = "{" + kFolders + R"(,"launch":{"mode":"manual"}})",
                   .patch = kSaved + R"(,"launch":{"mode":"manual","model":"orvane-1.5","orv_lm":"0.6B"}})",
                   .record = R"({"model":"orvane-1.5","orv_lm":"0.6B",)"
                             R"("saved":{"model":"orvane-1.5","orv_lm":"0.6B"}})"},
        ChangeCase{.name = "TheRunningAdapterIsKeptWhenTheModelStays",
                   .body = "{" + kFolders + R"(,"launch":{"mode":"auto"}})",
                   .patch = kSaved + R"(,"launch":{"mode":"auto","model":"brevix","lora":"/a/b","lora_scale":0.5}})",
                   .record = R"({"model":"brevix","saved":{"model":"brevix","lora":"/a/b","lora_scale":0.5}})"},
        ChangeCase{.name = "AnAdapterOnReadyModelsIsASwitch",
                   .body = "{" + kFolders + R"(,"launch":{"lora":"~/style"}})",
                   .patch = kSaved + R"(,"launch":{"mode":"auto","lora":"/adapters/style","lora_scale":1.0,)"
                                     R"("model":"brevix"}})",
                   .switch_from = kRunning, .adapter = "~/style"},
        ChangeCase{.name = "AnotherModelOnWarmingModelsIsMergedAsItIs",
                   .body = "{" + kFolders + R"(,"launch":{"model":"yue2"}})",
                   .patch = kSaved + R"(,"launch":{"mode":"auto","model":"yue2"}})", .ready = false},
        ChangeCase{.name = "ACommandLineModelStaysWhateverTheChoices",
                   .body = "{" + kFolders + R"(,"launch":{"model":"yue2"}})",
                   .patch = kSaved + R"(,"launch":{"mode":"auto","model":"yue2"}})",
                   .record = R"({"model":"brevix","loop_depth":2,"model_source":"cli","saved":{}})",
                   .waiting = Fact::yes}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tunewick::daemon::settings_change
