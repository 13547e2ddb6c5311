// The service address record on a real folder, and the identity probe
// against real loopback servers.
#include "shared/address.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "shared/atomic_file.hpp"
#include "shared/tests/http_thread.hpp"
#include "shared/tests/ports.hpp"
#include "shared/tests/support.hpp"

namespace tunewick::address {
namespace {

using test_support::free_port;
using test_support::Silent;
using test_support::slurp;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets environment variables for one test and puts the old values back.
class Env {
 public:
  // The old value is saved on the first call for a name alone, so a test can set one variable
  // several times and the destructor still brings back what stood there before the test. A null
  // value removes the variable, while an empty string keeps it present but empty.
  void set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      // Copied into a string because the pointer from getenv may stop being valid once the
      // variable is changed below. A nullopt records that the variable was absent, so the
      // destructor unsets it instead of leaving an empty value.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~Env() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// ---- configuration folder ------------------------------------------------

struct FolderCase {
  const char* name;
  // A null in this field or the next two leaves that variable unset for the case.
  const char* xdg;
  const char* home;
  const char* userprofile;
  const char* expected;
};
// GoogleTest finds this overload through the argument's namespace and prints the case name in a
// failure message instead of the raw bytes of the struct.
void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }
class ConfigDir : public ::testing::TestWithParam<FolderCase> {};

TEST_P(ConfigDir, FollowsXdgThenHome) {
  // Each of the three variables is set or removed in every case, so the values of the machine
  // running the test cannot leak into the result.
  Env env;
  env.set("XDG_CONFIG_HOME", GetParam().xdg);
  env.set("HOME", GetParam().home);
  env.set("USERPROFILE", GetParam().userprofile);
  EXPECT_EQ(config_dir().string(), GetParam().expected);
}

// The rows fix the order of preference. XDG_CONFIG_HOME gets just "/tunewick" appended, while HOME
// and then USERPROFILE get "/.config/tunewick". The "home" row sets USERPROFILE too, to show that
// HOME comes first, and with no variable at all the path is relative to the current folder.
INSTANTIATE_TEST_SUITE_P(Table, ConfigDir,
                         ::testing::Values(FolderCase{"xdg", "/x/conf", "/home/u", nullptr, "/x/conf/tunewick"},
                                           FolderCase{"home", nullptr, "/home/u", "/p", "/home/u/.config/tunewick"},
                                           FolderCase{"userprofile", nullptr, nullptr, "/p", "/p/.config/tunewick"},
                                           FolderCase{"nothing", nullptr, nullptr, nullptr, "./.config/tunewick"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FromEnvironment, AnEmptyHostIsUnset) {
  Env env;
  env.set("TUNEWICK_HOST", "");
  EXPECT_FALSE(from_environment());
  env.set("TUNEWICK_HOST", "http://127.0.0.1:9999");
  EXPECT_EQ(from_environment(), "http://127.0.0.1:9999");
  // The test starts no server on port 9999, so the expected address does not depend on a reply:
  // locate() hands back the variable's value and marks it as explicit.
  EXPECT_EQ(locate().address, "http://127.0.0.1:9999");
  EXPECT_TRUE(locate().is_explicit);
}

// ---- the record ----------------------------------------------------------

class Record : public ::testing::Test {
 protected:
  // A random folder keeps tests that run at the same time apart. XDG_CONFIG_HOME moves
  // record_path() below it, and TUNEWICK_HOST is removed because locate() would otherwise prefer
  // it to the record.
  void SetUp() override {
    root = fs::temp_directory_path() / ("address-" + random_hex32());
    fs::create_directories(root);
    env.set("XDG_CONFIG_HOME", root.c_str());
    env.set("TUNEWICK_HOST", nullptr);
  }
  void TearDown() override { fs::remove_all(root); }
  // Writes the bytes directly instead of through announce(), so a test can store a broken record
  // or one with a foreign process id. The temporary stream closes at the end of the statement, so
  // the bytes are in the file before the next read.
  void write_record(std::string_view bytes) {
    fs::create_directories(root / "tunewick");
    std::ofstream(record_path(), std::ios::binary) << bytes;
  }
  // GoogleTest makes a fixture object for each test and destroys it after TearDown, which is when
  // the old variables come back.
  Env env;
  fs::path root;
};

TEST_F(Record, AnnounceWritesTheCompactRecordByRename) {
  ASSERT_TRUE(announce(23765));
  // The comparison is byte for byte, so key order and the lack of spaces count. In the format
  // string the doubled braces stand for single ones and the last {} takes this process's id.
  EXPECT_EQ(slurp(record_path()), fmt::format(R"({{"url":"http://127.0.0.1:23765","port":23765,"pid":{}}})", ::getpid()));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root / "tunewick")) names.push_back(e.path().filename().string());
  // A temporary file left behind by the write would appear here as a second name.
  EXPECT_EQ(names, std::vector<std::string>{"service.json"});
  EXPECT_EQ(announced(), "http://127.0.0.1:23765");

  auto where = locate();
  EXPECT_EQ(where.address, "http://127.0.0.1:23765");
  EXPECT_FALSE(where.is_explicit);
}

// Returns an id that has just ceased to exist. Waiting for the child matters: until it is reaped
// it stays as a zombie, and a zombie still answers a signal test as if it were alive.
pid_t dead_pid() {
  pid_t pid = ::fork();
  // _exit skips exit handlers and the flushing of output buffers copied from the parent, which
  // would otherwise print twice.
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

struct LiveCase {
  const char* name;
  // May contain the token <self> or <dead>, which the test body replaces with a real process id.
  std::string record;
  bool live;      // announced() trusts the url
  bool has_pid;   // announced_pid() gives the id
};
void PrintTo(const LiveCase& c, std::ostream* os) { *os << c.name; }
class Announced : public Record, public ::testing::WithParamInterface<LiveCase> {};

// Liveness and the id are checked apart because they can differ: a record without a url still
// yields its process id but no address.
TEST_P(Announced, TrustsOnlyARecordOfALiveProcess) {
  std::string record = GetParam().record;
  // The ids are filled in when the test runs, so the dead one belongs to a child reaped a moment
  // ago and has had little time to be given to a new process. A record without a token passes
  // through unchanged.
  for (auto [token, pid] : {std::pair{"<self>", ::getpid()}, std::pair{"<dead>", dead_pid()}}) {
    // Both tokens are six characters long, hence the fixed length of 6.
    if (auto at = record.find(token); at != std::string::npos) record.replace(at, 6, std::to_string(pid));
  }
  write_record(record);
  EXPECT_EQ(announced().has_value(), GetParam().live);
  EXPECT_EQ(announced_pid(), GetParam().has_pid ? std::optional<pid_t>(::getpid()) : std::nullopt);
}

// The id is pasted in as raw JSON text, so the caller decides its type: 1.0 stays a float, and a
// quoted 1 gives "pid":"1".
std::string record_with(const std::string& pid) { return R"({"url":"http://127.0.0.1:23999","port":23999,"pid":)" + pid + "}"; }

// Zero and negative ids matter because kill() reads them as process groups or as all processes, so
// a plain signal test could succeed. 2147483648 is one above the largest signed 32-bit value, and
// 4294967296 would become 0 if cut to 32 bits. The text and float rows must not be converted to
// process 1, which does exist.
INSTANTIATE_TEST_SUITE_P(
    Table, Announced,
    ::testing::Values(LiveCase{"this_process", record_with("<self>"), true, true},
                      LiveCase{"dead_process", record_with("<dead>"), false, false},
                      LiveCase{"pid_0", record_with("0"), false, false},
                      LiveCase{"negative", record_with("-1"), false, false},
                      LiveCase{"negative_5", record_with("-5"), false, false},
                      LiveCase{"too_big", record_with("2147483648"), false, false},
                      LiveCase{"beyond_32_bits", record_with("4294967296"), false, false},
                      LiveCase{"pid_as_text", record_with("\"1\""), false, false},
                      LiveCase{"pid_as_float", record_with("1.0"), false, false},
                      LiveCase{"no_url", R"({"port":1,"pid":<self>})", false, true},
                      LiveCase{"no_pid", R"({"url":"http://127.0.0.1:1","port":1})", false, false},
                      LiveCase{"not_json", "{\"url\":", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Record, NoRecordNoPid) { EXPECT_FALSE(announced_pid()); }

// A signal test on another user's process fails with EPERM, which still proves that the process
// exists. The child gives up root and asks about process 1, then reports by exit code: 0 for live,
// 1 for not live, 2 when the signal test did not end in EPERM, 3 when it could not change user.
TEST_F(Record, AProcessOfAnotherUserCountsAsLive) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  // The folder and the record are opened to everyone because the child reads them after it has
  // stopped being root.
  fs::permissions(root, fs::perms::all);
  write_record(record_with("1"));
  fs::permissions(record_path(), fs::perms::all);
  pid_t child = ::fork();
  if (child == 0) {
    // The group is changed first, since a process that has given up root with setuid may no longer
    // change its group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    if (::kill(1, 0) == 0 || errno != EPERM) ::_exit(2);  // nothing to show here
    ::_exit(announced() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // The exit code has a meaning only if the child ended by exiting, not by a signal, so this is
  // checked before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2 || WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot signal-test another user here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Record, WithdrawLeavesTheRecordOfAnotherService) {
  // Process 1 is not this process, so withdraw() must treat the record as somebody else's.
  write_record(record_with("1"));
  withdraw();
  EXPECT_TRUE(fs::exists(record_path()));

  // Replaces the foreign record with one that carries this process's id, which withdraw() may then
  // remove.
  ASSERT_TRUE(announce(23766));
  withdraw();
  EXPECT_FALSE(fs::exists(record_path()));
  withdraw();  // nothing there: no failure
}

// ---- identity probe ------------------------------------------------------

// A loopback HTTP server that answers every GET with a fixed status and body
// and records the paths it was asked for.
class Server {
 public:
  // `port` 0 takes any free port.
  Server(int status, std::string body, int port = 0) {
    // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT. The
    // port scan test needs this, because it starts servers on the same ports in one case after
    // another.
    server_.set_socket_options([](socket_t s) {
      int yes = 1;
      ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // An idle kept-alive connection holds a server thread for about a second at most, which keeps
    // the join in the destructor short.
    server_.set_keep_alive_timeout(1);
    // The body and status are captured by copy because the handler runs after the constructor's
    // parameters are gone.
    server_.Get(".*", [this, status, body](const httplib::Request& req, httplib::Response& res) {
      {
        // Handlers run on the server's own threads while the test thread reads the list through
        // paths(). The path is stored before the answer goes out, so a client that has its answer
        // can rely on finding it there.
        std::lock_guard lock(mutex_);
        paths_.push_back(req.path);
      }
      res.status = status;
      res.set_content(body, "application/json");
    });
    if (port == 0) {
      port_ = server_.bind_to_any_port("127.0.0.1");
    } else {
      port_ = server_.bind_to_port("127.0.0.1", port) ? port : -1;
    }
    // The port is bound before the thread starts, so port() is already settled when the
    // constructor returns.
    thread_ = tunewick::test_support::listen_in_thread(server_);
  }
  // stop() has to come first: it makes the listening call return, and without that the join would
  // wait forever.
  ~Server() {
    server_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
  std::vector<std::string> paths() {
    // Returns a copy made under the lock, so the caller can compare it while requests still
    // arrive.
    std::lock_guard lock(mutex_);
    return paths_;
  }
  httplib::Server& raw() { return server_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> paths_;
};

struct IdentityCase {
  const char* name;
  int status;
  const char* body;
  bool tunewick;
};
void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.name; }
class IsTunewick : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(IsTunewick, AcceptsOnlyThisServiceIdentity) {
  Server server(GetParam().status, GetParam().body);
  EXPECT_EQ(is_tunewick(url(server.port())), GetParam().tunewick);
}

// Both the status and the body count. 201 is accepted like 200, but the same body with 500 or 404
// is refused, and the service name must match exactly, including its case.
INSTANTIATE_TEST_SUITE_P(
    Table, IsTunewick,
    ::testing::Values(IdentityCase{"this_service", 200, R"({"service":"tunewick","version":"0.3.2"})", true},
                      IdentityCase{"created", 201, R"({"service":"tunewick"})", true},
                      IdentityCase{"other_service", 200, R"({"service":"other"})", false},
                      IdentityCase{"case_differs", 200, R"({"service":"Tunewick"})", false},
                      IdentityCase{"no_service", 200, R"({"name":"tunewick"})", false},
                      IdentityCase{"not_json", 200, "tunewick", false},
                      IdentityCase{"error_status", 500, R"({"service":"tunewick"})", false},
                      IdentityCase{"not_found", 404, R"({"service":"tunewick"})", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IsTunewickProbe, AsksTheIdentityPathWithoutTrailingSlashesAndNoProxy) {
  Env env;
  // A client that obeyed these settings would send its request to port 9 and the server below
  // would record nothing. The no_proxy variables are removed afterwards, so that an exemption for
  // loopback set on this machine cannot hide such a mistake.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) env.set(name, "http://127.0.0.1:9");
  env.set("no_proxy", nullptr);
  env.set("NO_PROXY", nullptr);
  Server server(200, R"({"service":"tunewick"})");
  // Three slashes at the end must not reach the request: the recorded path is "/api/identity", not
  // "////api/identity".
  EXPECT_TRUE(is_tunewick(url(server.port()) + "///"));
  EXPECT_EQ(server.paths(), std::vector<std::string>{"/api/identity"});
}

TEST(IsTunewickProbe, GivesUpOnASilentPortAfterTwoSeconds) {
  Silent silent;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(is_tunewick(url(silent.port())));
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the probe waited for an answer instead of failing at once, as it
  // would on a refused connection. The upper bound leaves a slow machine some room above the two
  // seconds.
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 5s);
}

TEST(IsTunewickProbe, StopsReadingABodyThatNeverEnds) {
  Server server(200, "");
  server.raw().Get("/api/identity", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink& sink) {
      static const std::string spaces(64 * 1024, ' ');
      for (int i = 0; i < 16 * 1024; ++i) {  // at most 1 GiB, and the client stops far sooner
        if (!sink.write(spaces.data(), spaces.size())) return false;
      }
      sink.done();
      return true;
    });
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(is_tunewick(url(server.port())));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST(IsTunewickProbe, NothingListening) { EXPECT_FALSE(is_tunewick(url(free_port()))); }

// ---- loopback GET ----------------------------------------------------------

TEST(LoopbackGet, AnyStatusIsAnAnswer) {
  Server server(503, R"({"error":"warming"})");
  // The address ends in a slash and the path starts without one, yet the server must see a single
  // slash between them, as in "/api/info".
  auto answer = get(url(server.port()) + "/", "api/info", 2s, 1024);
  ASSERT_TRUE(answer) << answer.error().chain_text();
  EXPECT_EQ(answer->status, 503);
  EXPECT_EQ(answer->body, R"({"error":"warming"})");
  EXPECT_EQ(server.paths(), std::vector<std::string>{"/api/info"});
}

// The desktop's launcher reads a refusal as "no service there, start one"
// and every other failure as a service it cannot trust, by the type alone:
// the refusal must carry ConnectionRefused, keep libcurl's own words (which
// name the address it tried) as its one message, and claim no kind that the
// service's answers are sorted by.
TEST(LoopbackGet, NothingListeningIsARefusedConnection) {
  const std::uint16_t port = free_port();
  auto answer = get(url(port), "api/info", 2s, 1024);
  ASSERT_FALSE(answer);
  const Error& refused = answer.error();
  EXPECT_NE(refused.find<ConnectionRefused>(), nullptr) << refused.chain_text();
  EXPECT_EQ(refused.kind(), ErrorKind::none);
  EXPECT_EQ(refused.system_code(), 0);
  EXPECT_EQ(refused.chain(), std::vector<std::string>{refused.message()});
  // rfind with start position 0 tests for a prefix: it gives 0 only if the message begins with the
  // text. The space after the port keeps port 2399 from matching a message about port 23999.
  EXPECT_EQ(refused.message().rfind(fmt::format("Failed to connect to 127.0.0.1 port {} ", port), 0), 0u)
      << refused.message();
  // Context added on the way up keeps the type where the launcher looks.
  EXPECT_NE(Error(refused).context("Asking the service").find<ConnectionRefused>(), nullptr);
}

TEST(LoopbackGet, ASilentPortIsATimeOutNotARefusal) {
  Silent silent;
  auto answer = get(url(silent.port()), "api/info", 300ms, 1024);
  ASSERT_FALSE(answer);
  // The launcher would start a service on a refusal, so a time-out that carried this type would
  // lead it to start a second one beside a slow one.
  EXPECT_EQ(answer.error().find<ConnectionRefused>(), nullptr);
}

// The limit ends a transfer only past it: the program answered (its request
// arrived, nothing was refused), and a body of the limit itself comes whole.
TEST(LoopbackGet, ABodyAboveTheLimitFails) {
  // 1024 is the limit itself and must pass, 1025 is the smallest size that must fail, and 2048 is
  // well past it.
  for (std::size_t size : {1024u, 1025u, 2048u}) {
    // A new server for each size keeps the recorded paths down to the one request of that round.
    Server server(200, std::string(size, 'x'));
    auto answer = get(url(server.port()), "api/info", 2s, 1024);
    EXPECT_EQ(server.paths(), std::vector<std::string>{"/api/info"}) << size;
    if (size <= 1024) {
      ASSERT_TRUE(answer) << size << ": " << answer.error().chain_text();
      EXPECT_EQ(answer->body, std::string(size, 'x'));
      continue;
    }
    ASSERT_FALSE(answer) << size;
    EXPECT_EQ(answer.error().find<ConnectionRefused>(), nullptr) << answer.error().chain_text();
  }
}

TEST(PickPort, TakesAFreePortOrThisServiceAndSkipsOthers) {
  Server ours(200, R"({"service":"tunewick"})");
  Server other(200, R"({"service":"other"})");
  Silent busy;
  std::uint16_t free = free_port();

  // The other service is passed over although it answers first, and the port of this service is
  // taken although it is in use.
  std::vector<std::uint16_t> ports{other.port(), ours.port()};
  EXPECT_EQ(pick_port(ports), ours.port());
  // Order decides between two ports that both qualify: the free one stands before this service and
  // wins.
  ports = {other.port(), free, ours.port()};
  EXPECT_EQ(pick_port(ports), free);
  ports = {other.port(), busy.port()};  // none qualifies: the first
  EXPECT_EQ(pick_port(ports), other.port());
}


// The scan over the service's own fixed ports runs in a network namespace of
// its own, where those ports are free whatever else runs on this machine.
// Each case occupies some of them and records what locate() chose; the
// child reports over a pipe, one line per case.
struct ScanCase {
  const char* name;
  std::vector<int> others;  // ports answered by another program
  int ours;                 // a port answered by this service, or 0
  int expected;
};

// Called in the child to run the cases and again in the parent to build the expected text, so both
// sides work from the same table.
std::vector<ScanCase> scan_cases() {
  std::vector<int> all;
  for (int p = kFirstPort; p <= kLastPort; ++p) all.push_back(p);
  // With the first three ports taken the fourth is chosen. In "free_before_this_service" the free
  // second port wins over the service on the sixth. The list ending at all.end() - 1 fills every
  // port but the last, and when no port qualifies the result falls back to the first.
  return {
      {"all_free", {}, 0, kFirstPort},
      {"first_ones_taken", {kFirstPort, kFirstPort + 1, kFirstPort + 2}, 0, kFirstPort + 3},
      {"this_service_after_others", {kFirstPort, kFirstPort + 1}, kFirstPort + 2, kFirstPort + 2},
      {"free_before_this_service", {kFirstPort}, kFirstPort + 5, kFirstPort + 1},
      {"this_service_on_the_last", std::vector<int>(all.begin(), all.end() - 1), kLastPort, kLastPort},
      {"none_qualifies", all, 0, kFirstPort},
  };
}

bool loopback_up() {
  // The socket is just a handle for the ioctl calls; no data is sent through it.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  // Copying at most IFNAMSIZ - 1 bytes leaves the last byte at the zero that request{} put there,
  // so the name stays terminated.
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // The present flags are read first so that the write below adds IFF_UP to them instead of
  // clearing the rest.
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return ok;
}

TEST(Locate, ScansTheServicePortsInOrder) {
  // The folder stays empty, so locate() finds no record in it and has to scan the ports.
  const fs::path config = fs::temp_directory_path() / ("locate-" + random_hex32());
  fs::create_directories(config);
  int channel[2];
  ASSERT_EQ(::pipe(channel), 0);
  // The work is done in a child because unshare changes the calling process for good. The child
  // also has a single thread, which the kernel requires for entering a new user namespace.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    // The user namespace gives an ordinary user the rights to create the network namespace and
    // raise its loopback interface. Where the system forbids this, exit code 77 tells the parent
    // to skip.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0 || !loopback_up()) ::_exit(77);
    ::unsetenv("TUNEWICK_HOST");
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    std::string report;
    for (const ScanCase& c : scan_cases()) {
      // Declared inside the loop, so the servers stop at the end of each case and free their ports
      // for the next one.
      std::vector<std::unique_ptr<Server>> servers;
      for (int port : c.others) servers.push_back(std::make_unique<Server>(200, R"({"service":"other"})", port));
      if (c.ours) servers.push_back(std::make_unique<Server>(200, R"({"service":"tunewick"})", c.ours));
      const Location found = locate();
      report += fmt::format("{} {} {}\n", c.name, found.address, found.is_explicit ? "explicit" : "found");
    }
    // A partial write counts as a failure, so the parent does not compare a cut-off report.
    const bool written = ::write(channel[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(channel[1]);
  std::string report;
  char buffer[4096];
  // read() returns 0 once every write end is closed, which is why the parent closes its own copy
  // above; the loop then ends when the child exits. Reading before waitpid also keeps the child
  // from blocking on a full pipe.
  for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Removed before the skip and the assertion below, since both leave the test early.
  fs::remove_all(config);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private network namespace here";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::string expected;
  for (const ScanCase& c : scan_cases()) expected += fmt::format("{} {} found\n", c.name, url(static_cast<std::uint16_t>(c.expected)));
  EXPECT_EQ(report, expected);
}

}  // namespace
}  // namespace tunewick::address
