#include "tunewick-desktop/launch.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <sstream>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <utf8proc.h>

#include "shared/address.hpp"
#include "shared/command.hpp"
#include "shared/text.hpp"
#include "tunewick-desktop/detach.hpp"

namespace tunewick_desktop {
namespace {

namespace fs = std::filesystem;
namespace address = tunewick::address;
namespace json = tunewick::json;
namespace runtime = tunewick::runtime;
using namespace std::chrono_literals;
using tunewick::Error;
using tunewick::fail;
using tunewick::Result;
using tunewick::Status;

constexpr std::string_view kLocalOnly =
    "The desktop client requires a local HTTP service address, for example http://127.0.0.1:23765";
// Names the address the user chose or got by default, since that is what
// they can act on (stop the program there, or give Tunewick another one).
constexpr std::string_view kUnrecognized = "Another program is using {}, not the Tunewick service";
constexpr std::string_view kUnchecked = "Could not check the local music service";
constexpr std::string_view kMissingProgram =
    "Missing bundled tunewick program. Build the CLI before the desktop client.";

constexpr auto kConnectLimit = 1s;
constexpr auto kRequestLimit = 5s;
constexpr auto kStartPoll = 300ms;
constexpr std::size_t kMaxStateDocument = 4 * 1024 * 1024;
constexpr std::size_t kMaxIdentity = 64 * 1024;
constexpr std::size_t kMaxStopMessage = 1024;  // characters

// A probe that reached a program but could not read a sound answer from it
// (a time-out, a broken connection, an error status). While a start that the
// launcher ran is still going, such a program may be a service that has bound
// its port but not begun answering yet.
struct Unchecked : tunewick::ErrorDetail {};

// A program that answers at the service's address but is not this service.
struct Foreign : tunewick::ErrorDetail {};

Error foreign(const std::string& address) {
  return Error::typed(Foreign{}, fmt::format(fmt::runtime(kUnrecognized), address));
}

// The socket inode of a listening TCP socket on `port`, from the kernel's
// socket tables; none when nothing listens there.
std::optional<std::string> listening_inode(std::uint16_t port) {
  const std::string wanted = fmt::format(":{:04X}", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A" && local.ends_with(wanted) && inode != "0") return inode;
    }
  }
  return std::nullopt;
}

// The program (its name and process id) that holds the listening socket on
// `port`, when this user may see it.
std::optional<std::string> listening_program(std::uint16_t port) {
  auto inode = listening_inode(port);
  if (!inode) return std::nullopt;
  const std::string link = "socket:[" + *inode + "]";
  std::error_code ec;
  for (const auto& process : fs::directory_iterator("/proc", ec)) {
    const std::string pid = process.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", ec)) {
      if (fs::read_symlink(fd.path(), ec).string() != link) continue;
      std::ifstream cmdline(process.path() / "cmdline");
      std::string program;
      std::getline(cmdline, program, '\0');
      return fmt::format("{} (process {})", fs::path(program).filename().string(), pid);
    }
  }
  return std::nullopt;
}

// The log lines naming the program that holds `port` and what to do about
// it, so the user knows what to stop or change.
std::vector<std::string> holder_lines(std::uint16_t port, const std::string& address) {
  std::vector<std::string> lines;
  if (auto program = listening_program(port)) {
    lines.push_back(fmt::format("The program listening on port {}: {}.", port, *program));
  } else {
    lines.push_back(fmt::format("The program listening on port {} could not be named (it may belong to another user).", port));
  }
  lines.push_back(fmt::format("Stop that program, or give Tunewick another address than {}.", address));
  return lines;
}

Error unchecked(Error cause) {
  return Error::typed(Unchecked{}, std::string(kUnchecked) + ": " + cause.chain_text());
}

bool accepted_readiness(const json::Value& state) {
  const std::string* readiness = state["readiness"].as_string();
  if (!readiness) return false;
  for (std::string_view known : {"cold", "ready", "failed", "warming", "profiling"}) {
    if (*readiness == known) return true;
  }
  return false;
}

// Whether a TCP connection to host:port can be made within a second on any
// of the addresses the name resolves to.
bool connects(const tunewick::url::Url& where) {
  std::string host = where.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port = std::to_string(where.effective_port());
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (host.empty() || where.effective_port() == 0 || ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) {
    return false;
  }
  bool connected = false;
  for (addrinfo* a = found; a && !connected; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      connected = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int error = 0;
      socklen_t length = sizeof error;
      connected = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kConnectLimit).count())) == 1 &&
                  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return connected;
}

// Lines of a command's output: "\n" or "\r\n" ends a line; a last line
// without an ending counts too.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    begin = end + 1;
  }
  return lines;
}

