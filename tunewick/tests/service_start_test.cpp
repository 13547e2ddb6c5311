// `tunewick service start`, `ps` and `service stop` as a user and the desktop
// program run them: the real program in a fresh configuration folder, a
// real detached `tunewick serve` with the real model worker and the tiny
// model processes, and the port checked from the test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <fstream>

#include "tunewick/tests/cli_support.hpp"
#include "tunewick/tests/terminal_screen.hpp"

namespace tunewick::test_cli {
namespace {

using test_service::parse;
using test_service::str;
using test_support::occurrences;

// True only when the kernel answers a real connect with ECONNREFUSED. A socket that listens but
// never accepts still completes the connection, so it counts as not refusing, and so does any
// other error, such as the EBADF that follows when socket() itself failed.
bool port_refuses(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // errno is read in the same expression, straight after a failed connect, because the close()
  // that follows may overwrite it.
  const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

// The steps share one service and depend on their order: start it, look at it with both forms of
// ps, stop it, then ask again once it is gone.
TEST_F(Cli, StartWaitsForReadyModelsAndStopReturnsOnlyOnceThePortRefuses) {
  const Ran started = run("start", service_start());
  ASSERT_EQ(started.code, 0) << started.err << log();
  // Compared whole, so the progress text checked below has to go to standard error and leave this
  // one line for scripts to read.
  EXPECT_EQ(started.out, fmt::format("Service ready at {}.\n", address));
  EXPECT_NE(started.err.find("Starting Tunewick in the background…\n"), std::string::npos) << started.err;
  // Not a terminal: the tree once, at the end, plain.
  EXPECT_EQ(occurrences(started.err, "Tunewick · TINY"), 1u) << started.err;
  EXPECT_NE(started.err.find("✓ Ready · Startup "), std::string::npos) << started.err;
  // Not a single escape byte means neither colour nor cursor movement reached a stream that is no
  // terminal.
  EXPECT_EQ(started.err.find('\x1b'), std::string::npos) << started.err;

  // The service runs on in a session of its own, its output in the log.
  const json::Value record = parse(slurp(config() / "service.json"));
  // A missing record or pid becomes 0, and the assertion below stops the test there: getsid(0)
  // would ask about the test process itself.
  const auto pid = static_cast<pid_t>(record["pid"].as_i64().value_or(0));
  ASSERT_GT(pid, 0);
  // A process whose session id equals its own pid leads that session, so the service is not tied
  // to the session of the command that started it.
  EXPECT_EQ(::getsid(pid), pid);
  EXPECT_NE(log().find(fmt::format("tunewick service at {}", address)), std::string::npos) << log();

  const Ran status = run("ps-json", {"ps", "--json"});
  ASSERT_EQ(status.code, 0) << status.err;
  const json::Value ps = parse(status.out);
  EXPECT_EQ(ps["running"], json::Value(true)) << status.out;
  EXPECT_EQ(ps["host"], json::Value(address));
  EXPECT_EQ(ps["readiness"], json::Value("ready"));
  EXPECT_EQ(ps["generating"].dump(), "[]");
  EXPECT_EQ(status.out.back(), '\n');

  const Ran table = run("ps", {"ps"});
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_TRUE(table.out.starts_with("HOST ")) << table.out;
  EXPECT_NE(table.out.find("   ready   "), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("idle\n"), std::string::npos) << table.out;

  const Ran stopped = run("stop", {"service", "stop"});
  ASSERT_EQ(stopped.code, 0) << stopped.err;
  // Checked once, without polling: a stop that returned before the listening socket was closed
  // would fail here. Waiting for the port in the test would hide exactly that.
  EXPECT_TRUE(port_refuses(port)) << "service stop returned while the port still accepted connections";
  EXPECT_EQ(stopped.out, fmt::format("Service stopped at {}.\n", address));
  EXPECT_EQ(stopped.err, "Shutting down the service; waiting for model processes to exit…\n");

  // With the service gone, both ps and a second stop still exit with 0; nothing running is an
  // answer, not a failure.
  const Ran gone = run("ps-gone", {"ps"});
  EXPECT_EQ(gone.code, 0);
  EXPECT_EQ(gone.out, fmt::format("No Tunewick service answers at {}.\n", address));
  const Ran again = run("stop-again", {"service", "stop", "--json"});
  EXPECT_EQ(again.code, 0);
  // The doubled braces are fmt's escape for single ones. Parsing the output and dumping it again
  // keeps its spacing out of the comparison.
  EXPECT_EQ(parse(again.out).dump(), fmt::format(R"({{"running":false,"host":"{}"}})", address));
}

// A service too busy to answer (a flood of connections at its open-file
// limit holds new ones in the queue of the listening socket, unanswered):
// the commands say that it is busy, never that none or another program
// answers, and none starts a second service on its port.
TEST_F(Cli, ABusyServiceIsReportedBusy) {
  // The test itself plays the busy service by holding the port the commands will contact; no
  // program is started behind it.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  // The kernel completes handshakes for queued connections by itself, so a command connects
  // successfully and then runs into its time limit for an answer. Without listen() the connect
  // would be refused, which is the case of no service at all.
  ASSERT_EQ(::listen(listener, 64), 0);  // never accepted, never answered

  for (const std::vector<std::string>& args : {std::vector<std::string>{"ps"}, std::vector<std::string>{"list"},
                                               std::vector<std::string>{"stop"}}) {
    const Ran ran = run("busy-" + args[0], args);
    // Both streams are joined because the check is about what the user is told, whichever stream a
    // command uses for it.
    const std::string said = ran.out + ran.err;
    EXPECT_EQ(ran.code, 1) << args[0] << ": " << said;
    EXPECT_NE(said.find(fmt::format("The Tunewick service at {} is busy: it did not answer within 3 s", address)),
              std::string::npos)
        << args[0] << ": " << said;
    EXPECT_EQ(said.find("No Tunewick service answers"), std::string::npos) << args[0] << ": " << said;
    EXPECT_EQ(said.find("another program"), std::string::npos) << args[0] << ": " << said;
  }
  ::close(listener);
}

// start() hands back a running process where run() waits for the end, so both commands are under
// way before either is waited for. Both must succeed with the same address, although only one of
// them launches the service.
TEST_F(Cli, TwoStartsAtOnceStartOneService) {
  auto first = start("first", service_start());
  auto second = start("second", service_start());
  ASSERT_EQ(first->wait(), 0) << first->err() << log();
  ASSERT_EQ(second->wait(), 0) << second->err() << log();
  // Each service that comes up announces itself in the log, so a count of 1 shows that the second
  // command joined the first one's service.
  EXPECT_EQ(occurrences(log(), "tunewick service at "), 1u) << log();
  EXPECT_EQ(first->out(), fmt::format("Service ready at {}.\n", address));
  EXPECT_EQ(second->out(), fmt::format("Service ready at {}.\n", address));
}

TEST_F(Cli, AReadyServiceMustConfirmTheAskedOptions) {
  ASSERT_EQ(run("start", service_start()).code, 0) << log();

  // The same folders by another path are the same options.
  fs::create_directory_symlink(root / "library", root / "songs");
  std::vector<std::string> args = service_start();
  // Replaced by position, so this relies on the argument order of service_start(); a reordering
  // there would overwrite some other argument. The new path differs as text but leads through the
  // link to the same folder, so comparing plain strings would not be enough to pass.
  args[5] = (root / "songs").string();
  const Ran same = run("same", args);
  EXPECT_EQ(same.code, 0) << same.err;
  EXPECT_NE(same.err.find("Using the running service; models are already loaded.\n"), std::string::npos) << same.err;

  // The service from the first start is still running here, so the extra option conflicts with it:
  // the command has to fail and tell the user to stop first, not reuse or replace the service.
  const Ran staged = run("staged", service_start({"--staged"}));
  EXPECT_EQ(staged.code, 1);
  EXPECT_EQ(staged.out, "");
  EXPECT_NE(staged.err.find("Error: The running service does not confirm --staged true; use `tunewick service "
                            "stop`, then start with the requested options\n"),
            std::string::npos)
      << staged.err;
}

TEST_F(Cli, CtrlCEndsAWaitingStartWith130AndNoMessage) {
  // Another start holds the lock of this port.
  fs::create_directories(config());
  // The lock is per port: for port 5000 the file is start-5000.lock. The name must match the one
  // the program uses, or the start below would not wait.
  const fs::path lock = config() / fmt::format("start-{}.lock", port);
  // The lock lasts as long as this open file does. O_CLOEXEC keeps the descriptor out of the
  // started program, which would otherwise hold the lock as well.
  const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  auto waiting = start("waiting", service_start());
  // The signal is sent only after the message shows that the program has reached its wait; sent
  // earlier, it could arrive during startup and test something else.
  ASSERT_TRUE(test_support::eventually(
      [&] { return waiting->err().find("Waiting for another service start to finish…") != std::string::npos; }, 30s))
      << waiting->err();
  waiting->signal(SIGINT);
  // 130 is the shell convention for an interrupt: 128 plus SIGINT's number, 2.
  EXPECT_EQ(waiting->wait(10s), 130);
  EXPECT_EQ(waiting->err().find("Error"), std::string::npos) << waiting->err();
  EXPECT_EQ(waiting->out(), "");
  ::close(fd);
  EXPECT_TRUE(port_refuses(port)) << "nothing was started";
}

TEST_F(Cli, AServiceThatEndsAtOnceIsReportedWithItsExitStatus) {
  // The temporary stream closes at the end of the statement, so the file is there before the
  // service is given it as its library folder.
  std::ofstream(root / "not-a-folder") << "x";
  std::vector<std::string> args = service_start();
  args[5] = (root / "not-a-folder").string();
  const Ran started = run("start", args);
  EXPECT_EQ(started.code, 1);
  const std::string expected = fmt::format("Error: The service exited before starting (exit status: 1); see {}\n",
                                           (config() / "service.log").string());
  // The error must be the last thing printed, after any progress text.
  EXPECT_TRUE(started.err.ends_with(expected)) << started.err;
}

TEST_F(Cli, AFailedWarmUpIsReportedWithItsReason) {
  // The model worker's own registry, not the scripted processes, looks for
  // the folders of an empty models folder.
  fs::create_directories(root / "empty");
  const Ran started =
      run("start", {"service", "start", "--out", (root / "library").string(), "--models", (root / "empty").string()});
  EXPECT_EQ(started.code, 1);
  EXPECT_EQ(started.out, "");
  // The message names the three folders in this order, each under the given models folder.
  const std::string expected =
      fmt::format("Error: The service could not load its models: No model found in {}, {}, {}.",
                  (root / "empty" / "lm").string(), (root / "empty" / "dit").string(),
                  (root / "empty" / "decoder").string());
  EXPECT_NE(started.err.find(expected), std::string::npos) << started.err << log();
  EXPECT_TRUE(started.err.ends_with(fmt::format("\nDetails: {}\n", (config() / "service.log").string())))
      << started.err;
}

TEST_F(Cli, OnlyAPlainLoopbackAddressIsStarted) {
  // 127.0.0.2 is loopback, but not an address this client starts a service on.
  const std::string other = fmt::format("http://127.0.0.2:{}", port);
  // The variable passed here points this one run at another address, while the port stays the
  // test's own. The two addresses are turned down with different messages: one as a place where
  // nothing answers, the other for its https scheme.
  const Ran remote = run("remote", service_start(), {{"TUNEWICK_HOST", other}});
  EXPECT_EQ(remote.code, 1);
  EXPECT_NE(remote.err.find(fmt::format("Error: No Tunewick service answers at {}. Start it there with "
                                        "`tunewick serve`.\n",
                                        other)),
            std::string::npos)
      << remote.err;
  const Ran https = run("https", service_start(), {{"TUNEWICK_HOST", fmt::format("https://127.0.0.1:{}", port)}});
  EXPECT_EQ(https.code, 1);
  EXPECT_NE(https.err.find("Error: Local service startup requires an http loopback address without a path\n"),
            std::string::npos)
      << https.err;
}


TEST_F(Cli, OnATerminalTheStartupTreeIsRedrawnInPlace) {
  // This is one shell line, hence the quoting. NO_COLOR is removed because a value inherited from
  // the tests' environment could switch off the green checked at the end.
  std::string command = "cd " + quoted((root / "work").string()) + " && env -u NO_COLOR TERM=screen";
  // The assignments must stand between env's options and the program name, where env takes them as
  // variables.
  for (const auto& [key, value] : env) command += " " + key + "=" + quoted(value);
  command += " " + quoted(TUNEWICK_PROGRAM);
  for (const std::string& arg : service_start()) command += " " + quoted(arg);
  TerminalScreen terminal(root, 110, 40, command);
  ASSERT_TRUE(terminal.started());

  std::string screen;
  // The lambda keeps the last text it read in `screen`, so the checks below and the failure
  // message see the same picture. The text includes the colour escapes, which the last check
  // needs.
  ASSERT_TRUE(test_support::eventually(
      [&] { return (screen = terminal.text(true)).find("EXIT=") != std::string::npos; }, 120s))
      << screen;
  EXPECT_NE(screen.find("EXIT=0"), std::string::npos) << screen;
  EXPECT_NE(screen.find(fmt::format("Service ready at {}.", address)), std::string::npos) << screen;
  // Every frame replaced the one before: one tree is left on the screen.
  EXPECT_EQ(occurrences(screen, "Tunewick · TINY"), 1u) << screen;
  // The glyph is left out of this search because colour codes can stand between it and the word.
  EXPECT_NE(screen.find("Ready · Startup "), std::string::npos) << screen;
  EXPECT_NE(screen.find("\x1b[32m✓"), std::string::npos) << "the ready glyph in green\n" << screen;
}

struct UsageCase {
  std::string name;
  std::vector<std::string> args;
  int code;
  std::string err;  // part of standard error
  std::string out;  // part of standard output
  Env env = {};
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// UsageCase; without it, a failure would print the struct's raw bytes.
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }
// Cli already brings in the test base class, so only the parameter interface is added;
// TestWithParam would add that base a second time.
class Usage : public Cli, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(Usage, ExitCodeAndOutput) {
  const UsageCase& c = GetParam();
  const Ran ran = run("usage", c.args, c.env);
  EXPECT_EQ(ran.code, c.code) << ran.out << ran.err;
  // A substring search, so a row that leaves a text empty checks nothing about that stream.
  EXPECT_NE(ran.err.find(c.err), std::string::npos) << ran.err;
  EXPECT_NE(ran.out.find(c.out), std::string::npos) << ran.out;
}

// In these rows, arguments the parser rejects exit with 2, commands that fail later with 1, and
// help, version and an idle ps with 0. For example, `--loop-depth 0` lies outside 1 to 3 and gives
// 2, while an ftp address parses but is refused with 1. The last argument turns each row's name
// into part of the test's name, so names must be unique and hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Table, Usage,
    ::testing::Values(
        UsageCase{"UnknownOption", {"service", "start", "--bogus"}, 2, "The following argument was not expected: --bogus", ""},
        UsageCase{"OutOfRange", {"serve", "--loop-depth", "0"}, 2, "--loop-depth: Value 0 not in range 1 to 3", ""},
        UsageCase{"HelpOnStandardOutput", {"service", "stop", "--help"}, 0, "", "Stop the service and release model memory"},
        UsageCase{"VersionFirst", {"-V", "list"}, 0, "", "tunewick 0.3.2 (Tunewick V1 Brevix)\n"},
        UsageCase{"NoCommandPrintsHelp", {}, 0, "", "Tunewick V1 Brevix: songs on this computer"},
        UsageCase{"ServiceAlonePrintsItsHelp", {"service"}, 0, "", "Usage: tunewick service"},
        UsageCase{"PsWithNothingThere", {"ps"}, 0, "", "No Tunewick service answers at http://127.0.0.1:"},
        UsageCase{"SheetSageWithNothingThere", {"sheetsage2"}, 1,
                  "Start it with `tunewick service start`, then check SheetSage2.", ""},
        UsageCase{"OtherScheme", {"ps"}, 1, "Error: TUNEWICK_HOST must use http or https\n", "",
                  {{"TUNEWICK_HOST", "ftp://127.0.0.1:21"}}},
        UsageCase{"UnparsableHost", {"ps"}, 1, "Error: Invalid TUNEWICK_HOST: ", "", {{"TUNEWICK_HOST", "http://[::1"}}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tunewick::test_cli
