// The worker handle against a real Python process that speaks the protocol.
#include "tunewick/daemon/engine.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shared/tests/runtime_support.hpp"
#include "tunewick/tests/freezer.hpp"
#include "tunewick/tests/service_fixture.hpp"

namespace tunewick::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_service::Facts;
using test_support::eventually;

// The interpreter and the script come from build definitions. Engine::start is handed the test's
// further arguments separately.
runtime::Command fake_worker_command() {
  runtime::Command command;
  command.program = TUNEWICK_TEST_PYTHON;
  command.arg(FAKE_WORKER);
  return command;
}

class EngineTest : public ::testing::Test {
 protected:
  // Facts outlive the engine: the reader thread reports the disconnection
  // after the handle is gone.
  std::shared_ptr<Facts> facts = std::make_shared<Facts>();

  std::unique_ptr<Engine> start(std::vector<std::string> arguments = {}) {
    // The callback holds its own reference to the facts, so a report that arrives after the
    // fixture is destroyed still has somewhere to go.
    auto keep = facts;
    auto engine = Engine::start(fake_worker_command(), arguments, {}, [keep](json::Value f) { keep->add(std::move(f)); });
    EXPECT_TRUE(engine) << engine.error().chain_text();
    return std::move(*engine);
  }
};

// Members are set in the order given, so a test can write its request data as one literal
// expression.
json::Value object(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Value v = json::Value::object();
  for (const auto& [k, m] : members) v.set(k, m);
  return v;
}

// Gives both outcomes as one string, so a failed call shows its error in the comparison. A string
// result keeps its JSON quotes: fast reads as "fast" with the quotes included.
std::string text_of(const Result<json::Value>& r) {
  if (!r) return "error: " + r.error().chain_text();
  return r->dump();
}

TEST_F(EngineTest, RequestLinesAreNumberedCompactAndAlwaysCarryData) {
  auto engine = start();
  auto first = engine->call("line", json::Value());
  // The line operation answers with the request line the worker received, as a JSON string, hence
  // the escaped quotes. Numbering starts at 1, and a null value is still sent as data.
  EXPECT_EQ(text_of(first), R"("{\"version\":1,\"request\":1,\"op\":\"line\",\"data\":null}")");
  auto second = engine->call("line", object({{"a", 1}, {"b", "é"}}));
  EXPECT_EQ(text_of(second), R"("{\"version\":1,\"request\":2,\"op\":\"line\",\"data\":{\"a\":1,\"b\":\"é\"}}")");
}

TEST_F(EngineTest, RepliesInAnyOrderReachTheirCallers) {
  auto engine = start();
  // A call blocks until its reply, so the slow one needs a thread of its own.
  auto slow = std::async(std::launch::async, [&] {
    return engine->call("later", object({{"until", "fast answered"}, {"announce", true}, {"result", "slow"}}));
  });
  // The worker announces the slow request once it has it. Without this wait the fast request could
  // be sent first and the test would prove nothing about order.
  ASSERT_FALSE(facts->wait_for("received", 10s).is_null()) << "the slow request did not reach the worker";
  auto fast = engine->call("echo", "fast");
  EXPECT_EQ(text_of(fast), R"("fast")");
  // A wait of zero only asks for the state: the slow call must still be pending after the fast one
  // has returned.
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "the slow reply came first";
  ASSERT_TRUE(engine->call("release", object({{"until", "fast answered"}})));
  EXPECT_EQ(text_of(slow.get()), R"("slow")");

  // Many callers at once, each answered after a different delay.
  std::vector<std::future<Result<json::Value>>> calls;
  // 7 and 24 share no factor, so the 24 delays are all different, from 0 to 0.23 s, and out of
  // step with i: call 1 waits 0.07 s, call 7 only 0.01 s.
  for (int i = 0; i < 24; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      return engine->call("later", object({{"seconds", 0.01 * ((i * 7) % 24)}, {"result", i}}));
    }));
  }
  // Each call asked for its own index, so a reply handed to the wrong caller shows up as a wrong
  // number.
  for (int i = 0; i < 24; ++i) EXPECT_EQ(text_of(calls[i].get()), std::to_string(i));
}

