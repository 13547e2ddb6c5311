// The song queue against a real Python worker that speaks the protocol (the
// scriptable fake), with a real song store in a temporary folder: creation
// and batches, grouping and dispatch, the model settings a version resumes
// under, pause, stop, resume and retake, and the first read of each pass.
#include "tunewick/daemon/song_queue.hpp"

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tunewick/tests/app_fixture.hpp"

namespace tunewick::daemon {
namespace {

using app_fixture::AppTest;
using app_fixture::caption_and;
using app_fixture::item;
using test_support::eventually;
using test_support::js;

namespace fs = std::filesystem;

// The queue's own suite on the App's fixture, which it runs in.
class SongQueueTest : public AppTest {};

// ---- creation and dispatch --------------------------------------------------

TEST_F(SongQueueTest, BatchOfThreeIsSavedInOrderAndSentAsOneGroup) {
  // No script is given, so the group stays in the worker until a test calls play(). This keeps the
  // busy state and the running list still while the checks below read them.
  start();
  // The capacity matches the batch, so all three versions fit in one group. With a smaller
  // capacity the single start message checked below would carry fewer jobs.
  auto made = app->queue.create(js(R"({"caption":"rain on tin","seed":7,"batch":3,"capacity":3})"));
  ASSERT_TRUE(made) << made.error().chain_text();

  const json::Array& batch = *(*made)["batch"].as_array();
  ASSERT_EQ(batch.size(), 3u);
  std::vector<std::string> ids;
  for (const json::Value& id : batch) ids.push_back(*id.as_string());
  // The reply describes the first version of the batch, and its id is also the first entry of the
  // batch list.
  EXPECT_EQ((*made)["id"], batch[0]);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[1], ids[2]);
  EXPECT_NE(ids[0], ids[2]);
  // The store must list the ids in the order of the reply, since the tests on dispatch count on
  // older versions coming first.
  EXPECT_EQ(app->store.with([](Store& s) { return s.ids(); }), ids);
  for (const std::string& id : ids) EXPECT_TRUE(fs::is_directory(folder(id)));

  auto starts = sent("start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(ids_of(starts[0]), ids);
  std::vector<json::Value> seeds;
  for (const json::Value& entry : *starts[0]["jobs"].as_array()) seeds.push_back(entry["options"]["seed"]);
  // Each member adds its place in the batch to the requested seed: 7 + 0, 7 + 1 and 7 + 2 give 7,
  // 8 and 9. Without this the three versions would share one seed.
  EXPECT_EQ(seeds, (std::vector<json::Value>{7, 8, 9}));
  const json::Value& entry = item(starts[0]["jobs"], 0);
  // Comparing the whole list of keys catches a missing key, an extra one and a change of order in
  // the message to the worker.
  std::vector<std::string> keys;
  for (const auto& [key, value] : *entry.as_object()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "attempt", "options", "checkpoint", "elapsed", "cancel"}));
  EXPECT_EQ(entry["cancel"], json::Value(false));
  // A version that has not run yet has nothing to go on from, so its checkpoint goes out as null.
  // The Resume tests check the other case, where a name is sent.
  EXPECT_TRUE(entry["checkpoint"].is_null());

  Job first = job(ids[0]);
  // The attempt in the record and the one sent to the worker must match, because cancel and retake
  // messages name a run by id and attempt together.
  EXPECT_EQ(first.attempt, *entry["attempt"].as_string());
  EXPECT_EQ(first.saved_status, SongStatus::queued);
  // The record keeps the request as it came, with batch and capacity still in it, and not a form
  // cut down to one version.
  EXPECT_EQ(first.input, js(R"({"caption":"rain on tin","seed":7,"batch":3,"capacity":3})"));
  EXPECT_EQ(first.parameter_contract, js(R"({"schema":1,"model_revision":{"precision":"4-bit","loop_depth":2}})"));
  EXPECT_EQ(first.song["title"], json::Value("rain on tin"));

  auto info = app->info();
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["busy"], json::Value(true));
  // With a whole group in the worker, current names its first member while running lists all
  // three.
  EXPECT_EQ((*info)["current"], json::Value(ids[0]));
  EXPECT_EQ((*info)["running"].size(), 3u);
}

TEST_F(SongQueueTest, FullRunEndsCompleteWithEventsNumberedFromOne) {
  start(js(R"({"run":true,"frames":48000})"));
  const std::string id = create_one(R"({"caption":"one","seed":3})");
  // Both conditions are needed. The worker reports a version's end and the group's end separately,
  // so a complete status alone does not mean that the group has been cleared.
  ASSERT_TRUE(eventually([&] { return job(id).status == SongStatus::complete && !app->queue.assignment_running; }));

  Job done = job(id);
  EXPECT_EQ(done.saved_status, SongStatus::complete);
  EXPECT_EQ(done.samples, 48000u);
  // The live sample count and the saved one must agree at the end; a saved count that lagged
  // behind would show a shorter song after a restart.
  EXPECT_EQ(done.saved_samples, 48000u);
  EXPECT_EQ(done.checkpoint, "compute-" + done.attempt + ".npz");
  // The engine's own sequence stands at 4 while the log below holds three events, so the two
  // numberings run apart and neither can be worked out from the other.
  EXPECT_EQ(done.engine_seq, 4u);

  const auto log = events(id);
  ASSERT_EQ(log.size(), 3u);
  // Log numbers start at one and have no gaps: index 0 carries seq 1 and index 2 carries seq 3.
  for (std::size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i]["seq"], json::Value(i + 1));
  EXPECT_EQ(log[0]["event"], json::Value("status"));
  EXPECT_EQ(log[0]["seed"], json::Value(3));
  EXPECT_EQ(log[1]["event"], json::Value("audio"));
  EXPECT_EQ(log[2]["status"], json::Value("complete"));
  EXPECT_EQ(log[2]["samples"], json::Value(48000));
  // The outer check is for a failed call, the inner one for the group itself, which is an empty
  // list and not an error when nothing runs.
  auto group = app->queue.current_group();
  ASSERT_TRUE(group);
  EXPECT_TRUE(group->empty());

  // The queue goes on after the idle fact.
  const std::string next = create_one();
  EXPECT_TRUE(eventually([&] { return job(next).status == SongStatus::complete; }));
}

