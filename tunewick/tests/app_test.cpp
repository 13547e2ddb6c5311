// The App, the pass put together, against a real Python worker that speaks
// the protocol (the scriptable fake), with a real song store in a temporary
// folder: the greeting, the information document, the facts the worker
// sends on its own, and the supervision that replaces, asks and holds a
// worker. The queue, the service state and the library's documents have
// test files of their own under their names.
#include "tunewick/daemon/app.hpp"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shared/tests/runtime_support.hpp"
#include "shared/tests/support.hpp"
#include "tunewick/daemon/ids.hpp"
#include "tunewick/daemon/json_file.hpp"
#include "tunewick/daemon/routes.hpp"
#include "tunewick/tests/app_fixture.hpp"
#include "tunewick/tests/freezer.hpp"

namespace tunewick::daemon {
namespace {

using test_support::eventually;
using test_support::js;
using test_support::slurp;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using app_fixture::AppTest;

// ---- information, facts and the worker ---------------------------------------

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

// A warm-up that failed names the system's error behind it, when one did:
// one of a full disk or quota puts the full disk's hold on, with its cause,
// though the disk has room once the warm-up's files are gone; any other
// failure leaves readiness failed as the worker said.
TEST_F(AppTest, AWarmUpThatFailedForWantOfRoomHoldsWithTheFullDisk) {
  struct Case {
    const char* name;
    const char* capabilities;
    const char* disk;  // the system's words in the full disk's cause; none for no hold
  };
  for (const Case& c : {Case{"no space", R"({"readiness":"failed","warmup_errno":28})", "No space left on device"},
                        Case{"no quota", R"({"readiness":"failed","warmup_errno":122})", "Disk quota exceeded"},
                        Case{"denied", R"({"readiness":"failed","warmup_errno":13})", nullptr},
                        Case{"no number", R"({"readiness":"failed"})", nullptr},
                        Case{"out of range", R"({"readiness":"failed","warmup_errno":4294967324})", nullptr}}) {
    start();
    json::Value fact = js(R"({"kind":"capabilities"})");
    fact.set("data", js(c.capabilities));
    ASSERT_TRUE(app->engine()->call("fact", fact)) << c.name;
    ASSERT_TRUE(eventually([&] { return app->service.state()["readiness"] == json::Value("failed"); })) << c.name;
    auto info = app->info();
    ASSERT_TRUE(info) << c.name;
    EXPECT_EQ((*info)["readiness"], json::Value("failed")) << c.name;
    if (!c.disk) {
      EXPECT_FALSE(info->contains("cause")) << c.name << ": " << info->dump();
      continue;
    }
    EXPECT_EQ((*info)["cause"],
              json::Value(fmt::format("The disk of the song library is full (The models could not warm up in {}: {}); "
                                      "songs can be made again once it has room",
                                      (out() / "versions").string(), c.disk)))
        << c.name;
  }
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
  // Seconds, not milliseconds: a busy machine may take a good part of a
  // second between two steps of the test, and the worker's answer too.
  open_supervised({.quiet = 2s, .answer = 2s});
  ASSERT_TRUE(app->start_worker());
  const std::string id = create_one();
  ASSERT_TRUE(eventually([&] { return job(id).status == SongStatus::running; }));
  const std::size_t greeted = sent("hello").size();

  app->supervise();
  EXPECT_EQ(sent("hello").size(), greeted) << "not asked before it has been quiet for long";
  std::this_thread::sleep_for(2100ms);
  app->supervise();
  EXPECT_EQ(sent("hello").size(), greeted + 1);
  EXPECT_EQ(job(id).status, SongStatus::running) << "a worker that answers keeps its song";
  EXPECT_EQ(pass, 1);

  ASSERT_TRUE(app->engine()->call("script", js(R"({"hung":true})")));
  std::this_thread::sleep_for(2100ms);
  const auto asked = std::chrono::steady_clock::now();
  app->supervise();
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 2s);
  ASSERT_TRUE(eventually([&] { return job(id).status == SongStatus::failed; }));
  EXPECT_EQ(events(id).back()["message"], json::Value("Service or engine interrupted; execution was not replayed"));
  EXPECT_EQ(app->service.cause(),
            "The model worker stopped (The model worker did not answer hello within 2 s; it is being ended); a new "
            "one starts in 1 s");
  std::this_thread::sleep_for(1100ms);
  // The next worker starts once the ended one's process is gone, which a
  // busy machine may take a moment longer to tell.
  EXPECT_TRUE(eventually([&] {
    app->supervise();
    return pass == 2;
  }));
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
  ASSERT_TRUE(test_support::stop_process(worker)) << "the worker's threads stopped";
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

class HungWorkerTest : public AppTest, public ::testing::WithParamInterface<test_support::Hang> {};

// Once the watch finds no answer, readiness gives the cause and the call
// that waits ends with it, whether or not the kill has landed; the next
// worker starts once the hung one is gone, not before.
TEST_P(HungWorkerTest, IsReportedAtOnceAndReplacedOnceGone) {
  open_supervised({.stopped = 60s, .quiet = 300ms, .answer = 500ms});
  ASSERT_TRUE(app->start_worker());
  const std::shared_ptr<Engine> engine = app->engine();
  const pid_t worker = engine->pid();
  auto waiting = std::async(std::launch::async, [&] {
    return engine->call("later", js(R"({"until":"never"})"), Deadline{});
  });
  // Whatever the test finds, the hung worker goes, and with it the waiting call.
  struct Release {
    std::function<void()> run;
    ~Release() { run(); }
  } release{[&] { engine->terminate(); }};
  test_support::HungWorker hung;
  ASSERT_TRUE(eventually([&] { return sent("later").size() == 1; }));
  if (std::string why; !hung.hang(*engine, worker, GetParam(), why)) {
    if (GetParam().frozen) GTEST_SKIP() << why;
    FAIL() << why;
  }
  if (!hung.frozen()) {
    ASSERT_TRUE(engine->call("script", js(R"({"hung":true})")));
  }

  ASSERT_TRUE(eventually([&] {
    app->supervise();
    return app->service.cause().has_value();
  }, 20s)) << "the hung worker is not reported";
  const std::string reason = "The model worker did not answer hello within 0.5 s; it is being ended";
  EXPECT_EQ(app->service.cause()->rfind(fmt::format("The model worker stopped ({}); a new one starts in ", reason), 0),
            0u)
      << *app->service.cause();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "the waiting call still waits for the worker";
  auto ended = waiting.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), ErrorKind::not_ready);
  EXPECT_EQ(ended.error().message(), reason);

  if (hung.frozen()) {
    const std::string lingers = fmt::format(
        "The model worker (process {}) does not answer and has not ended yet ({}); a new one starts once it has",
        worker, reason);
    ASSERT_TRUE(eventually([&] {
      app->supervise();
      return app->service.cause() == lingers;
    })) << app->service.cause().value_or("no cause");
    EXPECT_EQ(pass, 1) << "no new worker while the hung one is there";
    auto info = app->info();
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["readiness"], json::Value("failed")) << info->dump();
    EXPECT_EQ((*info)["cause"], json::Value(lingers));
    hung.thaw();
  }
  ASSERT_TRUE(eventually([&] {
    app->supervise();
    return pass == 2;
  })) << app->service.cause().value_or("no cause");
  EXPECT_NE(app->engine()->pid(), worker);
  EXPECT_EQ(app->service.state()["readiness"], json::Value("ready"));
  EXPECT_FALSE(app->service.cause());
}

INSTANTIATE_TEST_SUITE_P(Table, HungWorkerTest, ::testing::ValuesIn(test_support::kHangs), test_support::hang_name);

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

}  // namespace
}  // namespace tunewick::daemon