// What a reply's data must turn into. When is_error is false the call succeeds with null, and the
// fields invalid and kind are not looked at.
struct ErrorCase {
  const char* name;
  json::Value reply_data;
  bool is_error;
  bool invalid;
  ErrorKind kind;
};

// A failure's kind comes from the system's error number the reply names,
// never from its words: a full disk or quota is no_space.
TEST_F(EngineTest, ErrorRepliesBecomeExecutionErrors) {
  auto engine = start();
  // An error type that is absent or not exactly "execution" counts as invalid, and an invalid
  // request stays so even with error number 28. The out-of-range number is 2^32 + 28, which would
  // become 28, a full disk, if it were cut to 32 bits.
  const ErrorCase cases[] = {
      {"invalid", object({{"error", "bad"}, {"error_type", "invalid"}}), true, true, ErrorKind::invalid},
      {"execution", object({{"error", "bad"}, {"error_type", "execution"}}), true, false, ErrorKind::none},
      {"no type", object({{"error", "bad"}}), true, true, ErrorKind::invalid},
      {"other type", object({{"error", "bad"}, {"error_type", "Execution"}}), true, true, ErrorKind::invalid},
      {"error not a string", object({{"error", 5}, {"error_type", "execution"}}), false, false, ErrorKind::none},
      {"full disk", object({{"error", "bad"}, {"error_type", "execution"}, {"errno", 28}}), true, false,
       ErrorKind::no_space},
      {"full quota", object({{"error", "bad"}, {"error_type", "execution"}, {"errno", 122}}), true, false,
       ErrorKind::no_space},
      {"another system error", object({{"error", "bad"}, {"error_type", "execution"}, {"errno", 2}}), true, false,
       ErrorKind::none},
      {"a refusal stays one", object({{"error", "bad"}, {"error_type", "invalid"}, {"errno", 28}}), true, true,
       ErrorKind::invalid},
      {"number as text", object({{"error", "bad"}, {"error_type", "execution"}, {"errno", "28"}}), true, false,
       ErrorKind::none},
      {"number out of range", object({{"error", "bad"}, {"error_type", "execution"}, {"errno", 4294967324ull}}), true,
       false, ErrorKind::none},
  };
  for (const auto& c : cases) {
    auto r = engine->call("fail", c.reply_data);
    // Asserted, because the lines below read either the value or the error and need to know which
    // one is there.
    ASSERT_EQ(!r, c.is_error) << c.name;
    if (!c.is_error) {
      EXPECT_TRUE(r->is_null()) << c.name;
      continue;
    }
    // The details travel inside the error as an ExecutionError and are looked up by type.
    const auto* detail = r.error().find<ExecutionError>();
    ASSERT_NE(detail, nullptr) << c.name;
    EXPECT_EQ(detail->message, "bad");
    EXPECT_EQ(detail->invalid, c.invalid) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    // The chain is the worker's text alone, with no context put before it.
    EXPECT_EQ(r.error().chain_text(), "bad") << c.name;
  }
  EXPECT_TRUE(engine->call("bare", json::Value())->is_null());
}

TEST_F(EngineTest, LinesWithoutAnUnsignedRequestAreFacts) {
  auto engine = start();
  // The request member is absent, negative, a fraction and null in turn, and none of these can
  // name a waiting call. The last line also has spaces after its colons and commas, which must not
  // matter.
  for (const char* line : {R"({"version":1,"kind":"idle"})", R"({"version":1,"request":-1,"kind":"minus"})",
                           R"({"version":1,"request":1.5,"kind":"fraction"})",
                           R"({"version": 1, "request": null, "kind": "null"})"}) {
    // The worker writes the text as it stands, so the line feed has to be added here. The call
    // gets a reply of its own besides.
    ASSERT_TRUE(engine->call("raw", object({{"text", std::string(line) + "\n"}}))) << line;
  }
  for (const char* kind : {"idle", "minus", "fraction", "null"}) {
    // wait_for gives null when the fact has not come in time.
    EXPECT_FALSE(facts->wait_for(kind, 10s).is_null()) << kind;
  }
  EXPECT_EQ(text_of(engine->call("echo", 7)), "7") << "facts leave the channel working";
}

