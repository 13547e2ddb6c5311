// The service's routes over real HTTP on loopback: the front end serving an
// App whose worker is the scriptable fake, with a real song store and a
// settings file in a temporary folder.
#include "tunewick/daemon/routes.hpp"
#include "tunewick/daemon/routes_library.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <functional>
#include <future>
#include <sstream>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "shared/audio_install.hpp"
#include "shared/catalogue/addons.hpp"
#include "shared/digest.hpp"
#include "shared/settings.hpp"
#include "shared/tests/loopback_hub.hpp"
#include "shared/tests/runtime_support.hpp"
#include "shared/tests/support.hpp"
#include "tunewick/daemon/ids.hpp"

namespace tunewick::daemon::api {
namespace {

using test_support::eventually;
using test_support::js;
using test_support::slurp;
using test_support::raw_exchange;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The default status of 0 is what call() hands back when no HTTP answer came at all. A check
// against a real status then fails normally, and a polling loop just tries again.
struct Answer {
  int status = 0;
  std::string body;
  httplib::Headers headers;
  // Parses the body afresh on each call and returns the document by value, so a pointer into it
  // must not outlive the statement unless the caller keeps the result in a variable.
  json::Value json() const { return js(body); }
  // Header names are matched without regard to case, as httplib's map does. A missing header gives
  // an empty string, so a test cannot tell it from a header sent empty.
  std::string header(const char* name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A GET as raw bytes: the whole answer, head and body, as sent.
std::string raw_get(int port, const std::string& path) {
  // HTTP/1.1 requires a Host header, and Connection: close asks the server to end the connection
  // after this one answer, so the end of the stream marks the end of the answer.
  return raw_exchange(port, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", path));
}

// The tables also use this text as a marker: a row whose expected value equals it is checked for
// the 404 page, while another row's value is compared with the whole body.
const char* kNotFoundPage = "<title>Error response</title>";

// One temporary folder per test, on which start() and stop() run a pass of the service. SetUp
// starts nothing, so a test can first change the launch options, the record or the catalogue.
// After stop() a test may call start() again, and the new pass opens the same store with the songs
// of the one before. An ASSERT inside start() leaves only start(), not the test that called it.
class RoutesTest : public ::testing::Test {
 protected:
  // The new id in the name keeps tests that run at the same time apart. XDG_CONFIG_HOME has to
  // point into this folder before a pass starts, so that the settings a route saves land here and
  // not in the user's own file.
  void SetUp() override {
    root = fs::temp_directory_path() / ("routes-" + new_id());
    fs::create_directories(root / "config");
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  }
  // The order matters: the pass still works in the folder and looks up its settings through the
  // variable, so it has to end before either goes away.
  void TearDown() override {
    stop();
    ::unsetenv("XDG_CONFIG_HOME");
    // Takes the song store, the settings, the models folders and the worker's record with it;
    // nothing carries over to the next test.
    fs::remove_all(root);
  }

  // A pass: App, fake worker scripted with `script`, HTTP front end.
  void start(const json::Value& script = json::Value::object()) {
    // The store and the profiles both live under root/out. They are opened first because App takes
    // them over by move, and a failure here is reported with its own cause instead of as a later
    // refused request.
    auto store = Store::open(root / "out" / "versions");
    ASSERT_TRUE(store) << store.error().chain_text();
    auto profiles = Profiles::open(root / "out" / "profiles");
    ASSERT_TRUE(profiles);
    // The options and the record are handed over here, which is why a test has to change them
    // before start(). The catalogue goes in as a pointer, so the object it points to has to stay
    // alive while the pass uses it.
    App::Setup setup{.out = root / "out", .models = root / "models",
                     .launch_options = launch_options, .launch_record = launch_record, .catalogue = catalogue};
    // App exists before its engine because the engine's fact handler needs it: facts the worker
    // sends go to App, and set_engine() below then closes the circle by giving App the engine.
    app = std::make_shared<App>(std::move(setup), std::move(*store), std::move(*profiles));
    // The fake worker is a script run by the test Python. Its --record file collects the requests
    // it gets, and sent() reads that file back, so tests can check what the worker was asked as
    // well as what the client was told.
    runtime::Command command;
    command.program = TUNEWICK_TEST_PYTHON;
    command.arg(FAKE_WORKER);
    auto engine = Engine::start(command, {"--out", (root / "out").string(), "--record", record().string()}, {},
                                App::fact_handler(app));
    ASSERT_TRUE(engine) << engine.error().chain_text();
    ASSERT_TRUE(app->set_engine(std::move(*engine)));
    // The script goes in before greet(), so that whatever the first talk with the worker asks is
    // already answered as scripted. A test relies on this when it scripts an "info" document and
    // expects its readiness in the service's state.
    ASSERT_TRUE(app->engine()->call("script", script));
    ASSERT_TRUE(app->greet());

    // Port 0 lets the system pick a free port, so tests running in parallel do not collide. The
    // number has to be read back before the listener is moved into the serving thread below.
    auto listener = Listener::bind(0);
    ASSERT_TRUE(listener) << listener.error().chain_text();
    port = listener->port();
    Hooks h = hooks(app);
    if (on_request) {
      // The capture copies the router's own handler before the assignment replaces it, so the
      // wrapper calls the original and not itself. The observer runs first, while the request is
      // not yet routed and no lock of a route is held.
      h.dispatch = [seen = on_request, routed = h.dispatch](const Request& request) {
        seen(request);
        return routed(request);
      };
    }
    // serve() gets a thread of its own and owns the listener and the hooks; the lambda is mutable
    // because it moves them out of its captures. The destructor of a future from std::async blocks
    // until the task ends, so serve() must be told to end before the fixture goes away.
    served = std::async(std::launch::async,
                        [l = std::move(*listener), h = std::move(h)]() mutable { return serve(std::move(l), std::move(h)); });
    // The test goes on only when a request has made the whole way through the front end and back,
    // so later calls need no retry for a service still starting up.
    ASSERT_TRUE(eventually([&] { return get("/api/identity").status == 200; }));
  }

  // Ends the pass and checks that it ends cleanly. It does nothing when there is no App, so
  // TearDown can call it after a test that already stopped its pass or did not start one.
  void stop() {
    if (!app) return;
    // This flag is what makes serve() return. Tests that shut the service down through a route
    // have it set already, and setting it again changes nothing.
    app->service.shutting_down = true;
    // The future is valid only until get() has been called on it, which also leaves the member
    // ready for the next start(). If the wait runs out, the failure is recorded and get() then
    // blocks until serve() does return.
    if (served.valid()) {
      EXPECT_EQ(served.wait_for(40s), std::future_status::ready);
      EXPECT_TRUE(served.get());
    }
    // The hooks and the worker's fact handler were given the pointer too. Waiting for the weak
    // pointer to expire shows that none of them keeps App alive in a circle, and that it is gone
    // before the folder is removed or another pass opens the same store.
    std::weak_ptr<App> gone = app;
    app.reset();
    EXPECT_TRUE(eventually([&] { return gone.expired(); }));
  }

  // Sends one request over a connection of its own, so calls from several threads do not share a
  // client. Any method other than GET, POST and PUT goes out as HEAD; the body and its type are
  // used only for POST and PUT.
  Answer call(const std::string& method, const std::string& path, const std::string& body = "",
              const httplib::Headers& headers = {}, const char* type = "application/json") {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(20, 0);
    httplib::Result r = method == "GET"    ? c.Get(path.c_str(), headers)
                        : method == "POST" ? c.Post(path.c_str(), headers, body, type)
                        : method == "PUT"  ? c.Put(path.c_str(), headers, body, type)
                                           : c.Head(path.c_str(), headers);
    // No answer at all, such as a refused connection or a read timeout of 20 seconds, becomes the
    // empty Answer with status 0 instead of a crash on an empty result.
    if (!r) return {};
    return {r->status, r->body, r->headers};
  }
  Answer get(const std::string& path) { return call("GET", path); }
  Answer post(const std::string& path, const std::string& body = "") { return call("POST", path, body); }

  fs::path record() const { return root / "requests.jsonl"; }
  // The requests for one operation that the fake worker has recorded, in the order it got them:
  // size() counts the calls and back() is the newest. The file is read again on each call, so the
  // result is a snapshot.
  std::vector<json::Value> sent(std::string_view op) const { return test_support::recorded_requests(record(), op); }
  // Where the store keeps one song: its song.json, its recording audio.f32, its event log and the
  // mixes and covers made from it. Tests look here for files that should be, or should no longer
  // be, there.
  fs::path folder(const std::string& id) const { return root / "out" / "versions" / id; }
  // Called with every request as the router gets it, when set before start().
  std::function<void(const Request&)> on_request;
  // The add-on components the pass checks installations against.
  const addons::Catalogue* catalogue = &addons::components();

  // Lists the files of a song by the start of their names. An empty prefix matches every name,
  // which one test uses to compare the whole folder before and after a request.
  std::vector<std::string> files_named(const std::string& id, std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder(id))) {
      std::string name = entry.path().filename().string();
      // rfind() with position 0 looks at the start of the name only, so "range-" does not match a
      // file that has it further in.
      if (name.rfind(prefix, 0) == 0) out.push_back(name);
    }
    return out;
  }

  // A song made through the routes; with `play` the fake worker runs it to
  // its end at once.
  std::string create(std::string_view request = R"({"caption":"rain"})") {
    Answer made = post("/api/sessions", std::string(request));
    EXPECT_EQ(made.status, 200) << made.body;
    // The parsed reply is kept in a variable because as_string() gives a pointer into it; asked of
    // the temporary, the pointer would dangle on the next line. A reply without a text id gives an
    // empty string.
    const json::Value reply = made.json();
    const std::string* id = reply["id"].as_string();
    return id ? *id : std::string();
  }
  // Works only under a script with "run" set, or once the worker is told to play; otherwise the
  // song stays running and the wait ends in a recorded failure. It returns the id in either case.
  std::string finished_song(std::string_view request = R"({"caption":"rain"})") {
    std::string id = create(request);
    EXPECT_TRUE(eventually([&] { return get(fmt::format("/api/sessions/{}/events", id)).json()["status"] == json::Value("complete"); }));
    return id;
  }
  // Edits a stored song behind the service's back, for states the routes would not produce
  // themselves. The change is made on a copy and saved, without new events, inside one with()
  // call. The song must exist, since the looked-up pointer is used unchecked.
  void change(const std::string& id, const std::function<void(Job&)>& edit) {
    app->store.with([&](Store& s) {
      Job j = *s.get(id);
      edit(j);
      ASSERT_TRUE(s.save(j, {}));
    });
  }

  fs::path root;
  // Set anew by each start(), so a second pass in the same test usually answers on another port
  // than the first.
  int port = 0;
  // What the pass runs; a test may change them before start().
  json::Value launch_options = json::Value::object();
  // Served word for word by /api/launch, and also read for comparison: its loop depth of 2 is what
  // a settings change is held against while songs are queued.
  json::Value launch_record = js(R"({"model":"brevix","loop_depth":2})");
  // Empty before start() and after stop(), which is how stop() knows whether a pass is there.
  // Tests reach through it to the engine, the store and the service state.
  std::shared_ptr<App> app;
  // Holds the result of serve(). A test may wait on it to see a pass end by its own doing;
  // collecting the result is left to stop().
  std::future<Status> served;
};

// Lets the fake worker finish a song at once with 48,000 frames, which is one second. With the
// pattern, the left sample of a frame is its number in the preview and twice that in the track
// mix: frame 10 reads 10 in one and 20 in the other. The range tests tell the two mixes apart by
// this.
const json::Value kRun = js(R"({"run":true,"pattern":true,"frames":48000})");

// ---- service-wide routes ------------------------------------------------------

struct GlobalCase {
  std::string name, method, path, body;
  int status;
  std::string expected;  // the exact body, or a part of it for the 404 page
};
// Google Test calls PrintTo to show a parameter in its messages. Without one, a struct like this
// would be printed as raw bytes.
void PrintTo(const GlobalCase& c, std::ostream* os) { *os << c.method << " " << c.path; }

// Takes both bases because each row needs a running service from the fixture and its parameter
// from the table. Each row gets a fresh folder and pass, so the rows do not depend on their order.
class Global : public RoutesTest, public ::testing::WithParamInterface<GlobalCase> {};

TEST_P(Global, Answers) {
  start();
  const GlobalCase& c = GetParam();
  Answer a = call(c.method, c.path, c.body);
  EXPECT_EQ(a.status, c.status) << a.body;
  // Both sides are compared by their text, not by address, since the expected value is a
  // std::string.
  if (c.expected == kNotFoundPage) {
    // An answer to HEAD carries no body, so there only the status and the headers can show that it
    // was the 404 page.
    if (c.method != "HEAD") {
      EXPECT_NE(a.body.find(kNotFoundPage), std::string::npos) << a.body;
    }
    EXPECT_EQ(a.header("Content-Type"), "text/html;charset=utf-8");
  } else {
    EXPECT_EQ(a.body, c.expected);
  }
  // Checked outside the branches: refusals and the 404 page have to forbid caching just as the
  // successful answers do.
  EXPECT_EQ(a.header("Cache-Control"), "no-store");
  // The malformed song request has to fail on its JSON before anything is sent to the worker, and
  // the other rows have no business with this operation at all.
  EXPECT_TRUE(sent("normalize").empty()) << "no song was asked for";
}

// The expected bodies are exact, so the order of the keys counts too. The malformed request shows
// where the column comes from: its text is 11 characters long, so the parser runs out of input at
// column 12. A folder given as a number is treated as no folder, hence the same answer as without
// a saved one. The lambda uses the row's name in the test's name, so names must be unique and hold
// only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, Global,
    ::testing::Values(
        GlobalCase{"Identity", "GET", "/api/identity", "", 200, R"({"service":"tunewick","version":"0.3.2"})"},
        GlobalCase{"LaunchRecord", "GET", "/api/launch", "", 200, R"({"model":"brevix","loop_depth":2})"},
        GlobalCase{"PutIsNotRouted", "PUT", "/api/info", "{}", 404, kNotFoundPage},
        GlobalCase{"HeadIsNotRouted", "HEAD", "/api/identity", "", 404, kNotFoundPage},
        GlobalCase{"UnknownPath", "GET", "/api/nothing", "", 404, kNotFoundPage},
        GlobalCase{"PostToAGetRoute", "POST", "/api/identity", "", 404, kNotFoundPage},
        GlobalCase{"MalformedSongRequest", "POST", "/api/sessions", "{\"caption\":", 400,
                   R"({"error":"parse error at line 1, column 12: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"})"},
        GlobalCase{"SongListing", "GET", "/api/sessions", "", 200, R"({"sessions":[],"more":false})"},
        GlobalCase{"SongListingBadSort", "GET", "/api/sessions?sort=rating", "", 400,
                   R"({"error":"Invalid history sort"})"},
        GlobalCase{"PromptsBeforeAnySave", "GET", "/api/prompts", "", 200, R"({"prompts":[]})"},
        GlobalCase{"PromptOfSpaces", "POST", "/api/prompts", R"({"action":"save","caption":"  "})", 400,
                   R"({"error":"A prompt needs a description"})"},
        // Owned by parts this service does not have yet: no fake success.
        GlobalCase{"Shutdown", "POST", "/api/shutdown", "", 202, R"({"shutting_down":true})"},
        GlobalCase{"LibraryBeforeAnyAction", "GET", "/api/library", "", 200,
                   R"({"workspaces":[{"id":"default","name":""}],"playlists":[]})"},
        GlobalCase{"ProfileReportBeforeAnyRun", "GET", "/api/profile/report.md", "", 400,
                   R"({"error":"No saved performance report"})"},
        GlobalCase{"ProfileBeforeAnyRun", "GET", "/api/profile", "", 200, "null"},
        GlobalCase{"HistoryBeforeAnyRun", "GET", "/api/profile/history", "", 200, "[]"},
        GlobalCase{"UploadByGet", "GET", "/api/library/upload", "", 404, kNotFoundPage},
        GlobalCase{"EmptyUpload", "POST", "/api/library/upload", "", 400,
                   R"({"error":"The audio file must be smaller than 300 MB"})"},
        GlobalCase{"DesktopNeedsABool", "POST", "/api/desktop", R"({"close_to_tray":"yes"})", 400,
                   R"({"error":"close_to_tray must be true or false"})"},
        GlobalCase{"NoSavedAddOn", "GET", "/api/cover", "", 200, R"({"ready":false,"folder":null,"python":null})"},
        GlobalCase{"AddOnFolderNotAText", "POST", "/api/cover/setup", R"({"folder":3})", 200,
                   R"({"ready":false,"folder":null,"python":null})"}),
    [](const auto& info) { return info.param.name; });

// Each step of the desktop choice is looked at from three sides: the reply to the POST, a later
// GET, and the settings file itself, which shows that it was saved and not only held in memory.
TEST_F(RoutesTest, InfoSettingsAndDesktop) {
  start();
  json::Value info = get("/api/info").json();
  EXPECT_EQ(info["readiness"], json::Value("ready"));
  EXPECT_EQ(info["busy"], json::Value(false));
  json::Value snapshot = get("/api/settings").json();
  // The pass was given root/models in its setup; the snapshot has to name the folder the service
  // runs with, although no settings file exists yet.
  EXPECT_EQ(snapshot["models"], json::Value((root / "models").string()));

  EXPECT_EQ(get("/api/desktop").body, R"({"close_to_tray":false})");
  EXPECT_EQ(post("/api/desktop", R"({"close_to_tray":true})").body, R"({"close_to_tray":true})");
  EXPECT_EQ(get("/api/desktop").body, R"({"close_to_tray":true})");
  EXPECT_EQ(settings::read()["close_to_tray"], json::Value(true));
  EXPECT_TRUE(sent("cover_check").empty()) << "no add-on check without a folder";
}

TEST_F(RoutesTest, UpdateWithoutCheckAnswersTheStatusAndSavesChoices) {
  // An unreachable feed: a request to it would fail the check, not hang.
  ::setenv("TUNEWICK_UPDATE_URL", "http://127.0.0.1:9/feed.json", 1);
  start();
  // The body names a choice but asks for no check, so "checked" stays false while the choice is
  // taken over. The reply can be trusted to show that only because a request to the feed would
  // have failed.
  Answer a = post("/api/update", R"({"auto":false})");
  ::unsetenv("TUNEWICK_UPDATE_URL");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json()["checked"], json::Value(false)) << a.body;
  EXPECT_EQ(a.json()["auto"], json::Value(false));
  // An empty body is accepted as well and counts as asking for nothing.
  EXPECT_EQ(post("/api/update", "").json()["checked"], json::Value(false));
}

TEST_F(RoutesTest, AddOnSetupSavesTheFolderOnlyWhenReady) {
  start();
  // Without a script the fake worker reports the add-on as not ready. The route still answers with
  // a document, and the settings must not gain the key, or the next start would rely on a folder
  // that does not work.
  Answer refused = post("/api/cover/setup", R"({"folder":"/tmp/addon"})");
  EXPECT_EQ(refused.json()["ready"], json::Value(false)) << refused.body;
  EXPECT_EQ(settings::read().find("sheetsage2"), nullptr);

  // The script can be changed while the pass runs, so the same request is made twice and only the
  // worker's verdict differs.
  ASSERT_TRUE(app->engine()->call("script", js(R"({"cover_ready":true})")));
  Answer ready = post("/api/cover/setup", R"({"folder":"/tmp/addon"})");
  EXPECT_EQ(ready.body, R"({"folder":"/tmp/addon","python":"/usr/bin/python3","ready":true,"error":null})");
  EXPECT_EQ(settings::read()["sheetsage2"], json::Value("/tmp/addon"));
  // This request names no folder: the answer comes from the folder saved a moment ago.
  EXPECT_EQ(get("/api/cover").json()["ready"], json::Value(true));
}

TEST_F(RoutesTest, ProfileOptionsComeFromTheWorker) {
  // The document is one the service could not have made up itself, so getting it back unchanged
  // shows that it is passed on from the worker.
  start(js(R"({"profile_options":{"selections":["a"]}})"));
  EXPECT_EQ(get("/api/profile/options").body, R"({"selections":["a"]})");
}

// The header is optional so that a request without one can be told from a request with an empty
// one, though both lead to the same name.
struct NameCase {
  std::string name;
  std::optional<std::string> header;
  std::string expected;  // the name, or the error
  bool ok;
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }
// upload_name() is a plain function of the header, so these rows need no fixture, no worker and no
// HTTP.
class UploadName : public ::testing::TestWithParam<NameCase> {};

TEST_P(UploadName, IsABareName) {
  const NameCase& c = GetParam();
  // A null pointer stands for the absent header; otherwise the function gets a pointer to the
  // row's own text.
  auto got = upload_name(c.header ? &*c.header : nullptr);
  // The message prints whichever of the name and the error there is, because reading the other one
  // would not be allowed.
  ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().message());
  EXPECT_EQ(got ? *got : got.error().message(), c.expected);
}