// The first `limit` characters (code points) of valid UTF-8 text.
std::string first_characters(const std::string& text, std::size_t limit) {
  std::size_t at = 0;
  for (std::size_t count = 0; at < text.size() && count < limit; ++count) {
    utf8proc_int32_t ignored;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                              static_cast<utf8proc_ssize_t>(text.size() - at), &ignored);
    at += n > 0 ? static_cast<std::size_t>(n) : 1;
  }
  return text.substr(0, at);
}

// What a failed `service stop` said: its last "Error: " line, else its whole
// standard error, at most 1,024 characters.
std::string stop_message(const std::vector<std::string>& err_lines, const std::string& err) {
  constexpr std::string_view kPrefix = "Error: ";
  for (auto it = err_lines.rbegin(); it != err_lines.rend(); ++it) {
    if (!it->empty() && it->rfind(kPrefix, 0) == 0) return first_characters(it->substr(kPrefix.size()), kMaxStopMessage);
  }
  return first_characters(std::string(tunewick::text::trim(err)), kMaxStopMessage);
}

runtime::Command service_command(const fs::path& program, const tunewick::url::Url& address, const char* action) {
  runtime::Command command;
  command.program = program.string();
  command.arg("service").arg(action);
  command.set_env("TUNEWICK_HOST", address.text());
  runtime::quiet_console(command);
  return command;
}

}  // namespace

json::Value launch::Progress::to_json() const {
  json::Value out = json::Value::object();
  json::Value list = json::Value::array();
  for (const std::string& l : lines) list.push_back(l);
  out.set("lines", std::move(list));
  out.set("error", error ? json::Value(*error) : json::Value());
  out.set("ready", ready);
  out.set("busy", busy);
  return out;
}

Launcher::Launcher(tunewick::url::Url address, fs::path program) : url_(std::move(address)), program_(std::move(program)) {}

Result<std::shared_ptr<Launcher>> Launcher::create() {
  std::error_code ec;
  fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error::system(ec.value()));
  if (!executable.has_parent_path() || executable.parent_path().empty()) return fail("Missing executable directory");
  return create(executable.parent_path() / "tunewick");
}

Result<std::shared_ptr<Launcher>> Launcher::create(fs::path program) {
  auto parsed = tunewick::url::parse(address::locate().address);
  if (!parsed) return fail(std::move(parsed.error()));
  const tunewick::url::Url& a = *parsed;
  const bool loopback = a.host == "localhost" || a.host == "127.0.0.1" || a.host == "[::1]";
  if (a.scheme != "http" || !loopback || a.path != "/" || a.query || a.fragment || !a.user.empty() ||
      !a.password.empty()) {
    return fail(std::string(kLocalOnly));
  }
  return std::shared_ptr<Launcher>(new Launcher(*parsed, std::move(program)));
}

Result<std::optional<json::Value>> Launcher::running() const {
  using Found = std::optional<json::Value>;
  if (!connects(url_)) return Found{};
  const std::string base = url_.text();
  auto identity = address::get(base, "api/identity", kRequestLimit, kMaxIdentity);
  if (!identity) {
    // The program went away between the TCP check and the request.
    if (identity.error().find<address::ConnectionRefused>()) return Found{};
    return fail(unchecked(identity.error()));
  }
  if (!address::is_identity(*identity)) return fail(foreign(base));

  auto info = address::get(base, "api/info", kRequestLimit, kMaxStateDocument);
  if (!info) {
    if (info.error().find<address::ConnectionRefused>()) return Found{};
    return fail(unchecked(info.error()));
  }
  if (info->status >= 400) return fail(unchecked(Error(fmt::format("HTTP status {}", info->status))));
  auto state = json::parse(info->body);
  if (!state) return fail(std::move(state.error()));
  if (!accepted_readiness(*state)) return fail(foreign(base));
  return Found{std::move(*state)};
}

Result<bool> Launcher::probe() const {
  auto state = running();
  if (!state) return fail(std::move(state.error()));
  return state->has_value();
}

Result<bool> Launcher::activity() const {
  auto state = running();
  if (!state) return fail(std::move(state.error()));
  if (!*state) return false;
  const json::Value& doc = **state;
  if (doc["busy"] == json::Value(true)) return true;
  const json::Array* queued = doc["queued"].as_array();
  return queued && !queued->empty();
}

bool Launcher::begin() {
  tunewick::MutexLock lock(progress_mutex_);
  if (progress_.busy) return false;
  progress_ = launch::Progress{};
  progress_.busy = true;
  return true;
}

void Launcher::failed(const Error& error) {
  // The log the page points to says which port is taken and by what: by a
  // program that answers as something else, or by one that takes the
  // connection and gives no sound answer at all (a silent listener, another
  // protocol's greeting), whenever one listens there.
  const std::uint16_t port = url_.effective_port();
  std::vector<std::string> lines;
  if (error.find<Foreign>()) {
    line(fmt::format("Port {} on {} answers, but not as the Tunewick service: another program uses it.", port, url_.host));
    lines = holder_lines(port, url_.text());
  } else if (error.find<Unchecked>() && listening_inode(port)) {
    lines = holder_lines(port, url_.text());
  }
  for (const std::string& l : lines) line(l);
  tunewick::MutexLock lock(progress_mutex_);
  progress_.error = error.chain_text();
}

