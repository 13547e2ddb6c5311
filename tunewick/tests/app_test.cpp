// The service core against a real Python worker that speaks the protocol
// (the scriptable fake), with a real song store in a temporary folder.
#include "tunewick/daemon/app.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shared/tests/runtime_support.hpp"
#include "shared/tests/support.hpp"
#include "tunewick/daemon/ids.hpp"
#include "tunewick/daemon/json_file.hpp"
#include "tunewick/daemon/routes.hpp"

namespace tunewick::daemon {
namespace {

using test_support::eventually;
using test_support::js;
using test_support::slurp;
using testing::write_file;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An item of a JSON array.
const json::Value& item(const json::Value& array, std::size_t i) { return (*array.as_array()).at(i); }

// A song request of caption "x" with one more member, given as JSON text.
json::Value caption_and(std::string_view key, std::string_view value) {
  json::Value request = js(R"({"caption":"x"})");
  request.set(key, js(value));
  return request;
}

const json::Value kBrevix = js(R"({"model":"brevix","loop_depth":2})");

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("app-" + new_id());
    fs::create_directories(root);
  }
  void TearDown() override {
    retire();
    fs::remove_all(root);
  }

  // Ends the pass: the worker first, then the App, once the worker's reader
  // thread no longer holds it, so that nothing writes into the folder after.
  void retire() {
    if (!app) return;
    if (worker) app->engine()->shutdown();
    worker = false;
    std::weak_ptr<App> gone = app;
    app.reset();
    ASSERT_TRUE(eventually([&] { return gone.expired(); }));
  }

  fs::path out() const { return root / "out"; }
  fs::path folder(const std::string& id) const { return out() / "versions" / id; }

  // A new pass on the song library: a new App, without a worker yet.
  void open(json::Value launch_record = kBrevix) {
    retire();
    auto store = Store::open(out() / "versions");
    ASSERT_TRUE(store) << store.error().chain_text();
    auto profiles = Profiles::open(out() / "profiles");
    ASSERT_TRUE(profiles);
    App::Setup setup{.out = out(), .models = root / "models", .launch_options = json::Value::object(),
                     .launch_record = std::move(launch_record)};
    app = std::make_shared<App>(std::move(setup), std::move(*store), std::move(*profiles));
  }

  // A new pass whose App starts its own fake workers, each with a request
  // record of its own, the way a service pass starts the real one.
  void open_supervised(App::Watch watch = {}) {
    open();
    auto store = Store::open(out() / "versions");
    ASSERT_TRUE(store);
    auto profiles = Profiles::open(out() / "profiles");
    ASSERT_TRUE(profiles);
    App::Setup setup{.out = out(), .models = root / "models", .launch_options = json::Value::object(),
                     .launch_record = kBrevix};
    setup.watch = watch;
    setup.start_worker = [this](Engine::FactHandler on_fact) {
      runtime::Command command;
      command.program = TUNEWICK_TEST_PYTHON;
      command.arg(FAKE_WORKER);
      ++pass;
      return Engine::start(command, {"--out", out().string(), "--record", record().string()}, {}, std::move(on_fact));
    };
    app.reset();
    app = std::make_shared<App>(std::move(setup), std::move(*store), std::move(*profiles));
    worker = true;
  }

  // Starts the fake worker for the App, scripts it and greets it.
  void start_worker(const json::Value& script = json::Value::object(), bool greet = true) {
    runtime::Command command;
    command.program = TUNEWICK_TEST_PYTHON;
    command.arg(FAKE_WORKER);
    ++pass;
    auto engine = Engine::start(command, {"--out", out().string(), "--record", record().string()}, {},
                                App::fact_handler(app));
    ASSERT_TRUE(engine) << engine.error().chain_text();
    ASSERT_TRUE(app->set_engine(std::move(*engine)));
    worker = true;
    ASSERT_TRUE(app->engine()->call("script", script));
    if (greet) {
      ASSERT_TRUE(app->greet());
    }
  }

  void start(const json::Value& script = json::Value::object(), json::Value launch_record = kBrevix) {
    open(std::move(launch_record));
    start_worker(script);
  }

  fs::path record() const { return root / fmt::format("requests-{}.jsonl", pass); }

  // The data of every request of `op` the worker of this pass received.
  std::vector<json::Value> sent(std::string_view op) const { return test_support::recorded_requests(record(), op); }
  std::vector<std::string> ids_of(const json::Value& start) const {
    std::vector<std::string> ids;
    for (const json::Value& job : *start["jobs"].as_array()) ids.push_back(*job["id"].as_string());
    return ids;
  }

  Job job(const std::string& id) {
    return app->store.with([&](Store& s) {
      auto got = s.get(id);
      EXPECT_TRUE(got) << id;
      return got ? *got : Job();
    });
  }
  void change(const std::string& id, const std::function<void(Job&)>& edit) {
    app->store.with([&](Store& s) {
      Job j = *s.get(id);
      edit(j);
      ASSERT_TRUE(s.save(j, {}));
    });
  }
  std::vector<json::Value> events(const std::string& id) {
    return app->store.with([&](Store& s) {
      auto page = s.events(id, 0);
      return page ? *page : std::vector<json::Value>();
    });
  }
  std::vector<std::string> statuses(const std::string& id) {
    std::vector<std::string> out;
    for (const json::Value& e : events(id)) {
      if (e["event"] == json::Value("status")) out.push_back(*e["status"].as_string());
    }
    return out;
  }

  std::string create_one(std::string_view request = R"({"caption":"rain"})") {
    auto made = app->queue.create(js(request));
    EXPECT_TRUE(made) << made.error().chain_text();
    return made ? *(*made)["id"].as_string() : std::string();
  }
  // Facts are applied on the worker's reader thread.
  bool idle() {
    return eventually([&] { return !app->queue.assignment_running; });
  }
  void play() { ASSERT_TRUE(app->engine()->call("play", json::Value::object())); }
  void capabilities(std::string_view data) {
    json::Value f = js(R"({"kind":"capabilities"})");
    f.set("data", js(data));
    app->fact(std::move(f));
  }

  fs::path root;
  int pass = 0;
  bool worker = false;
  std::shared_ptr<App> app;
};

// ---- creation and dispatch --------------------------------------------------