// The rows fix the order of the steps: decode first, then keep what follows the last slash, then
// judge it. "..%2F..%2Fetc%2Fpasswd" becomes "../../etc/passwd" and so "passwd", while "%2E%2E" is
// seen as ".." only after decoding and is refused. A raw byte outside visible ASCII makes the
// header count as absent, giving "song", but the same letter percent-encoded is kept.
INSTANTIATE_TEST_SUITE_P(Table, UploadName,
                         ::testing::Values(NameCase{"Absent", std::nullopt, "song", true},
                                           NameCase{"Empty", "", "song", true},
                                           NameCase{"NotVisibleAscii", "caf\xc3\xa9.wav", "song", true},
                                           NameCase{"PercentEncoded", "caf%C3%A9.wav", "caf\xc3\xa9.wav", true},
                                           NameCase{"FolderDropped", "..%2F..%2Fetc%2Fpasswd", "passwd", true},
                                           NameCase{"DotDot", "%2E%2E", "Missing filename", false},
                                           NameCase{"Dot", ".", "Missing filename", false},
                                           NameCase{"TrailingSlash", "songs/", "Missing filename", false},
                                           NameCase{"Nul", "a%00.wav", "Invalid filename", false},
                                           NameCase{"BadUtf8", "%FF.wav", "invalid utf-8 sequence", false}),
                         [](const auto& info) { return info.param.name; });

// ---- a song from request to downloads -----------------------------------------

TEST_F(RoutesTest, ASongIsFollowedToItsEndWithoutLosingAnEvent) {
  // The worker plays the song while the loop below polls, so the events may arrive spread over
  // several answers.
  start(kRun);
  std::string id = create(R"({"caption":"rain on tin","batch":2})");
  // The number of the last event seen. Events count from 1 and an answer holds only those after
  // "since", so 0 asks for all of them.
  std::uint64_t since = 0;
  std::vector<std::uint64_t> seqs;
  json::Value last;
  // Each round takes in what is new and moves "since" on before it looks at the status, so the
  // events of the round that brings "complete" are collected too.
  ASSERT_TRUE(eventually([&] {
    last = get(fmt::format("/api/sessions/{}/events?since={}", id, since)).json();
    for (const json::Value& e : *last["events"].as_array()) {
      seqs.push_back(*e["seq"].as_u64());
      since = seqs.back();
    }
    return last["status"] == json::Value("complete");
  }));
  // The finishing page may be the one that brought the last events.
  json::Value rest = get(fmt::format("/api/sessions/{}/events?since={}", id, since)).json();
  EXPECT_TRUE(rest["events"].as_array()->empty()) << "events after the finished status: " << rest.dump();
  // Numbers that run 1, 2, 3 without a break prove three things at once: nothing lost, nothing
  // sent twice, nothing out of order. A lost third event would give 1, 2, 4 and fail at index 2.
  for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i + 1);
  // Without this, a song with no events at all would pass the loop above unnoticed.
  EXPECT_FALSE(seqs.empty());

  json::Value record = get("/api/sessions/" + id).json();
  EXPECT_EQ(record["id"], json::Value(id));
  EXPECT_EQ(record["status"], json::Value("complete"));
}

// The last field has two readings, chosen by the status: the number of the first event returned
// for 200, the error text otherwise.
struct SinceCase {
  std::string name, query;
  int status;
  std::string first_seq_or_error;
};
void PrintTo(const SinceCase& c, std::ostream* os) { *os << c.query; }
class Since : public RoutesTest, public ::testing::WithParamInterface<SinceCase> {};

// "since" is exclusive: a client passes the last number it has, so 2 makes event 3 the first one
// returned.
TEST_P(Since, ReadsFromItsNumber) {
  start(kRun);
  std::string id = finished_song();
  const SinceCase& c = GetParam();
  Answer a = get(fmt::format("/api/sessions/{}/events{}", id, c.query));
  ASSERT_EQ(a.status, c.status) << a.body;
  if (c.status == 200) {
    // Takes the first event unchecked, so the scripted song has to log at least three events for
    // the row that starts after the second.
    EXPECT_EQ((*a.json()["events"].as_array())[0]["seq"].dump(), c.first_seq_or_error) << a.body;
  } else {
    EXPECT_EQ(a.json()["error"], json::Value(c.first_seq_or_error));
  }
}