// The longest request the service sends is 4 MiB with its line feed.
TEST_F(EngineTest, RequestsUpToFourMebibytesAreSent) {
  auto engine = start();
  // The fixed part of the line for request 1, so this has to be the engine's first call: a number
  // with more digits would change the length.
  const std::string head = R"({"version":1,"request":1,"op":"size","data":")";
  const std::string tail = R"("})";
  // What remains for the string once the line feed and the fixed part are taken off. The letter a
  // needs no escape, so each character is one byte on the line.
  const std::size_t fill = kMaxLine - 1 - head.size() - tail.size();
  auto longest = engine->call("size", std::string(fill, 'a'));
  // The worker counts the bytes it received, line feed included.
  EXPECT_EQ(text_of(longest), std::to_string(kMaxLine));

  // One byte more is refused before anything is written, which leaves the channel usable. The
  // request number is spent all the same.
  auto over = engine->call("size", std::string(fill + 1, 'a'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().chain_text(), "Engine request exceeds 4 MiB");
  // Request 2 was never written; the worker goes on with request 3.
  EXPECT_EQ(text_of(engine->call("line", json::Value())), R"("{\"version\":1,\"request\":3,\"op\":\"line\",\"data\":null}")");
}

TEST_F(EngineTest, WorkerLinesUpToFourMebibytesAreRead) {
  auto engine = start();
  // The limit also holds for what the worker sends: a reply line of exactly kMaxLine bytes is
  // accepted.
  auto longest = engine->call("pad", object({{"bytes", static_cast<unsigned long long>(kMaxLine)}}));
  ASSERT_TRUE(longest) << longest.error().chain_text();
  EXPECT_EQ(longest->as_string()->size() + 38, kMaxLine);

  // One byte more ends the connection for good, unlike a request that is too long. The waiting
  // call is interrupted, the fact gives the cause, and later calls are refused.
  auto over = engine->call("pad", object({{"bytes", static_cast<unsigned long long>(kMaxLine + 1)}}));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "Model executor request interrupted");
  EXPECT_EQ(*facts->wait_for("disconnected", 10s)["error"].as_string(), "Model executor message exceeds 4 MiB");
  EXPECT_EQ(text_of(engine->call("echo", 1)), "error: Model executor is unavailable; restart the service");
}

// One line the worker is made to write, and the start of the error it must cause.
struct BrokenLine {
  const char* name;
  // Text goes to the raw operation. Hex goes to raw_hex, for bytes that are not valid UTF-8 and so
  // could not be put into a JSON string.
  const char* hex_or_text;
  bool hex;
  const char* reason;  // the disconnection's error, or its start for parser errors
};

void PrintTo(const BrokenLine& c, std::ostream* os) { *os << c.name; }

// Joins the fixture's engine and facts with a parameter for each broken line.
class BrokenLineTest : public EngineTest, public ::testing::WithParamInterface<BrokenLine> {};