TEST_F(SongQueueTest, RefusedStartFailsItsMembersAndTheQueueGoesOn) {
  start(js(R"({"refuse":{"start":"The group cannot start."}})"));
  // No capacity is asked for, and the checks below show that the refused group held the first
  // version alone.
  auto made = app->queue.create(js(R"({"caption":"a","batch":2})"));
  // The creation itself succeeds even though the start was refused: the versions exist in the
  // store, and the refusal shows as the failed status in the reply.
  ASSERT_TRUE(made) << made.error().chain_text();
  EXPECT_EQ((*made)["status"], json::Value("failed"));
  const std::string first = *item((*made)["batch"], 0).as_string();
  const std::string second = *item((*made)["batch"], 1).as_string();

  Job failed = job(first);
  EXPECT_EQ(failed.status.text(), "failed");
  EXPECT_EQ(failed.saved_status, SongStatus::failed);
  const auto log = events(first);
  // The failed status is logged before the error event, and the error carries the worker's own
  // words.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["status"], json::Value("failed"));
  EXPECT_EQ(log[1]["event"], json::Value("error"));
  EXPECT_EQ(log[1]["message"], json::Value("The group cannot start."));
  // The second version was not in the refused group, so it must stay queued and not fail along
  // with the first.
  EXPECT_EQ(job(second).status.text(), "queued");

  // A refused start also turns the service's readiness to failed. That is what holds back the next
  // dispatch, which returns success here but sends nothing.
  EXPECT_EQ(app->service.state()["readiness"], json::Value("failed"));
  EXPECT_FALSE(app->queue.assignment_running);
  EXPECT_TRUE(app->queue.current_group()->empty());
  EXPECT_TRUE(app->queue.dispatch());
  EXPECT_EQ(sent("start").size(), 1u) << "nothing goes while the service reads failed";

  // Once the models report ready again, the next group is sent.
  ASSERT_TRUE(app->engine()->call("script", js(R"({"refuse":{}})")));
  // The refusal is lifted in the worker before readiness is reported. In the other order a
  // dispatch could send the second version into the same refusal.
  capabilities(R"({"readiness":"ready"})");
  ASSERT_TRUE(app->queue.dispatch());
  auto starts = sent("start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(ids_of(starts[1]), std::vector<std::string>{second});
  EXPECT_TRUE(eventually([&] { return job(second).status == SongStatus::running; }));
}

TEST_F(SongQueueTest, CreationDuringAnAssignmentQueues) {
  start();
  // Creation dispatches by itself: this version goes to the worker without a call to dispatch(),
  // and that is what makes the next one wait.
  const std::string running = create_one();
  const std::string waiting = create_one();
  EXPECT_EQ(job(waiting).status.text(), "queued");
  EXPECT_EQ(sent("start").size(), 1u);
  auto info = app->info();
  ASSERT_TRUE(info);
  // A version is in one of the two lists at a time, so the running one must not show up among the
  // queued.
  EXPECT_EQ((*info)["queued"], json::Value(json::Array{json::Value(waiting)}));
  EXPECT_EQ((*info)["running"], json::Value(json::Array{json::Value(running)}));
}

// Which versions go together: a few queued versions, then every group in the
// order the dispatcher sends them.
struct Queued {
  // Its first letter is repeated 64 times to make the group key, so "a" and "b" stand for two
  // different keys.
  const char* key;
  int capacity;
  // Gives the version a checkpoint before dispatch, as if it had run before. Such a version shares
  // no group in the table below, neither as leader nor as member.
  bool checkpoint = false;
  // Marks the version to go ahead of older ones, as resume and retake do.
  bool reserved = false;
};
struct GroupCase {
  const char* name;
  std::vector<Queued> queued;
  // The expected groups in sending order. The numbers are places in queued, so {{0, 2}, {1}} means
  // that the first and third versions go together and the second follows alone.
  std::vector<std::vector<int>> groups;
};
// GoogleTest finds this function by argument type and prints the case name in failure messages.
// Without it a failure would show the struct as raw bytes. It has to stay in the namespace of the
// struct to be found.
void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.name; }

// A parameterised suite needs its own class: it takes the fixture from AppTest and the table row
// from WithParamInterface.
class Groups : public AppTest, public ::testing::WithParamInterface<GroupCase> {};

TEST_P(Groups, AreSentInTurn) {
  start();
  std::vector<std::string> ids;
  app->queue.assignment_running = true;  // hold the queue while it fills
  for (const Queued& q : GetParam().queued) {
    json::Value request = js(R"({"caption":"x"})");
    request.set("group_key", std::string(64, q.key[0]));
    request.set("capacity", q.capacity);
    ids.push_back(create_one(request.dump()));
    // The stored record is edited directly, since the checkpoint and the reserved mark come from
    // earlier runs and control actions and not from a creation request.
    change(ids.back(), [&](Job& j) {
      if (q.checkpoint) j.checkpoint = "compute-old.npz";
      j.reserved = q.reserved;
    });
  }
  // The hold has to end before the first dispatch below, which would otherwise find an assignment
  // running and send nothing.
  app->queue.assignment_running = false;

  std::vector<std::vector<int>> groups;
  // Each group takes at least one version, so as many rounds as there are versions are enough to
  // empty the queue, and the loop ends even if dispatch goes wrong.
  for (std::size_t round = 0; round < GetParam().queued.size(); ++round) {
    ASSERT_TRUE(app->queue.dispatch());
    auto starts = sent("start");
    // sent() returns the start messages of the whole pass. If their number still equals the groups
    // recorded so far, this dispatch sent nothing and the queue is empty.
    if (starts.size() == groups.size()) break;
    std::vector<int> group;
    for (const std::string& id : ids_of(starts.back())) {
      // Turns an id into its place in the creation order. An id that was not created here would
      // give ids.size(), which matches no expected group.
      group.push_back(static_cast<int>(std::find(ids.begin(), ids.end(), id) - ids.begin()));
    }
    groups.push_back(group);
    // The group has to end before the next round, because a second one is not sent while the first
    // is in the worker.
    play();
    ASSERT_TRUE(idle());
  }
  EXPECT_EQ(groups, GetParam().groups);
}