// A negative number means from the beginning. "%2B1" decodes to "+1" and is taken as 1, but "%201"
// is " 1" and refused: unlike the bounds of a PCM range, this number may not have spaces around
// it. The huge value has 20 digits and exceeds the largest 64-bit number, 18446744073709551615.
INSTANTIATE_TEST_SUITE_P(Table, Since,
                         ::testing::Values(SinceCase{"Absent", "", 200, "1"}, SinceCase{"Negative", "?since=-4", 200, "1"},
                                           SinceCase{"Two", "?since=2", 200, "3"},
                                           SinceCase{"Plus", "?since=%2B1", 200, "2"},
                                           SinceCase{"Letters", "?since=x", 400, "invalid digit found in string"},
                                           SinceCase{"Spaced", "?since=%201", 400, "invalid digit found in string"},
                                           SinceCase{"Empty", "?since=", 400, "cannot parse integer from empty string"},
                                           SinceCase{"Huge", "?since=99999999999999999999", 400,
                                                     "number too large to fit in target type"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(RoutesTest, AQueuedSongHasNoEventsYetAndProgressOnRequest) {
  start();
  // Without "run" in the script this song does not end by itself, which keeps the second one
  // queued for as long as the test needs.
  create();                   // runs, and holds the worker
  std::string id = create();  // waits behind it, with nothing logged yet
  // A precondition of the test and not its result: the route must give an empty list for a song
  // whose log file does not exist yet, instead of failing to open it.
  ASSERT_FALSE(fs::exists(folder(id) / "events.jsonl"));
  // The "progress" key is there because the query asked for it, and null because the song has not
  // begun.
  EXPECT_EQ(get(fmt::format("/api/sessions/{}/events?progress=1", id)).body,
            R"({"events":[],"status":"queued","progress":null})");
}

// A row is either a refusal, read through its error, or a range, read through its length and first
// sample; the unused fields are left empty or zero.
struct PcmCase {
  std::string name, query;
  int status;
  std::string error;    // for a refusal
  std::size_t frames;   // for a range
  float first;          // left sample of the first frame
};
void PrintTo(const PcmCase& c, std::ostream* os) { *os << c.query; }
class Pcm : public RoutesTest, public ::testing::WithParamInterface<PcmCase> {};

TEST_P(Pcm, RangesOfAFinishedSong) {
  start(kRun);
  std::string id = finished_song();  // 48,000 frames, each holding its number
  const PcmCase& c = GetParam();
  Answer a = get(fmt::format("/api/sessions/{}/pcm{}", id, c.query));
  ASSERT_EQ(a.status, c.status) << a.body;
  if (c.status != 200) {
    EXPECT_EQ(a.json()["error"], json::Value(c.error));
    return;
  }
  EXPECT_EQ(a.header("Content-Type"), "application/octet-stream");
  // A frame is 8 bytes: two 32-bit floats, left then right. Ten frames therefore make a body of 80
  // bytes.
  ASSERT_EQ(a.body.size(), c.frames * 8);
  // An empty range is a valid answer without any sample to read.
  if (c.frames) {
    float left;
    // Copied out byte by byte because the body is only a string of characters; reading it through
    // a float pointer would not be allowed. The exact comparison is sound: whole numbers of this
    // size fit a float without rounding.
    std::memcpy(&left, a.body.data(), 4);
    EXPECT_EQ(left, c.first);
  }
  EXPECT_TRUE(files_named(id, "range-").empty()) << "the range file is removed once opened";
}

// The end is exclusive, so 10 to 20 gives ten frames and 47999 to 48000 gives just the last,
// holding 2 * 47999 = 95998. "%20%2B5%20" decodes to " +5 " and is read as 5, whose track sample
// is 10. An end of 48001 is one past what exists and refuses the whole range instead of shortening
// it. A missing end gets the same 404 as an unknown song.
INSTANTIATE_TEST_SUITE_P(
    Table, Pcm,
    ::testing::Values(PcmCase{"TrackByDefault", "?start=10&end=20", 200, "", 10, 20.0f},
                      PcmCase{"Preview", "?start=10&end=20&mix=preview", 200, "", 10, 10.0f},
                      PcmCase{"Empty", "?start=0&end=0", 200, "", 0, 0},
                      PcmCase{"ToTheEnd", "?start=47999&end=48000", 200, "", 1, 2 * 47999.0f},
                      PcmCase{"Trimmed", "?start=%20%2B5%20&end=6", 200, "", 1, 10.0f},
                      PcmCase{"PastTheEnd", "?start=0&end=48001", 400, "PCM range is outside committed samples", 0, 0},
                      PcmCase{"Backwards", "?start=5&end=4", 400, "PCM range is outside committed samples", 0, 0},
                      PcmCase{"BeforeStart", "?start=-1&end=4", 400, "PCM range is outside committed samples", 0, 0},
                      PcmCase{"BadMix", "?start=0&end=1&mix=both", 400,
                              "Track playback requires a completed or stopped session", 0, 0},
                      PcmCase{"BadNumber", "?start=1.5&end=4", 400, "invalid literal for int() with base 10: '1.5'", 0, 0},
                      PcmCase{"NoEnd", "?start=0", 404, "unknown session or range", 0, 0}),
    [](const auto& info) { return info.param.name; });

TEST_F(RoutesTest, ARunningSongPlaysOnlyThePreview) {
  start();
  std::string id = create();
  Answer preview = get(fmt::format("/api/sessions/{}/pcm?start=0&end=0", id));
  // The range is empty because the running song has no samples yet; what counts is the mix chosen.
  // Without a "mix" in the query a finished song gives its track, but a running one gives the
  // preview.
  EXPECT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(sent("pcm").back()["track"], json::Value(false));
  // Asked for by name, the track is refused instead of quietly replaced by the preview.
  Answer track = get(fmt::format("/api/sessions/{}/pcm?start=0&end=0&mix=track", id));
  EXPECT_EQ(track.status, 400);
  EXPECT_EQ(track.json()["error"], json::Value("Track playback requires a completed or stopped session"));
}

// The left sample of each frame of a PCM body.
std::vector<float> left_samples(const std::string& body) {
  // One entry per whole frame of 8 bytes; an empty body gives an empty list. The right samples are
  // skipped.
  std::vector<float> out(body.size() / 8);
  for (std::size_t i = 0; i < out.size(); ++i) std::memcpy(&out[i], body.data() + 8 * i, 4);
  return out;
}

TEST_F(RoutesTest, AFinishedSongsTrackMixIsKeptAndServedWithoutTheWorker) {
  start(kRun);
  std::string id = finished_song();
  // Made as the song finished, before anyone asks, and moved into place whole.
  EXPECT_TRUE(eventually([&] {
    // The ending matters as much as the count: a single file under another name could be a mix
    // still being written.
    const auto kept = files_named(id, "listening-");
    return kept.size() == 1 && kept[0].ends_with(".f32");
  }));
  Answer first = get(fmt::format("/api/sessions/{}/pcm?start=100&end=103", id));
  ASSERT_EQ(first.status, 200) << first.body;
  // Frames 100, 101 and 102, each doubled in the track mix.
  EXPECT_EQ(left_samples(first.body), (std::vector<float>{200, 202, 204}));
  ASSERT_EQ(files_named(id, "listening-").size(), 1u);
  // The kept file is the whole song at 8 bytes a frame, 384,000 bytes, and not just the range that
  // was asked for.
  EXPECT_EQ(fs::file_size(folder(id) / files_named(id, "listening-")[0]), 48'000u * 8);
  // The range above must have found the mix made at the end of the song and not have asked for a
  // second one.
  EXPECT_EQ(sent("listening_mix").size(), 1u);

  // Later ranges, and byte ranges of them, cost no worker call.
  Answer later = get(fmt::format("/api/sessions/{}/pcm?start=47998&end=48000", id));
  EXPECT_EQ(left_samples(later.body), (std::vector<float>{2 * 47998.0f, 2 * 47999.0f}));
  // The byte range applies to the answer for frames 10 to 20, not to the file on disk. That answer
  // is 80 bytes long; bytes 8 to 15, both included, are its second frame, frame 11, whose track
  // sample is 22.
  Answer part = call("GET", fmt::format("/api/sessions/{}/pcm?start=10&end=20", id), "", {{"Range", "bytes=8-15"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header("Content-Range"), "bytes 8-15/80");
  EXPECT_EQ(left_samples(part.body), (std::vector<float>{22}));
  // The last byte has number 79, so a range from 80 on holds nothing. The refusal names the full
  // length so that the client can ask again.
  Answer beyond = call("GET", fmt::format("/api/sessions/{}/pcm?start=10&end=20", id), "", {{"Range", "bytes=80-"}});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.header("Content-Range"), "bytes */80");
  EXPECT_EQ(sent("listening_mix").size(), 1u);
  // No range so far has gone through the worker: they were all cut from the kept file.
  EXPECT_TRUE(sent("pcm").empty());

  // A download reads the kept mix.
  EXPECT_EQ(get(fmt::format("/api/sessions/{}/wav", id)).status, 200);
  // The worker is given the name of the kept file, so the export need not compute the mix a second
  // time.
  EXPECT_EQ(sent("export").back()["mix"], json::Value(files_named(id, "listening-")[0]));

  // A changed recording gets a new mix, and the old one goes.
  const std::string old_mix = files_named(id, "listening-")[0];
  {
    std::ofstream recording(folder(id) / "audio.f32", std::ios::binary | std::ios::trunc);
    // Two samples for each of the 48,000 frames, so the new recording has exactly the size of the
    // old one and the size cannot reveal the change.
    const std::vector<float> ones(2 * 48'000, 1.0f);
    recording.write(reinterpret_cast<const char*>(ones.data()), static_cast<std::streamsize>(ones.size() * 4));
  }
  // Moves the time of the last change forward by a clear step. The rewrite alone could fall within
  // the resolution of the file system's clock, and with the size unchanged the old mix would still
  // look current.
  fs::last_write_time(folder(id) / "audio.f32", fs::last_write_time(folder(id) / "audio.f32") + 2s);
  // The worker computes the range until the new mix is kept, which it may
  // be already when the range reaches the worker's lane; never the old mix.
  EXPECT_EQ(left_samples(get(fmt::format("/api/sessions/{}/pcm?start=5&end=6", id)).body), (std::vector<float>{2}));
  // Either 0 or 1, depending on whether the new mix was ready when the range was asked for; the
  // checks below compare with this number instead of a fixed one.
  const std::size_t computed = sent("pcm").size();
  EXPECT_LE(computed, 1u);
  // Waits for the exchange to be complete: still a single kept mix, but under a new name, so the
  // old file has been removed and not just passed over.
  EXPECT_TRUE(eventually([&] {
    const auto kept = files_named(id, "listening-");
    return kept.size() == 1 && kept[0] != old_mix && kept[0].ends_with(".f32");
  }));
  EXPECT_EQ(sent("listening_mix").size(), 2u);
  EXPECT_EQ(left_samples(get(fmt::format("/api/sessions/{}/pcm?start=7&end=8", id)).body), (std::vector<float>{2}));
  // Once the new mix is in place, ranges come from the file again and the count stays where it
  // was.
  EXPECT_EQ(sent("pcm").size(), computed);

  // A deleted song takes its kept mix with it.
  Answer deleted = post("/api/library", fmt::format(R"({{"action":"delete_song","id":"{}"}})", id));
  // The doubled braces in the request are fmt's way of writing one literal brace.
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_FALSE(fs::exists(folder(id)));
}

// A finished song of an earlier pass is checked by its files before its
// first range, never by the worker, which may be busy or stopped: its audio
// there is a range, whatever the worker would say; its audio gone is none.
TEST_F(RoutesTest, ASongOfAnEarlierPassIsCheckedBeforeItsFirstRange) {
  start(kRun);
  // Made and played once in the first pass, so both the song and its range are known to be good
  // before the restart.
  const std::string id = finished_song();
  const std::string range = fmt::format("/api/sessions/{}/pcm?start=0&end=2", id);
  ASSERT_EQ(get(range).status, 200);
  // Ends the first pass but leaves the folder, so the next start() opens a store that already
  // holds the song.
  stop();

  // This worker would report the song as missing if it were asked. The three 200 answers below
  // therefore also show that its opinion played no part.
  start(js(R"({"missing":true})"));
  // A baseline instead of zero, so that requests recorded before this point do not count.
  const std::size_t before = sent("validate").size();
  EXPECT_EQ(get(range).status, 200);
  EXPECT_EQ(get(fmt::format("/api/sessions/{}/events?since=0", id)).status, 200);
  EXPECT_EQ(get(fmt::format("/api/sessions/{}", id)).status, 200);
  EXPECT_EQ(sent("validate").size(), before) << "the worker is not asked";

  // The range asks for two frames and the file now holds one, so the audio no longer covers the
  // song. The answer is the 404 of a missing song, again without a question to the worker.
  fs::resize_file(folder(id) / "audio.f32", 8);  // one frame of the song's frames left
  Answer gone = get(range);
  EXPECT_EQ(gone.status, 404) << gone.body;
  EXPECT_EQ(sent("validate").size(), before);
}

TEST_F(RoutesTest, ATrackRangeIsAnsweredWhenItsMixCannotBeKept) {
  // As on a full disk: the worker cannot write the mix, and the range comes
  // through a memory file instead, leaving nothing in the song folder.
  start(js(R"({"run":true,"pattern":true,"frames":48000,"refuse":{"listening_mix":"No space left on device"}})"));
  // The song still reaches "complete": a mix that cannot be kept does not fail the song it belongs
  // to.
  std::string id = finished_song();
  // Everything in the folder, to be compared after the range; a temporary file left behind under
  // any name would show up.
  const auto before = files_named(id, "");
  Answer range = get(fmt::format("/api/sessions/{}/pcm?start=7&end=9", id));
  ASSERT_EQ(range.status, 200) << range.body;
  // Track samples, twice the frame numbers 7 and 8, so the fallback gives the same sound as the
  // kept mix would.
  EXPECT_EQ(left_samples(range.body), (std::vector<float>{14, 16}));
  EXPECT_EQ(sent("pcm").back()["track"], json::Value(true));
  EXPECT_EQ(files_named(id, ""), before);
  EXPECT_EQ(sent("export").size(), 0u);
  EXPECT_EQ(get(fmt::format("/api/sessions/{}/flac", id)).status, 200);
  // Without a kept mix the request must carry no "mix" key at all, or the worker would look for a
  // file that is not there.
  EXPECT_EQ(sent("export").back().find("mix"), nullptr) << "the download computes the mix itself";
}

TEST_F(RoutesTest, PreviewRangesComeFromTheRecordingUnlessTheyNeedBridging) {
  start(kRun);
  std::string id = finished_song();  // frames from 33 on hold samples beyond full scale
  // Both frames hold ordinary samples, so the service can cut them straight from the recording,
  // and the worker hears nothing of it.
  Answer plain = get(fmt::format("/api/sessions/{}/pcm?start=10&end=12&mix=preview", id));
  EXPECT_EQ(left_samples(plain.body), (std::vector<float>{10, 11}));
  EXPECT_TRUE(sent("pcm").empty());
  // A sample the worker must bridge sends that range, and only that one, to it.
  {
    // Opened for reading and writing so that the file keeps its content; opened for writing alone
    // it would be emptied.
    std::fstream recording(folder(id) / "audio.f32", std::ios::binary | std::ios::in | std::ios::out);
    // Frame 20 starts at byte 160. The 4 bytes written there replace its left sample only, and one
    // bad sample is enough to need bridging.
    recording.seekp(8 * 20);
    const float huge = 1e9f;
    recording.write(reinterpret_cast<const char*>(&huge), 4);
  }
  // The first two ranges include the damaged frame 20. The third leaves it out but reaches frame
  // 33, the first one beyond full scale. All three therefore go to the worker, which makes three
  // calls.
  for (const char* range : {"start=19&end=21", "start=0&end=30", "start=30&end=34"}) {
    EXPECT_EQ(get(fmt::format("/api/sessions/{}/pcm?{}&mix=preview", id, range)).status, 200);
  }
  EXPECT_EQ(sent("pcm").size(), 3u);
  EXPECT_EQ(sent("pcm").back()["track"], json::Value(false));
  // Starts one frame after the damaged one. It is served from the recording, so the decision is
  // made for the range asked for and not for the song as a whole.
  EXPECT_EQ(left_samples(get(fmt::format("/api/sessions/{}/pcm?start=21&end=23&mix=preview", id)).body),
            (std::vector<float>{21, 22}));
  EXPECT_EQ(sent("pcm").size(), 3u);
}

TEST_F(RoutesTest, OneRangeIsAtMostThirtyTwoSeconds) {
  // The limit is 32 * 48,000 = 1,536,000 frames, and the song is one frame longer so that both
  // sides of the limit can be tried.
  start(js(R"({"run":true,"frames":1536001})"));
  std::string id = finished_song();
  // Starting at frame 1 makes the length exactly the limit, which is still allowed, and gives a
  // body of 12,288,000 bytes. The next request starts at 0, is one frame longer, and is refused.
  Answer whole = get(fmt::format("/api/sessions/{}/pcm?start=1&end=1536001", id));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), 1'536'000u * 8);
  EXPECT_EQ(get(fmt::format("/api/sessions/{}/pcm?start=0&end=1536001", id)).status, 400);
}

TEST_F(RoutesTest, AClientLeavingMidStreamLeavesTheServiceHealthy) {
  start(js(R"({"run":true,"frames":1536000})"));
  std::string id = finished_song();
  // Repeated a few times so that something lost on each broken transfer, such as a thread or an
  // open file, has a chance to show in the request that follows.
  for (int i = 0; i < 4; ++i) {
    httplib::Client c("127.0.0.1", port);
    std::size_t got = 0;
    // Returning false from the receiver makes httplib give up the transfer. That happens after
    // 100,000 of about 12.3 million bytes, so the service is certain to be still sending.
    auto r = c.Get(fmt::format("/api/sessions/{}/pcm?start=0&end=1536000", id).c_str(),
                   [&](const char*, std::size_t n) { return (got += n) < 100'000; });
    EXPECT_FALSE(r);
  }
  EXPECT_EQ(get("/api/identity").status, 200);
  // Polled and not checked at once, because the service notices the lost connection in its own
  // time.
  EXPECT_TRUE(eventually([&] { return files_named(id, "range-").empty(); }));
}

// The format is at the same time the last part of the path, the ending of the download's name and
// the name of the test.
struct ExportCase {
  std::string format, type;
};
void PrintTo(const ExportCase& c, std::ostream* os) { *os << c.format; }
class Export : public RoutesTest, public ::testing::WithParamInterface<ExportCase> {};

TEST_P(Export, DownloadsUnderTheTitle) {
  start(kRun);
  // The title has a letter outside ASCII and spaces. The download therefore carries two names: a
  // plain one from the first 8 characters of the id, and the title in percent-encoded UTF-8, where
  // é is C3 A9 and a space is 20.
  std::string id = finished_song(R"({"caption":"Café de nuit"})");
  const ExportCase& c = GetParam();
  Answer a = get(fmt::format("/api/sessions/{}/{}", id, c.format));
  ASSERT_EQ(a.status, 200) << a.body;
  // The fake worker writes the format and the frame count as the file's content, which shows that
  // the file of the right format and the full length was sent.
  EXPECT_EQ(a.body, fmt::format("{} 48000", c.format));
  EXPECT_EQ(a.header("Content-Type"), c.type);
  // The client library decodes percent signs in header values: read the
  // header as it is on the wire.
  EXPECT_NE(raw_get(port, fmt::format("/api/sessions/{}/{}", id, c.format)).find(
                fmt::format("Content-Disposition: attachment; filename=\"tunewick-{}.{}\"; filename*=UTF-8''Caf%C3%A9%20de%20nuit.{}\r\n",
                            id.substr(0, 8), c.format, c.format)),
            std::string::npos);
  // The exported file is only a stage on the way to the client and must not pile up in the song
  // folder.
  EXPECT_TRUE(files_named(id, "export-").empty());
}

TEST_F(RoutesTest, TheDownloadNameKeepsNoDirectionControlOrLeadingDash) {
  start(kRun);
  // The escape is left for the JSON parser to decode. U+202E turns the direction of the text that
  // follows, which can make a name appear to have another ending. It is dropped together with the
  // leading dash, and the dot inside the title is encoded as %2E, so the only bare dot is the one
  // before the real ending.
  std::string id = finished_song(R"({"caption":"-evil\u202egalf.exe"})");
  EXPECT_NE(raw_get(port, fmt::format("/api/sessions/{}/flac", id)).find(
                fmt::format("filename*=UTF-8''evilgalf%2Eexe.flac\r\n")),
            std::string::npos)
      << raw_get(port, fmt::format("/api/sessions/{}/flac", id));
}

INSTANTIATE_TEST_SUITE_P(Table, Export,
                         ::testing::Values(ExportCase{"wav", "audio/wav"}, ExportCase{"mp3", "audio/mpeg"},
                                           ExportCase{"flac", "audio/flac"}),
                         [](const auto& info) { return info.param.format; });

TEST_F(RoutesTest, ASongWithoutAudioHasNoExport) {
  start();
  std::string id = create();
  // The song is still running and has no samples, so the refusal comes from the service itself and
  // no export reaches the worker.
  Answer a = get(fmt::format("/api/sessions/{}/wav", id));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.json()["error"], json::Value("This version has no audio yet"));
  EXPECT_TRUE(sent("export").empty());
}

// ---- song paths and controls --------------------------------------------------

struct PathCase {
  std::string name, method, path;
  int status;
  std::string error;  // "" for the 404 page
};
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.method << " " << c.path; }
class SongPath : public RoutesTest, public ::testing::WithParamInterface<PathCase> {};

// Has the form of an id, 32 lower-case hexadecimal digits, so it passes the path check and fails
// only in the lookup. It stands above the table that builds its paths from it, as variables of one
// file are initialized in their order.
const std::string kUnknown = "0123456789abcdef0123456789abcdef";

// An empty error means the general 404 page, where the path matched no route; a text means that a
// route was found and answered in JSON.
TEST_P(SongPath, IsRefused) {
  start();
  const PathCase& c = GetParam();
  Answer a = call(c.method, c.path, "");
  EXPECT_EQ(a.status, c.status) << a.body;
  if (c.error.empty()) {
    EXPECT_NE(a.body.find(kNotFoundPage), std::string::npos) << a.body;
  } else {
    EXPECT_EQ(a.json()["error"], json::Value(c.error));
  }
}

// The rows show which check comes first. For GET an unknown action gives the 404 page without a
// word about the song, and a known action on an unknown song gives a JSON 404. For POST the song
// is looked up first: an unknown one gives 400 with its id in quotes, even for an action that has
// no POST route.
INSTANTIATE_TEST_SUITE_P(
    Table, SongPath,
    ::testing::Values(PathCase{"TrailingSlash", "GET", "/api/sessions/" + kUnknown + "/", 404, ""},
                      PathCase{"UpperCaseId", "GET", "/api/sessions/0123456789ABCDEF0123456789abcdef", 404, ""},
                      PathCase{"UnknownAction", "GET", "/api/sessions/" + kUnknown + "/lyrics", 404, ""},
                      PathCase{"SecondSlash", "GET", "/api/sessions/" + kUnknown + "/events/", 404, ""},
                      PathCase{"ShortId", "GET", "/api/sessions/0123", 404, ""},
                      PathCase{"UnknownSongGet", "GET", "/api/sessions/" + kUnknown + "/events", 404,
                               "unknown session or range"},
                      PathCase{"UnknownSongControl", "POST", "/api/sessions/" + kUnknown + "/stop", 400, "'" + kUnknown + "'"},
                      PathCase{"UnknownSongPostLooksUpFirst", "POST", "/api/sessions/" + kUnknown + "/events", 400,
                               "'" + kUnknown + "'"},
                      PathCase{"UnknownSongCover", "GET", "/api/sessions/" + kUnknown + "/cover", 404,
                               "unknown session or range"}),
    [](const auto& info) { return info.param.name; });

TEST_F(RoutesTest, PostOfAnActionWithoutAPostRouteIsNotFoundAfterTheLookup) {
  start();
  // With a song that exists, the lookup succeeds and the missing route shows, which the same path
  // with an unknown id cannot reach.
  std::string id = create();
  Answer a = post(fmt::format("/api/sessions/{}/events", id), "{}");
  EXPECT_EQ(a.status, 404);
  EXPECT_NE(a.body.find(kNotFoundPage), std::string::npos);
}

TEST_F(RoutesTest, StopGoesToTheServiceCore) {
  start();
  std::string id = create();
  // A body of null is accepted, since this action needs nothing from it.
  Answer stopped = post(fmt::format("/api/sessions/{}/stop", id), "null");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(stopped.json()["id"], json::Value(id));
  // The song is running in the worker, so stopping it takes one cancel request there and not just
  // a change in the store.
  ASSERT_EQ(sent("cancel").size(), 1u);
}

// ---- covers -------------------------------------------------------------------

TEST_F(RoutesTest, ADraftCoverIsPaintedOnceAndTheFinalOneForTheFinishedSong) {
  start();
  // The seed is chosen so that it can be recognized in the picture the fake worker paints.
  std::string id = create(R"({"caption":"rain","seed":9})");
  Answer draft = get(fmt::format("/api/sessions/{}/cover", id));
  ASSERT_EQ(draft.status, 200) << draft.body;
  EXPECT_EQ(draft.header("Content-Type"), "image/png");
  // The fake picture is the PNG signature followed by the seed and the number of frames the cover
  // was painted for: 0 while the song has no audio.
  EXPECT_EQ(draft.body, std::string("\x89PNG\r\n\x1a\n", 8) + "[9, 0]");
  EXPECT_EQ(get(fmt::format("/api/sessions/{}/cover", id)).body, draft.body);
  // The second request got the same bytes without a new call, so the draft was kept.
  EXPECT_EQ(sent("cover").size(), 1u);
  EXPECT_TRUE(sent("validate").empty()) << "a cover never makes the worker load the song";

  // Lets the running song go to its end. The draft must not outlive this: the final cover is
  // painted for the finished song and shows 48000 frames instead of 0.
  ASSERT_TRUE(app->engine()->call("play", json::Value::object()));
  ASSERT_TRUE(eventually([&] { return get(fmt::format("/api/sessions/{}/events", id)).json()["status"] == json::Value("complete"); }));
  Answer final = get(fmt::format("/api/sessions/{}/cover", id));
  EXPECT_EQ(final.body, std::string("\x89PNG\r\n\x1a\n", 8) + "[9, 48000]");
  EXPECT_TRUE(fs::exists(folder(id) / "cover-3.png"));
}

// The signature with some text after it, not a picture that could be decoded. That is enough here,
// as the upload route accepts it and the bytes are served back as they came.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "picture";

TEST_F(RoutesTest, UploadedCoversCountAndTheLastOneIsServed) {
  start();
  std::string id = create();
  Answer first = call("POST", fmt::format("/api/sessions/{}/cover", id), kPng + "1", {}, "image/png");
  ASSERT_EQ(first.status, 200) << first.body;
  // The second body differs in its last character only, so the test can tell which of the two
  // uploads is served.
  Answer second = call("POST", fmt::format("/api/sessions/{}/cover", id), kPng + "2", {}, "image/png");
  ASSERT_EQ(second.status, 200) << second.body;
  // The address carries the number of the upload. It changes with each new cover, so a page that
  // shows it does not stay with the picture it already has.
  EXPECT_EQ(second.json()["cover"], json::Value(fmt::format("/api/sessions/{}/cover?v=upload2", id))) << second.body;
  Answer served = get(fmt::format("/api/sessions/{}/cover", id));
  EXPECT_EQ(served.body, kPng + "2");
  EXPECT_EQ(served.header("Content-Type"), "image/png");
  // The count is part of the saved song, so it goes on from 2 after a restart instead of giving
  // out an old number again.
  EXPECT_EQ(slurp(folder(id) / "song.json").find("\"cover_version\":2") != std::string::npos, true)
      << slurp(folder(id) / "song.json");
  // An uploaded cover takes the place of a painted one, and the worker has nothing to paint.
  EXPECT_TRUE(sent("cover").empty());
}

struct CoverUploadCase {
  std::string name, type, body, error;
};
void PrintTo(const CoverUploadCase& c, std::ostream* os) { *os << c.name; }
class CoverUpload : public RoutesTest, public ::testing::WithParamInterface<CoverUploadCase> {};

// A refused upload must leave no file behind, and the error names the type exactly as it was sent.
TEST_P(CoverUpload, IsRefused) {
  start();
  std::string id = create();
  const CoverUploadCase& c = GetParam();
  Answer a = call("POST", fmt::format("/api/sessions/{}/cover", id), c.body, {}, c.type.empty() ? nullptr : c.type.c_str());
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_EQ(a.json()["error"], json::Value(c.error));
  EXPECT_TRUE(files_named(id, "cover-upload").empty());
}

// The type has to match a known one exactly: a parameter after it is refused even though the bytes
// would fit. The bytes are then held against the type named, not against all known ones, so the
// start of a JPEG file is refused under the WebP type.
INSTANTIATE_TEST_SUITE_P(
    Table, CoverUpload,
    ::testing::Values(CoverUploadCase{"OtherType", "image/gif", "GIF89a", "'image/gif'"},
                      CoverUploadCase{"TypeWithParameters", "image/png; q=1", kPng, "'image/png; q=1'"},
                      CoverUploadCase{"BytesOfAnotherKind", "image/png", "<svg onload=alert(1)>",
                                      "The cover must be a PNG, JPEG or WebP image of the type it names"},
                      CoverUploadCase{"JpegNamedWebp", "image/webp", "\xff\xd8\xff\xe0",
                                      "The cover must be a PNG, JPEG or WebP image of the type it names"}),
    [](const auto& info) { return info.param.name; });

TEST_F(RoutesTest, AStoredCoverNameOutsideTheFolderIsRefused) {
  start();
  std::string id = create();
  // A path out of the folder, the parent folder itself and an absolute path, the three ways a name
  // could lead elsewhere.
  for (const char* name : {"../session.json", "..", "/etc/passwd"}) {
    // Written straight into the store, since the upload route makes its own file names. The check
    // therefore has to happen when the cover is read, whatever the stored song says.
    change(id, [&](Job& j) { j.song.set("cover_upload", name); });
    Answer a = get(fmt::format("/api/sessions/{}/cover", id));
    EXPECT_EQ(a.status, 400) << name;
    EXPECT_EQ(a.json()["error"], json::Value("Invalid cover path")) << name;
  }
}

// ---- score and timings --------------------------------------------------------

TEST_F(RoutesTest, AScoreInTheLogIsAnsweredWithoutTheWorker) {
  start(kRun);
  std::string id = finished_song();
  // Adds two events to the finished song's log: an early version of the score and the final one.
  // The event, not its position alone, decides which counts.
  app->store.with([&](Store& s) {
    ASSERT_TRUE(s.save(*s.get(id), {js(R"({"event":"abc","text":"X:1"})"), js(R"({"event":"abc_final","text":"  X:2\nK:G\n"})")}));
  });
  Answer a = post(fmt::format("/api/sessions/{}/score", id));
  ASSERT_EQ(a.status, 200) << a.body;
  // The final text is used with the space around it trimmed, and "X:1" of the early version is
  // gone. The song has 48,000 frames, hence 1 second.
  EXPECT_EQ(a.body, R"({"abc":"X:2\nK:G","source":"song","seconds":1})");
  EXPECT_TRUE(sent("score").empty());
}

TEST_F(RoutesTest, AScoreIsTranscribedOnceTheAddOnIsReady) {
  // Two songs are needed: the first plays to its end, and the second, made after "run" is switched
  // off, stays running for the refusal that follows.
  start(kRun);
  std::string unfinished = create();
  ASSERT_TRUE(app->engine()->call("script", js(R"({"run":false})")));
  std::string running = create();
  Answer early = post(fmt::format("/api/sessions/{}/score", running));
  EXPECT_EQ(early.json()["error"], json::Value("Wait until the song has finished")) << early.body;

  std::string id = unfinished;
  ASSERT_TRUE(eventually([&] { return get(fmt::format("/api/sessions/{}/events", id)).json()["status"] == json::Value("complete"); }));
  Answer none = post(fmt::format("/api/sessions/{}/score", id));
  // Status 409 and the "install" mark tell the page that the song is fine and only the add-on is
  // lacking, unlike the refusal of a running song.
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.body, R"({"error":"Install SheetSage2 first","install":true})");

  // A saved folder alone is not enough: the worker has to confirm that the add-on works, so the
  // answer stays 409 and no transcription is asked for.
  ASSERT_TRUE(settings::merge(js(R"({"sheetsage2":"/tmp/addon"})")));
  EXPECT_EQ(post(fmt::format("/api/sessions/{}/score", id)).status, 409) << "the add-on is not ready";
  EXPECT_TRUE(sent("score").empty());

  ASSERT_TRUE(app->engine()->call("script", js(R"({"cover_ready":true})")));
  Answer made = post(fmt::format("/api/sessions/{}/score", id));
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.body, R"({"abc":"X:1\nK:C\nCDEF|","source":"sheetsage2","seconds":1.0,"transcribe_seconds":1.5})");
  // The worker is told the folder from the settings; the request itself did not name one.
  EXPECT_EQ(sent("score").at(0)["folder"], json::Value("/tmp/addon"));

  // The transcribed score is now kept with the song. The second answer reports "song" as its
  // source and costs no further call.
  Answer again = post(fmt::format("/api/sessions/{}/score", id));
  EXPECT_EQ(again.json()["source"], json::Value("song")) << again.body;
  EXPECT_EQ(sent("score").size(), 1u);
}

// The line is what the file must hold afterwards, which may differ from the body sent, as the
// number is brought into one form first.
struct TimingCase {
  std::string name, body;
  bool ok;
  std::string line;
};
void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.body; }
class Timing : public RoutesTest, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(Timing, IsRecordedWhenValid) {
  start();
  std::string id = create();
  const TimingCase& c = GetParam();
  Answer a = post(fmt::format("/api/sessions/{}/metrics", id), c.body);
  if (c.ok) {
    EXPECT_EQ(a.body, R"({"recorded":true})");
    // The whole file is compared, so the service may add no further fields and must end the entry
    // with a line break.
    EXPECT_EQ(slurp(folder(id) / "client_metrics.jsonl"), c.line + "\n");
  } else {
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.json()["error"], json::Value("invalid browser timing"));
    // Refused input does not even create the file.
    EXPECT_FALSE(fs::exists(folder(id) / "client_metrics.jsonl"));
  }
}

