// `tunewick profile` as a user runs it, against a loopback service that
// answers the benchmark routes from a script: its modes, its checks before
// any request, its exit status, following a run to its end, and Ctrl-C.
#include <signal.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tunewick/tests/cli_support.hpp"

namespace tunewick {
namespace {

using namespace test_cli;
using test_service::parse;

// Thirty-two lowercase hexadecimal digits, the form the client accepts from a service. Scripted
// replies and expected outputs share it.
constexpr const char* kId = "0123456789abcdef0123456789abcdef";

// Only the outer status varies; the row and its single song stay ok. A report with status failed
// therefore still shows one of one songs done. Doubled braces are literal braces to fmt.
std::string report(std::string_view status) {
  return fmt::format(R"({{"id":"{}","status":"{}","version":"0.3.2","completed_samples":1,"total_samples":1,
    "suite":{{"name":"v1","samples":[{{"id":"01"}}]}},
    "rows":[{{"backend":"configured","precision":null,"mode":"stream","concurrency":1,"status":"ok",
              "samples":[{{"id":"01","status":"ok","generation_seconds":2,"audio_seconds":4,"first_pcm_seconds":1}}]}}]}})",
                     kId, status);
}

// The benchmark routes: GET /api/profile without an id answers the current
// report; with an id, the scripted ones one after another (the last one
// stays), else the current one. Every request is kept.
class Bench {
 public:
  Bench(std::string current, std::vector<std::string> by_id) : current_(std::move(current)), by_id_(std::move(by_id)) {}
  // Reply to the POST that starts a run. Like profile_status it is read without the mutex, so a
  // test changes it after serve and before it launches the command.
  std::string started = fmt::format(R"({{"id":"{}","created":true}})", kId);
  // Any value other than 200 makes GET /api/profile answer an error body with that status; the
  // other routes are unaffected.
  int profile_status = 200;

  // The handlers capture this, so the Bench has to outlive the server they are registered on.
  void routes(httplib::Server& s) {
    s.Get("/api/info", [this](const httplib::Request& q, httplib::Response& r) {
      keep(q);
      r.set_content(R"({"readiness":"ready"})", "application/json");
    });
    s.Get("/api/profile", [this](const httplib::Request& q, httplib::Response& r) {
      // This handler records the request itself instead of calling keep: it needs the lock for the
      // scripted list too, and std::mutex must not be locked twice by one thread.
      std::lock_guard lock(mutex_);
      requests_.push_back("GET " + target(q));
      r.status = profile_status;
      if (profile_status != 200) return r.set_content(R"({"error":"Not Found"})", "application/json");
      // Both a request without an id and a test without scripted replies fall back to the current
      // report.
      if (!q.has_param("id") || by_id_.empty()) return r.set_content(current_, "application/json");
      r.set_content(by_id_.front(), "application/json");
      // The front is dropped only while another reply follows. With running and failed scripted,
      // the first poll gets running and every later one failed. The body was copied into the
      // response beforehand, so erasing the front does no harm.
      if (by_id_.size() > 1) by_id_.erase(by_id_.begin());
    });
    s.Get("/api/profile/history", [this](const httplib::Request& q, httplib::Response& r) {
      keep(q);
      // One entry with status complete, whatever report the test serves. The list modes are
      // checked against this entry.
      r.set_content(fmt::format(R"([{{"id":"{}","version":"0.3.2","status":"complete"}}])", kId), "application/json");
    });
    s.Get("/api/profile/options", [this](const httplib::Request& q, httplib::Response& r) {
      keep(q);
      r.set_content(R"({"models":"/m","defaults":["01"],"samples":[{"id":"01"}],
        "devices":[{"id":"configured-0","name":"Commands","backend":"configured","bits":[null],"concurrency":[1]}]})",
                    "application/json");
    });
    s.Post("/api/profile", [this](const httplib::Request& q, httplib::Response& r) {
      keep(q);
      r.status = 202;
      r.set_content(started, "application/json");
    });
    // Stopping changes no state here, so later polls still get the scripted report. Tests look
    // only for the recorded request.
    s.Post("/api/profile/stop", [this](const httplib::Request& q, httplib::Response& r) {
      keep(q);
      r.set_content(R"({"stopping":true})", "application/json");
    });
  }
  // Returns a copy made under the lock, so a caller can walk it while server threads go on adding
  // requests.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Compares the whole recorded text: method, path, query and, after a space, the body if there
  // was one. A request with a different body does not match.
  bool asked(std::string_view request) {
    for (const std::string& each : requests()) {
      if (each == request) return true;
    }
    return false;
  }

 private:
  // Rebuilds the query from the parsed parameters, joined with a question mark first and
  // ampersands after. The result holds decoded values rather than the raw bytes of the request
  // line.
  static std::string target(const httplib::Request& q) {
    std::string query;
    for (const auto& [key, value] : q.params) query += (query.empty() ? "?" : "&") + key + "=" + value;
    return q.path + query;
  }
  // Takes the mutex itself, so it must not be called with the lock held. A POST with a body is
  // stored as, for example, POST /api/profile {"full":false}.
  void keep(const httplib::Request& q) {
    std::lock_guard lock(mutex_);
    requests_.push_back(q.method + " " + target(q) + (q.body.empty() ? "" : " " + q.body));
  }
  // Guards by_id_ and requests_, which server threads change while the test thread reads the
  // requests.
  std::mutex mutex_;
  std::string current_;
  std::vector<std::string> by_id_;
  std::vector<std::string> requests_;
};

