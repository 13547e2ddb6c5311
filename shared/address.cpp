#include "shared/text.hpp"
#include "shared/address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <utf8proc.h>

#include "shared/atomic_file.hpp"
#include "shared/fetch.hpp"
#include "shared/json.hpp"

namespace tunewick::address {
namespace {

namespace fs = std::filesystem;

const char* env(const char* name) { return std::getenv(name); }

std::optional<json::Value> read_record() {
  std::ifstream in(record_path(), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto value = json::parse(bytes.str());
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Signal 0 checks that a process exists without touching it; EPERM means it
// exists under another user, which still counts.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// The record's "pid" when it is a positive 32-bit process id of a process
// that exists. 0 and negative ids would make kill() signal process groups.
std::optional<pid_t> live_pid(const json::Value& record) {
  auto pid = record["pid"].as_u64();
  if (!pid || *pid < 1 || *pid > static_cast<std::uint64_t>(INT_MAX)) return std::nullopt;
  if (!alive(static_cast<pid_t>(*pid))) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

// Identity bodies are a few dozen bytes; a program that streams more is not
// this service, and must not fill the client's memory within the time-out.
constexpr std::size_t kMaxIdentityBody = 64 * 1024;

struct Sink {
  std::string body;
  std::size_t max = 0;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  if (sink->body.size() + n > sink->max) return 0;  // aborts the transfer
  sink->body.append(data, n);
  return n;
}

// Binding tells whether a service could be started on the port. Like the
// service's own listener it allows reuse of an address in TIME_WAIT, so the
// leftovers of a stopped service do not make its port look taken.
bool port_free(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

}  // namespace

fs::path home() {
  if (const char* h = env("HOME")) return h;
  if (const char* h = env("USERPROFILE")) return h;
  return ".";
}

fs::path config_dir() {
  if (const char* x = env("XDG_CONFIG_HOME")) return fs::path(x) / "tunewick";
  return home() / ".config" / "tunewick";
}

fs::path record_path() { return config_dir() / "service.json"; }

std::string url(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

std::optional<std::string> from_environment() {
  const char* value = env("TUNEWICK_HOST");
  if (!value || !*value || !text::valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

Status announce(std::uint16_t port) {
  const fs::path path = record_path();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail_errno(ec.value());
  json::Value record = json::Value::object();
  record.set("url", url(port));
  record.set("port", static_cast<unsigned>(port));
  record.set("pid", static_cast<long long>(::getpid()));
  return write_atomic(path, record.dump());
}

void withdraw() {
  auto record = read_record();
  if (!record) return;
  auto pid = (*record)["pid"].as_u64();
  if (!pid || *pid != static_cast<std::uint64_t>(::getpid())) return;
  std::error_code ignored;
  fs::remove(record_path(), ignored);
}

std::optional<std::string> announced() {
  auto record = read_record();
  if (!record || !live_pid(*record)) return std::nullopt;
  const std::string* address = (*record)["url"].as_string();
  if (!address) return std::nullopt;
  return *address;
}

std::optional<pid_t> announced_pid() {
  auto record = read_record();
  if (!record) return std::nullopt;
  return live_pid(*record);
}

Result<Answer> get(std::string address, std::string_view path, std::chrono::milliseconds limit,
                   std::size_t max_body) {
  while (!address.empty() && address.back() == '/') address.pop_back();
  fetch::init_curl();
  CURL* curl = curl_easy_init();
  if (!curl) return fail("Could not make an HTTP client");
  const std::string target = address + "/" + std::string(path);
  Sink sink{{}, max_body};
  char words[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
  // An empty proxy overrides every proxy variable: the service is on loopback.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  // The address may come from the environment or a file; only HTTP is asked.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, words);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(curl);
  Answer answer;
  long os_error = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_error);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    std::string text = *words ? words : curl_easy_strerror(rc);
    if (rc == CURLE_COULDNT_CONNECT && os_error == ECONNREFUSED) {
      return fail(Error::typed(ConnectionRefused{}, std::move(text)));
    }
    return fail(std::move(text));
  }
  answer.body = std::move(sink.body);
  return answer;
}

bool is_identity(const Answer& answer) {
  if (answer.status < 200 || answer.status > 299) return false;
  auto identity = json::parse(answer.body);
  if (!identity) return false;
  const std::string* service = (*identity)["service"].as_string();
  return service && *service == "tunewick";
}

bool is_tunewick(std::string address) {
  auto answer = get(std::move(address), "api/identity", std::chrono::milliseconds(2000), kMaxIdentityBody);
  return answer && is_identity(*answer);
}

std::uint16_t pick_port(std::span<const std::uint16_t> ports) {
  for (std::uint16_t port : ports) {
    if (port_free(port) || is_tunewick(url(port))) return port;
  }
  return ports.front();
}

Location locate() {
  if (auto given = from_environment()) return {*given, true};
  if (auto live = announced()) return {*live, false};
  std::vector<std::uint16_t> ports;
  for (unsigned p = kFirstPort; p <= kLastPort; ++p) ports.push_back(static_cast<std::uint16_t>(p));
  return {url(pick_port(ports)), false};
}

}  // namespace tunewick::address