// The seconds may be a number, a text with spaces around it, or true, which counts as 1: " 2.5 "
// is recorded as 2.5. Refused are negative and infinite values, a text with two signs, a missing
// value and a kind that is not known.
INSTANTIATE_TEST_SUITE_P(
    Table, Timing,
    ::testing::Values(TimingCase{"Number", R"({"kind":"abc_buffer","seconds":0.25})", true, R"({"kind":"abc_buffer","seconds":0.25})"},
                      TimingCase{"Text", R"({"kind":"audio_playable","seconds":" 2.5 "})", true,
                                 R"({"kind":"audio_playable","seconds":2.5})"},
                      TimingCase{"True", R"({"kind":"audio_buffer","seconds":true})", true,
                                 R"({"kind":"audio_buffer","seconds":1})"},
                      TimingCase{"Negative", R"({"kind":"abc_buffer","seconds":-1})", false, ""},
                      TimingCase{"Infinite", R"({"kind":"abc_buffer","seconds":"inf"})", false, ""},
                      TimingCase{"DoubleSign", R"({"kind":"abc_buffer","seconds":"+-1"})", false, ""},
                      TimingCase{"NewKind", R"({"kind":"page_load","seconds":1})", false, ""},
                      TimingCase{"NoSeconds", R"({"kind":"abc_buffer"})", false, ""}),
    [](const auto& info) { return info.param.name; });