// A line that breaks the protocol ends reading for good: the waiting call is
// interrupted, later calls fail at once, and one fact tells why.
TEST_P(BrokenLineTest, StopsTheReaderAndFailsEveryCall) {
  const BrokenLine& c = GetParam();
  auto engine = start();
  // This call is never released, so only the broken line can end it. It has to be waiting in the
  // worker before that line is written.
  auto waiting = std::async(std::launch::async, [&] {
    return engine->call("later", object({{"until", "never"}, {"announce", true}, {"result", "never"}}));
  });
  ASSERT_FALSE(facts->wait_for("received", 10s).is_null()) << "the call did not reach the worker";
  // The call that sends the line may itself be interrupted by it, so its result is dropped.
  json::Value data = c.hex ? object({{"hex", c.hex_or_text}}) : object({{"text", c.hex_or_text}});
  (void)engine->call(c.hex ? "raw_hex" : "raw", data);

  auto interrupted = waiting.get();
  ASSERT_FALSE(interrupted);
  EXPECT_EQ(interrupted.error().message(), "Model executor request interrupted");
  EXPECT_EQ(text_of(engine->call("echo", 1)), "error: Model executor is unavailable; restart the service");

  json::Value fact = facts->wait_for("disconnected", 10s);
  ASSERT_TRUE(fact["error"].is_string()) << fact.dump();
  // rfind from position 0 tests the start of the text only. It pins the order of the members as
  // well as their names.
  EXPECT_EQ(fact.dump().rfind(R"({"kind":"disconnected","error":)", 0), 0u) << fact.dump();
  // Parser errors go on with details after the given start, so the whole text is not compared.
  EXPECT_EQ(fact["error"].as_string()->rfind(c.reason, 0), 0u) << fact.dump();
  int disconnections = 0;
  // Each comparison adds 0 or 1. Interrupted and refused calls must not add disconnections of
  // their own.
  for (const auto& f : facts->all()) disconnections += f["kind"] == json::Value("disconnected");
  EXPECT_EQ(disconnections, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BrokenLineTest,
    ::testing::Values(BrokenLine{"version2", "{\"version\":2,\"kind\":\"x\"}\n", false, "Incompatible model executor protocol"},
                      BrokenLine{"version_float", "{\"version\":1.0,\"kind\":\"x\"}\n", false, "Incompatible model executor protocol"},
                      BrokenLine{"version_text", "{\"version\":\"1\",\"kind\":\"x\"}\n", false, "Incompatible model executor protocol"},
                      BrokenLine{"no_version", "{\"kind\":\"x\"}\n", false, "Incompatible model executor protocol"},
                      BrokenLine{"not_object", "[1]\n", false, "Incompatible model executor protocol"},
                      BrokenLine{"empty_line", "\n", false, "parse error"},
                      BrokenLine{"not_json", "Loading weights...\n", false, "parse error"},
                      // {"version":1,"kind":"caf\xC3"} — a cut UTF-8 sequence
                      BrokenLine{"not_utf8", "7b2276657273696f6e223a312c226b696e64223a22636166c3227d0a", true, "parse error"}),
    [](const ::testing::TestParamInfo<BrokenLine>& info) { return std::string(info.param.name); });

TEST_F(EngineTest, EndOfOutputIsADisconnection) {
  auto engine = start();
  // The worker exits without replying, so the end of its output is what wakes the call.
  auto gone = engine->call("exit", object({{"code", 3}}));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "Model executor request interrupted");
  EXPECT_EQ(*facts->wait_for("disconnected", 10s)["error"].as_string(), "Model executor disconnected");
}