TEST_F(AppTest, BatchOfThreeIsSavedInOrderAndSentAsOneGroup) {
  start();
  auto made = app->queue.create(js(R"({"caption":"rain on tin","seed":7,"batch":3,"capacity":3})"));
  ASSERT_TRUE(made) << made.error().chain_text();

  const json::Array& batch = *(*made)["batch"].as_array();
  ASSERT_EQ(batch.size(), 3u);
  std::vector<std::string> ids;
  for (const json::Value& id : batch) ids.push_back(*id.as_string());
  EXPECT_EQ((*made)["id"], batch[0]);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[1], ids[2]);
  EXPECT_NE(ids[0], ids[2]);
  EXPECT_EQ(app->store.with([](Store& s) { return s.ids(); }), ids);
  for (const std::string& id : ids) EXPECT_TRUE(fs::is_directory(folder(id)));

  auto starts = sent("start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(ids_of(starts[0]), ids);
  std::vector<json::Value> seeds;
  for (const json::Value& entry : *starts[0]["jobs"].as_array()) seeds.push_back(entry["options"]["seed"]);
  EXPECT_EQ(seeds, (std::vector<json::Value>{7, 8, 9}));
  const json::Value& entry = item(starts[0]["jobs"], 0);
  std::vector<std::string> keys;
  for (const auto& [key, value] : *entry.as_object()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "attempt", "options", "checkpoint", "elapsed", "cancel"}));
  EXPECT_EQ(entry["cancel"], json::Value(false));
  EXPECT_TRUE(entry["checkpoint"].is_null());

  Job first = job(ids[0]);
  EXPECT_EQ(first.attempt, *entry["attempt"].as_string());
  EXPECT_EQ(first.saved_status, SongStatus::queued);
  EXPECT_EQ(first.input, js(R"({"caption":"rain on tin","seed":7,"batch":3,"capacity":3})"));
  EXPECT_EQ(first.parameter_contract, js(R"({"schema":1,"model_revision":{"precision":"4-bit","loop_depth":2}})"));
  EXPECT_EQ(first.song["title"], json::Value("rain on tin"));

  auto info = app->info();
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["busy"], json::Value(true));
  EXPECT_EQ((*info)["current"], json::Value(ids[0]));
  EXPECT_EQ((*info)["running"].size(), 3u);
}

TEST_F(AppTest, FullRunEndsCompleteWithEventsNumberedFromOne) {
  start(js(R"({"run":true,"frames":48000})"));
  const std::string id = create_one(R"({"caption":"one","seed":3})");
  ASSERT_TRUE(eventually([&] { return job(id).status == SongStatus::complete && !app->queue.assignment_running; }));

  Job done = job(id);
  EXPECT_EQ(done.saved_status, SongStatus::complete);
  EXPECT_EQ(done.samples, 48000u);
  EXPECT_EQ(done.saved_samples, 48000u);
  EXPECT_EQ(done.checkpoint, "compute-" + done.attempt + ".npz");
  EXPECT_EQ(done.engine_seq, 4u);

  const auto log = events(id);
  ASSERT_EQ(log.size(), 3u);
  for (std::size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i]["seq"], json::Value(i + 1));
  EXPECT_EQ(log[0]["event"], json::Value("status"));
  EXPECT_EQ(log[0]["seed"], json::Value(3));
  EXPECT_EQ(log[1]["event"], json::Value("audio"));
  EXPECT_EQ(log[2]["status"], json::Value("complete"));
  EXPECT_EQ(log[2]["samples"], json::Value(48000));
  auto group = app->queue.current_group();
  ASSERT_TRUE(group);
  EXPECT_TRUE(group->empty());

  // The queue goes on after the idle fact.
  const std::string next = create_one();
  EXPECT_TRUE(eventually([&] { return job(next).status == SongStatus::complete; }));
}

TEST_F(AppTest, RefusedStartFailsItsMembersAndTheQueueGoesOn) {
  start(js(R"({"refuse":{"start":"The group cannot start."}})"));
  auto made = app->queue.create(js(R"({"caption":"a","batch":2})"));
  ASSERT_TRUE(made) << made.error().chain_text();
  EXPECT_EQ((*made)["status"], json::Value("failed"));
  const std::string first = *item((*made)["batch"], 0).as_string();
  const std::string second = *item((*made)["batch"], 1).as_string();

  Job failed = job(first);
  EXPECT_EQ(failed.status.text(), "failed");
  EXPECT_EQ(failed.saved_status, SongStatus::failed);
  const auto log = events(first);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["status"], json::Value("failed"));
  EXPECT_EQ(log[1]["event"], json::Value("error"));
  EXPECT_EQ(log[1]["message"], json::Value("The group cannot start."));
  EXPECT_EQ(job(second).status.text(), "queued");

  EXPECT_EQ(app->service.state()["readiness"], json::Value("failed"));
  EXPECT_FALSE(app->queue.assignment_running);
  EXPECT_TRUE(app->queue.current_group()->empty());
  EXPECT_TRUE(app->queue.dispatch());
  EXPECT_EQ(sent("start").size(), 1u) << "nothing goes while the service reads failed";

  // Once the models report ready again, the next group is sent.
  ASSERT_TRUE(app->engine()->call("script", js(R"({"refuse":{}})")));
  capabilities(R"({"readiness":"ready"})");
  ASSERT_TRUE(app->queue.dispatch());
  auto starts = sent("start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(ids_of(starts[1]), std::vector<std::string>{second});
  EXPECT_TRUE(eventually([&] { return job(second).status == SongStatus::running; }));
}

TEST_F(AppTest, CreationDuringAnAssignmentQueues) {
  start();
  const std::string running = create_one();
  const std::string waiting = create_one();
  EXPECT_EQ(job(waiting).status.text(), "queued");
  EXPECT_EQ(sent("start").size(), 1u);
  auto info = app->info();
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["queued"], json::Value(json::Array{json::Value(waiting)}));
  EXPECT_EQ((*info)["running"], json::Value(json::Array{json::Value(running)}));
}

// Which versions go together: a few queued versions, then every group in the
// order the dispatcher sends them.
struct Queued {
  const char* key;
  int capacity;
  bool checkpoint = false;
  bool reserved = false;
};
struct GroupCase {
  const char* name;
  std::vector<Queued> queued;
  std::vector<std::vector<int>> groups;
};
void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.name; }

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
    change(ids.back(), [&](Job& j) {
      if (q.checkpoint) j.checkpoint = "compute-old.npz";
      j.reserved = q.reserved;
    });
  }
  app->queue.assignment_running = false;

  std::vector<std::vector<int>> groups;
  for (std::size_t round = 0; round < GetParam().queued.size(); ++round) {
    ASSERT_TRUE(app->queue.dispatch());
    auto starts = sent("start");
    if (starts.size() == groups.size()) break;
    std::vector<int> group;
    for (const std::string& id : ids_of(starts.back())) {
      group.push_back(static_cast<int>(std::find(ids.begin(), ids.end(), id) - ids.begin()));
    }
    groups.push_back(group);
    play();
    ASSERT_TRUE(idle());
  }
  EXPECT_EQ(groups, GetParam().groups);
}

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
  const char* script;
  const char* message;
  bool asks_worker;
};
void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }
class Batch : public AppTest, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(Batch, IsRefusedBeforeAnythingIsMade) {
  start(js(GetParam().script));
  auto made = app->queue.create(js(GetParam().request));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), GetParam().message);
  EXPECT_EQ(sent("normalize").size(), GetParam().asks_worker ? 1u : 0u);
  EXPECT_TRUE(sent("normalize_next").empty());
  EXPECT_TRUE(fs::is_empty(out() / "versions"));
}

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
  const char* batch;
  std::size_t versions;
};
void PrintTo(const BatchSizeCase& c, std::ostream* os) { *os << c.name; }
class BatchSize : public AppTest, public ::testing::WithParamInterface<BatchSizeCase> {};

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