// ---- settings, shutdown, model wake and initialize -------------------------

// A fixture whose home folder and models folders live in the test's folder.
class ControlRoutes : public RoutesTest {
 protected:
  // The base comes first, as it makes the folder used below. HOME then points into it, so that
  // paths with "~" and programs installed under the home folder are looked for there and not in
  // the user's own.
  void SetUp() override {
    RoutesTest::SetUp();
    if (const char* home = std::getenv("HOME")) saved_home = home;
    fs::create_directories(root / "home");
    ::setenv("HOME", (root / "home").c_str(), 1);
    launch_options = js(fmt::format(R"({{"models":"{}","out":"{}"}})", (root / "models").string(), (root / "out").string()));
    // "saved" holds the launch choices this pass was started with. A settings change is merged
    // into them and compared with them to see whether the model changes.
    launch_record = js(R"({"model":"brevix","loop_depth":2,"saved":{"mode":"auto","model":"brevix"}})");
  }
  // The pass ends while HOME still points to the test's folder; only then is the user's own value
  // put back.
  void TearDown() override {
    RoutesTest::TearDown();
    if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
  }

  // A models folder holding these model folders, each with its config.
  fs::path models_with(std::initializer_list<std::string_view> folders, const std::string& name = "models2") {
    // A second name gives a second folder, so a test can have a complete one and an incomplete one
    // side by side.
    const fs::path at = root / name;
    for (std::string_view f : folders) {
      fs::create_directories(at / f);
      std::ofstream(at / f / "config.json") << "{}";
    }
    // Needed for an empty list, where the loop has made nothing.
    fs::create_directories(at);
    return at;
  }
  // The launch part is inserted as JSON text. An empty one leaves the key out altogether, while
  // "null" sends the key with a null value, which is a case of its own in the table of queued
  // songs.
  std::string settings_body(const fs::path& models, std::string_view audio, std::string_view launch = "") {
    std::string body = fmt::format(R"({{"models":"{}","audio":"{}")", models.string(), audio);
    if (!launch.empty()) body += fmt::format(R"(,"launch":{})", launch);
    return body + "}";
  }
  // Reads the file itself and not the service's view of it. A null value means that no settings
  // file was ever written, which is what the refusals check.
  json::Value saved_settings() const {
    const fs::path file = root / "config" / "tunewick" / "settings.json";
    return fs::exists(file) ? js(slurp(file)) : json::Value();
  }