class ProfileCommand : public Cli {
 protected:
  // Declared before the server so that it is destroyed after it; the server's handlers point into
  // this object.
  std::unique_ptr<Bench> bench;
  std::unique_ptr<HttpServer> server;
  // Has to run before the command is launched, because it puts the loopback address into the
  // environment the command gets. With no by_id list, polls by id answer the current report.
  void serve(std::string current, std::vector<std::string> by_id = {}) {
    bench = std::make_unique<Bench>(std::move(current), std::move(by_id));
    server = std::make_unique<HttpServer>([this](httplib::Server& s) { bench->routes(s); });
    // An earlier entry is removed first, so the environment holds the variable once and the new
    // address cannot be shadowed by an old one.
    std::erase_if(env, [](const auto& pair) { return pair.first == "TUNEWICK_HOST"; });
    env.emplace_back("TUNEWICK_HOST", server->address());
  }
};

struct ModeCase {
  std::string name;
  std::vector<std::string> args;
  int code;
  std::string out;  // a part of standard output ("" for none at all)
  std::string err;  // a part of standard error
};

// The fixture already brings in the test base class, so the parameter comes from
// WithParamInterface; TestWithParam would add a second one.
class ProfileModes : public ProfileCommand, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ProfileModes, ExitAndOutput) {
  // Every mode meets a failed report. The show row still expects exit status 0, because reading a
  // saved report succeeded even though its run did not.
  serve(report("failed"));
  const Ran ran = run("mode", GetParam().args);
  EXPECT_EQ(ran.code, GetParam().code) << ran.err;
  if (GetParam().out.empty()) {
    EXPECT_EQ(ran.out, "");
  } else {
    EXPECT_NE(ran.out.find(GetParam().out), std::string::npos) << ran.out;
  }
  // Searching for empty text finds it at position 0, so a row with an empty err makes no claim
  // about standard error. An empty out is stricter: it demands no output at all.
  EXPECT_NE(ran.err.find(GetParam().err), std::string::npos) << ran.err;
}

// Exit status 1 marks a value the command refuses, status 2 options that exclude each other. The
// words latest and reference are matched in lower case only, and the short id has 31 digits. The
// list row expects the history route's entry, hence complete although the served report is failed.
INSTANTIATE_TEST_SUITE_P(
    Table, ProfileModes,
    ::testing::Values(
        ModeCase{"ShowUpperCaseReference", {"profile", "--show", "REFERENCE"}, 1, "",
                 "Error: Expected a 32-character profile ID or latest\n"},
        ModeCase{"ShowCapitalisedLatest", {"profile", "--show", "Latest"}, 1, "",
                 "Expected a 32-character profile ID or latest"},
        ModeCase{"ShowAShortId", {"profile", "--show", "0123456789abcdef0123456789abcde"}, 1, "",
                 "Expected a 32-character profile ID or latest"},
        ModeCase{"CompareWithAQueryInIt", {"profile", "--show", "latest", "--compare", "0123456789abcdef&id=x"}, 1, "",
                 "Error: Expected a 32-character baseline report ID\n"},
        ModeCase{"ListWithShowIsRefused", {"profile", "--list", "--show", "latest"}, 2, "", "excludes"},
        ModeCase{"FullWithARecipeOptionIsRefused", {"profile", "--full", "--bits", "4"}, 2, "", "excludes"},
        ModeCase{"ShowOfAFailedReportExitsZero", {"profile", "--show", "latest"}, 0, "failed · " + std::string(kId),
                 ""},
        ModeCase{"ListTable", {"profile", "--list"}, 0, std::string(kId) + "   0.3.2     complete", ""}),
    [](const auto& info) { return info.param.name; });