TEST_F(AppTest, AnswerWithoutGroupKeyIsRefused) {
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
  const char* status;
  std::uint64_t samples;
  const char* message;          // nullptr: created
  bool reference_checkpoint;
};
void PrintTo(const ReferenceCase& c, std::ostream* os) { *os << c.name; }
class Reference : public AppTest, public ::testing::WithParamInterface<ReferenceCase> {};

TEST_P(Reference, IsChecked) {
  start();
  const ReferenceCase& c = GetParam();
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
  if (reference == "REF") reference = json::Value(source.id).dump();
  json::Value request = js(R"({"caption":"cover"})");
  request.set("reference_id", js(reference));
  auto made = app->queue.create(request);
  if (c.message) {
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), c.message);
    EXPECT_TRUE(sent("normalize").empty());
    return;
  }
  ASSERT_TRUE(made) << made.error().chain_text();
  const json::Value* checkpoint = (*made)["options"].find("reference_checkpoint");
  EXPECT_EQ(checkpoint != nullptr, c.reference_checkpoint);
  if (checkpoint) {
    EXPECT_EQ(*checkpoint, json::Value("compute-1.npz"));
  }
}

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

// ---- readiness, information and facts ---------------------------------------

struct GateCase {
  const char* name;
  const char* state;  // the state document
  bool shutting_down;
  bool profiling;
  const char* message;  // nullptr: ready
};
void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }
class Gate : public AppTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(Gate, RefusesGeneration) {
  open();
  capabilities(GetParam().state);
  app->service.shutting_down = GetParam().shutting_down;
  if (GetParam().profiling) {
    ASSERT_TRUE(app->service.with_profiles([](Profiles& p) { return p.begin(json::Value::object()); }));
  }
  auto ready = app->service.require_ready();
  if (!GetParam().message) {
    EXPECT_TRUE(ready);
    return;
  }
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().message(), GetParam().message);
  // Creation refuses with the same words before it asks anything.
  auto made = app->queue.create(js(R"({"caption":"x"})"));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Gate,
    ::testing::Values(GateCase{"shutting_down_first", R"({"readiness":"failed"})", true, true, "Service is shutting down"},
                      GateCase{"profiling_before_state", R"({"readiness":"failed"})", false, true,
                               "A performance profile is running"},
                      GateCase{"warming", R"({"readiness":"warming"})", false, false, "The models are warming up"},
                      GateCase{"failed", R"({"readiness":"failed"})", false, false,
                               "Model warmup failed; check the service log and restart"},
                      GateCase{"cold", R"({"readiness":"cold"})", false, false, "Load the resident models before generating"},
                      GateCase{"ready", R"({"readiness":"ready"})", false, false, nullptr},
                      GateCase{"no_readiness", R"({"mode":"x"})", false, false, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppTest, InfoWhileWarmingShowsTheWorkersCurrentInfo) {
  open();
  start_worker(js(R"({"info":{"readiness":"warming","mode":"staged","max_batch":4}})"), false);
  auto info = app->info();
  ASSERT_TRUE(info) << info.error().chain_text();
  EXPECT_EQ((*info)["readiness"], json::Value("warming"));
  EXPECT_EQ((*info)["mode"], json::Value("staged"));
  EXPECT_EQ(info->find("max_batch"), nullptr);
  EXPECT_EQ(app->service.state(), js(R"({"readiness":"warming"})")) << "the stored document stays";
}

TEST_F(AppTest, CapabilitiesBeforeTheGreetingAreKept) {
  open();
  start_worker(js(R"({"info":{"readiness":"warming"}})"), false);
  ASSERT_TRUE(app->engine()->call("fact", js(R"({"kind":"capabilities","data":{"readiness":"ready","mode":"full"}})")));
  ASSERT_TRUE(eventually([&] { return app->service.state()["readiness"] == json::Value("ready"); }));
  ASSERT_TRUE(app->greet());
  EXPECT_EQ(app->service.state(), js(R"({"readiness":"ready","mode":"full"})"));
}

TEST_F(AppTest, GreetingWithAnotherProtocolIsRefused) {
  open();
  start_worker(js(R"({"protocol":2})"), false);
  auto greeted = app->greet();
  ASSERT_FALSE(greeted);
  EXPECT_EQ(greeted.error().message(), "Incompatible model executor");
}

TEST_F(AppTest, InfoReadinessShowsProfilingAndPendingRestart) {
  open();
  capabilities(R"({"readiness":"ready","max_batch":4,"error":"old"})");
  auto plain = app->info();
  ASSERT_TRUE(plain);
  json::Value expected = js(R"({"readiness":"ready","busy":false,"current":null,"running":[],"queued":[]})");
  expected.set("pass_id", app->pass_id());
  EXPECT_EQ(*plain, expected);

  ASSERT_TRUE(app->service.with_profiles([](Profiles& p) { return p.begin(json::Value::object()); }));
  EXPECT_EQ((*app->info())["readiness"], json::Value("profiling"));
  EXPECT_EQ(app->service.state()["readiness"], json::Value("ready"));
  app->service.restart = true;
  EXPECT_EQ((*app->info())["readiness"], json::Value("warming"));
}

TEST_F(AppTest, ModelLoadEventsReplaceTheirEntryAndKeepTheNewest64) {
  open();
  auto load = [&](int n, std::string_view status) {
    json::Value f = js(R"({"kind":"model_load"})");
    json::Value data = js(R"({"event":"model_load","backend":"torch","path":"/m"})");
    data.set("name", fmt::format("m{}", n));
    data.set("status", status);
    f.set("data", std::move(data));
    app->fact(std::move(f));
  };
  load(0, "loading");
  load(0, "loaded");
  load(0, "ready");  // no display line: ignored
  ASSERT_EQ(app->service.models().size(), 1u);
  EXPECT_EQ(app->service.models()[0]["status"], json::Value("loaded"));
  for (int n = 1; n <= 64; ++n) load(n, "loading");
  auto models = app->service.models();
  ASSERT_EQ(models.size(), 64u);
  EXPECT_EQ(models.front()["name"], json::Value("m1"));
  EXPECT_EQ(models.back()["name"], json::Value("m64"));
}

TEST_F(AppTest, DocumentFacts) {
  open();
  app->fact(js(R"({"kind":"model_warmup","data":{"component":"vae","status":"warmed","seconds":1}})"));
  EXPECT_EQ(app->service.warmup(), json::Value::object());
  app->fact(js(R"({"kind":"model_warmup","data":{"component":"dit","status":"warmed","seconds":1.5}})"));
  EXPECT_EQ(app->service.warmup(), js(R"({"dit":{"component":"dit","status":"warmed","seconds":1.5}})"));

  app->fact(js(R"({"kind":"hardware","data":{"device":"cpu"}})"));
  EXPECT_EQ(app->service.hardware(), js(R"({"device":"cpu"})"));

  app->fact(js(R"({"kind":"warmup_metrics","data":{"readiness":"ready","seconds":3}})"));
  EXPECT_EQ(*read_json(out() / "versions" / "warmup-metrics.json"), js(R"({"readiness":"ready","seconds":3})"));

  auto id = app->service.with_profiles([](Profiles& p) { return p.begin(json::Value::object()); });
  ASSERT_TRUE(id);
  json::Value progress = js(R"({"kind":"profile","event":"progress","data":{"phase":"songs"}})");
  progress.set("id", *id);
  app->fact(std::move(progress));
  EXPECT_EQ(app->service.with_profiles([](Profiles& p) { return p.current()["progress"]; }), js(R"({"phase":"songs"})"));
}

TEST_F(AppTest, UnknownFactKindTurnsTheServiceFailed) {
  open();
  capabilities(R"({"readiness":"ready"})");
  const std::string id = new_id();
  Job j;
  j.id = id;
  j.status = SongStatus::running;
  j.attempt = new_id();
  j.options = json::Value::object();
  j.input = json::Value::object();
  app->store.with([&](Store& s) { ASSERT_TRUE(s.save(j, {})); });
  json::Value f = js(R"({"kind":"surprise","sequence":1})");
  f.set("job", id);
  f.set("attempt", j.attempt);
  app->fact(std::move(f));
  EXPECT_EQ(app->service.state()["readiness"], json::Value("failed"));
}

TEST_F(AppTest, LostWorkerFailsVersionsInFlight) {
  start();
  const std::string id = create_one();
  ASSERT_TRUE(eventually([&] { return job(id).status == SongStatus::running; }));
  ASSERT_FALSE(app->engine()->call("exit", js(R"({"code":3})")));
  ASSERT_TRUE(eventually([&] { return job(id).status == SongStatus::failed; }));
  EXPECT_FALSE(app->queue.assignment_running);
  EXPECT_EQ(app->service.state()["readiness"], json::Value("failed"));
  EXPECT_EQ(app->service.state()["error"], json::Value("Model executor disconnected"));
  EXPECT_EQ(events(id).back()["message"], json::Value("Service or engine interrupted; execution was not replayed"));
  auto info = app->info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->find("error"), nullptr);
}