  std::optional<std::string> saved_home;
};

struct SettingsRefusal {
  std::string name;
  std::string body;  // "{models}" stands for a folder with lm, dit and decoder, "{root}" for the test folder
  std::string message;
  // Marks a pass whose model was given on the command line, where a change through the settings
  // page is refused.
  bool from_cli = false;
};
void PrintTo(const SettingsRefusal& c, std::ostream* os) { *os << c.name; }
class SettingsRefused : public ControlRoutes, public ::testing::WithParamInterface<SettingsRefusal> {};

std::string filled(std::string text, std::string_view key, const std::string& value) {
  // The search goes on behind the text just inserted, so a value that contains the key itself
  // cannot make the loop run for ever.
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
  return text;
}

// One set of folders serves all rows, arranged so that each request fails at the check it is about
// and not at an earlier one. After the refusal there is neither a settings file nor a restart or
// shutdown on the way.
TEST_P(SettingsRefused, LeavesTheSettingsAndThePassAlone) {
  const SettingsRefusal& c = GetParam();
  if (c.from_cli) launch_record.set("model_source", "cli");
  const fs::path models = models_with({"lm", "dit", "decoder"});
  models_with({"lm", "dit"}, "models3");
  // This file exists, so the row that names it is refused for its ending and not for a missing
  // file. It also needs HOME in the test's folder, as the path begins with "~".
  fs::create_directories(root / "home" / "adapters");
  std::ofstream(root / "home" / "adapters" / "style.bin") << "x";
  // A recipe whose model file is present. With it "tiny" passes the recipe check and fails on the
  // server that is not installed, while "big" fails on the recipe.
  fs::create_directories(models / "audio.cpp");
  std::ofstream(models / "audio.cpp" / "tiny.gguf") << "GGUF";
  std::ofstream(models / "audio.cpp" / "tiny.json") << R"({"family":"tunewick","backend":"cpu","path":"tiny.gguf"})";
  start();
  // The models folder is filled in first, then the test folder; the expected message can hold only
  // the former.
  const std::string body = filled(filled(c.body, "{models}", models.string()), "{root}", root.string());
  Answer a = post("/api/settings", body);
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_EQ(a.json()["error"], json::Value(filled(c.message, "{models}", models.string()))) << a.body;
  EXPECT_TRUE(saved_settings().is_null()) << saved_settings().dump();
  EXPECT_FALSE(app->service.shutting_down);
  EXPECT_FALSE(app->service.restart);
}

// A missing key is reported as its name in quotes, and a body that is a list counts as one without
// "models". Both a path that is not absolute and an existing file with another ending get the same
// LoRA message. In the last rows the build named in the message is the requested one, "mine", or
// the default when the request names none.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsRefused,
    ::testing::Values(
        SettingsRefusal{"NoModels", R"({"audio":"/tmp"})", "'models'"},
        SettingsRefusal{"ModelsNotAText", R"({"models":5,"audio":"/tmp"})", "expected str, bytes or os.PathLike object"},
        SettingsRefusal{"NoAudio", R"({"models":"{models}"})", "'audio'"},
        SettingsRefusal{"NotAnObject", R"([1,2])", "'models'"},
        SettingsRefusal{"BadLaunchChoice", R"({"models":"{models}","audio":"{root}/lib","launch":{"mode":"fast"}})",
                        "Unknown mode fast"},
        SettingsRefusal{"RelativeLora",
                        R"({"models":"{models}","audio":"{root}/lib","launch":{"lora":"adapter.safetensors"}})",
                        "Choose an existing local LoRA .safetensors file or adapter folder"},
        SettingsRefusal{"LoraOfAnotherExtension",
                        R"({"models":"{models}","audio":"{root}/lib","launch":{"lora":"~/adapters/style.bin"}})",
                        "Choose an existing local LoRA .safetensors file or adapter folder"},
        SettingsRefusal{"LoraOnACommandLineModel",
                        R"({"models":"{models}","audio":"{root}/lib","launch":{"model":"yue2","lora":null}})",
                        "This service uses command-line model settings. Restart it with --lora", true},
        SettingsRefusal{"NoDecoder", R"({"models":"{root}/models3","audio":"{root}/lib"})",
                        "The models directory must contain the lm, dit and decoder folders"},
        SettingsRefusal{"MissingFamily", R"({"models":"{models}","audio":"{root}/lib","launch":{"model":"yue2"}})",
                        "Install YuE2 first with tunewick setup --model yue2 --models \"{models}\""},
        SettingsRefusal{"AudioCppWithoutItsEngine",
                        R"({"models":"{models}","audio":"{root}/lib","launch":{"model":"audiocpp","audiocpp":"tiny"}})",
                        "Missing audio.cpp server. Install build 97ec89001d49 or select another installed build"},
        SettingsRefusal{"AudioCppWithoutItsRecipe",
                        R"({"models":"{models}","audio":"{root}/lib","launch":{"model":"audiocpp","audiocpp":"big"}})",
                        "Choose an installed audio.cpp model in MODELS/audio.cpp"},
        SettingsRefusal{"AudioCppOnAnotherBuild",
                        R"({"models":"{models}","audio":"{root}/lib",)"
                        R"("launch":{"model":"audiocpp","audiocpp":"tiny","audiocpp_version":"mine"}})",
                        "Missing audio.cpp server. Install build mine or select another installed build"}),
    [](const auto& info) { return info.param.name; });

// An add-on family becomes the launch choice only once its set-up has
// succeeded: its files fetched and its environment prepared, here from the
// loopback hub by a catalogue of the test's own and by the stand-in uv.
TEST_F(ControlRoutes, AnAddOnSelectionIsSavedOnlyOnceItsSetUpSucceeded) {
  // Serves the files on loopback, so the real download code runs without the network.
  testing::LoopbackHub hub;
  std::string text = "[";
  for (const auto& [id, repository, directory, path] :
       {std::tuple{"4B", "o/lm-4b", "orv15/orvane-5Hz-lm-4B", "config.json"},
        std::tuple{"shared", "o/orvane", "orv15", "Qwen3-Embedding-0.6B/config.json"},
        std::tuple{"official-vae", "o/orvane", "orv15", "vae/config.json"},
        std::tuple{"turbo", "o/orvane", "orv15", "orvane-v15-turbo/model.safetensors"}}) {
    // A few bytes stand for the weights. The size and the digest in the catalogue are computed
    // from the same text, so the downloaded file matches its entry.
    const std::string content = std::string(id) + " weights";
    hub.put_in(repository, path, content);
    // The text starts as a single bracket, so a comma goes in front of each entry except the
    // first.
    if (text.size() > 1) text += ",";
    text += fmt::format(
        R"({{"id":"{}","repository":"{}","revision":"{}","directory":"{}","files":[{{"path":"{}","size":{},"sha256":"{}"}}]}})",
        id, repository, std::string(40, 'a'), directory, path, content.size(), sha256_hex(content));
  }
  const addons::Catalogue own = addons::parse_catalogue(text + "]").value();
  // Has to be set before start(), which hands the pointer to App. The service and the set-up below
  // then judge by the same catalogue.
  catalogue = &own;
  fs::create_directories(root / "bin");
  // The link lies in a folder that is put first on PATH below, so a graphics card is found on any
  // machine and reported from smi.txt.
  fs::create_symlink(FAKE_NVIDIA_SMI, root / "bin" / "nvidia-smi");
  std::ofstream(root / "smi.txt") << "0, NVIDIA GeForce RTX 4090, 24576, 24000, 550.54\n";
  testing::ScopedEnv env{{"HF_ENDPOINT", hub.endpoint()},
                         {"HF_TOKEN", std::nullopt},
                         {"HF_TOKEN_PATH", std::nullopt},
                         {"TUNEWICK_PYTHON", std::nullopt},
                         {"TUNEWICK_RUNTIME_DIR", (root / "runtime").string()},
                         {"TUNEWICK_UV", FAKE_UV},
                         {"PATH", (root / "bin").string() + ":/usr/bin:/bin"},
                         {"FAKE_NVIDIA_SMI_OUTPUT", (root / "smi.txt").string()}};
  const fs::path models = models_with({"lm", "dit", "decoder"});
  start();
  const std::string body =
      settings_body(models, (root / "lib").string(), R"({"model":"orvane-1.5","orv_lm":"4B","orv_dit":"turbo"})");
  // The message is the full command for the selection. It names the VAE as well, although the
  // request did not: the choice left out is filled with its default.
  const std::string hint = "Prepare Orvane 1.5 with tunewick setup --model orvane-1.5 --orv-lm 4B --orv-dit turbo "
                           "--orv-vae official --models \"" + models.string() + "\"";

  Answer before = post("/api/settings", body);
  EXPECT_EQ(before.status, 400);
  EXPECT_EQ(before.json()["error"], json::Value(hint)) << before.body;

  // The same selection as in the request, fetched and prepared directly, so that the request can
  // be repeated between the two steps.
  addons::Addons selection;
  selection.orv15 = addons::Orv15::make("4B", {"turbo"}).value();
  std::atomic<bool> stop{false};
  ASSERT_TRUE(selection.download(models, std::nullopt, stop, nullptr, own));
  // The same refusal with the same words: to the settings route a half-prepared family is no
  // better than an absent one.
  Answer files_only = post("/api/settings", body);
  EXPECT_EQ(files_only.status, 400) << "the files are there, the environment is not";
  EXPECT_EQ(files_only.json()["error"], json::Value(hint)) << files_only.body;
  EXPECT_TRUE(saved_settings().is_null()) << saved_settings().dump();
  EXPECT_FALSE(app->service.restart);

  auto set_up = selection.setup(models, std::nullopt, stop, nullptr, nullptr, own, {}, true);
  ASSERT_TRUE(set_up) << set_up.error().chain_text();
  Answer after = post("/api/settings", body);
  ASSERT_EQ(after.status, 202) << after.body;
  const json::Value saved = saved_settings();
  // The choice is saved either as a switch still to be settled or directly, depending on the state
  // of the running models. Both are fine here, so the test looks in whichever place is there.
  const json::Value& launch = saved.find("pending_model") ? saved["pending_model"]["requested"]["launch"] : saved["launch"];
  EXPECT_EQ(launch["model"], json::Value("orvane-1.5")) << saved.dump();
  EXPECT_EQ(launch["orv_dit"], json::Value("turbo")) << saved.dump();
  EXPECT_TRUE(app->service.restart);
}

TEST_F(ControlRoutes, ANewLibraryFolderIsSavedAndTheServiceRestarts) {
  // A quantized language model folder counts as the "lm" part too.
  const fs::path models = models_with({"lm-int4", "dit", "decoder"});
  start();
  // The folder does not exist yet: the route has to expand "~" to the test's home and create it.
  Answer a = post("/api/settings", settings_body(models, "~/songs/new"));
  ASSERT_EQ(a.status, 202) << a.body;
  EXPECT_EQ(a.body, R"({"restarting":true})");
  EXPECT_TRUE(fs::is_directory(root / "home" / "songs" / "new"));
  // The paths are saved in their canonical form, absolute and with links resolved, so both sides
  // must use it where the temporary folder is itself a link. There is no "launch" key, because the
  // request did not name one.
  EXPECT_EQ(saved_settings(), js(fmt::format(R"({{"models":"{}","audio":"{}"}})", fs::canonical(models).string(),
                                             fs::canonical(root / "home" / "songs" / "new").string())));
  // Both flags are needed: one ends this pass, the other says that a new one should follow.
  EXPECT_TRUE(app->service.restart);
  EXPECT_TRUE(app->service.shutting_down);
  // The front end ends the pass on its own.
  ASSERT_EQ(served.wait_for(20s), std::future_status::ready);
}