// No serve call comes first, so no scripted service exists for this run. The report must come from
// the program itself, while the printed link still uses the fixture's address.
TEST_F(ProfileCommand, TheReferenceIsShownWithNoServiceAndNoRequest) {
  const Ran ran = run("reference", {"profile", "--show", "reference"});
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_NE(ran.out.find("Net GPU GiB subtracts pre-load device use"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("Workbench · " + address + "/#profile/reference"), std::string::npos) << ran.out;
  EXPECT_FALSE(fs::exists(config() / "service.json")) << "no service was started";
}

// A typed id may use either case and is not lowered on the way. The recorded query is compared
// case by case, so a lowercase copy would fail the check.
TEST_F(ProfileCommand, AnUpperCaseIdIsSentAsTyped) {
  serve(report("complete"));
  const Ran ran = run("upper", {"profile", "--show", "0123456789ABCDEF0123456789ABCDEF"});
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_TRUE(bench->asked("GET /api/profile?id=0123456789ABCDEF0123456789ABCDEF"));
}

TEST_F(ProfileCommand, AServiceWithoutTheRoutesPredatesProfiling) {
  serve(report("complete"));
  // Only GET /api/profile turns into a 404, while the history route would still answer. The
  // message thus shows that listing depends on the former as well.
  bench->profile_status = 404;
  const Ran ran = run("old", {"profile", "--list"});
  EXPECT_EQ(ran.code, 1);
  EXPECT_NE(ran.err.find("Error: The service at " + server->address() + " predates performance profiling."),
            std::string::npos)
      << ran.err;
}

TEST_F(ProfileCommand, ShowLatestOfAServiceWithoutReports) {
  // The service answers 200 with a JSON null as its current report. The check on standard error is
  // for equality, so no further line may appear there.
  serve("null");
  const Ran ran = run("none", {"profile", "--show", "latest"});
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.err, "Error: No saved performance report\n");
}

TEST_F(ProfileCommand, JsonPrintsOneValue) {
  serve(report("complete"));
  const Ran list = run("list", {"profile", "--list", "--json"});
  EXPECT_EQ(list.code, 0);
  // The whole of standard output is parsed, so a stray line before or after the value would break
  // this check.
  EXPECT_TRUE(parse(list.out).is_array()) << list.out;
  const Ran shown = run("show", {"profile", "--show", kId, "--json"});
  EXPECT_EQ(shown.code, 0) << shown.err;
  const json::Value value = parse(shown.out);
  EXPECT_EQ(value["id"], json::Value(kId)) << shown.out;
  ASSERT_TRUE(value["rows"].is_array()) << shown.out;
  // The served report carries no statistics, so finding them shows that the client computed them.
  // The assertion above guards the array access.
  EXPECT_TRUE((*value["rows"].as_array())[0]["statistics"].is_object()) << "enriched before it is printed";
}

// A fresh run that ends failed prints its report and exits 1 without an
// error line; the posted body is the quick run's.
TEST_F(ProfileCommand, AFailedRunPrintsItsReportAndExitsOne) {
  // The current report is stopped, so there is no run to join and a new one is posted. Its first
  // poll answers running and the next failed, which ends the following.
  serve(report("stopped"), {report("running"), report("failed")});
  const Ran ran = run("failed", {"profile", "--yes"});
  EXPECT_EQ(ran.code, 1) << ran.err;
  EXPECT_EQ(ran.err.find("Error:"), std::string::npos) << ran.err;
  // The row itself is ok with its one song finished; the exit status of 1 comes from the report's
  // own status.
  EXPECT_NE(ran.out.find("configured  stream ×1 · ok · 1 / 1 songs"), std::string::npos) << ran.out;
  EXPECT_TRUE(bench->asked(R"(POST /api/profile {"full":false})"));
  EXPECT_NE(ran.err.find("Workbench · " + server->address() + "/#profile/" + kId), std::string::npos) << ran.err;
}