// Processes that the worker leaves behind are reparented to the nearest
// subreaper; this test program is one, so it can reap them (the machine's own
// init may take its time) and ask the kernel whether the group still exists.
class Subreaper : public ::testing::Environment {
  // The setting belongs to the process and has to be in place before a worker dies and its
  // children are reparented.
  void SetUp() override { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
};
// Registered during static initialization, before the tests run. Googletest takes ownership of the
// object and deletes it.
const auto* const subreaper = ::testing::AddGlobalTestEnvironment(new Subreaper);

// Looks up to 20 times, 50 ms apart, so a dying group has about a second to vanish. A group that
// really lives costs that whole second before true is returned.
bool group_alive(pid_t group) {
  for (int i = 0; i < 20; ++i) {
    // A dead process that has not been reaped still belongs to its group and would make it look
    // alive, so everything that has ended is collected first.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    // Signal 0 delivers nothing and only checks that the group exists. ESRCH alone means gone;
    // another error such as EPERM would mean that something is still there.
    if (::kill(-group, 0) != 0 && errno == ESRCH) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

TEST_F(EngineTest, ShutdownEndsTheWholeGroupOnce) {
  const testing::TempDir dir;
  const fs::path record = dir / "requests.jsonl";
  auto engine = start({"--record", record.string()});
  // Taken before shutdown, while the handle still has its worker. The worker leads its own process
  // group, so its pid is also the group's number.
  const pid_t group = engine->pid();
  // Makes the worker start a process of its own, which the shutdown has to end too.
  auto child = engine->call("child", json::Value());
  ASSERT_TRUE(child) << child.error().chain_text();
  // Shows that the group can be seen at all; without this the later check could pass for a wrong
  // number.
  ASSERT_TRUE(group_alive(group));

  const auto begun = std::chrono::steady_clock::now();
  engine->shutdown();
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_LT(took, 10s) << "a worker that exits at once is not waited for (its grace is 30 s)";
  EXPECT_FALSE(group_alive(group)) << "a process of the worker's group outlived shutdown";

  // Neither a second shutdown nor the handle's destruction may send another line; the record is
  // read only after both.
  engine->shutdown();
  engine.reset();
  std::ifstream in(record);
  std::string line, last;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    last = line;
  }
  EXPECT_EQ(lines, 2) << "the child request, then one shutdown line";
  // The shutdown line uses request 0, a number no call gets because calls start at 1, and it
  // carries no data member.
  EXPECT_EQ(last, R"({"version":1,"request":0,"op":"shutdown"})");
  EXPECT_EQ(*facts->wait_for("disconnected", 10s)["error"].as_string(), "Model executor disconnected");
}

TEST_F(EngineTest, AWorkerThatIgnoresShutdownIsKilledAfterItsGrace) {
  EXPECT_EQ(Engine::kShutdownGrace, 30s);
  // Shortened, so that the test does not wait half a minute.
  constexpr auto grace = 1500ms;
  auto engine = start({"--ignore-shutdown"});
  // Has to be set before shutdown, which reads it to decide how long to wait.
  engine->set_shutdown_grace(grace);
  const pid_t group = engine->pid();
  ASSERT_TRUE(engine->call("child", json::Value()));
  const auto begun = std::chrono::steady_clock::now();
  engine->shutdown();
  const auto took = std::chrono::steady_clock::now() - begun;
  // The worker gets its full grace before it is killed; the upper bound leaves 10 s for ending the
  // group.
  EXPECT_GE(took, grace);
  EXPECT_LT(took, grace + 10s) << "the grace it was given, not the 30 s of the default";
  EXPECT_FALSE(group_alive(group));
}

// The table pairs each operation's name with its time limit and with whether passing the limit
// means that the worker is stuck. Only the 90 s operations say so; the slower ones fail alone, and
// initialize and profile have no limit.
TEST(EngineDeadline, QuickOperationsEndAStuckWorkerAndMediaWorkWaitsLonger) {
  struct Case {
    const char* op;
    std::chrono::seconds wait;  // 0: none
    bool stuck_after;
  };
  for (const Case& c : {Case{"hello", 90s, true}, Case{"normalize", 90s, true}, Case{"start", 90s, true},
                        Case{"validate", 90s, true}, Case{"retake", 90s, true}, Case{"pcm", 15s, false},
                        Case{"cover", 120s, false}, Case{"export", 300s, false}, Case{"upload", 600s, false},
                        Case{"score", 3600s, false}, Case{"initialize", 0s, false}, Case{"profile", 0s, false}}) {
    const Deadline d = Deadline::of(c.op);
    EXPECT_EQ(d.wait, std::chrono::milliseconds(c.wait)) << c.op;
    EXPECT_EQ(d.stuck_after, c.stuck_after) << c.op;
  }
}

// A reply that does not come in time fails its call with a time-out; the
// late reply is dropped. A media call leaves the worker be; a quick one it
// should have answered at once ends it, and its loss names the call.
TEST_F(EngineTest, ACallPastItsDeadlineFailsAndAStuckWorkerIsEnded) {
  auto engine = start();
  const pid_t group = engine->pid();
  const auto begun = std::chrono::steady_clock::now();
  // The reply takes 3 s and the deadline is 0.3 s. The false flag means that the worker is not to
  // be ended for it.
  auto late = engine->call("later", object({{"seconds", 3}, {"result", "late"}}), Deadline{300ms, false});
  // The bound lies between the two, so a call that waited for the reply would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s) << "not until the reply came";
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), ErrorKind::timeout);
  EXPECT_EQ(late.error().message(), "The model worker did not answer later within 0.3 s");
  std::this_thread::sleep_until(begun + 3s + 500ms);  // the late reply arrives and finds no one
  EXPECT_EQ(text_of(engine->call("echo", 7)), "7") << "the worker goes on";
  // With no waiting time this asks only whether a disconnection has been reported so far.
  EXPECT_TRUE(facts->wait_for("disconnected", 0s).is_null());