TEST_F(ControlRoutes, ASecondSettingsChangeWaitsAndFindsTheServiceShuttingDown) {
  const fs::path models = models_with({"lm", "dit", "decoder"});
  // Atomic because the requests arrive on threads of the front end while the test waits on its
  // own.
  std::atomic<int> arrived{0};
  on_request = [&](const Request& request) {
    if (request.path != "/api/settings") return;
    ++arrived;
    arrived.notify_all();
  };
  start();
  std::vector<std::future<Answer>> answers;
  // Holding the lock until both requests are at the router makes them truly compete. Otherwise the
  // first could be finished, and the service closed, before the second is even sent.
  app->queue.exclusively([&] {
    for (const char* library : {"lib1", "lib2"}) {
      answers.push_back(std::async(std::launch::async, [&, library] {
        return post("/api/settings", settings_body(models, (root / library).string()));
      }));
    }
    // Both requests have reached the router, which takes the lifecycle lock
    // held here around the settings route.
    for (int n; (n = arrived.load()) < 2;) arrived.wait(n);
    // Returning releases the lock and lets one request go in. The answers must be collected after
    // this point; waiting for them inside would be a deadlock, as they wait for this lock.
    return 0;
  });
  std::vector<Answer> got;
  for (auto& a : answers) got.push_back(a.get());
  // Which of the two wins is open, so the answers are put in a fixed order by status: the 400
  // first, then the 202.
  std::sort(got.begin(), got.end(), [](const Answer& a, const Answer& b) { return a.status > b.status; });
  ASSERT_EQ(got[0].status, 400) << got[0].body;
  EXPECT_EQ(got[0].json()["error"], json::Value("Service is shutting down"));
  EXPECT_EQ(got[1].status, 202) << got[1].body;
  // Only the first change was saved.
  const json::Value saved = saved_settings();
  const std::string* audio = saved["audio"].as_string();
  ASSERT_TRUE(audio);
  // The two results add up to 1, so the refused request did not even create its library folder.
  EXPECT_EQ(fs::is_directory(root / "lib1") + fs::is_directory(root / "lib2"), 1);
  EXPECT_TRUE(fs::is_directory(*audio)) << *audio;
}

struct SwitchCase {
  std::string name;
  std::string readiness;
  bool pending;  // saved as a switch the next pass settles
};
void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }
class AdapterSwitch : public ControlRoutes, public ::testing::WithParamInterface<SwitchCase> {};