// A supervised pass replaces a lost worker after a second: the version it
// ran fails, the one waiting stays queued and goes to the new worker, and
// meanwhile readiness says what happened and what comes next.
TEST_F(AppTest, ALostWorkerIsReplacedAndTheQueueGoesOn) {
  open_supervised();
  ASSERT_TRUE(app->start_worker());
  const std::string first = create_one();
  const std::string second = create_one();
  ASSERT_TRUE(eventually([&] { return job(first).status == SongStatus::running; }));
  ASSERT_EQ(job(second).status, SongStatus::queued);

  const auto lost_at = std::chrono::steady_clock::now();
  ASSERT_FALSE(app->engine()->call("exit", js(R"({"code":3})")));
  ASSERT_TRUE(eventually([&] { return job(first).status == SongStatus::failed; }));
  EXPECT_EQ(job(second).status, SongStatus::queued);
  EXPECT_TRUE(job(second).admitted);
  auto info = app->info();
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["readiness"], json::Value("warming"));
  EXPECT_EQ((*info)["cause"], json::Value("The model worker stopped (Model executor disconnected); a new one starts in 1 s"));
  auto refused = app->queue.create(js(R"({"caption":"later"})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::not_ready);
  EXPECT_EQ(refused.error().message(), *(*info)["cause"].as_string());

  app->supervise();
  EXPECT_EQ(pass, 1) << "not before its second is over";
  std::this_thread::sleep_until(lost_at + 1100ms);
  app->supervise();
  ASSERT_EQ(pass, 2);
  EXPECT_EQ(app->service.state()["readiness"], json::Value("ready"));
  EXPECT_FALSE(app->service.cause());
  ASSERT_TRUE(app->queue.dispatch());
  ASSERT_EQ(sent("start").size(), 1u);
  EXPECT_EQ(ids_of(sent("start")[0]), std::vector<std::string>{second});
  EXPECT_TRUE(eventually([&] { return job(second).status == SongStatus::running; }));
}

// A fact whose record or log cannot be written (its log is in the way here;
// a process out of descriptors fails the same): the song fails at once
// instead of running for ever, deaf to every control, the worker is told
// to end it, readiness says what could not be written, and once it can be
// the failure is written and songs are made again.
TEST_F(AppTest, AFactThatCannotBeWrittenFailsItsSongUntilTheStoreWritesAgain) {
  start();
  const std::string id = create_one();
  ASSERT_TRUE(eventually([&] { return job(id).status == SongStatus::running; }));
  const fs::path log = folder(id) / "events.jsonl";
  fs::remove(log);
  fs::create_directories(log);
  play();
  ASSERT_TRUE(eventually([&] { return job(id).status == SongStatus::failed; }));
  app->supervise();
  EXPECT_EQ(sent("cancel").size(), 1u) << "the worker ends it too";

  auto info = app->info();
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["readiness"].dump(), R"("failed")") << info->dump();
  const std::string cause = *(*info)["cause"].as_string();
  EXPECT_EQ(cause.rfind("The song library could not be written (", 0), 0u) << cause;
  EXPECT_NE(cause.find(log.string() + ": Is a directory); songs can be made again once it can"), std::string::npos)
      << cause;
  auto refused = app->queue.create(js(R"({"caption":"later"})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::not_ready);
  EXPECT_EQ(refused.error().message(), cause);
  for (const char* action : {"pause", "stop"}) {
    auto controlled = app->queue.control(id, action, json::Value::object());
    ASSERT_TRUE(controlled) << action << ": " << controlled.error().chain_text();
    EXPECT_EQ((*controlled)["status"].dump(), R"("failed")") << action;
  }

  fs::remove(log);
  EXPECT_TRUE(eventually([&] {
    app->supervise();
    return !app->service.cause();
  }));
  EXPECT_EQ(js(slurp(folder(id) / "session.json"))["status"], json::Value("failed"));
  EXPECT_EQ(events(id).back()["event"], json::Value("error"));
  EXPECT_FALSE(create_one().empty());
}

// A worker that runs a song and goes quiet is asked whether it still
// answers: one that answers is kept, however long its song stays quiet; one
// that does not (its reading thread is stuck) is ended and replaced as a
// lost one.
TEST_F(AppTest, AQuietWorkerIsAskedAndOneThatDoesNotAnswerIsReplaced) {
  open_supervised({.quiet = 300ms, .answer = 500ms});
  ASSERT_TRUE(app->start_worker());
  const std::string id = create_one();
  ASSERT_TRUE(eventually([&] { return job(id).status == SongStatus::running; }));
  const std::size_t greeted = sent("hello").size();

  app->supervise();
  EXPECT_EQ(sent("hello").size(), greeted) << "not asked before it has been quiet for long";
  std::this_thread::sleep_for(400ms);
  app->supervise();
  EXPECT_EQ(sent("hello").size(), greeted + 1);
  EXPECT_EQ(job(id).status, SongStatus::running) << "a worker that answers keeps its song";
  EXPECT_EQ(pass, 1);

  ASSERT_TRUE(app->engine()->call("script", js(R"({"hung":true})")));
  std::this_thread::sleep_for(400ms);
  const auto asked = std::chrono::steady_clock::now();
  app->supervise();
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 500ms);
  ASSERT_TRUE(eventually([&] { return job(id).status == SongStatus::failed; }));
  EXPECT_EQ(events(id).back()["message"], json::Value("Service or engine interrupted; execution was not replayed"));
  EXPECT_EQ(app->service.cause(),
            "The model worker stopped (The model worker did not answer hello within 0.5 s; it was stopped); a new "
            "one starts in 1 s");
  std::this_thread::sleep_for(1100ms);
  app->supervise();
  EXPECT_EQ(pass, 2);
  EXPECT_EQ(app->service.state()["readiness"], json::Value("ready"));
  EXPECT_FALSE(app->service.cause());
}

// A worker the system reports stopped is held once it has been stopped for
// the watch's while, whatever it was doing: the call that waits for it ends
// with the cause, and so does a later one at once, without being sent;
// once it runs again it is released and kept.
TEST_F(AppTest, AStoppedWorkerIsHeldAndReleasedWhenItRunsAgain) {
  open_supervised({.stopped = 200ms, .quiet = 60s, .answer = 60s});
  ASSERT_TRUE(app->start_worker());
  const pid_t worker = app->engine()->pid();
  const std::string cause =
      fmt::format("The model worker (process {}) is stopped; nothing is asked of it until it runs again", worker);
  ASSERT_EQ(::kill(worker, SIGSTOP), 0);
  auto waiting = std::async(std::launch::async, [&] { return app->engine()->call("later", js(R"({"seconds":0})")); });
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto ended = waiting.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), ErrorKind::not_ready);
  EXPECT_EQ(ended.error().message(), cause);
  EXPECT_EQ(app->service.cause(), cause);
  auto later = app->engine()->call("echo", js("1"));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), cause);

  ASSERT_EQ(::kill(worker, SIGCONT), 0);
  EXPECT_TRUE(eventually([&] { return !app->service.cause(); }));
  auto answered = app->engine()->call("echo", js("2"));
  ASSERT_TRUE(answered) << answered.error().chain_text();
  EXPECT_EQ(*answered, js("2"));
  EXPECT_EQ(app->engine()->pid(), worker);
  EXPECT_EQ(pass, 1);
}