  // The same deadline with the flag set: now the missing reply costs the worker its life as well
  // as failing the call.
  auto stuck = engine->call("later", object({{"until", "never"}}), Deadline{300ms, true});
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().kind(), ErrorKind::timeout);
  json::Value lost = facts->wait_for("disconnected", 10s);
  // The loss carries the call's own time-out message with its ending added, so the fact alone
  // tells which operation hung.
  EXPECT_EQ(lost["error"], json::Value("The model worker did not answer later within 0.3 s; it is being ended"))
      << lost.dump();
  EXPECT_EQ(text_of(engine->call("echo", 1)), "error: Model executor is unavailable; restart the service");
  // Finishes ending the lost worker, so that the group can be checked afterwards.
  engine->shutdown();
  EXPECT_FALSE(group_alive(group));
}

class LostWorkerTest : public EngineTest, public ::testing::WithParamInterface<test_support::Hang> {};

// The handle that ends such a worker as lost waits for neither: the call
// that waits ends at once with the reason, so does a later one, the loss is
// reported once and at once, and exited() tells when the process is gone.
TEST_P(LostWorkerTest, EndsItsCallsAndReportsItsLossAtOnce) {
  const testing::TempDir dir;
  const fs::path record = dir / "requests.jsonl";
  auto engine = start({"--record", record.string()});
  const pid_t worker = engine->pid();
  // Its reply never comes, so the call stays pending until the loss is declared.
  auto waiting = std::async(std::launch::async, [&] {
    return engine->call("later", object({{"until", "never"}}), Deadline{});
  });
  // Whatever the test finds, the worker goes, and with it the waiting call.
  struct Release {
    // Runs on every way out, including a failed assertion or a skip. It is declared after the
    // future and so destroyed before it: the future's destructor waits for the call, which would
    // not return while the worker hangs.
    std::function<void()> run;
    ~Release() { run(); }
  } release{[&] { engine->terminate(); }};
  test_support::HungWorker hung;
  // The request must be in the worker's record before the worker is hung, or the waiting call
  // might never have reached it.
  ASSERT_TRUE(eventually([&] { return test_support::recorded_requests(record, "later").size() == 1; }));
  // A hang that cannot be set up skips the test when it needs freezing, which not every machine
  // allows, and fails it otherwise.
  if (std::string why; !hung.hang(*engine, worker, GetParam(), why)) {
    if (GetParam().frozen) GTEST_SKIP() << why;
    FAIL() << why;
  }

  const std::string reason = "The worker does not answer";
  engine->end_lost(reason);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "the waiting call still waits for the worker";
  auto ended = waiting.get();
  ASSERT_FALSE(ended);
  // A lost worker gives not_ready, whereas a missed deadline gives timeout. The message is the
  // caller's reason, unchanged.
  EXPECT_EQ(ended.error().kind(), ErrorKind::not_ready);
  EXPECT_EQ(ended.error().message(), reason);
  auto later = engine->call("echo", 1);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind(), ErrorKind::not_ready);
  EXPECT_EQ(facts->wait_for("disconnected", 10s)["error"], json::Value(reason));

  if (hung.frozen()) {
    // A frozen process cannot run, not even to die from a signal, so the calls above ended while
    // it still existed.
    EXPECT_FALSE(engine->exited()) << "a frozen process is not gone before it thaws";
    hung.thaw();
  }
  EXPECT_TRUE(eventually([&] { return engine->exited(); }));
  hung.end_stray();
  // Counted only once the process is gone, so the end of its output has had its chance to be
  // wrongly reported as a second loss.
  int disconnections = 0;
  for (const auto& f : facts->all()) disconnections += f["kind"] == json::Value("disconnected");
  EXPECT_EQ(disconnections, 1);
}

// Runs the test once for each kind of hang in the shared table.
INSTANTIATE_TEST_SUITE_P(Table, LostWorkerTest, ::testing::ValuesIn(test_support::kHangs), test_support::hang_name);