// The oldest eligible version leads and later ones with its key join up to the capacity. With
// capacity 2 and three equal versions, 0 and 1 go together and 2 follows. With keys a, b, a,
// version 0 passes over 1 and takes 2. A reserved version at place 2 goes before both older ones,
// which then still form a group.
INSTANTIATE_TEST_SUITE_P(
    Table, Groups,
    ::testing::Values(GroupCase{"capacity_two_of_three", {{"a", 2}, {"a", 2}, {"a", 2}}, {{0, 1}, {2}}},
                      GroupCase{"other_key_is_skipped", {{"a", 3}, {"b", 3}, {"a", 3}}, {{0, 2}, {1}}},
                      GroupCase{"leader_with_checkpoint_runs_alone", {{"a", 3, true}, {"a", 3}, {"a", 3}}, {{0}, {1, 2}}},
                      GroupCase{"member_with_checkpoint_joins_no_group", {{"a", 3}, {"a", 3, true}, {"a", 3}}, {{0, 2}, {1}}},
                      GroupCase{"reserved_goes_first_and_alone", {{"a", 3}, {"a", 3}, {"a", 3, false, true}}, {{2}, {0, 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct CapacityCase {
  const char* name;
  const char* capacity;  // the worker's answer, as JSON; null for none
  std::uint64_t stored;
};
void PrintTo(const CapacityCase& c, std::ostream* os) { *os << c.name; }
class Capacity : public AppTest, public ::testing::WithParamInterface<CapacityCase> {};

// The stored capacity is kept within 1 to 4. Zero is raised to 1 and nine is lowered to 4, while
// null and 2.5, which are not whole numbers, fall back to 1.
TEST_P(Capacity, IsHeldFromOneToFour) {
  start();
  EXPECT_EQ(job(create_one(caption_and("capacity", GetParam().capacity).dump())).capacity, GetParam().stored);
}

INSTANTIATE_TEST_SUITE_P(Table, Capacity,
                         ::testing::Values(CapacityCase{"zero", "0", 1}, CapacityCase{"none", "null", 1},
                                           CapacityCase{"not_an_integer", "2.5", 1}, CapacityCase{"three", "3", 3},
                                           CapacityCase{"nine", "9", 4}),
                         [](const auto& info) { return std::string(info.param.name); });

struct BatchCase {
  const char* name;
  const char* request;
  // The fake worker's script. Its batch_count makes the worker answer with a bad count for a
  // request that names none.
  const char* script;
  const char* message;
  // Tells the two checks apart: a bad batch in the request is refused before the worker hears of
  // it, while a bad count from the worker can be refused only after one normalize.
  bool asks_worker;
};
void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }
class Batch : public AppTest, public ::testing::WithParamInterface<BatchCase> {};

// Refusal has to come before the first version is made. A check made inside the creation loop
// would leave some versions of a huge batch behind.
TEST_P(Batch, IsRefusedBeforeAnythingIsMade) {
  start(js(GetParam().script));
  auto made = app->queue.create(js(GetParam().request));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), GetParam().message);
  EXPECT_EQ(sent("normalize").size(), GetParam().asks_worker ? 1u : 0u);
  // No normalize_next may go out, so a count of 5000 from the worker is stopped before work on
  // further members begins.
  EXPECT_TRUE(sent("normalize_next").empty());
  // The versions folder itself exists at this point; what must be missing is any entry in it.
  EXPECT_TRUE(fs::is_empty(out() / "versions"));
}

// The message depends on why the value fails. Whole numbers above the limit name the limit, also
// as text: "017" is read as 17. Zero, negative numbers, fractions, words and true are called not
// positive integers, so true does not pass as 1.
INSTANTIATE_TEST_SUITE_P(
    Table, Batch,
    ::testing::Values(BatchCase{"seventeen", R"({"caption":"x","batch":17})", "{}", "Batch must be at most 16", false},
                      BatchCase{"huge", R"({"caption":"x","batch":100000000})", "{}", "Batch must be at most 16", false},
                      BatchCase{"zero", R"({"caption":"x","batch":0})", "{}", "Batch must be a positive integer", false},
                      BatchCase{"negative", R"({"caption":"x","batch":-2})", "{}", "Batch must be a positive integer", false},
                      BatchCase{"fraction", R"({"caption":"x","batch":2.5})", "{}", "Batch must be a positive integer", false},
                      BatchCase{"negative_zero", R"({"caption":"x","batch":-0})", "{}", "Batch must be a positive integer", false},
                      BatchCase{"true", R"({"caption":"x","batch":true})", "{}", "Batch must be a positive integer", false},
                      BatchCase{"text_too_large", R"({"caption":"x","batch":"017"})", "{}", "Batch must be at most 16", false},
                      BatchCase{"text_huge", R"({"caption":"x","batch":"99999999999999999999999"})", "{}",
                                "Batch must be at most 16", false},
                      BatchCase{"text_fraction", R"({"caption":"x","batch":"2.5"})", "{}", "Batch must be a positive integer", false},
                      BatchCase{"word", R"({"caption":"x","batch":"many"})", "{}", "Batch must be a positive integer", false},
                      BatchCase{"blank_text", R"({"caption":"x","batch":"  "})", "{}", "Batch must be a positive integer", false},
                      BatchCase{"worker_counts_too_many", R"({"caption":"x"})", R"({"batch_count":5000})",
                                "Batch must be at most 16", true},
                      BatchCase{"worker_counts_none", R"({"caption":"x"})", R"({"batch_count":0})",
                                "Batch must be a positive integer", true}),
    [](const auto& info) { return std::string(info.param.name); });

struct BatchSizeCase {
  const char* name;
  // JSON text and not a plain value, so the quotes in "\"3\"" belong to it and the request carries
  // the batch as a string.
  const char* batch;
  std::size_t versions;
};
void PrintTo(const BatchSizeCase& c, std::ostream* os) { *os << c.name; }
class BatchSize : public AppTest, public ::testing::WithParamInterface<BatchSizeCase> {};

// Covers what the refusal table leaves out: 16 is still accepted, a number sent as text counts
// like a number, and null gives one version.
TEST_P(BatchSize, MakesThatManyVersions) {
  start();
  auto made = app->queue.create(caption_and("batch", GetParam().batch));
  ASSERT_TRUE(made) << made.error().chain_text();
  EXPECT_EQ((*made)["batch"].size(), GetParam().versions);
}

INSTANTIATE_TEST_SUITE_P(Table, BatchSize,
                         ::testing::Values(BatchSizeCase{"sixteen_is_the_most", "16", 16},
                                           BatchSizeCase{"as_the_studio_page_sends_it", "\"3\"", 3},
                                           BatchSizeCase{"empty_text_is_the_default", "\"\"", 1},
                                           BatchSizeCase{"null_is_the_default", "null", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The dispatcher groups versions by this key, so an answer without one is refused, and the store
// must be left without a half-made version.
TEST_F(SongQueueTest, AnswerWithoutGroupKeyIsRefused) {
  start();
  auto made = app->queue.create(js(R"({"caption":"x","group_key":false})"));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "Missing engine group key");
  EXPECT_TRUE(app->store.with([](Store& s) { return s.ids().empty(); }));
}

struct ReferenceCase {
  const char* name;
  const char* reference;  // JSON of reference_id; "REF" stands for the stored song's id
  const char* model;
  // Read into the source's status, so that a row can give a song in a state that would otherwise
  // take a full run to reach.
  const char* status;
  std::uint64_t samples;
  const char* message;          // nullptr: created
  // Whether the new version's options must carry the source's checkpoint. It has meaning only in
  // rows without a message.
  bool reference_checkpoint;
};
void PrintTo(const ReferenceCase& c, std::ostream* os) { *os << c.name; }
class Reference : public AppTest, public ::testing::WithParamInterface<ReferenceCase> {};

TEST_P(Reference, IsChecked) {
  start();
  const ReferenceCase& c = GetParam();
  // The source is written straight into the store and not made through the queue. That lets each
  // row choose model, status and sample count freely, with no run in the worker.
  Job source;
  source.id = new_id();
  source.status = SongStatus::read(c.status);
  source.options = json::Value::object();
  source.options.set("model", c.model);
  source.input = json::Value::object();
  source.checkpoint = "compute-1.npz";
  source.samples = c.samples;
  source.capacity = 1;
  app->store.with([&](Store& s) { ASSERT_TRUE(s.save(source, {})); });

  std::string reference = c.reference;
  // The source's id is made at run time and cannot stand in the table. Dumping it as JSON adds the
  // quotes that js() needs to read it back as a string.
  if (reference == "REF") reference = json::Value(source.id).dump();
  json::Value request = js(R"({"caption":"cover"})");
  request.set("reference_id", js(reference));
  auto made = app->queue.create(request);
  if (c.message) {
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), c.message);
    // The reference is checked before the worker is asked to normalize, so a bad one costs no
    // request.
    EXPECT_TRUE(sent("normalize").empty());
    return;
  }
  ASSERT_TRUE(made) << made.error().chain_text();
  // The lookup tells an absent key from a null one: for another family the key must not be there
  // at all.
  const json::Value* checkpoint = (*made)["options"].find("reference_checkpoint");
  EXPECT_EQ(checkpoint != nullptr, c.reference_checkpoint);
  if (checkpoint) {
    EXPECT_EQ(*checkpoint, json::Value("compute-1.npz"));
  }
}

// A completed song needs at least one sample to serve as a reference, so complete with 0 samples
// gets the same message as paused. The last two rows differ only in the source's model, which
// decides whether its checkpoint is handed on.
INSTANTIATE_TEST_SUITE_P(
    Table, Reference,
    ::testing::Values(ReferenceCase{"not_text", "7", "orvane-1.5", "complete", 10, "Expected a reference song ID", false},
                      ReferenceCase{"unknown", "\"0123456789abcdef0123456789abcdef\"", "orvane-1.5", "complete", 10,
                                    "No song 0123456789abcdef0123456789abcdef", false},
                      ReferenceCase{"not_complete", "REF", "orvane-1.5", "paused", 10, "Choose a completed song with audio", false},
                      ReferenceCase{"without_audio", "REF", "orvane-1.5", "complete", 0, "Choose a completed song with audio", false},
                      ReferenceCase{"orvane_checkpoint_is_passed", "REF", "orvane-1.5", "complete", 10, nullptr, true},
                      ReferenceCase{"other_family_adds_none", "REF", "yue2", "complete", 10, nullptr, false}),
    [](const auto& info) { return std::string(info.param.name); });


struct ModelCase {
  const char* name;
  // The settings the version was made under, which are compared with the launch and with the state
  // the worker reports.
  const char* options;
  const char* launch;
  const char* state;
  const char* message;  // nullptr: may continue
};
void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }
class ModelSettings : public AppTest, public ::testing::WithParamInterface<ModelCase> {};

// The check works on a record built in place, which is not in the store, and needs no started
// worker: opening the app and feeding it capabilities is enough.
TEST_P(ModelSettings, Check) {
  open(js(GetParam().launch));
  capabilities(GetParam().state);
  Job record;
  record.options = js(GetParam().options);
  auto checked = app->queue.check_model_settings(record);
  if (!GetParam().message) {
    EXPECT_TRUE(checked) << checked.error().message();
    return;
  }
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), GetParam().message);
}