// Once the service has given up on its worker, a wake asks for a new one,
// whose run of losses begins anew; while the library cannot be written it
// says why it will not.
TEST_F(AppTest, AWakeAfterTheServiceGaveUpStartsANewWorker) {
  open_supervised();
  ASSERT_TRUE(app->start_worker());
  ASSERT_FALSE(app->engine()->call("exit", js(R"({"code":3})")));
  ASSERT_TRUE(eventually([&] { return app->service.state()["readiness"] == json::Value("failed"); }));
  // The five workers that would follow, lost as quickly.
  for (int loss = 0; loss < 5; ++loss) {
    app->service.worker_lost(json::Value("Model executor disconnected"), true, std::chrono::steady_clock::now());
  }
  ASSERT_TRUE(app->service.gave_up());
  app->supervise();
  ASSERT_EQ(pass, 1);
  api::Request wake;
  wake.method = "POST";
  wake.path = "/api/model/wake";

  app->service.note_unwritten(Error::system(EMFILE).context("Cannot append to events.jsonl"));
  auto held = api::dispatch(*app, wake);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().kind(), ErrorKind::not_ready);
  EXPECT_EQ(held.error().message(),
            "The song library could not be written (Cannot append to events.jsonl: Too many open files); songs can "
            "be made again once it can");
  app->supervise();
  EXPECT_EQ(pass, 1) << "no worker while nothing can be written";

  app->service.writes_again();
  auto woken = api::dispatch(*app, wake);
  ASSERT_TRUE(woken) << woken.error().chain_text();
  EXPECT_EQ(woken->body, R"({"accepted":true})");
  app->supervise();
  EXPECT_EQ(pass, 2);
  EXPECT_EQ(app->service.state()["readiness"], json::Value("ready"));
  EXPECT_FALSE(app->service.gave_up());
  EXPECT_FALSE(app->service.cause());
  EXPECT_FALSE(create_one().empty());
}

// Workers lost again and again before their models come up are replaced
// five times in a row; then the service gives up and says so.
TEST(ServiceStateHolds, WorkersLostOverAndOverAreGivenUpOn) {
  const fs::path root = fs::temp_directory_path() / ("holds-" + new_id());
  struct Gone {
    fs::path path;
    ~Gone() { fs::remove_all(path); }
  } gone{root};
  auto profiles = Profiles::open(root / "a");
  ASSERT_TRUE(profiles);
  ServiceState service(std::move(*profiles));
  const auto at = ServiceState::Clock::now();
  for (int loss = 1; loss <= 5; ++loss) {
    service.worker_lost(json::Value("Model executor disconnected"), true, at);
    ASSERT_TRUE(service.worker_due()) << loss;
    EXPECT_TRUE(service.recovering());
    service.worker_starting();
    EXPECT_EQ(service.cause(), "The model worker stopped (Model executor disconnected); a new one is loading the models");
  }
  service.worker_lost(json::Value("Incompatible model executor protocol"), true, at);
  EXPECT_FALSE(service.worker_due());
  EXPECT_FALSE(service.recovering());
  EXPECT_EQ(service.cause(),
            "The model worker stopped 6 times in a row (Incompatible model executor protocol); check the service log "
            "and restart");
  EXPECT_EQ(service.require_ready().error().message(), *service.cause());

  // A disk that fills holds generation back too, and lets go by itself.
  ServiceState fresh(std::move(*Profiles::open(root / "b")));
  fresh.replace_state(js(R"({"readiness":"ready"})"));
  EXPECT_FALSE(fresh.note_disk_full(Error::system(EACCES)));
  EXPECT_TRUE(fresh.require_ready());
  EXPECT_TRUE(fresh.note_disk_full(Error::system(ENOSPC).context("Cannot append to events.jsonl")));
  EXPECT_EQ(fresh.require_ready().error().message(),
            "The disk of the song library is full (Cannot append to events.jsonl: No space left on device); songs "
            "can be made again once it has room");
  EXPECT_EQ(fresh.state()["readiness"], json::Value("ready")) << "the worker's own readiness is untouched";
  fresh.writes_again();
  EXPECT_TRUE(fresh.require_ready());
}

// A write of the store that fails holds new songs back with its cause; a
// full disk's cause comes first, as the disk must have room before anything
// else can be written; a refusal that is no failed write holds nothing.
TEST(ServiceStateHolds, AFailedWriteHoldsWithItsCauseAndAFullDiskComesFirst) {
  const fs::path root = fs::temp_directory_path() / ("holds-" + new_id());
  struct Gone {
    fs::path path;
    ~Gone() { fs::remove_all(path); }
  } gone{root};
  ServiceState service(std::move(*Profiles::open(root)));
  service.replace_state(js(R"({"readiness":"ready"})"));
  EXPECT_FALSE(service.note_unwritten(Error("Engine event gap for x: expected 2, received 4")));
  EXPECT_FALSE(service.writes_held());

  EXPECT_TRUE(service.note_unwritten(Error::system(EMFILE).context("Cannot append to a")));
  EXPECT_EQ(service.cause(), "The song library could not be written (Cannot append to a: Too many open files); songs "
                             "can be made again once it can");
  EXPECT_FALSE(service.disk_full());
  EXPECT_TRUE(service.note_unwritten(Error::system(ENOSPC).context("Cannot write b")));
  EXPECT_TRUE(service.note_unwritten(Error::system(EIO).context("Cannot write c")));
  EXPECT_EQ(service.cause(), "The disk of the song library is full (Cannot write b: No space left on device); songs "
                             "can be made again once it has room");
  EXPECT_EQ(service.require_ready().error().message(), *service.cause());
  service.writes_again();
  EXPECT_FALSE(service.writes_held());
  EXPECT_TRUE(service.require_ready());
}