void Launcher::finish() {
  tunewick::MutexLock lock(progress_mutex_);
  progress_.busy = false;
}

void Launcher::set_ready() {
  tunewick::MutexLock lock(progress_mutex_);
  progress_.ready = true;
}

void Launcher::start(const std::shared_ptr<Launcher>& self) {
  if (!self->begin()) return;
  detach([self] {
    if (auto prepared = prepare(self); !prepared) self->failed(prepared.error());
    self->finish();
  });
}

void Launcher::restart(const std::shared_ptr<Launcher>& self) {
  if (!self->begin()) return;
  detach([self] {
    auto body = [&]() -> Status {
      auto state = self->running();
      if (!state) return fail(std::move(state.error()));
      if (*state) {
        self->line("Stopping the running service to apply the new setup…");
        if (auto stopped = self->stop(); !stopped) return stopped;
      }
      return prepare(self);
    };
    if (auto done = body(); !done) self->failed(done.error());
    self->finish();
  });
}

Status Launcher::prepare(const std::shared_ptr<Launcher>& self) {
  auto state = self->running();
  if (!state) return fail(std::move(state.error()));
  const bool failed_models = *state && (**state)["readiness"] == json::Value("failed");
  if (*state && !failed_models) {
    self->line("Connected to the running service; reusing its models.");
    self->set_ready();
    return {};
  }
  std::error_code ec;
  if (!fs::is_regular_file(self->program_, ec)) return fail(std::string(kMissingProgram));
  if (failed_models) {
    self->line("The running service cannot load its models; restarting it…");
    if (auto stopped = self->stop(); !stopped) return stopped;
  }
  self->line("Starting the resident service…");

  // The command waits for the models, long after the service answers; its
  // thread keeps relaying lines until it ends, and its outcome is then
  // dropped unless this start still waits for it.
  auto outcome = std::make_shared<std::promise<Status>>();
  std::future<Status> ended = outcome->get_future();
  runtime::Command command = service_command(self->program_, self->url_, "start");
  detach([self, outcome, command = std::move(command)] {
    try {
      outcome->set_value(runtime::run(command, [&](const std::string& l) { self->line(l); }));
    } catch (const std::exception&) {
      // Leaves the promise unkept: the waiting start reports the broken channel.
    }
  });

  for (;;) {
    auto answer = self->running();
    const bool still_starting = ended.wait_for(0s) == std::future_status::timeout;
    if (!answer && !(still_starting && answer.error().find<Unchecked>())) return fail(std::move(answer.error()));
    if (answer && *answer) {
      self->mark_started();
      self->set_ready();
      return {};
    }
    if (ended.wait_for(kStartPoll) == std::future_status::timeout) continue;
    Status finished;
    try {
      finished = ended.get();
    } catch (const std::future_error& e) {
      return fail(fmt::format("The service start ended without an outcome: {}", e.what()));
    }
    if (!finished) return finished;
    auto reachable = self->probe();
    if (!reachable) return fail(std::move(reachable.error()));
    if (!*reachable) return fail("Service start finished but no service is reachable");
    self->mark_started();
    self->set_ready();
    return {};
  }
}

Status Launcher::stop() {
  auto captured = runtime::capture(service_command(program_, url_, "stop"));
  if (!captured) return fail(std::move(captured.error()).context("tunewick service stop"));
  const std::string out = tunewick::text::lossy_utf8(captured->out);
  const std::string err = tunewick::text::lossy_utf8(captured->err);
  const std::vector<std::string> err_lines = split_lines(err);
  for (const std::string& l : split_lines(out)) line(l);
  for (const std::string& l : err_lines) line(l);
  if (captured->status.success()) return {};
  return fail(fmt::format("tunewick service stop ({}) — {}", captured->status.describe(), stop_message(err_lines, err)));
}

void Launcher::line(const std::string& text) {
  tunewick::MutexLock lock(progress_mutex_);
  progress_.lines.push_back(text);
  if (progress_.lines.size() > launch::kMaxLines) progress_.lines.erase(progress_.lines.begin());
}

launch::Progress Launcher::progress() const {
  tunewick::MutexLock lock(progress_mutex_);
  return progress_;
}

void Launcher::mark_started() {
  auto pid = address::announced_pid();
  tunewick::MutexLock lock(started_mutex_);
  started_ = pid;
}

bool Launcher::owns_service() const {
  std::optional<pid_t> started;
  {
    tunewick::MutexLock lock(started_mutex_);
    started = started_;
  }
  if (!started) return false;
  auto now = address::announced_pid();
  return now && *now == *started;
}

}  // namespace tunewick_desktop