// A worker that is lost already is ended at once: no shutdown line, no grace.
TEST_F(EngineTest, TerminateEndsTheGroupWithoutTheGrace) {
  const testing::TempDir dir;
  const fs::path record = dir / "requests.jsonl";
  // The worker would ignore a shutdown line, so a quick end can come only from the kill.
  auto engine = start({"--ignore-shutdown", "--record", record.string()});
  const pid_t group = engine->pid();
  ASSERT_TRUE(engine->call("child", json::Value()));
  const auto begun = std::chrono::steady_clock::now();
  engine->terminate();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s) << "not after the 30 s of its grace";
  EXPECT_FALSE(group_alive(group));
  engine->shutdown();  // once is all
  // No shutdown line was recorded, neither from terminate nor from the shutdown after it.
  EXPECT_EQ(test_support::recorded_requests(record, "shutdown").size(), 0u);
}

// Through the launch's Python profile, as the service starts it: the
// interpreter named by TUNEWICK_PYTHON runs module tunewick.engine.
TEST(EngineSpawn, StartsModuleWithItsEnvironmentAndArguments) {
  // Builds a small tunewick package in a temporary directory, so that the module the service
  // starts resolves to the fake worker.
  const testing::TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "tunewick");
  // Opening the stream is enough to create the empty file that makes the directory a package.
  std::ofstream(root / "tunewick" / "__init__.py");
  // The script runs under the name __main__, as if started directly. Dumping the path as JSON
  // quotes and escapes it, which also makes it a Python string.
  std::ofstream(root / "tunewick" / "engine.py") << "import runpy\nrunpy.run_path(" << json::Value(std::string(FAKE_WORKER)).dump()
                                                 << ", run_name='__main__')\n";
  ::setenv("TUNEWICK_PYTHON", TUNEWICK_TEST_PYTHON, 1);
  // A name given twice takes its last value, and the supervisor pid given here must lose to the
  // real one.
  Engine::Environment environment = {{"PYTHONPATH", root.string()},
                                     {"TW_ORDER", "first"},
                                     {"TW_ORDER", "second"},
                                     {"TUNEWICK_SUPERVISOR_PID", "1"}};
  auto engine = Engine::spawn(runtime::Profile::brevix, {"--out", "/x y"}, environment, [](json::Value) {});
  ::unsetenv("TUNEWICK_PYTHON");
  ASSERT_TRUE(engine) << engine.error().chain_text();

  json::Value names = json::Value::array();
  for (const char* n : {"TW_ORDER", "TUNEWICK_SUPERVISOR_PID", "PYTHONUTF8", "PYTHONIOENCODING"}) names.push_back(n);
  auto env = (*engine)->call("env", object({{"names", names}}));
  ASSERT_TRUE(env) << env.error().chain_text();
  // The supervisor pid is this process's own and not the 1 passed in. The two encoding settings
  // were not passed at all, so spawn supplies them. Doubled braces are fmt's way to write a single
  // one.
  EXPECT_EQ(env->dump(), fmt::format(R"({{"TW_ORDER":"second","TUNEWICK_SUPERVISOR_PID":"{}","PYTHONUTF8":"1","PYTHONIOENCODING":"utf-8"}})",
                                     ::getpid()));
  // The worker sees the caller's arguments alone and in order, and the one with a space stays
  // whole.
  EXPECT_EQ(text_of((*engine)->call("argv", json::Value())), R"(["--out","/x y"])");
  // Resets the handle inside the result, which destroys the engine here.
  engine->reset();
}

TEST(EngineSpawn, AMissingInterpreterNamesTheSetting) {
  ::setenv("TUNEWICK_PYTHON", "/nonexistent/python", 1);
  // A program that cannot be executed fails the spawn itself, with the system's reason, instead of
  // giving a handle that disconnects later.
  auto engine = Engine::spawn(runtime::Profile::brevix, {}, {}, [](json::Value) {});
  ::unsetenv("TUNEWICK_PYTHON");
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().chain_text(), "Cannot start model executor; set TUNEWICK_PYTHON: No such file or directory");
}

}  // namespace
}  // namespace tunewick::daemon