// Launch settings cover the model, loop depth and Orvane files; the worker's state covers the LoRA
// and the precision. A version without loop_depth counts as depth 2, so it passes under 2 and is
// told to set 2 under 3. A precision that is not text is still printed, as 16. For yue2 the depth
// is not compared, so 3 against 1 may continue.
INSTANTIATE_TEST_SUITE_P(
    Table, ModelSettings,
    ::testing::Values(
        ModelCase{"same_brevix", R"({"loop_depth":2})", R"({"loop_depth":2})", R"({"readiness":"ready"})", nullptr},
        ModelCase{"other_model", R"({"model":"yue2"})", R"({"model":"brevix"})", "{}",
                  "Select the original generation model before resuming this song"},
        ModelCase{"other_lora", R"({"lora":{"sha256":"ab","scale":1}})", R"({"loop_depth":2})",
                  R"({"lora":{"sha256":"cd","scale":1}})", "Select the original LoRA and strength before resuming this song"},
        ModelCase{"other_lora_scale", R"({"lora":{"sha256":"ab","scale":1}})", R"({"loop_depth":2})",
                  R"({"lora":{"sha256":"ab","scale":1.0}})", "Select the original LoRA and strength before resuming this song"},
        ModelCase{"depth_three_under_two", R"({"loop_depth":3})", R"({"loop_depth":2})", "{}",
                  "Set the core loop depth to 3 before resuming this version"},
        ModelCase{"no_depth_under_two", "{}", R"({"loop_depth":2})", "{}", nullptr},
        ModelCase{"no_depth_under_three", "{}", R"({"loop_depth":3})", "{}",
                  "Set the core loop depth to 2 before resuming this version"},
        ModelCase{"other_precision", R"({"brevix_precision":"8-bit"})", R"({"loop_depth":2})",
                  R"({"brevix_precision":"4-bit"})", "Initialize the model at 8-bit before resuming this version"},
        ModelCase{"precision_not_text", R"({"brevix_precision":16})", R"({"loop_depth":2})", "{}",
                  "Initialize the model at 16 before resuming this version"},
        ModelCase{"orvane_other_vae", R"({"model":"orvane-1.5","orv_vae":"v2","orv_lm":"l","orv_dit":"d"})",
                  R"({"model":"orvane-1.5","orv_vae":"v1","orv_lm":"l","orv_dit":"d"})", "{}",
                  "Select the original Orvane VAE before resuming this song"},
        ModelCase{"orvane_other_dit", R"({"model":"orvane-1.5","orv_lm":"l","orv_dit":"d2"})",
                  R"({"model":"orvane-1.5","orv_vae":"v1","orv_lm":"l","orv_dit":"d"})", "{}",
                  "Select the original Orvane LM and DiT before resuming this song"},
        ModelCase{"audiocpp_other_version", R"({"model":"audiocpp","audiocpp":"m","audiocpp_version":"1"})",
                  R"({"model":"audiocpp","audiocpp":"m","audiocpp_version":"2"})", "{}",
                  "Select the original audio.cpp model before resuming this song"},
        ModelCase{"yue2_checks_no_more", R"({"model":"yue2","loop_depth":3})", R"({"model":"yue2","loop_depth":1})", "{}",
                  nullptr}),
    [](const auto& info) { return std::string(info.param.name); });