struct ModelCase {
  const char* name;
  const char* options;
  const char* launch;
  const char* state;
  const char* message;  // nullptr: may continue
};
void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }
class ModelSettings : public AppTest, public ::testing::WithParamInterface<ModelCase> {};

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
  const std::string ahead = create_one();
  std::string id = ahead;
  if (c.stage == Stage::queued) {
    id = create_one();
  } else if (c.stage == Stage::paused) {
    ASSERT_TRUE(app->queue.control(ahead, "pause", nullptr));
    play();
    ASSERT_TRUE(idle());
  } else if (c.stage == Stage::complete) {
    play();
    ASSERT_TRUE(idle());
  }
  ASSERT_TRUE(eventually([&] { return c.stage != Stage::running || job(id).status == SongStatus::running; }));
  const std::size_t logged_before = statuses(id).size();
  const std::size_t cancels_before = sent("cancel").size();

  auto replied = app->queue.control(id, c.action, nullptr);
  ASSERT_TRUE(replied) << replied.error().chain_text();
  EXPECT_EQ((*replied)["status"], json::Value(c.shown));
  EXPECT_EQ((*replied)["batch"], json::Value(json::Array{json::Value(id)}));
  const Job after = job(id);
  EXPECT_EQ(after.status.text(), c.stored);
  auto cancels = sent("cancel");
  ASSERT_EQ(cancels.size() - cancels_before, c.cancels);
  if (c.cancels) {
    EXPECT_EQ(cancels.back()["id"], json::Value(id));
    EXPECT_EQ(cancels.back()["attempt"], json::Value(after.attempt));
    EXPECT_EQ(after.intent, std::string(c.action));
  }

  // Let everything that still waits run to its end.
  for (int round = 0; round < 3; ++round) {
    if (app->queue.assignment_running) play();
    ASSERT_TRUE(idle());
    ASSERT_TRUE(app->queue.dispatch());
  }
  if (app->queue.assignment_running) play();
  ASSERT_TRUE(idle());
  EXPECT_EQ(job(id).status.text(), c.last);
  bool started = false;
  for (const json::Value& start : sent("start")) {
    for (const std::string& member : ids_of(start)) started |= member == id && id != ahead;
  }
  if (c.stage == Stage::queued) {
    EXPECT_EQ(started, c.starts);
  }
  auto all = statuses(id);
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(logged_before), all.end()), c.logged);
}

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

TEST_F(AppTest, PausedQueuedVersionStaysPausedAcrossARestartAndResumes) {
  start();
  create_one();
  const std::string waiting = create_one();
  ASSERT_TRUE(app->queue.control(waiting, "pause", nullptr));
  EXPECT_EQ(job(waiting).saved_status, SongStatus::paused);
  open();
  EXPECT_EQ(job(waiting).status.text(), "paused");

  start_worker();
  auto resumed = app->queue.control(waiting, "resume", nullptr);
  ASSERT_TRUE(resumed) << resumed.error().chain_text();
  ASSERT_TRUE(app->queue.dispatch());
  ASSERT_EQ(sent("start").size(), 1u);
  EXPECT_EQ(ids_of(sent("start")[0]), std::vector<std::string>{waiting});
}