TEST_F(ProfileCommand, AnIdThatIsNotTheServicesFormNeverReachesAnAddress) {
  serve(report("complete"));
  // A service could answer an id that leads to another route once it is put into a path. The
  // client has to refuse it before it polls, so the loop below finds no recorded request with that
  // text.
  bench->started = R"({"id":"../../api/shutdown?","created":true})";
  const Ran ran = run("forged", {"profile", "--yes"});
  EXPECT_EQ(ran.code, 1);
  EXPECT_NE(ran.err.find("not 32 hexadecimal characters"), std::string::npos) << ran.err;
  for (const std::string& request : bench->requests()) EXPECT_EQ(request.find("shutdown"), std::string::npos) << request;
}

// Ctrl-C: a run this client joined goes on; one it started is asked to stop.
TEST_F(ProfileCommand, CtrlCStopsOnlyTheRunThisClientStarted) {
  // With no scripted replies each poll answers running, so the run cannot end by itself and only
  // the signal stops the client.
  serve(report("running"));
  auto joined = start("joined", {"profile"});
  // The Workbench line on standard error tells that the client has reached the run. A signal sent
  // earlier could arrive before there is anything to follow.
  ASSERT_TRUE(test_support::eventually([&] { return joined->err().find("Workbench") != std::string::npos; }, 30s));
  ::kill(joined->pid(), SIGINT);
  // 130 is the shell's convention for an end by Ctrl-C: 128 plus signal number 2. If wait yields
  // no value, -1 makes the check fail.
  EXPECT_EQ(joined->wait().value_or(-1), 130) << joined->err();
  EXPECT_NE(joined->err().find("Following current benchmark · " + std::string(kId)), std::string::npos);
  EXPECT_FALSE(bench->asked(fmt::format(R"(POST /api/profile/stop {{"id":"{}"}})", kId)));
  // The space after the path matters: it matches a start request, whose body follows it, but not
  // the stop route. rfind with position 0 tests the beginning only.
  for (const std::string& request : bench->requests()) EXPECT_NE(request.rfind("POST /api/profile ", 0), 0u) << request;
}

TEST_F(ProfileCommand, CtrlCOfACreatedRunAsksItToStop) {
  // A complete current report leaves nothing to join, so the command starts a run. The only
  // scripted reply is running and it stays, which keeps the client following until the signal.
  serve(report("complete"), {report("running")});
  auto created = start("created", {"profile", "--yes"});
  ASSERT_TRUE(test_support::eventually([&] { return created->err().find("Workbench") != std::string::npos; }, 30s));
  ::kill(created->pid(), SIGINT);
  EXPECT_EQ(created->wait().value_or(-1), 130) << created->err();
  // The stop request carries the id from the start reply, so it names the run this client created.
  EXPECT_TRUE(bench->asked(fmt::format(R"(POST /api/profile/stop {{"id":"{}"}})", kId)));
}

// The service gone for good: one reconnect line, then ten retries and the
// lost-connection error that names the saved report.
TEST_F(ProfileCommand, AServiceGoneForGoodEndsWithTheLostConnectionError) {
  serve(report("running"));
  auto following = start("gone", {"profile", "--json"});
  // Waiting for four requests lets the client get past its opening ones before the server
  // disappears; stopping sooner would test a service that was never reached.
  ASSERT_TRUE(test_support::eventually([&] { return bench->requests().size() >= 4; }, 30s));
  server->stop();
  EXPECT_EQ(following->wait().value_or(-1), 1);
  const std::string err = following->err();
  // The first and last occurrence are the same when the line appears once, but also when it is
  // missing. The next check rules out the second case.
  EXPECT_EQ(err.find("Reconnecting to performance report"), err.rfind("Reconnecting to performance report")) << err;
  EXPECT_NE(err.find(fmt::format("Reconnecting to performance report {}…", kId)), std::string::npos) << err;
  EXPECT_NE(err.find(fmt::format("Error: Lost the connection to performance report {}. Read the saved progress with "
                                 "`tunewick profile --show {}`: could not reach",
                                 kId, kId)),
            std::string::npos)
      << err;
  // Even with --json a lost run prints nothing on standard output, so a program reading it does
  // not get a partial value.
  EXPECT_EQ(following->out(), "");
}

}  // namespace
}  // namespace tunewick