// ---- song control -------------------------------------------------------------

// Where a version stands when the control action arrives.
enum class Stage { running, queued, paused, complete };

// One control action on a version in a given stage. While the worker is still finishing, the
// stored and the shown status differ: the record says pausing, but the public reply still says
// running.
struct PauseStopCase {
  const char* name;
  Stage stage;
  const char* action;
  const char* stored;    // the record's status right after the action
  const char* shown;     // the reply's public status
  std::size_t cancels;   // cancel requests the action sent
  const char* last;      // the status once the worker has gone idle
  bool starts;           // whether the version ever starts after the action
  std::vector<std::string> logged;  // status events the action and its end added
};
void PrintTo(const PauseStopCase& c, std::ostream* os) { *os << c.name; }
class PauseStop : public AppTest, public ::testing::WithParamInterface<PauseStopCase> {};

TEST_P(PauseStop, DoWhatTheySay) {
  const PauseStopCase& c = GetParam();
  start();
  // This version goes to the worker at once. In the queued stage it keeps the worker busy so that
  // the next one really waits; in the other stages it is itself the version under test.
  const std::string ahead = create_one();
  std::string id = ahead;
  if (c.stage == Stage::queued) {
    id = create_one();
  } else if (c.stage == Stage::paused) {
    // The pause of a running version is a request. It takes effect only when the worker goes on
    // and ends the version, hence play() and the wait for idle.
    ASSERT_TRUE(app->queue.control(ahead, "pause", nullptr));
    play();
    ASSERT_TRUE(idle());
  } else if (c.stage == Stage::complete) {
    play();
    ASSERT_TRUE(idle());
  }
  // For the running stage the worker's own report must have arrived, or the action would meet a
  // version that is sent but not yet running. The other stages pass at once.
  ASSERT_TRUE(eventually([&] { return c.stage != Stage::running || job(id).status == SongStatus::running; }));
  // The setup has already logged statuses and, in the paused stage, sent a cancel. Both counts are
  // taken here so that the checks see only what the action adds.
  const std::size_t logged_before = statuses(id).size();
  const std::size_t cancels_before = sent("cancel").size();

  auto replied = app->queue.control(id, c.action, nullptr);
  ASSERT_TRUE(replied) << replied.error().chain_text();
  EXPECT_EQ((*replied)["status"], json::Value(c.shown));
  // Control acts on a single version, so the batch in the reply holds just that one.
  EXPECT_EQ((*replied)["batch"], json::Value(json::Array{json::Value(id)}));
  const Job after = job(id);
  EXPECT_EQ(after.status.text(), c.stored);
  auto cancels = sent("cancel");
  ASSERT_EQ(cancels.size() - cancels_before, c.cancels);
  if (c.cancels) {
    EXPECT_EQ(cancels.back()["id"], json::Value(id));
    EXPECT_EQ(cancels.back()["attempt"], json::Value(after.attempt));
    // The intent remembers which action was asked for. Both pause and stop store pausing at first,
    // and the intent is what still tells them apart when the worker ends the version.
    EXPECT_EQ(after.intent, std::string(c.action));
  }

  // Let everything that still waits run to its end.
  for (int round = 0; round < 3; ++round) {
    // Each round ends the group in the worker and dispatches the next, so a version that could
    // wrongly start gets its chance. play() is skipped when nothing runs.
    if (app->queue.assignment_running) play();
    ASSERT_TRUE(idle());
    ASSERT_TRUE(app->queue.dispatch());
  }
  // The last dispatch of the loop may have sent one more group, which has to end before the final
  // status is read.
  if (app->queue.assignment_running) play();
  ASSERT_TRUE(idle());
  EXPECT_EQ(job(id).status.text(), c.last);
  bool started = false;
  for (const json::Value& start : sent("start")) {
    // The version ahead starts in every case before the action, so it does not count. That is also
    // why the result is compared only for the queued stage.
    for (const std::string& member : ids_of(start)) started |= member == id && id != ahead;
  }
  if (c.stage == Stage::queued) {
    EXPECT_EQ(started, c.starts);
  }
  auto all = statuses(id);
  // Skips the statuses logged during setup and compares the rest in full, so a repeated or extra
  // status event fails the case too.
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(logged_before), all.end()), c.logged);
}