TEST_F(AppTest, UnknownControlAndUnknownSong) {
  start();
  const std::string id = create_one();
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
    open(launch);
    start_worker();
  }
  const Job before = job(id);
  auto resumed = app->queue.control(id, "resume", nullptr);
  if (c.message) {
    ASSERT_FALSE(resumed);
    EXPECT_EQ(resumed.error().message(), c.message);
    EXPECT_EQ(job(id).status, before.status);
    EXPECT_EQ(job(id).reserved, before.reserved);
    return;
  }
  ASSERT_TRUE(resumed) << resumed.error().chain_text();
  EXPECT_EQ((*resumed)["status"], json::Value("queued"));
  Job queued = job(id);
  EXPECT_TRUE(queued.reserved);
  EXPECT_TRUE(queued.admitted);
  EXPECT_EQ(*app->queue.current_group(), std::vector<std::string>{id});

  ASSERT_TRUE(app->queue.dispatch());
  auto starts = sent("start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(ids_of(starts[0]), std::vector<std::string>{id});
  EXPECT_EQ(item(starts[0]["jobs"], 0)["checkpoint"], json::Value(*before.checkpoint));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Resume,
    ::testing::Values(ResumeCase{"paused_after_restart", true, false, "2", nullptr},
                      ResumeCase{"another_version_runs", true, true, "2", "Pause or stop the current generation first"},
                      ResumeCase{"not_paused", false, false, "2", "Only a paused version can resume"},
                      ResumeCase{"other_loop_depth", true, false, "3",
                                 "Set the core loop depth to 2 before resuming this version"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppTest, ResumeWaitsForReadiness) {
  start();
  const std::string id = create_one();
  ASSERT_TRUE(app->queue.control(id, "pause", nullptr));
  play();
  ASSERT_TRUE(idle());
  capabilities(R"({"readiness":"warming"})");
  auto resumed = app->queue.control(id, "resume", nullptr);
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error().message(), "The models are warming up");
}

// The page shows a version paused as soon as the worker has ended it; the
// worker's idle for its group may come a while later. Resumed in between, it
// waits in the queue and starts once the group is over.
TEST_F(AppTest, AVersionResumedBeforeItsGroupIsOverStartsOnceItIs) {
  start(js(R"({"hold_idle":true})"));
  const std::string id = create_one();
  ASSERT_TRUE(eventually([&] { return job(id).status == SongStatus::running; }));
  ASSERT_TRUE(app->queue.control(id, "pause", nullptr));
  play();
  ASSERT_TRUE(eventually([&] { return job(id).status == SongStatus::paused; }));
  ASSERT_TRUE(app->queue.assignment_running) << "the group is not over yet";

  auto resumed = app->queue.control(id, "resume", nullptr);
  ASSERT_TRUE(resumed) << resumed.error().chain_text();
  EXPECT_EQ((*resumed)["status"], json::Value("queued"));
  ASSERT_TRUE(app->queue.dispatch());
  EXPECT_EQ(sent("start").size(), 1u) << "nothing starts while the group is in the worker";

  ASSERT_TRUE(app->engine()->call("release_idle", json::Value::object()));
  ASSERT_TRUE(idle());
  ASSERT_TRUE(app->queue.dispatch());
  auto starts = sent("start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(ids_of(starts[1]), std::vector<std::string>{id});
}

TEST_F(AppTest, RetakeOfTheVersionRunningAloneGoesFirst) {
  start(js(R"({"frames":96000})"));
  const std::string source = create_one(R"({"caption":"take one","seed":5})");
  ASSERT_TRUE(eventually([&] { return job(source).status == SongStatus::running; }));
  const std::string older = create_one();  // queued before the branch exists
  const Job running = job(source);

  auto replied = app->queue.control(source, "retake", js(R"({"seed":11,"seconds":0})"));
  ASSERT_TRUE(replied) << replied.error().chain_text();
  const std::string branch = *(*replied)["id"].as_string();
  EXPECT_NE(branch, source);
  EXPECT_EQ((*replied)["status"], json::Value("queued"));
  EXPECT_EQ((*replied)["batch"], json::Value(json::Array{json::Value(branch)}));
  EXPECT_EQ((*replied)["song"]["title"], json::Value("take one"));

  auto retakes = sent("retake");
  ASSERT_EQ(retakes.size(), 1u);
  EXPECT_EQ(retakes[0]["seed"], json::Value(11));
  EXPECT_EQ(retakes[0]["id"], json::Value(branch));
  EXPECT_EQ(retakes[0]["source"]["id"], json::Value(source));
  EXPECT_EQ(retakes[0]["source"]["attempt"], json::Value(running.attempt));
  auto cancels = sent("cancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0]["attempt"], json::Value(running.attempt));

  Job made = job(branch);
  EXPECT_EQ(made.status.text(), "queued");
  EXPECT_TRUE(made.reserved);
  EXPECT_EQ(made.options["seed"], json::Value(11));
  EXPECT_EQ(made.checkpoint, "compute-" + *retakes[0]["attempt"].as_string() + ".npz");

  play();
  ASSERT_TRUE(idle());
  EXPECT_EQ(job(source).status.text(), "paused");
  ASSERT_TRUE(app->queue.dispatch());
  auto starts = sent("start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(ids_of(starts[1]), std::vector<std::string>{branch});
  EXPECT_EQ(job(older).status.text(), "queued");
}

TEST_F(AppTest, RetakeBranchDoesNotTakeTheSourcesSavedStatus) {
  start(js(R"({"frames":96000})"));
  const std::string source = create_one();
  play();
  ASSERT_TRUE(idle());
  ASSERT_EQ(job(source).saved_status, SongStatus::complete);

  auto replied = app->queue.control(source, "retake", js(R"({"seed":2,"seconds":1})"));
  ASSERT_TRUE(replied) << replied.error().chain_text();
  const std::string branch = *(*replied)["id"].as_string();
  EXPECT_EQ(job(branch).samples, 48000u);
  EXPECT_EQ(job(branch).saved_status, SongStatus::queued);
  EXPECT_TRUE(sent("cancel").empty());

  // After a restart the branch waits as a queued version, not as a finished one.
  open();
  EXPECT_EQ(job(branch).status.text(), "queued");
  EXPECT_EQ(job(source).status.text(), "complete");
}

TEST_F(AppTest, RefusedRetakeLeavesNoBranch) {
  start(js(R"({"refuse":{"retake":"cut is outside the committed audio"}})"));
  const std::string source = create_one();
  play();
  ASSERT_TRUE(idle());
  const auto known = app->store.with([](Store& s) { return s.ids(); });

  auto replied = app->queue.control(source, "retake", js(R"({"seed":2,"seconds":99})"));
  ASSERT_FALSE(replied);
  EXPECT_EQ(replied.error().message(), "cut is outside the committed audio");
  EXPECT_EQ(app->store.with([](Store& s) { return s.ids(); }), known);
  std::size_t folders = 0;
  for (const auto& entry : fs::directory_iterator(out() / "versions")) folders += entry.is_directory();
  EXPECT_EQ(folders, 1u);
  open();
  EXPECT_EQ(app->store.with([](Store& s) { return s.ids(); }), known);
}

struct RetakeRefusalCase {
  const char* name;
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
  EXPECT_TRUE(sent("retake").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, RetakeRefusal,
    ::testing::Values(RetakeRefusalCase{"whole_song_family", "yue2", false, R"({"seconds":1})", "Retake requires Brevix"},
                      RetakeRefusalCase{"another_version_runs", nullptr, true, R"({"seconds":1})",
                                        "Pause the running version first"},
                      RetakeRefusalCase{"body_not_object", nullptr, false, "[1]", "Retake options must be a JSON object"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppTest, FirstReadOfEachPassIsValidated) {
  start(js(R"({"run":true})"));
  const std::string id = create_one();
  ASSERT_TRUE(eventually([&] { return job(id).status == SongStatus::complete; }));
  ASSERT_TRUE(app->queue.get_session(id));
  EXPECT_TRUE(sent("validate").empty()) << "made in this pass";

  open();
  start_worker(js(R"({"missing":true})"));
  auto gone = app->queue.get_session(id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "No song " + id);
  ASSERT_TRUE(app->engine()->call("script", js(R"({"missing":false})")));
  auto read = app->queue.get_session(id);
  ASSERT_TRUE(read) << read.error().chain_text();
  EXPECT_TRUE(read->loaded);
  ASSERT_TRUE(app->queue.get_session(id));
  auto validated = sent("validate");
  ASSERT_EQ(validated.size(), 2u) << "asked again after missing, then never";
  std::vector<std::string> keys;
  for (const auto& [key, value] : *validated[1].as_object()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "attempt", "options", "checkpoint", "samples"}));
  EXPECT_EQ(validated[1]["samples"], json::Value(48000));
}

// ---- songs of the older layout ----------------------------------------------------

TEST_F(AppTest, OldSongsAreImportedOnceInPagesOf32) {
  // 33 folders of the older layout, named in id order.
  std::vector<std::string> ids;
  for (int i = 0; i < 33; ++i) ids.push_back(fmt::format("{:032x}", i + 1));
  for (int i = 0; i < 33; ++i) {
    json::Value header = json::Value::object();
    header.set("id", ids[i]);
    header.set("options", js(R"({"caption":"old"})"));
    if (i != 1) header.set("status", "paused");
    if (i == 0) header.set("committed", 96000);
    write_file(folder(ids[i]) / "state.npz", header.dump());
    if (i != 2) write_file(folder(ids[i]) / "song.json", R"({"title":"Old one","rating":4})");
  }
  write_file(folder(ids[0]) / "events.jsonl", "{\"seq\":1,\"elapsed\":3}\n{\"elapsed\": 12.5}\n");
  write_file(folder(ids[3]) / "events.jsonl", "{\"elapsed\": 2}\r\n");
  // A header whose id is not an id is passed over.
  write_file(out() / "versions" / "zz-odd" / "state.npz", R"({"id":"ZZ","options":null,"status":"paused"})");

  start();
  ASSERT_TRUE(app->documents.import()) << "first pass";
  auto pages = sent("import");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0], js(R"({"after":""})"));
  EXPECT_EQ(pages[1]["after"], json::Value(ids[31]));
  EXPECT_EQ(app->store.with([](Store& s) { return s.ids(); }), ids);

  Job first = job(ids[0]);
  EXPECT_EQ(first.status.text(), "paused");
  EXPECT_EQ(first.saved_status, SongStatus::paused);
  EXPECT_EQ(first.samples, 96000u);
  EXPECT_EQ(first.saved_samples, 96000u);
  EXPECT_EQ(first.elapsed, 12.5);
  EXPECT_EQ(first.checkpoint, "state.npz");
  EXPECT_EQ(first.attempt, "");
  EXPECT_EQ(first.capacity, 1u);
  EXPECT_EQ(first.parameter_contract, js(R"({"schema":"legacy"})"));
  EXPECT_EQ(first.input, js(R"({"caption":"old"})"));
  EXPECT_EQ(first.song, js(R"({"title":"Old one","rating":4})"));
  EXPECT_FALSE(first.admitted);
  EXPECT_FALSE(first.loaded);
  struct stat st {};
  ASSERT_EQ(::stat((folder(ids[0]) / "state.npz").c_str(), &st), 0);
  EXPECT_NEAR(first.updated, static_cast<double>(st.st_mtime), 1.0);
  EXPECT_EQ(job(ids[1]).status.text(), "failed");
  EXPECT_EQ(job(ids[1]).samples, 0u);
  EXPECT_EQ(job(ids[2]).song, json::Value::object());
  EXPECT_EQ(job(ids[3]).elapsed, 2.0);
  const std::string record = slurp(folder(ids[5]) / "session.json");

  // The next pass finds them through their records and registers nothing.
  open();
  start_worker();
  ASSERT_TRUE(app->documents.import()) << "second pass";
  EXPECT_EQ(sent("import").size(), 2u);
  EXPECT_EQ(app->store.with([](Store& s) { return s.ids(); }), ids);
  EXPECT_EQ(slurp(folder(ids[5]) / "session.json"), record);
}

TEST_F(AppTest, ImportAnswerWithoutRecordsIsRefused) {
  start(js(R"({"import_answer":{"next":null}})"));
  auto imported = app->documents.import();
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().message(), "Invalid legacy index");
}

struct BadOldSong {
  const char* name;
  const char* song;    // song.json, nullptr for none
  const char* events;  // events.jsonl, nullptr for none
  const char* message;  // nullptr: imported
};
void PrintTo(const BadOldSong& c, std::ostream* os) { *os << c.name; }
class OldSong : public AppTest, public ::testing::WithParamInterface<BadOldSong> {};

TEST_P(OldSong, Import) {
  const std::string id = new_id();
  write_file(folder(id) / "state.npz", fmt::format(R"({{"id":"{}","options":{{}},"status":"complete"}})", id));
  if (GetParam().song) write_file(folder(id) / "song.json", GetParam().song);
  if (GetParam().events) write_file(folder(id) / "events.jsonl", GetParam().events);
  start();
  auto imported = app->documents.import();
  if (!GetParam().message) {
    ASSERT_TRUE(imported) << imported.error().chain_text();
    EXPECT_EQ(job(id).status.text(), "complete");
    return;
  }
  ASSERT_FALSE(imported);
  EXPECT_NE(imported.error().message().find(GetParam().message), std::string::npos) << imported.error().message();
}

INSTANTIATE_TEST_SUITE_P(
    Table, OldSong,
    ::testing::Values(BadOldSong{"song_not_an_object", "[1,2]", nullptr, "Invalid old song"},
                      BadOldSong{"song_not_json", "{oops", nullptr, nullptr},
                      BadOldSong{"empty_events", "{}", "", nullptr},
                      BadOldSong{"last_event_not_json", "{}", "{\"elapsed\":1}\n{\"elap", "parse"},
                      BadOldSong{"last_event_without_elapsed", "{}", "{\"seq\":4}\n", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- uploads ------------------------------------------------------------------

struct UploadCase {
  const char* name;
  const char* script;
  std::string workspace;
  std::string error;  // "" when the upload is stored
  std::string stored_workspace = "";
};
void PrintTo(const UploadCase& c, std::ostream* os) { *os << c.name; }

class Upload : public AppTest, public ::testing::WithParamInterface<UploadCase> {};

TEST_P(Upload, StoresACompleteSongOrLeavesNoFolder) {
  const UploadCase& c = GetParam();
  start(js(c.script));
  const std::string bytes(80, '\0');  // ten frames for the fake worker
  auto song = app->documents.upload("take.wav", c.workspace, bytes);
  std::vector<std::string> folders;
  for (const auto& entry : fs::directory_iterator(out() / "versions")) {
    if (entry.is_directory()) folders.push_back(entry.path().filename().string());
  }
  const std::vector<std::string> ids = app->store.with([](Store& s) { return s.ids(); });

  if (!c.error.empty()) {
    ASSERT_FALSE(song) << song->dump();
    EXPECT_EQ(song.error().message(), c.error);
    EXPECT_EQ(folders, std::vector<std::string>{});
    EXPECT_TRUE(ids.empty());
    return;
  }
  ASSERT_TRUE(song) << song.error().chain_text();
  const std::string id = *(*song)["id"].as_string();
  EXPECT_EQ(folders, std::vector<std::string>{id});
  EXPECT_EQ(ids, std::vector<std::string>{id});
  EXPECT_EQ(sent("upload").front().dump(), fmt::format(R"({{"id":"{}","name":"take.wav"}})", id));
  EXPECT_EQ((*song)["status"], json::Value("complete"));
  EXPECT_EQ((*song)["song"]["workspace"], json::Value(c.stored_workspace));
  EXPECT_FALSE(fs::exists(folder(id) / "upload"));
  // The worker gave no title: the song document says so.
  EXPECT_EQ(slurp(folder(id) / "song.json"),
            fmt::format(R"({{"title":null,"rating":0,"workspace":"{}"}})", c.stored_workspace) + "\n");
  const std::vector<json::Value> log = events(id);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].dump(), fmt::format(R"({{"event":"audio","start":0,"end":10,"sample_rate":48000,"retained":true,)"
                                       R"("id":"{}","seq":1,"elapsed":0.0}})",
                                       id));
  EXPECT_EQ(log[1].dump(),
            fmt::format(R"({{"event":"status","status":"complete","samples":10,"id":"{}","seq":2,"elapsed":0.0}})", id));
  auto record = SavedJob::parse(slurp(folder(id) / "session.json"));
  ASSERT_TRUE(record) << record.error().chain_text();
  EXPECT_EQ(record->job.parameter_contract.dump(), R"({"schema":"upload"})");
  EXPECT_EQ(record->job.input.dump(), R"({"upload":"take.wav"})");
  EXPECT_EQ(record->job.saved_samples, 10u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Upload,
    ::testing::Values(
        UploadCase{"stored_in_default", "{}", "", "", "default"},
        UploadCase{"workspace_kept_as_given", "{}", "Jazz nights", "", "Jazz nights"},
        UploadCase{"worker_refuses_the_file", R"({"refuse":{"upload":"The file could not be read as audio"}})", "",
                   "The file could not be read as audio"},
        UploadCase{"no_audio_length", R"({"upload_answer":{"options":{},"title":"x"}})", "", "Missing audio length"},
        UploadCase{"fractional_audio_length", R"({"upload_answer":{"options":{},"samples":1.5}})", "",
                   "Missing audio length"},
        UploadCase{"negative_audio_length", R"({"upload_answer":{"options":{},"samples":-3}})", "",
                   "Missing audio length"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tunewick::daemon