// Adding an adapter to the running model counts as a model change.
TEST_P(AdapterSwitch, IsSavedAsASwitchOnlyOnReadyModels) {
  const SwitchCase& c = GetParam();
  const fs::path models = models_with({"lm", "dit", "decoder"});
  // An empty folder will do: an adapter may be given as a folder, and only its existence is of
  // interest here.
  fs::create_directories(root / "home" / "adapters" / "style");
  // The readiness comes from the worker's info document and is the only thing that differs between
  // the rows.
  start(js(fmt::format(R"({{"info":{{"readiness":"{}"}}}})", c.readiness)));
  Answer a = post("/api/settings", settings_body(models, (root / "lib").string(),
                                                 R"({"model":"brevix","lora":"~/adapters/style"})"));
  ASSERT_EQ(a.status, 202) << a.body;
  const json::Value saved = saved_settings();
  const std::string adapter = fs::canonical(root / "home" / "adapters" / "style").string();
  // The "~" is replaced by the real path before saving, so the next pass does not depend on its
  // own HOME. The scale was not in the request and is filled in as 1.0.
  EXPECT_EQ(saved["launch"]["lora"], json::Value(adapter)) << saved.dump();
  EXPECT_EQ(saved["launch"]["lora_scale"].as_f64(), 1.0) << saved.dump();
  EXPECT_EQ(saved["models"], json::Value(fs::canonical(models).string()));
  if (c.pending) {
    // The way back if the new model fails: the folders this pass runs with and the launch choices
    // it was started from, not those of the request.
    const json::Value& previous = saved["pending_model"]["previous"];
    EXPECT_EQ(previous, js(fmt::format(R"({{"models":"{}","audio":"{}","launch":{{"mode":"auto","model":"brevix"}}}})",
                                       (root / "models").string(), (root / "out").string())))
        << saved.dump();
    // The wanted choices are found in both places, so a reader of the plain "launch" key sees the
    // new model as well.
    EXPECT_EQ(saved["pending_model"]["requested"]["launch"], saved["launch"]);
    // What the next pass finds: the switch it has to settle.
    EXPECT_TRUE(settings::ModelSwitch::pending(settings::read()));
  } else {
    // With models that are still warming up or have failed, the new choices are saved all the
    // same, only without a previous state to go back to.
    EXPECT_EQ(saved.find("pending_model"), nullptr) << saved.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Table, AdapterSwitch,
                         ::testing::Values(SwitchCase{"Ready", "ready", true}, SwitchCase{"Warming", "warming", false},
                                           SwitchCase{"Failed", "failed", false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ControlRoutes, AnInstalledAudioCppRecipeIsSavedAsASwitch) {
  const fs::path models = models_with({"lm", "dit", "decoder"});
  fs::create_directories(models / "audio.cpp");
  std::ofstream(models / "audio.cpp" / "tiny.gguf") << "GGUF";
  std::ofstream(models / "audio.cpp" / "tiny.json") << R"({"family":"tunewick","backend":"cpu","path":"tiny.gguf"})";
  // The build's folder lies under HOME, which is why this test needs the fixture's own home. Its
  // name is the default build, as the request names none.
  const fs::path build = root / "home/.local/share/tunewick/audiocpp/97ec89001d49";
  fs::create_directories(build);
  std::ofstream(build / "audiocpp_server") << "#!/bin/sh\n";
  audio_install::Asset installed;
  // The record has to agree with the file just written: the digest of the same text and its length
  // of 10 bytes, line break included.
  installed.sha256 = sha256_hex("#!/bin/sh\n");
  installed.binary_size = 10;
  ASSERT_TRUE(audio_install::write_record(build, installed));
  start(js(R"({"info":{"readiness":"ready"}})"));
  Answer a = post("/api/settings", settings_body(models, (root / "lib").string(),
                                                 R"({"model":"audiocpp","audiocpp":"tiny"})"));
  ASSERT_EQ(a.status, 202) << a.body;
  const json::Value saved = saved_settings();
  // The request named only the model and the recipe. The mode was carried over from the choices
  // the pass was started with.
  EXPECT_EQ(saved["pending_model"]["requested"]["launch"], js(R"({"mode":"auto","model":"audiocpp","audiocpp":"tiny"})"))
      << saved.dump();
}

TEST_F(ControlRoutes, TheRunningAdapterIsKeptWhenTheModelStays) {
  // The adapter is part of the running pass here, with a scale other than the default, so that
  // losing or resetting it would show.
  launch_record = js(R"({"model":"brevix","loop_depth":2,"saved":{"model":"brevix","lora":"/a/b","lora_scale":0.5}})");
  const fs::path models = models_with({"lm", "dit", "decoder"});
  start();
  ASSERT_EQ(post("/api/settings", settings_body(models, (root / "lib").string(), R"({"mode":"auto"})")).status, 202);
  const json::Value saved = saved_settings();
  // Only the mode was sent; model, adapter and scale come from the saved choices. As none of these
  // changed, it is no model switch and nothing is pending.
  EXPECT_EQ(saved["launch"], js(R"({"mode":"auto","model":"brevix","lora":"/a/b","lora_scale":0.5})")) << saved.dump();
  EXPECT_EQ(saved.find("pending_model"), nullptr);
}

struct QueueCase {
  std::string name;
  std::string launch;
  int status;
  std::string message;
};
void PrintTo(const QueueCase& c, std::ostream* os) { *os << c.name; }
class QueuedVersion : public ControlRoutes, public ::testing::WithParamInterface<QueueCase> {};

TEST_P(QueuedVersion, HoldsBackOnlyChangesOfWhatItWillRunWith) {
  const QueueCase& c = GetParam();
  const fs::path models = models_with({"lm", "dit", "decoder"});
  start(kRun);
  const std::string id = finished_song();
  // Turns the finished song back into a waiting one in the store alone. The worker knows nothing
  // of it, so it does not start and stays queued while the settings are changed.
  change(id, [](Job& j) {
    j.status = SongStatus::queued;
    j.admitted = true;
  });
  Answer a = post("/api/settings", settings_body(models, (root / "lib").string(), c.launch));
  EXPECT_EQ(a.status, c.status) << a.body;
  if (c.status != 202) {
    EXPECT_EQ(a.json()["error"], json::Value(c.message)) << a.body;
    EXPECT_FALSE(fs::exists(root / "lib")) << "refused before the library folder is made";
  }
}

// Compared with the running pass, which has a loop depth of 2. A depth of 3 is refused, and so is
// an adapter, which counts as another model even at the same depth. Naming the current depth again
// changes nothing and passes, as does a request that only moves the folders.
INSTANTIATE_TEST_SUITE_P(
    Table, QueuedVersion,
    ::testing::Values(QueueCase{"LoopDepth", R"({"loop_depth":3})", 400,
                                "Wait for queued songs to finish before changing loop depth"},
                      QueueCase{"Model", R"({"loop_depth":2,"lora":"/"})", 400,
                                "Wait for queued songs to finish before changing models"},
                      QueueCase{"SameDepth", R"({"loop_depth":2})", 202, ""},
                      QueueCase{"FoldersOnly", "null", 202, ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(ControlRoutes, NoChangeWhileASongIsBeingGenerated) {
  const fs::path models = models_with({"lm", "dit", "decoder"});
  start();
  // Stays running, as the script does not let it end. While a song is generated even a change of
  // the folders alone is refused, unlike with songs that only wait.
  create();
  Answer a = post("/api/settings", settings_body(models, (root / "lib").string()));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.json()["error"], json::Value("A song is being generated; change the directories when it has finished"));
  EXPECT_FALSE(fs::exists(root / "lib")) << "refused before the library folder is made";
}

TEST_F(ControlRoutes, ShutdownAnswersAtOnceDuringASongAndEndsThePass) {
  start();
  create();  // stays running: the worker is not told to play it
  // Set by hand so that the test can see the route clear it; it would otherwise be false from the
  // start.
  app->service.restart = true;
  Answer a = post("/api/shutdown");
  EXPECT_EQ(a.status, 202);
  EXPECT_EQ(a.body, R"({"shutting_down":true})");
  EXPECT_FALSE(app->service.restart) << "a shutdown is not a restart";
  // The pass ends although the song has not, so the shutdown does not wait for the worker to
  // finish it.
  ASSERT_EQ(served.wait_for(20s), std::future_status::ready);
}

// The script sets the readiness the service starts from and, in one row, makes the worker refuse.
struct WakeCase {
  std::string name;
  std::string script;
  int status;
  std::string body;
  bool sent;           // the worker was asked to wake
  std::string after;   // the readiness afterwards
};
void PrintTo(const WakeCase& c, std::ostream* os) { *os << c.name; }
class Wake : public ControlRoutes, public ::testing::WithParamInterface<WakeCase> {};

TEST_P(Wake, LoadsOnlyColdModels) {
  const WakeCase& c = GetParam();
  start(js(c.script));
  Answer a = post("/api/model/wake");
  EXPECT_EQ(a.status, c.status) << a.body;
  EXPECT_EQ(a.body, c.body);
  // The reply alone does not tell whether anything was done: three rows get the same "accepted"
  // answer, but only cold models lead to a request to the worker.
  EXPECT_EQ(sent("wake").size(), c.sent ? 1u : 0u);
  // Polled, since the state may settle a little after the reply.
  EXPECT_TRUE(eventually([&] { return app->service.state()["readiness"] == json::Value(c.after); })) << app->service.state().dump();
}

// Models that have failed are not tried again by a wake, yet the request is accepted and the state
// stays "failed". When the worker refuses, its own message goes to the client and the models count
// as failed from then on.
INSTANTIATE_TEST_SUITE_P(
    Table, Wake,
    ::testing::Values(WakeCase{"Ready", "{}", 200, R"({"accepted":true})", false, "ready"},
                      WakeCase{"Cold", R"({"info":{"readiness":"cold"}})", 200, R"({"accepted":true})", true, "ready"},
                      WakeCase{"Failed", R"({"info":{"readiness":"failed"}})", 200, R"({"accepted":true})", false, "failed"},
                      WakeCase{"Refused", R"({"info":{"readiness":"cold"},"refuse":{"wake":"No device"}})", 400,
                               R"({"error":"No device"})", true, "failed"}),
    [](const auto& info) { return info.param.name; });

struct InitializeCase {
  std::string name;
  std::string info;  // the worker's info document
  std::string body;
  int status;
  std::string message;
};
void PrintTo(const InitializeCase& c, std::ostream* os) { *os << c.name; }
class InitializeRefused : public ControlRoutes, public ::testing::WithParamInterface<InitializeCase> {};

// A refusal must come before the worker is asked and leave the readiness as it was, because a
// reload would take the models away from a working service.
TEST_P(InitializeRefused, AsksTheWorkerNothing) {
  const InitializeCase& c = GetParam();
  start(js(fmt::format(R"({{"info":{}}})", c.info)));
  Answer a = post("/api/model/initialize", c.body);
  EXPECT_EQ(a.status, c.status) << a.body;
  EXPECT_EQ(a.json()["error"], json::Value(c.message)) << a.body;
  EXPECT_TRUE(sent("initialize").empty());
  EXPECT_EQ(app->service.state()["readiness"], js(c.info)["readiness"]);
}

// The state in which a change of precision is allowed; the rows for a wrong width use it so that
// nothing but the width can be the reason.
const char* kCanInitialize = R"({"readiness":"ready","can_initialize":true})";

// The width must be a whole number in the JSON: "8", true and 8.0 are refused as well as 6. The
// remaining rows have a good width and a service that cannot take it. Warming models get 503, as
// trying again later helps, while cold ones get 400, as they have to be loaded first.
INSTANTIATE_TEST_SUITE_P(
    Table, InitializeRefused,
    ::testing::Values(
        InitializeCase{"SixBits", kCanInitialize, R"({"weight_bits":6})", 400, "Choose BF16, 8-bit or 4-bit"},
        InitializeCase{"BitsAsText", kCanInitialize, R"({"weight_bits":"8"})", 400, "Choose BF16, 8-bit or 4-bit"},
        InitializeCase{"BitsAsBool", kCanInitialize, R"({"weight_bits":true})", 400, "Choose BF16, 8-bit or 4-bit"},
        InitializeCase{"BitsAsFraction", kCanInitialize, R"({"weight_bits":8.0})", 400, "Choose BF16, 8-bit or 4-bit"},
        InitializeCase{"NoBits", kCanInitialize, "", 400, "Choose BF16, 8-bit or 4-bit"},
        InitializeCase{"NotAllowed", R"({"readiness":"ready"})", R"({"weight_bits":8})", 400,
                       "This service cannot change the model precision"},
        InitializeCase{"Warming", R"({"readiness":"warming","can_initialize":true})", R"({"weight_bits":8})", 503,
                       "The models are warming up"},
        InitializeCase{"Cold", R"({"readiness":"cold","can_initialize":true})", R"({"weight_bits":8})", 400,
                       "Load the resident models before generating"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ControlRoutes, InitializeWaitsForNoRunningSong) {
  start(js(fmt::format(R"({{"info":{}}})", kCanInitialize)));
  // This song keeps running, as the script does not let it end, so the reload would pull the
  // models from under it.
  create();
  Answer a = post("/api/model/initialize", R"({"weight_bits":8})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.json()["error"], json::Value("Pause or stop the current generation first"));
}

// The width sent and the precision the worker reports afterwards are separate, so that one row can
// let them disagree.
struct WidthCase {
  std::string name;
  int bits;
  std::string reported;  // the worker's precision after the reload
  json::Value saved;     // "mlx_bits" afterwards
};
void PrintTo(const WidthCase& c, std::ostream* os) { *os << c.name; }
class Initialize : public ControlRoutes, public ::testing::WithParamInterface<WidthCase> {};

TEST_P(Initialize, ReloadsInTheBackgroundAndKeepsTheWidth) {
  const WidthCase& c = GetParam();
  // The half second keeps the reload going while the next two requests are made, so they can see
  // the service in its "warming" state.
  start(js(fmt::format(R"({{"info":{},"initialize_seconds":0.5,"precision":"{}"}})", kCanInitialize, c.reported)));
  Answer a = post("/api/model/initialize", fmt::format(R"({{"weight_bits":{}}})", c.bits));
  ASSERT_EQ(a.status, 202) << a.body;
  EXPECT_EQ(a.json()["readiness"], json::Value("warming")) << a.body;
  // Songs are refused while the reload runs, with the same words that a second change of precision
  // would get.
  EXPECT_EQ(post("/api/sessions", R"({"caption":"rain"})").json()["error"], json::Value("The models are warming up"));
  ASSERT_TRUE(eventually([&] { return app->service.state()["readiness"] == json::Value("ready"); })) << app->service.state().dump();
  // Polled separately, because the width is saved by the reload's own work and perhaps after the
  // readiness has changed. A key that is missing compares equal to the null value expected in the
  // last row.
  EXPECT_TRUE(eventually([&] { return settings::read()["mlx_bits"] == c.saved; })) << settings::read().dump();
  ASSERT_EQ(sent("initialize").size(), 1u);
  EXPECT_EQ(sent("initialize")[0], js(fmt::format(R"({{"weight_bits":{}}})", c.bits)));
}

// The width is kept only when the worker's report confirms it: after a request for 8 bits, "8-bit"
// saves 8 but "int8" saves nothing, although the reload itself succeeded.
INSTANTIATE_TEST_SUITE_P(Table, Initialize,
                         ::testing::Values(WidthCase{"FourBits", 4, "4-bit", json::Value(4)},
                                           WidthCase{"EightBits", 8, "8-bit", json::Value(8)},
                                           WidthCase{"Bf16", 16, "BF16", json::Value(16)},
                                           WidthCase{"OtherName", 8, "int8", json::Value()}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ControlRoutes, AFailedReloadLeavesTheModelsFailed) {
  start(js(fmt::format(R"({{"info":{},"refuse":{{"initialize":"reload failed"}}}})", kCanInitialize)));
  // The request is accepted before the reload is tried, so the failure can show only in the
  // readiness afterwards.
  ASSERT_EQ(post("/api/model/initialize", R"({"weight_bits":4})").status, 202);
  EXPECT_TRUE(eventually([&] { return app->service.state()["readiness"] == json::Value("failed"); })) << app->service.state().dump();
  // A width that did not work must not be saved, or the next start would use it again.
  EXPECT_EQ(settings::read().find("mlx_bits"), nullptr);
}

// ---- start-up, service configuration and installed models ------------------

TEST_F(ControlRoutes, StartupDocumentWithoutModelLoads) {
  // The worker's warm-up time appears in the start-up document as "seconds"; the parts that wait
  // for facts are still empty or null.
  start(js(R"({"info":{"readiness":"ready","warmup_seconds":1.5}})"));
  EXPECT_EQ(get("/api/startup").json(),
            js(fmt::format(R"({{"models":[],"warmup":{{}},"hardware":null,"models_root":"{}","readiness":"ready","seconds":1.5}})",
                           (root / "models").string())));
  // Makes the fake worker send a fact of its own accord, as a real one does while it loads. It
  // travels through the handler given to the engine in start().
  ASSERT_TRUE(app->engine()->call("fact", js(R"({"kind":"hardware","data":{"os":"linux"}})")));
  ASSERT_TRUE(app->engine()->call("fact", js(R"({"kind":"model_warmup","data":{"component":"dit","status":"done","seconds":2}})")));
  const json::Value doc = get("/api/startup").json();
  EXPECT_EQ(doc["hardware"], js(R"({"os":"linux"})"));
  // The report is filed under its component, so a later one about "dit" would belong to the same
  // entry and not to a list.
  EXPECT_EQ(doc["warmup"], js(R"({"dit":{"component":"dit","status":"done","seconds":2}})"));
}

struct ConfigCase {
  std::string name;
  std::string info;      // the worker's info document
  std::string expected;  // the configuration document
};
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }
class ServiceConfig : public ControlRoutes, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(ServiceConfig, ShowsWhatTheWorkerRuns) {
  // Replaces the fixture's options and has to come before start(). The folders are only shown and
  // not opened, so they need not exist.
  launch_options = js(R"({"backend":"cuda","models":"/m","out":"/o","staged":"false"})");
  start(js(fmt::format(R"({{"info":{}}})", GetParam().info)));
  EXPECT_EQ(get("/api/service/config").body, GetParam().expected);
}

// What the worker reports goes over what the launch options say: "pytorch" takes the place of
// "cuda" in the same position. A value that is no text, such as 7, is ignored and the option
// stays. The precision becomes a width: "4-bit" gives "4", BF16 and F16 both give "16", and a name
// like "int8" adds no "bits" at all.
INSTANTIATE_TEST_SUITE_P(
    Table, ServiceConfig,
    ::testing::Values(
        ConfigCase{"FourBits", R"({"readiness":"ready","audio_backend":"pytorch","brevix_precision":"4-bit"})",
                   R"({"backend":"pytorch","models":"/m","out":"/o","staged":"false","bits":"4"})"},
        ConfigCase{"Bf16", R"({"readiness":"ready","brevix_precision":"BF16","lm_backend":"vllm"})",
                   R"({"backend":"cuda","models":"/m","out":"/o","staged":"false","lm-backend":"vllm","bits":"16"})"},
        ConfigCase{"F16", R"({"readiness":"ready","brevix_precision":"F16","audio_device":"cpu"})",
                   R"({"backend":"cuda","models":"/m","out":"/o","staged":"false","audio-device":"cpu","bits":"16"})"},
        ConfigCase{"NoPrecision", R"({"readiness":"ready","audio_backend":7})",
                   R"({"backend":"cuda","models":"/m","out":"/o","staged":"false"})"},
        ConfigCase{"UnknownPrecision", R"({"readiness":"ready","brevix_precision":"int8"})",
                   R"({"backend":"cuda","models":"/m","out":"/o","staged":"false"})"}),
    [](const auto& info) { return info.param.name; });

// The result depends on three things together: the folders on disk, the recommended runtime, and
// the width asked for at launch.
struct InstalledCase {
  std::string name;
  std::vector<std::string> folders;  // model folders with their config
  std::string runtime;               // the recommended runtime
  std::string bits;                  // the launch option "bits", "" for none
  bool brevix;
};
void PrintTo(const InstalledCase& c, std::ostream* os) { *os << c.name; }
class Installed : public ControlRoutes, public ::testing::WithParamInterface<InstalledCase> {};

TEST_P(Installed, TellsWhichFamiliesCanRun) {
  const InstalledCase& c = GetParam();
  for (const std::string& f : c.folders) {
    // Made in root/models, the folder the pass runs with, and not in the second one that
    // models_with() makes by default.
    fs::create_directories(root / "models" / f);
    std::ofstream(root / "models" / f / "config.json") << "{}";
  }
  launch_record.set("recommended", js(fmt::format(R"({{"runtime":"{}"}})", c.runtime)));
  // An empty text leaves the option out, which is a case of its own: the width is then taken from
  // what is on disk.
  if (!c.bits.empty()) launch_options.set("bits", c.bits);
  start();
  EXPECT_EQ(get("/api/models/installed").body,
            fmt::format(R"({{"brevix":{},"yue2":false,"orv10":false,"orv15":[]}})", c.brevix));
}

// Outside MLX a language model in some width, dit and decoder are enough. MLX needs the drafter as
// well, and a language model that fits the width: "+4" is read as 4 and matches the 4-bit folder,
// 8 does not. The plain "lm" folder serves 8 too, but 6 is not a width and fails even with it.
INSTANTIATE_TEST_SUITE_P(
    Table, Installed,
    ::testing::Values(InstalledCase{"Int8", {"lm-int8", "dit", "decoder"}, "vllm", "", true},
                      InstalledCase{"NoDecoder", {"lm", "dit"}, "vllm", "", false},
                      InstalledCase{"NoLanguageModel", {"dit", "decoder"}, "vllm", "", false},
                      InstalledCase{"MlxWithoutDrafter", {"lm-mlx-4bit", "dit", "decoder"}, "mlx", "4", false},
                      InstalledCase{"MlxOfTheWidth", {"lm-mlx-4bit", "drafter", "dit", "decoder"}, "mlx", "+4", true},
                      InstalledCase{"MlxOfAnotherWidth", {"lm-mlx-4bit", "drafter", "dit", "decoder"}, "mlx", "8", false},
                      InstalledCase{"MlxBf16ServesEveryWidth", {"lm", "drafter", "dit", "decoder"}, "mlx", "8", true},
                      InstalledCase{"MlxWidthOnDisk", {"lm-mlx-8bit", "drafter", "dit", "decoder"}, "mlx", "", true},
                      InstalledCase{"MlxBadWidth", {"lm", "drafter", "dit", "decoder"}, "mlx", "6", false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tunewick::daemon::api
