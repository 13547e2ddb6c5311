// Stopping the service: ask it over HTTP, then watch its port until nothing
// listens there. The service stops its model worker first, which may take
// half a minute, so the end is confirmed by the port, not by a reply.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "tunewick/service/service.hpp"
#include "tunewick/terminal/interrupt.hpp"

namespace tunewick::service {
namespace {

using Clock = std::chrono::steady_clock;

// "127.0.0.1:23765" or "[::1]:23765" with a loopback IP: the socket address
// to check; none for anything else.
std::optional<sockaddr_storage> loopback_socket(std::string_view address, socklen_t& size) {
  if (!address.starts_with("http://")) return std::nullopt;
  std::string_view rest = address.substr(7);
  std::string host;
  std::string_view port_text;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    // The size test must come before rest[close + 1], which would otherwise read past the end. For
    // "[::1]:23765" the bracket is at 4, so the host is the three characters from 1 and the port
    // starts at 6.
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return std::nullopt;
    host = rest.substr(1, close - 1);
    port_text = rest.substr(close + 2);
  } else {
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, colon);
    port_text = rest.substr(colon + 1);
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The number must use up the whole text, so "23765/" is rejected. The upper limit keeps the
  // later cast to 16 bits lossless.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return std::nullopt;
  }
  sockaddr_storage storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) return std::nullopt;
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    size = sizeof(sockaddr_in);
    return storage;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1 && IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    size = sizeof(sockaddr_in6);
    return storage;
  }
  return std::nullopt;
}

// Only `refused` proves that nothing listens. `going_away` is undecided: the caller has to knock
// again.
enum class Knock { listening, refused, going_away };

// One connection attempt within `limit`.
Result<Knock> knock(const sockaddr_storage& address, socklen_t size, Milliseconds limit) {
  // Non-blocking, so that connect returns at once and the poll below can bound the wait.
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::system(errno));
  int error = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      // The socket turns writable when the attempt ends, whether it succeeded or failed; SO_ERROR
      // then tells which. A signal restarts the poll with the full limit.
      pollfd waiting{fd, POLLOUT, 0};
      int ready;
      while ((ready = ::poll(&waiting, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
      }
      if (ready == 0) {
        error = ETIMEDOUT;
      } else {
        socklen_t length = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      }
    }
  }
  ::close(fd);
  // `error` was copied from errno before close, which may overwrite errno. A timeout counts as
  // going away, not as stopped.
  switch (error) {
    case 0:
      return Knock::listening;
    case ECONNREFUSED:
      return Knock::refused;
    case ECONNRESET:
    case ECONNABORTED:
    case ETIMEDOUT:
      return Knock::going_away;
    default:
      return fail(Error::system(error));
  }
}

// The HTTP counterpart of Knock::going_away: the connection was dropped partway, which does not
// yet prove that the port is closed.
bool going_away(const Error& error) {
  const Transport* transport = error.find<Transport>();
  return transport && (transport->kind == TransportKind::reset || transport->kind == TransportKind::end_of_file);
}

}  // namespace

// False means the connection was refused, so there was nothing to stop. True means only that the
// service agreed to stop; wait_until_gone confirms the end.
Result<bool> Service::request_shutdown() {
  auto reply = response("POST", "/api/shutdown", json::Value::object(), waits.shutdown_request);
  if (!reply) {
    if (connection_refused(reply.error())) return false;
    return fail(std::move(reply.error()));
  }
  auto answer = json::parse(reply->body);
  if (answer && (*answer)["shutting_down"].as_bool() == std::optional<bool>(true)) return true;
  return fail("The service did not acknowledge shutdown");
}

// A loopback address is checked with a bare connection, any other with an HTTP request. In both,
// only a refused connection counts as complete.
Result<bool> Service::shutdown_complete() {
  socklen_t size = 0;
  if (auto socket = loopback_socket(address_, size)) {
    auto knocked = knock(*socket, size, waits.probe);
    if (!knocked) return fail(std::move(knocked.error()).context("Could not confirm local service shutdown"));
    return *knocked == Knock::refused;
  }
  auto reply = response("GET", "/api/info", std::nullopt, waits.probe);
  if (reply) return false;
  if (connection_refused(reply.error())) return true;
  if (going_away(reply.error())) return false;
  return fail(std::move(reply.error()).context("Could not confirm service shutdown"));
}

Status Service::wait_until_gone(const std::string& deadline_message) {
  // A steady clock, so setting the system time cannot stretch or cut the wait. The deadline is
  // checked between probes, so the wait can overrun by about one probe and one sleep.
  const Clock::time_point deadline = Clock::now() + waits.shutdown;
  for (;;) {
    if (Clock::now() >= deadline) return fail(deadline_message);
    if (was_interrupted()) return fail(interrupted());
    auto gone = shutdown_complete();
    // A probe that fails outright ends the wait; only undecided or listening results are tried
    // again.
    if (!gone) return fail(std::move(gone.error()));
    if (*gone) return {};
    std::this_thread::sleep_for(waits.shutdown_poll);
  }
}

}  // namespace tunewick::service