// A stopped running version passes through paused: it logs pausing with the action, then paused
// and stopped when the worker ends it. Paused and queued versions are not in the worker, so they
// change at once and no cancel is sent. Pausing a paused version and stopping a complete one
// succeed without logging anything.
INSTANTIATE_TEST_SUITE_P(
    Table, PauseStop,
    ::testing::Values(
        PauseStopCase{"pause_running", Stage::running, "pause", "pausing", "running", 1, "paused", true, {"pausing", "paused"}},
        PauseStopCase{"stop_running", Stage::running, "stop", "pausing", "running", 1, "stopped", true,
                      {"pausing", "paused", "stopped"}},
        PauseStopCase{"stop_paused", Stage::paused, "stop", "stopped", "stopped", 0, "stopped", false, {"stopped"}},
        PauseStopCase{"pause_paused", Stage::paused, "pause", "paused", "paused", 0, "paused", false, {}},
        PauseStopCase{"pause_queued_never_starts", Stage::queued, "pause", "paused", "paused", 0, "paused", false, {"paused"}},
        PauseStopCase{"stop_queued_never_starts", Stage::queued, "stop", "stopped", "stopped", 0, "stopped", false, {"stopped"}},
        PauseStopCase{"stop_complete", Stage::complete, "stop", "complete", "complete", 0, "complete", false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SongQueueTest, PausedQueuedVersionStaysPausedAcrossARestartAndResumes) {
  start();
  // Occupies the worker, so that the next version stays in the queue and is paused before it has
  // ever started.
  create_one();
  const std::string waiting = create_one();
  ASSERT_TRUE(app->queue.control(waiting, "pause", nullptr));
  EXPECT_EQ(job(waiting).saved_status, SongStatus::paused);
  // Opening the app again reads the versions back from the folder, so the paused status must have
  // been saved and not just held in memory.
  open();
  EXPECT_EQ(job(waiting).status.text(), "paused");

  start_worker();
  auto resumed = app->queue.control(waiting, "resume", nullptr);
  ASSERT_TRUE(resumed) << resumed.error().chain_text();
  ASSERT_TRUE(app->queue.dispatch());
  // The count covers the new worker alone; the start of the first version went to the one before
  // the restart.
  ASSERT_EQ(sent("start").size(), 1u);
  EXPECT_EQ(ids_of(sent("start")[0]), std::vector<std::string>{waiting});
}

TEST_F(SongQueueTest, UnknownControlAndUnknownSong) {
  start();
  const std::string id = create_one();
  // A known song with an unknown action comes first, so the message can only be about the action.
  // The second half turns this round with a known action and a new id.
  auto unknown = app->queue.control(id, "rewind", nullptr);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Unknown control");
  const std::string nobody = new_id();
  auto missing = app->queue.control(nobody, "pause", nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No song " + nobody);
}

struct ResumeCase {
  const char* name;
  bool paused;        // the version is paused (else complete)
  bool other_running; // another version is in the worker
  // The version is made under the fixture's own launch, and this value replaces the loop depth
  // when the app is opened again. A row with 3 therefore resumes under another depth than the
  // version had.
  const char* loop_depth;  // the running launch's, as JSON
  const char* message;     // nullptr: resumed
};
void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }
class Resume : public AppTest, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(Resume, PutsThePausedVersionFirst) {
  const ResumeCase& c = GetParam();
  start(json::Value::object());
  const std::string id = create_one();
  ASSERT_TRUE(eventually([&] { return job(id).status == SongStatus::running; }));
  // Without the pause, play() lets the version run to its end, which gives the row that is
  // complete and cannot resume.
  if (c.paused) {
    ASSERT_TRUE(app->queue.control(id, "pause", nullptr));
  }
  play();
  ASSERT_TRUE(idle());
  create_one();  // another version, which goes into the worker at once
  if (!c.other_running) {
    play();
    ASSERT_TRUE(idle());
  }

  // A new pass whose launch may differ from the one the version was made in.
  json::Value launch = js(R"({"model":"brevix"})");
  launch.set("loop_depth", js(c.loop_depth));
  if (c.other_running) {
    // Same pass: the other version is still in the worker.
    ASSERT_TRUE(app->queue.assignment_running);
  } else {
    // A new pass starts with an empty worker, and this is where the launch settings can change
    // under a version made earlier.
    open(launch);
    start_worker();
  }
  // Taken after any restart, so it holds the state that the resume really meets. The refusals
  // below are compared with it, and its checkpoint is the one the worker must receive.
  const Job before = job(id);
  auto resumed = app->queue.control(id, "resume", nullptr);
  if (c.message) {
    ASSERT_FALSE(resumed);
    EXPECT_EQ(resumed.error().message(), c.message);
    // A refused resume must leave no trace. A reserved mark left behind would let the version jump
    // the queue later without being asked.
    EXPECT_EQ(job(id).status, before.status);
    EXPECT_EQ(job(id).reserved, before.reserved);
    return;
  }
  ASSERT_TRUE(resumed) << resumed.error().chain_text();
  EXPECT_EQ((*resumed)["status"], json::Value("queued"));
  Job queued = job(id);
  // Reserved puts the version before older queued ones and keeps others out of its group.
  EXPECT_TRUE(queued.reserved);
  EXPECT_TRUE(queued.admitted);
  // The resumed version already counts as the current group before dispatch() is called.
  EXPECT_EQ(*app->queue.current_group(), std::vector<std::string>{id});

  ASSERT_TRUE(app->queue.dispatch());
  auto starts = sent("start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(ids_of(starts[0]), std::vector<std::string>{id});
  // The worker gets the checkpoint the version was paused with, so that it goes on from there and
  // does not begin anew.
  EXPECT_EQ(item(starts[0]["jobs"], 0)["checkpoint"], json::Value(*before.checkpoint));
}

// The version was made at loop depth 2. Under a launch of 3 the message names 2, the depth to go
// back to, and not the one now running.
INSTANTIATE_TEST_SUITE_P(
    Table, Resume,
    ::testing::Values(ResumeCase{"paused_after_restart", true, false, "2", nullptr},
                      ResumeCase{"another_version_runs", true, true, "2", "Pause or stop the current generation first"},
                      ResumeCase{"not_paused", false, false, "2", "Only a paused version can resume"},
                      ResumeCase{"other_loop_depth", true, false, "3",
                                 "Set the core loop depth to 2 before resuming this version"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SongQueueTest, ResumeWaitsForReadiness) {
  start();
  const std::string id = create_one();
  ASSERT_TRUE(app->queue.control(id, "pause", nullptr));
  play();
  ASSERT_TRUE(idle());
  // The version is paused and the worker is idle, so the models' readiness is the one thing left
  // that can refuse the resume.
  capabilities(R"({"readiness":"warming"})");
  auto resumed = app->queue.control(id, "resume", nullptr);
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error().message(), "The models are warming up");
}

// The page shows a version paused as soon as the worker has ended it; the
// worker's idle for its group may come a while later. Resumed in between, it
// waits in the queue and starts once the group is over.
TEST_F(SongQueueTest, AVersionResumedBeforeItsGroupIsOverStartsOnceItIs) {
  // With hold_idle the fake ends the version but keeps back its idle message until release_idle,
  // which opens the gap between the two for the test to act in.
  start(js(R"({"hold_idle":true})"));
  const std::string id = create_one();
  ASSERT_TRUE(eventually([&] { return job(id).status == SongStatus::running; }));
  ASSERT_TRUE(app->queue.control(id, "pause", nullptr));
  play();
  ASSERT_TRUE(eventually([&] { return job(id).status == SongStatus::paused; }));
  ASSERT_TRUE(app->queue.assignment_running) << "the group is not over yet";

  // The resume is accepted although the assignment still counts as running, because the member of
  // that group is this same version and has already ended.
  auto resumed = app->queue.control(id, "resume", nullptr);
  ASSERT_TRUE(resumed) << resumed.error().chain_text();
  EXPECT_EQ((*resumed)["status"], json::Value("queued"));
  // The dispatch succeeds but sends nothing. Starting now would put two groups in the worker at
  // once.
  ASSERT_TRUE(app->queue.dispatch());
  EXPECT_EQ(sent("start").size(), 1u) << "nothing starts while the group is in the worker";

  ASSERT_TRUE(app->engine()->call("release_idle", json::Value::object()));
  ASSERT_TRUE(idle());
  ASSERT_TRUE(app->queue.dispatch());
  auto starts = sent("start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(ids_of(starts[1]), std::vector<std::string>{id});
}

TEST_F(SongQueueTest, RetakeOfTheVersionRunningAloneGoesFirst) {
  start(js(R"({"frames":96000})"));
  const std::string source = create_one(R"({"caption":"take one","seed":5})");
  // The source must really be running, since the point is a retake from a live version, which has
  // to be cancelled to make room.
  ASSERT_TRUE(eventually([&] { return job(source).status == SongStatus::running; }));
  const std::string older = create_one();  // queued before the branch exists
  // Keeps the attempt of the live run, which both the retake and the cancel have to name.
  const Job running = job(source);

  auto replied = app->queue.control(source, "retake", js(R"({"seed":11,"seconds":0})"));
  ASSERT_TRUE(replied) << replied.error().chain_text();
  const std::string branch = *(*replied)["id"].as_string();
  EXPECT_NE(branch, source);
  EXPECT_EQ((*replied)["status"], json::Value("queued"));
  // The branch is a version of its own with a batch of one; it does not join the source's batch.
  EXPECT_EQ((*replied)["batch"], json::Value(json::Array{json::Value(branch)}));
  EXPECT_EQ((*replied)["song"]["title"], json::Value("take one"));

  auto retakes = sent("retake");
  ASSERT_EQ(retakes.size(), 1u);
  EXPECT_EQ(retakes[0]["seed"], json::Value(11));
  EXPECT_EQ(retakes[0]["id"], json::Value(branch));
  // The worker is told both sides: the new id to write to, and the source with its attempt, which
  // says from which run to cut.
  EXPECT_EQ(retakes[0]["source"]["id"], json::Value(source));
  EXPECT_EQ(retakes[0]["source"]["attempt"], json::Value(running.attempt));
  // Exactly one cancel goes out, for the source's own attempt, so that the branch can have the
  // worker next.
  auto cancels = sent("cancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0]["attempt"], json::Value(running.attempt));

  Job made = job(branch);
  EXPECT_EQ(made.status.text(), "queued");
  EXPECT_TRUE(made.reserved);
  EXPECT_EQ(made.options["seed"], json::Value(11));
  // The checkpoint is named after the branch's attempt and not the source's, so the two versions
  // do not share one file name.
  EXPECT_EQ(made.checkpoint, "compute-" + *retakes[0]["attempt"].as_string() + ".npz");

  play();
  ASSERT_TRUE(idle());
  // The source ends as paused, not stopped, so it can still be resumed after the branch has been
  // made.
  EXPECT_EQ(job(source).status.text(), "paused");
  ASSERT_TRUE(app->queue.dispatch());
  auto starts = sent("start");
  ASSERT_EQ(starts.size(), 2u);
  // The branch goes before the older waiting version because it is reserved; by age alone the
  // older one would be next.
  EXPECT_EQ(ids_of(starts[1]), std::vector<std::string>{branch});
  EXPECT_EQ(job(older).status.text(), "queued");
}

TEST_F(SongQueueTest, RetakeBranchDoesNotTakeTheSourcesSavedStatus) {
  start(js(R"({"frames":96000})"));
  const std::string source = create_one();
  play();
  ASSERT_TRUE(idle());
  ASSERT_EQ(job(source).saved_status, SongStatus::complete);

  // The cut at one second leaves half of the source's 96000 samples: 1 times 48000 gives the
  // branch's 48000.
  auto replied = app->queue.control(source, "retake", js(R"({"seed":2,"seconds":1})"));
  ASSERT_TRUE(replied) << replied.error().chain_text();
  const std::string branch = *(*replied)["id"].as_string();
  EXPECT_EQ(job(branch).samples, 48000u);
  // The branch must not copy the source's saved status. If it did, it would read complete on disk
  // and, after a restart, would not be run at all.
  EXPECT_EQ(job(branch).saved_status, SongStatus::queued);
  // The source had already ended, so there is no run to cancel.
  EXPECT_TRUE(sent("cancel").empty());

  // After a restart the branch waits as a queued version, not as a finished one.
  open();
  EXPECT_EQ(job(branch).status.text(), "queued");
  EXPECT_EQ(job(source).status.text(), "complete");
}

TEST_F(SongQueueTest, RefusedRetakeLeavesNoBranch) {
  start(js(R"({"refuse":{"retake":"cut is outside the committed audio"}})"));
  const std::string source = create_one();
  play();
  ASSERT_TRUE(idle());
  // The ids before the retake, so that the checks show that the list is the same afterwards and
  // not just that the branch is absent.
  const auto known = app->store.with([](Store& s) { return s.ids(); });

  auto replied = app->queue.control(source, "retake", js(R"({"seed":2,"seconds":99})"));
  ASSERT_FALSE(replied);
  EXPECT_EQ(replied.error().message(), "cut is outside the committed audio");
  EXPECT_EQ(app->store.with([](Store& s) { return s.ids(); }), known);
  // The store's list could be right while a folder was left on disk, so the folders are counted as
  // well: one, for the source.
  std::size_t folders = 0;
  for (const auto& entry : fs::directory_iterator(out() / "versions")) folders += entry.is_directory();
  EXPECT_EQ(folders, 1u);
  // A restart reads the folder again and would bring back a branch that had been removed from
  // memory alone.
  open();
  EXPECT_EQ(app->store.with([](Store& s) { return s.ids(); }), known);
}

struct RetakeRefusalCase {
  const char* name;
  // Used for both the launch and the request, so that the version and the running model agree and
  // the refusal is about the family, not about a mismatch.
  const char* model;  // the source's options.model; nullptr for none
  bool other_running;
  const char* body;
  const char* message;
};
void PrintTo(const RetakeRefusalCase& c, std::ostream* os) { *os << c.name; }
class RetakeRefusal : public AppTest, public ::testing::WithParamInterface<RetakeRefusalCase> {};

TEST_P(RetakeRefusal, ChangesNothing) {
  const RetakeRefusalCase& c = GetParam();
  json::Value launch = js(R"({"loop_depth":2})");
  if (c.model) launch.set("model", c.model);
  start(json::Value::object(), launch);
  json::Value request = js(R"({"caption":"x"})");
  if (c.model) request.set("model", c.model);
  const std::string source = create_one(request.dump());
  if (c.other_running) {
    // The source has to leave the worker before another version can run there. The retake then
    // finds the worker busy with a version that is not its source.
    ASSERT_TRUE(app->queue.control(source, "pause", nullptr));
    play();
    ASSERT_TRUE(idle());
    create_one();
  } else {
    play();
    ASSERT_TRUE(idle());
  }
  const auto known = app->store.with([](Store& s) { return s.ids(); });
  auto replied = app->queue.control(source, "retake", js(c.body));
  ASSERT_FALSE(replied);
  EXPECT_EQ(replied.error().message(), c.message);
  EXPECT_EQ(app->store.with([](Store& s) { return s.ids(); }), known);
  // These refusals are the queue's own, made before the worker hears of the retake. A refusal by
  // the worker itself is tested above.
  EXPECT_TRUE(sent("retake").empty());
}

// The body row uses a JSON array, which is valid JSON but not an object, so it passes the parser
// and has to be refused by the retake itself.
INSTANTIATE_TEST_SUITE_P(
    Table, RetakeRefusal,
    ::testing::Values(RetakeRefusalCase{"whole_song_family", "yue2", false, R"({"seconds":1})", "Retake requires Brevix"},
                      RetakeRefusalCase{"another_version_runs", nullptr, true, R"({"seconds":1})",
                                        "Pause the running version first"},
                      RetakeRefusalCase{"body_not_object", nullptr, false, "[1]", "Retake options must be a JSON object"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SongQueueTest, FirstReadOfEachPassIsValidated) {
  start(js(R"({"run":true})"));
  const std::string id = create_one();
  ASSERT_TRUE(eventually([&] { return job(id).status == SongStatus::complete; }));
  // A version made in this pass counts as known, so reading it asks the worker nothing.
  ASSERT_TRUE(app->queue.get_session(id));
  EXPECT_TRUE(sent("validate").empty()) << "made in this pass";

  open();
  // The script makes the worker call the song missing, although its folder is still there. The
  // queue passes this on in the same words as for an id it does not know.
  start_worker(js(R"({"missing":true})"));
  auto gone = app->queue.get_session(id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "No song " + id);
  // The missing answer must not be remembered: once the worker finds the song again, the next read
  // asks anew and succeeds.
  ASSERT_TRUE(app->engine()->call("script", js(R"({"missing":false})")));
  auto read = app->queue.get_session(id);
  ASSERT_TRUE(read) << read.error().chain_text();
  EXPECT_TRUE(read->loaded);
  // This read comes after a successful validation and must add no request, so the total stays at
  // two: the missing answer and the good one.
  ASSERT_TRUE(app->queue.get_session(id));
  auto validated = sent("validate");
  ASSERT_EQ(validated.size(), 2u) << "asked again after missing, then never";
  std::vector<std::string> keys;
  for (const auto& [key, value] : *validated[1].as_object()) keys.push_back(key);
  // The keys are compared as a whole list, so a field added to or dropped from the validate
  // request shows up here.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "attempt", "options", "checkpoint", "samples"}));
  EXPECT_EQ(validated[1]["samples"], json::Value(48000));
}

}  // namespace
}  // namespace tunewick::daemon
