// The service launcher against real processes: a fake `tunewick` program
// beside this test binary (it starts and stops a small detached service) and
// loopback servers that play a running service or a foreign program.
#include "tunewick-desktop/launch.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "shared/address.hpp"
#include "shared/atomic_file.hpp"
#include "shared/tests/child_process.hpp"
#include "shared/tests/support.hpp"
#include "shared/text.hpp"
#include "tunewick-desktop/tests/ports.hpp"

namespace tunewick_desktop {
namespace {

namespace fs = std::filesystem;
namespace json = tunewick::json;
using namespace std::chrono_literals;
using tunewick::test_support::eventually;
using tunewick::test_support::slurp;

using test_ports::free_port;
using test_ports::Program;
using test_ports::Silent;

// The trailing slash matters: Launcher reports its address in this normal form, so tests can
// compare this text directly with `address().text()` and with the address recorded in `calls`.
std::string address_of(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}/", port); }

// Each test gets its own configuration folder, service address and fake
// program settings; a fake service left running is stopped at the end.
class LauncherTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole test process and is not restored in TearDown, so each
  // test sets it again here. The folder comes first because the configuration path and the paths
  // added by `fake` are built from `root`.
  void SetUp() override {
    root = fs::temp_directory_path() / ("launcher-" + tunewick::random_hex32());
    fs::create_directories(root);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("HOME", root.c_str(), 1);
    // TheProbeIgnoresProxySettings sets these four variables and leaves them set; without this
    // line the tests that run after it in the same process would inherit a proxy.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
    use_port(free_port());
    fake({});
  }
  void TearDown() override {
    // A fake service left running by the test; the record may also name a
    // process the test only borrowed the id of.
    if (auto pid = tunewick::address::announced_pid()) {
      // The Ownership cases write the id of this test binary or of its parent into the record.
      // Without the look at the command line, SIGKILL would end the test run itself instead of a
      // fake service.
      if (slurp(fmt::format("/proc/{}/cmdline", *pid)).find("_serve") != std::string::npos) ::kill(*pid, SIGKILL);
    }
    // Must come after the kill above, because the service record that names the process lies in
    // the configuration folder under `root`.
    fs::remove_all(root);
  }
  // Call it before `launcher()`: the address is read from TUNEWICK_HOST when the Launcher is
  // created, which is also when a bad address is refused.
  void use_port(std::uint16_t p) {
    port = p;
    ::setenv("TUNEWICK_HOST", address_of(port).c_str(), 1);
  }
  // Settings of the fake program; its calls are recorded in `calls`.
  void fake(json::Value options) {
    // Both paths are added to whatever options the test gave, so even `fake({})` keeps recording.
    // The variable is overwritten as a whole, so options from an earlier call do not carry over.
    options.set("calls", (root / "calls").string());
    options.set("requests", (root / "requests").string());
    ::setenv("FAKE_TUNEWICK", options.dump().c_str(), 1);
  }
  // The unquoted FAKE_TUNEWICK is the path of the fake program, while the quoted name in `fake` is
  // the environment variable with its settings. A failed creation is reported with EXPECT, since
  // ASSERT cannot be used in a function that returns a value, and the caller then gets nullptr.
  std::shared_ptr<Launcher> launcher(fs::path program = FAKE_TUNEWICK) {
    auto made = Launcher::create(std::move(program));
    EXPECT_TRUE(made) << made.error().chain_text();
    return made ? *made : nullptr;
  }
  // Runs a start (or restart) to its end and returns the final log.
  launch::Progress finished(const std::shared_ptr<Launcher>& l) {
    // Polls until `busy` drops; after 60 seconds the failure is recorded and the unfinished
    // progress is returned. The end of `busy` does not mean the command has printed its last line,
    // so tests that need that line poll for it separately.
    EXPECT_TRUE(eventually([&] { return !l->progress().busy; }, 60s));
    return l->progress();
  }
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::istringstream in(slurp(root / "calls"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Starts the fake service directly, as another program would have.
  void foreign_start(const char* readiness) {
    json::Value options = json::Value::object();
    options.set("readiness", readiness);
    fake(options);
    // The child inherits TUNEWICK_HOST and XDG_CONFIG_HOME, so the service listens on `port` and
    // announces itself in this test's own folder. A failing ASSERT leaves just this helper; the
    // calling test goes on.
    ASSERT_EQ(std::system(fmt::format("'{}' service start >/dev/null 2>&1", FAKE_TUNEWICK).c_str()), 0);
    // Forgets the start made here, so that `calls()` lists just what the launcher runs. The reset
    // of the options below matters as well: a later restart by the launcher would otherwise bring
    // the service up with the same readiness, such as "failed".
    fs::remove(root / "calls");
    fake({});
  }
  // Compares whole lines, not parts of them, so the expected text must match to the last full
  // stop.
  bool has_line(const launch::Progress& p, const std::string& line) {
    return std::find(p.lines.begin(), p.lines.end(), line) != p.lines.end();
  }

  fs::path root;
  std::uint16_t port = 0;
};

// ---- the service address ----------------------------------------------------

struct AddressCase {
  // Also becomes the suffix of the test name, so it must be unique in the table and hold just
  // letters, digits and underscores. The same goes for the other case structs below.
  const char* name;
  const char* host;
  const char* normal;  // the accepted address, or nullptr
  const char* error;   // the refusal, when not accepted
};
// GoogleTest finds this through the namespace of the argument, so it has to stay beside the type.
// Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }
class AddressRules : public LauncherTest, public ::testing::WithParamInterface<AddressCase> {};

constexpr const char* kLocalOnly =
    "The desktop client requires a local HTTP service address, for example http://127.0.0.1:23765";

TEST_P(AddressRules, OnlyALocalHttpRootAddress) {
  ::setenv("TUNEWICK_HOST", GetParam().host, 1);
  // Calls `create` directly instead of `launcher()`, because that helper would count a refused
  // address as a test failure.
  auto made = Launcher::create(FAKE_TUNEWICK);
  if (GetParam().normal) {
    ASSERT_TRUE(made) << made.error().chain_text();
    EXPECT_EQ((*made)->address().text(), GetParam().normal);
  } else {
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().chain_text(), GetParam().error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AddressRules,
    ::testing::Values(
        AddressCase{"numeric_without_slash", "http://127.0.0.1:23765", "http://127.0.0.1:23765/", nullptr},
        AddressCase{"localhost_any_port", "http://localhost:9000", "http://localhost:9000/", nullptr},
        AddressCase{"localhost_upper_case", "http://LocalHost:9000/", "http://localhost:9000/", nullptr},
        AddressCase{"ipv6_loopback", "http://[::1]:23765/", "http://[::1]:23765/", nullptr},
        AddressCase{"default_port", "http://127.0.0.1/", "http://127.0.0.1/", nullptr},
        AddressCase{"path_after_port", "http://127.0.0.1:23765/studio", nullptr, kLocalOnly},
        AddressCase{"https", "https://127.0.0.1:23765/", nullptr, kLocalOnly},
        AddressCase{"user_name", "http://me@127.0.0.1:23765/", nullptr, kLocalOnly},
        AddressCase{"password", "http://me:pw@127.0.0.1:23765/", nullptr, kLocalOnly},
        AddressCase{"other_host", "http://192.168.1.2:23765/", nullptr, kLocalOnly},
        AddressCase{"name_of_another_host", "http://example.com:23765/", nullptr, kLocalOnly},
        AddressCase{"query", "http://127.0.0.1:23765/?a=1", nullptr, kLocalOnly},
        AddressCase{"fragment", "http://127.0.0.1:23765/#top", nullptr, kLocalOnly},
        AddressCase{"port_out_of_range", "http://127.0.0.1:70000/", nullptr, "Port number was not a decimal number between 0 and 65535"},
        AddressCase{"no_scheme", "127.0.0.1:23765", nullptr, "No URL scheme given"},
        AddressCase{"host_as_scheme", "localhost:23765", nullptr, kLocalOnly}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LauncherTest, TheAddressComesFromTheRecordWithoutTunewickHost) {
  foreign_start("ready");  // a service on `port` announces itself in service.json
  ::unsetenv("TUNEWICK_HOST");
  // The variable is dropped after `foreign_start`, which needs it to place the service on `port`,
  // and before the launcher is created. The port can then be learnt from the record.
  auto l = launcher();
  EXPECT_EQ(l->address().text(), address_of(port));
}

// ---- the readiness probe ----------------------------------------------------

struct ProbeCase {
  const char* name;
  int identity_status;
  const char* identity;
  int info_status;
  const char* info;
  // Compared as a prefix of the real message, so a text may stop before a part that varies, such
  // as the port number after kForeign.
  const char* error;  // nullptr: the state document comes back
};
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }
class Probe : public LauncherTest, public ::testing::WithParamInterface<ProbeCase> {};

constexpr const char* kThis = R"({"service":"tunewick","version":"0.3.2"})";
// The refusal names the address in use (the port differs from run to run).
constexpr const char* kForeign = "Another program is using http://127.0.0.1:";

TEST_P(Probe, RecognisesThisServiceByItsIdentity) {
  const ProbeCase& c = GetParam();
  Program program(c.identity_status, c.identity, c.info_status, c.info);
  use_port(program.port());
  // There are three outcomes: an error, success without a document when nothing listens, and
  // success with the state document. That is why the checks below unwrap the result twice before
  // comparing the document.
  auto state = launcher()->running();
  if (!c.error) {
    ASSERT_TRUE(state) << state.error().chain_text();
    ASSERT_TRUE(*state);
    EXPECT_EQ(**state, tunewick::test_support::js(c.info));
  } else {
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().chain_text().substr(0, std::string(c.error).size()), c.error);
  }
}

// A right identity is not enough. A readiness that is absent, not text or outside the first five
// rows also counts as a foreign program, while an HTTP 500 or a body that is not JSON is reported
// as a failed check.
INSTANTIATE_TEST_SUITE_P(
    Table, Probe,
    ::testing::Values(ProbeCase{"cold", 200, kThis, 200, R"({"readiness":"cold"})", nullptr},
                      ProbeCase{"warming", 200, kThis, 200, R"({"readiness":"warming","busy":false})", nullptr},
                      ProbeCase{"ready", 200, kThis, 200, R"({"readiness":"ready"})", nullptr},
                      ProbeCase{"failed", 200, kThis, 200, R"({"readiness":"failed"})", nullptr},
                      ProbeCase{"profiling", 200, kThis, 200, R"({"readiness":"profiling"})", nullptr},
                      ProbeCase{"unknown_readiness", 200, kThis, 200, R"({"readiness":"booting"})", kForeign},
                      ProbeCase{"readiness_not_text", 200, kThis, 200, R"({"readiness":1})", kForeign},
                      ProbeCase{"no_readiness", 200, kThis, 200, R"({"mode":"live"})", kForeign},
                      // A foreign program that happens to answer like a state document.
                      ProbeCase{"foreign_with_readiness", 404, "{}", 200, R"({"readiness":"ready"})", kForeign},
                      ProbeCase{"other_identity", 200, R"({"service":"other"})", 200, R"({"readiness":"ready"})",
                                kForeign},
                      ProbeCase{"info_error_status", 200, kThis, 500, R"({"error":"x"})",
                                "Could not check the local music service: HTTP status 500"},
                      ProbeCase{"info_not_json", 200, kThis, 200, "<html>", "parse error"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LauncherTest, NothingListeningIsNoService) {
  auto state = launcher()->running();
  ASSERT_TRUE(state);
  // Success with no document: an unused port is an ordinary answer, not an error.
  EXPECT_FALSE(*state);
  EXPECT_EQ(launcher()->probe(), false);
}

TEST_F(LauncherTest, AProgramThatNeverAnswersCannotBeChecked) {
  Silent silent;
  use_port(silent.port());
  auto start = std::chrono::steady_clock::now();
  auto state = launcher()->running();
  ASSERT_FALSE(state);
  // `rfind` with position 0 can match just at the start of the text, so this is a "starts with"
  // test. The rest of the message is left open.
  EXPECT_EQ(state.error().chain_text().rfind("Could not check the local music service: ", 0), 0u)
      << state.error().chain_text();
  // Shows that the probe has a time limit of its own; without one, `running()` would wait on this
  // program for as long as it stays silent.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

TEST_F(LauncherTest, TheProbeIgnoresProxySettings) {
  auto program = Program::service(R"({"readiness":"ready"})");
  use_port(program->port());
  // The proxy address is not that of the service, so a probe sent through it could not succeed.
  // The `no_proxy` variables are cleared below because an exemption for loopback would let the
  // test pass even if the probe did honour proxies.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::setenv(name, "http://127.0.0.1:9", 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  EXPECT_EQ(launcher()->probe(), true);
}

struct ActivityCase {
  const char* name;
  const char* info;
  bool active;
};
void PrintTo(const ActivityCase& c, std::ostream* os) { *os << c.name; }
class Activity : public LauncherTest, public ::testing::WithParamInterface<ActivityCase> {};

TEST_P(Activity, BusyOrQueuedSongs) {
  auto program = Program::service(GetParam().info);
  use_port(program->port());
  EXPECT_EQ(launcher()->activity(), GetParam().active);
}

// `busy` counts when it is the JSON value true, not the text "true", and `queued` counts when it
// is a list with entries, so the number 3 means no activity.
INSTANTIATE_TEST_SUITE_P(
    Table, Activity,
    ::testing::Values(ActivityCase{"busy", R"({"readiness":"ready","busy":true})", true},
                      ActivityCase{"queued", R"({"readiness":"ready","busy":false,"queued":[{"id":"a"}]})", true},
                      ActivityCase{"idle", R"({"readiness":"ready","busy":false,"queued":[]})", false},
                      ActivityCase{"busy_as_text", R"({"readiness":"ready","busy":"true"})", false},
                      ActivityCase{"queued_not_a_list", R"({"readiness":"ready","queued":3})", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LauncherTest, NoServiceIsNoActivity) { EXPECT_EQ(launcher()->activity(), false); }

// ---- starting ---------------------------------------------------------------

TEST_F(LauncherTest, ReusesAWarmingServiceWithoutRunningTheProgram) {
  auto program = Program::service(R"({"readiness":"warming"})");
  use_port(program->port());
  auto l = launcher();
  Launcher::start(l);
  auto p = finished(l);
  // Ready means that a usable service answers, not that its models are loaded: this one still
  // reports "warming".
  EXPECT_TRUE(p.ready);
  // The streamed operand is evaluated just when the check fails, which is when an error is
  // present, so the dereference is valid.
  EXPECT_FALSE(p.error) << *p.error;
  EXPECT_EQ(p.lines, std::vector<std::string>{"Connected to the running service; reusing its models."});
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(l->owns_service());  // a reused service is never stopped on quitting
}

TEST_F(LauncherTest, StartsTheServiceAndOwnsIt) {
  auto l = launcher();
  Launcher::start(l);
  auto p = finished(l);
  ASSERT_TRUE(p.ready) << p.error.value_or("");
  EXPECT_FALSE(p.error);
  EXPECT_EQ(p.lines.front(), "Starting the resident service…");
  // Polled rather than read from `p`, because this line is the command's own output and may arrive
  // after the service has answered and the start has ended.
  EXPECT_TRUE(eventually([&] { return has_line(l->progress(), "Tunewick is ready at " + address_of(port)); }));
  EXPECT_EQ(calls(), std::vector<std::string>{"service start " + address_of(port)});
  EXPECT_TRUE(l->owns_service());
  auto pid = tunewick::address::announced_pid();
  ASSERT_TRUE(pid);
  // The record must name the detached service, which runs in its own process, not the desktop
  // process that launched it.
  EXPECT_NE(*pid, ::getpid());
}

TEST_F(LauncherTest, ReadyAsSoonAsTheServiceAnswersWhileTheCommandGoesOn) {
  json::Value options = json::Value::object();
  options.set("linger", 1.5);
  fake(options);
  auto l = launcher();
  Launcher::start(l);
  ASSERT_TRUE(eventually([&] { return l->progress().ready; }, 30s));
  const std::size_t at_ready = l->progress().lines.size();
  // Holds because `linger` keeps the command from finishing for a while after the service answers.
  // If that delay became shorter than the polling interval of `eventually`, the closing line could
  // already be there.
  EXPECT_FALSE(has_line(l->progress(), "Tunewick is ready at " + address_of(port)));
  EXPECT_TRUE(eventually([&] { return has_line(l->progress(), "Tunewick is ready at " + address_of(port)); }));
  EXPECT_GT(l->progress().lines.size(), at_ready);
}

TEST_F(LauncherTest, WaitsForAServiceThatListensBeforeItAnswers) {
  // The service binds its port first and answers only once its worker has
  // said hello; probes meanwhile time out.
  json::Value options = json::Value::object();
  // The same silence makes `running()` return an error and makes a start refuse a silent program
  // found beforehand. Once the launcher has run the command itself, failed probes must be waited
  // out instead.
  options.set("mute", 6);
  fake(options);
  auto l = launcher();
  Launcher::start(l);
  auto p = finished(l);
  EXPECT_TRUE(p.ready) << p.error.value_or("");
  EXPECT_FALSE(p.error);
}

// `foreign_start` resets the fake options after launching the failed service, so the one started
// in its place comes up "ready". The order in `calls` matters too: the old service has to give up
// the port before the new one can bind it.
TEST_F(LauncherTest, RestartsAServiceWhoseModelsFailed) {
  foreign_start("failed");
  auto l = launcher();
  Launcher::start(l);
  auto p = finished(l);
  ASSERT_TRUE(p.ready) << p.error.value_or("");
  EXPECT_EQ(p.lines.front(), "The running service cannot load its models; restarting it…");
  EXPECT_TRUE(has_line(p, "Starting the resident service…"));
  EXPECT_EQ(calls(), (std::vector<std::string>{"service stop " + address_of(port), "service start " + address_of(port)}));
  // `find` can be dereferenced here because `running()` refuses a document without a textual
  // readiness, as the Probe table shows.
  EXPECT_EQ((*l->running())->find("readiness")->as_string() ? *(*l->running())->find("readiness")->as_string() : "",
            "ready");
  // The first service was not the launcher's, but the replacement is, so ownership changes with
  // the restart.
  EXPECT_TRUE(l->owns_service());
}

TEST_F(LauncherTest, RefusesAForeignProgramWithoutStartingAnything) {
  auto foreign = Program::foreign();
  use_port(foreign->port());
  auto l = launcher();
  Launcher::start(l);
  auto p = finished(l);
  EXPECT_FALSE(p.ready);
  EXPECT_EQ(p.error, fmt::format("Another program is using {}, not the Tunewick service", address_of(foreign->port())));
  EXPECT_TRUE(calls().empty());
  // The log says which port and which program: here the test itself.
  const std::string port = std::to_string(foreign->port());
  EXPECT_TRUE(has_line(p, "Port " + port + " on 127.0.0.1 answers, but not as the Tunewick service: another program uses it."))
      << fmt::format("{}", fmt::join(p.lines, "\n"));
  // The foreign program is served from inside this test, hence `getpid()`. The name is that of the
  // test binary and must follow if the binary is renamed. At 29 characters it is longer than the
  // 15 that Linux keeps as a process's short name, so a name read from there would not match.
  EXPECT_TRUE(has_line(p, fmt::format("The program listening on port {}: tunewick_desktop_launch_tests (process {}).", port,
                                      ::getpid())))
      << fmt::format("{}", fmt::join(p.lines, "\n"));
}

// Programs on the port that do not speak HTTP at all, each a process of its
// own: they take the connection and then say nothing, greet in another
// protocol, or hang up. Nothing is started over them, and the log names the
// program and its process id as it does for an HTTP program.
struct ListenerCase {
  const char* name;
  // Placed after four spaces inside the `while` loop of the script, so it has to be a single line
  // of Python.
  const char* serve;  // Python run on each accepted connection `c`
};
void PrintTo(const ListenerCase& c, std::ostream* os) { *os << c.name; }
class Listener : public LauncherTest, public ::testing::WithParamInterface<ListenerCase> {};

TEST_P(Listener, IsNamedInTheLogWithItsProcess) {
  // Port 0 lets the kernel choose a free port, which the script prints. The flush is needed
  // because output to a file is buffered and the endless loop would otherwise hold it back. `held`
  // keeps a reference to each connection; without it Python would close a socket once `c` is
  // reassigned, and the silent case would turn into a hang-up.
  const std::string script = std::string(
      "import socket, time\n"
      "s = socket.socket()\n"
      "s.bind(('127.0.0.1', 0))\n"
      "s.listen(8)\n"
      "print(s.getsockname()[1], flush=True)\n"
      "held = []\n"
      "while True:\n"
      "    c, _ = s.accept()\n"
      "    held.append(c)\n    ") + GetParam().serve + "\n";
  tunewick::test_support::ChildProcess listener(tunewick::test_support::ChildSpec{
      .program = "/usr/bin/python3", .args = {"-c", script}, .unset = {}, .set = {}, .cwd = root, .out = root / "listener.out",
      .err = root / "listener.err"});
  // Waits for the newline and not merely for some output, so that a partly written port number is
  // not taken for the whole.
  ASSERT_TRUE(eventually([&] { return slurp(root / "listener.out").find('\n') != std::string::npos; }, 30s))
      << slurp(root / "listener.err");
  const std::string port = std::string(tunewick::text::trim(slurp(root / "listener.out")));
  use_port(static_cast<std::uint16_t>(std::stoi(port)));
  auto l = launcher();
  Launcher::start(l);
  auto p = finished(l);
  const std::string log = fmt::format("{}", fmt::join(p.lines, "\n"));
  EXPECT_FALSE(p.ready);
  ASSERT_TRUE(p.error);
  // Without an HTTP reply there is no identity to judge, so the error says the check failed,
  // unlike the "Another program is using" of the test above. The log still names the program.
  EXPECT_EQ(p.error->rfind("Could not check the local music service: ", 0), 0u) << *p.error;
  EXPECT_TRUE(calls().empty()) << "nothing is started over it";
  EXPECT_TRUE(has_line(p, fmt::format("The program listening on port {}: python3 (process {}).", port, listener.pid())))
      << log;
  EXPECT_TRUE(has_line(p, fmt::format("Stop that program, or give Tunewick another address than {}.", address_of(l->address().effective_port()))))
      << log;
}

// The doubled backslashes in the greeting reach Python as `\r\n` inside its bytes literal, where
// they become the real line ending. After the greeting that connection stays open, unlike in the
// `hangs_up` case.
INSTANTIATE_TEST_SUITE_P(
    Table, Listener,
    ::testing::Values(ListenerCase{"silent", "pass"},
                      ListenerCase{"ssh_greeting", "c.sendall(b'SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\\r\\n')"},
                      ListenerCase{"hangs_up", "c.close()"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LauncherTest, AMissingProgramIsNamed) {
  // `root` is a fresh folder, so no file of this name exists in it. The start reports this in
  // words of its own, whereas `stop()` on the same path passes on the system's message, as
  // AStopThatCannotRunNamesTheCommand shows.
  auto l = launcher(root / "tunewick");
  Launcher::start(l);
  EXPECT_EQ(finished(l).error, "Missing bundled tunewick program. Build the CLI before the desktop client.");
}

TEST_F(LauncherTest, AFailedStartKeepsItsOutputAndError) {
  json::Value options = json::Value::object();
  options.set("start", "fail");
  fake(options);
  auto l = launcher();
  Launcher::start(l);
  auto p = finished(l);
  EXPECT_FALSE(p.ready);
  EXPECT_EQ(p.error, "Command failed (exit status: 1). See the output above; retry after fixing the reported error.");
  // The program's own explanation stays in the log, while `error` holds just the exit status and
  // points the user to that output.
  EXPECT_TRUE(has_line(p, "Error: The service did not start: no models"));
  EXPECT_FALSE(l->owns_service());
}

TEST_F(LauncherTest, AStartThatLeavesNoServiceFails) {
  json::Value options = json::Value::object();
  options.set("start", "noservice");
  fake(options);
  auto l = launcher();
  Launcher::start(l);
  // The end of the command alone is not taken as success; a service must also answer at the
  // address.
  EXPECT_EQ(finished(l).error, "Service start finished but no service is reachable");
}

TEST_F(LauncherTest, TheLogKeepsTheLast300Lines) {
  json::Value options = json::Value::object();
  options.set("lines", 400);
  fake(options);
  auto l = launcher();
  Launcher::start(l);
  ASSERT_TRUE(finished(l).ready);
  // The snapshot has to wait for the last line. Taken earlier, it could hold fewer of the closing
  // lines and begin with a lower number than 103.
  ASSERT_TRUE(eventually([&] { return has_line(l->progress(), "Tunewick is ready at " + address_of(port)); }));
  auto p = l->progress();
  // "Starting the resident service…", 400 numbered lines and two more: the
  // oldest 103 are gone.
  ASSERT_EQ(p.lines.size(), 300u);
  EXPECT_EQ(p.lines.front(), "line 103");
  EXPECT_EQ(p.lines.back(), "Tunewick is ready at " + address_of(port));
}

TEST_F(LauncherTest, TwoStartsSpawnOneChild) {
  json::Value options = json::Value::object();
  // Keeps the first start busy long enough for the second start and the restart to arrive while it
  // runs. Both must be ignored: the single recorded call shows neither another start nor a stop.
  options.set("delay", 1);
  fake(options);
  auto l = launcher();
  Launcher::start(l);
  Launcher::start(l);
  EXPECT_TRUE(l->progress().busy);
  Launcher::restart(l);
  ASSERT_TRUE(finished(l).ready);
  EXPECT_EQ(calls(), std::vector<std::string>{"service start " + address_of(port)});
}

TEST_F(LauncherTest, ANewStartClearsTheLastLog) {
  json::Value options = json::Value::object();
  options.set("start", "fail");
  fake(options);
  auto l = launcher();
  Launcher::start(l);
  ASSERT_TRUE(finished(l).error);
  // The new settings reach the next child through the environment, so the same launcher can be
  // used again. That is the point here: its old error and lines must not show up in the second
  // run.
  fake({});
  Launcher::start(l);
  auto p = finished(l);
  EXPECT_TRUE(p.ready);
  EXPECT_FALSE(p.error);
  EXPECT_FALSE(has_line(p, "Error: The service did not start: no models"));
}

TEST_F(LauncherTest, RestartStopsAServiceItDidNotStart) {
  foreign_start("ready");
  auto l = launcher();
  // A service that was already running is not owned, yet an explicit restart may stop it; the one
  // started afterwards is owned.
  EXPECT_FALSE(l->owns_service());
  Launcher::restart(l);
  auto p = finished(l);
  ASSERT_TRUE(p.ready) << p.error.value_or("");
  EXPECT_EQ(p.lines.front(), "Stopping the running service to apply the new setup…");
  EXPECT_EQ(calls(), (std::vector<std::string>{"service stop " + address_of(port), "service start " + address_of(port)}));
  EXPECT_TRUE(l->owns_service());
}

TEST_F(LauncherTest, RestartWithNothingRunningOnlyStarts) {
  auto l = launcher();
  Launcher::restart(l);
  ASSERT_TRUE(finished(l).ready);
  // No "service stop" comes first, as there is nothing to stop.
  EXPECT_EQ(calls(), std::vector<std::string>{"service start " + address_of(port)});
}

// ---- stopping ---------------------------------------------------------------

TEST_F(LauncherTest, StopEndsTheServiceAndLogsItsOutput) {
  auto l = launcher();
  Launcher::start(l);
  ASSERT_TRUE(finished(l).ready);
  ASSERT_TRUE(l->stop());
  // Probed once, without polling: when `stop()` returns, the service must already have ceased to
  // answer.
  EXPECT_EQ(l->probe(), false);
  EXPECT_TRUE(has_line(l->progress(), "Service stopped at " + address_of(port) + "."));
  EXPECT_TRUE(has_line(l->progress(), "Shutting down the service; waiting for model processes to exit…"));
  EXPECT_FALSE(l->owns_service());  // the record is withdrawn
}

struct StopCase {
  const char* name;
  const char* mode;
  // A std::string, unlike the texts of the other tables, because one case is put together at run
  // time and a plain pointer into that temporary would dangle.
  std::string error;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
class StopErrors : public LauncherTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopErrors, NameTheStatusAndTheMessage) {
  json::Value options = json::Value::object();
  options.set("stop", GetParam().mode);
  fake(options);
  auto stopped = launcher()->stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().chain_text(), GetParam().error);
}

// Repeats a string rather than a char because "é" takes two bytes in UTF-8. The 1024 copies
// expected below are 2048 bytes, so the length of that message is counted in characters and none
// is cut in half.
std::string repeated(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// When the command dies without a message, as in `killed`, the dash and the space after it remain
// at the end of the text.
INSTANTIATE_TEST_SUITE_P(
    Table, StopErrors,
    ::testing::Values(
        StopCase{"last_error_line", "fail",
                 "tunewick service stop (exit status: 1) — Could not request service shutdown: connection refused"},
        StopCase{"no_error_line", "noisy", "tunewick service stop (exit status: 3) — " + repeated("é", 1024)},
        StopCase{"killed", "killed", "tunewick service stop (signal: 9 (SIGKILL)) — "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LauncherTest, AStopThatCannotRunNamesTheCommand) {
  auto stopped = launcher(root / "tunewick")->stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().chain_text(), "tunewick service stop: No such file or directory");
}

TEST_F(LauncherTest, StopWithNothingRunningSucceeds) {
  auto l = launcher();
  EXPECT_TRUE(l->stop());
  EXPECT_TRUE(has_line(l->progress(), "No Tunewick service answers at " + address_of(port) + "."));
}

// ---- the owned process id ---------------------------------------------------

pid_t dead_pid() {
  // The child leaves through `_exit`, so it runs no exit handlers and does not flush the output
  // buffers copied from the test. Waiting for it is essential: until it is reaped, the ended child
  // still holds its process id and would look alive to a signal check.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

struct OwnCase {
  const char* name;
  // Inserted into the record as raw JSON, which is how a case can supply the quoted text "none"
  // instead of a number. The markers <self>, <parent> and <dead> are replaced by real ids in
  // `announce`.
  std::string pid_at_start;  // "pid" of service.json when the start is recorded
  std::string pid_now;       // and when ownership is asked
  bool owns;
};
void PrintTo(const OwnCase& c, std::ostream* os) { *os << c.name; }
class Ownership : public LauncherTest, public ::testing::WithParamInterface<OwnCase> {
 protected:
  void announce(std::string pid) {
    if (pid == "<self>") pid = std::to_string(::getpid());
    if (pid == "<parent>") pid = std::to_string(::getppid());
    if (pid == "<dead>") pid = std::to_string(dead_pid());
    fs::create_directories(root / "config" / "tunewick");
    // Opening the stream truncates the earlier record, and the temporary closes at the end of the
    // statement, so the file is complete before the launcher reads it.
    std::ofstream(root / "config" / "tunewick" / "service.json")
        << R"({"url":"http://127.0.0.1:1","port":1,"pid":)" << pid << "}";
  }
};

TEST_P(Ownership, OnlyTheAnnouncedProcessThatThisDesktopStarted) {
  auto l = launcher();
  announce(GetParam().pid_at_start);
  // Records the announced process as the one this launcher started, without running a program. The
  // record is then rewritten, so the answer depends on how the two ids compare and on whether the
  // process is alive.
  l->mark_started();
  announce(GetParam().pid_now);
  EXPECT_EQ(l->owns_service(), GetParam().owns);
}

// The odd numbers guard the conversion to a process id. For `kill`, 0 and negative values address
// process groups and could wrongly seem alive, and 4294967296 is 2^32, which would become 0 if cut
// to 32 bits. In the `<parent>` row the process lives but is not the one recorded at the start.
INSTANTIATE_TEST_SUITE_P(
    Table, Ownership,
    ::testing::Values(OwnCase{"same_live_process", "<self>", "<self>", true},
                      OwnCase{"announced_by_another_process", "<self>", "<parent>", false},
                      OwnCase{"started_process_gone", "<self>", "<dead>", false},
                      OwnCase{"pid_0", "0", "0", false}, OwnCase{"negative", "-5", "-5", false},
                      OwnCase{"beyond_32_bits", "4294967296", "4294967296", false},
                      OwnCase{"dead_at_start", "<dead>", "<self>", false},
                      OwnCase{"record_withdrawn", "<self>", "\"none\"", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LauncherTest, NothingRecordedOwnsNothing) {
  auto l = launcher();
  EXPECT_FALSE(l->owns_service());
}

TEST(Progress, JsonFormKeepsItsKeyOrder) {
  launch::Progress p;
  p.lines = {"a", "b"};
  // Compares the dumped text, not parsed values, so the key order is checked as well. An absent
  // error is written as null, which keeps the key present.
  EXPECT_EQ(p.to_json().dump(), R"({"lines":["a","b"],"error":null,"ready":false,"busy":false})");
  p.error = "boom";
  p.ready = true;
  p.busy = true;
  EXPECT_EQ(p.to_json().dump(), R"({"lines":["a","b"],"error":"boom","ready":true,"busy":true})");
}

}  // namespace
}  // namespace tunewick_desktop
