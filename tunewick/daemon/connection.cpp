/*
 * Takes requests in and sends responses out on one client socket without blocking its loop.
 * wait_for_request, read_head and read_body share the connection's buffer, so bytes that arrive
 * beyond one request stay there for the next. Socket waits run under a deadline set beforehand,
 * and usable() then tells whether to go on. send_now records in the Outgoing how much has left, so
 * that send writes only the remainder, the file body after the head.
 */
#include "tunewick/daemon/connection.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

namespace tunewick::daemon {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kReadSize = 64 * 1024;
// Bodies go to their file in chunks of this size.
constexpr std::size_t kSpoolChunk = 256 * 1024;
// How long refused bodies are still read and dropped after the answer, so
// that the answer is not lost to a reset while the client still sends.
constexpr Clock::duration kLinger = 1s;

// The pace a head or a body must keep: whole within `total`, and after
// `grace` at least `rate` bytes a second on average since it began.
struct Pace {
  Clock::duration grace;
  std::uint64_t rate;
  Clock::duration total;

  // Measured from the start, not from the last read, so single bytes trickling in cannot put the
  // end off for long. With kBodyPace, 640 KiB received earn 10 s, which makes the body due 15 s
  // after it began; from about 37 MiB on, the total of 10 min is the bound.
  Clock::time_point due(Clock::time_point start, std::uint64_t received) const {
    const auto earned = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
        static_cast<double>(received) / static_cast<double>(rate)));
    return start + std::min(total, grace + earned);
  }
};
constexpr Pace kHeadPace{2s, 1024, 10s};
constexpr Pace kBodyPace{5s, 64 * 1024, 10min};

// Adds no length of its own: whatever tells the client where the body ends must already be among
// the response's headers.
std::string head_text(const Response& response, std::string_view connection) {
  const auto reason = http::obsolete_reason(static_cast<http::status>(response.status));
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", response.status, std::string_view(reason.data(), reason.size()));
  for (const auto& [name, value] : response.headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (!connection.empty()) {
    out += "Connection: ";
    out += connection;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

awaitable<Status> take(BlockingPool& disk, Sink sink, std::string_view bytes) {
  if (!sink.spool) {
    sink.memory->append(bytes);
    co_return Status{};
  }
  // The lambda refers to this coroutine's own parameters, which live on in its frame until the
  // awaited write is over.
  co_return co_await blocking(disk, [&] { return sink.spool->write(bytes); });
}

awaitable<bool> send_file(Connection& c, Outgoing& out) {
  error_code ec;
  while (out.file_left() > 0) {
    c.set_deadline(Clock::now() + kWriteStall);
    const ssize_t n = out.send_file_now(c.socket.native_handle());
    // The socket's send buffer is full: wait until it drains, under the deadline just set, then
    // try the same offset again.
    if (n < 0 && errno == EAGAIN) {
      co_await c.socket.async_wait(Socket::wait_write, asio::redirect_error(use_awaitable, ec));
      if (!c.usable(ec)) co_return false;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n <= 0) {
      // A failure, or a file that shrank: the client sees a short body
      // rather than made-up bytes.
      co_return false;
    }
  }
  co_return true;
}

}  // namespace

// `response` is declared before `head` and so initialised first; head_text reads the member, not
// the moved-from `r`.
Outgoing::Outgoing(Response r, std::string_view connection, bool body)
    : response(std::move(r)), head(head_text(response, connection)), with_body(body), closing(connection == "close") {}

// `sent` counts through the head and on into the body: with a head of 200 bytes and 250 sent, the
// first buffer is empty and the second skips 50 bytes. The buffers point into this object, which
// must stay in place while they are used.
std::array<asio::const_buffer, 2> Outgoing::rest() const {
  const std::size_t in_head = std::min(sent, head.size());
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head) + in_head, asio::const_buffer()};
  if (with_body && !response.file) buffers[1] = asio::buffer(response.body) + (sent - in_head);
  return buffers;
}

void Outgoing::send_now(int fd) {
  auto buffers = rest();
  std::array<iovec, 2> vectors{};
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    vectors[i].iov_base = const_cast<void*>(buffers[i].data());
    vectors[i].iov_len = buffers[i].size();
  }
  msghdr message{};
  message.msg_iov = vectors.data();
  message.msg_iovlen = vectors.size();
  const ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  // An error leaves the count as it was, so a later send() starts from the same byte and meets the
  // error itself.
  if (n > 0) sent += static_cast<std::size_t>(n);
  // The file may start only once the head is wholly out, or its bytes would land in the middle of
  // the head.
  while (asio::buffer_size(rest()) == 0 && file_left() > 0) {
    if (send_file_now(fd) <= 0) break;
  }
}

// Callers check file_left() first, which also proves that there is a file. The offset is passed
// in, so the descriptor's own position is neither used nor moved, and `file_sent` alone tells
// where to go on. One call asks for 2 MiB at most.
ssize_t Outgoing::send_file_now(int fd) {
  auto offset = static_cast<off_t>(response.file->offset() + file_sent);
  const ssize_t n = ::sendfile(fd, response.file->fd(), &offset, std::min<std::uint64_t>(file_left(), 1 << 21));
  if (n > 0) file_sent += static_cast<std::uint64_t>(n);
  return n;
}

awaitable<bool> wait_for_request(const Loop& loop, Connection& c) {
  if (loop.stopping) co_return false;
  c.set_deadline(Clock::now() + kIdle);
  error_code ec;
  co_await c.socket.async_wait(Socket::wait_read, asio::redirect_error(use_awaitable, ec));
  c.clear_deadline();
  // Asked again because the loop may have begun to stop during the wait. A client that closed also
  // makes the socket readable, so true does not promise a request.
  co_return c.usable(ec) && !loop.stopping;
}

awaitable<Head> read_head(const Loop& loop, Connection& c, RequestParser& parser) {
  const auto idle_until = Clock::now() + kIdle;
  std::optional<Clock::time_point> began;
  for (;;) {
    if (c.buffer.size() > 0) {
      if (!began) began = Clock::now();
      error_code ec;
      c.buffer.consume(parser.put(c.buffer.data(), ec));
      if (parser.is_header_done()) co_return Head::complete;
      // need_more only means that the head is unfinished; any other error is final.
      if (ec && ec != http::error::need_more) co_return Head::malformed;
    }
    if (loop.stopping) co_return Head::gone;
    // An unfinished head stays in the buffer, so the buffer's size is what has been received: 512
    // bytes make it due 2.5 s after it began.
    c.set_deadline(began ? kHeadPace.due(*began, c.buffer.size()) : idle_until);
    error_code ec;
    const std::size_t n = co_await c.socket.async_read_some(c.buffer.prepare(4096), asio::redirect_error(use_awaitable, ec));
    c.buffer.commit(n);
    if (!c.usable(ec)) co_return Head::gone;
  }
}

awaitable<Received> read_body(Connection& c, RequestParser& parser, Sink sink, Status& written, BlockingPool& disk) {
  const auto began = Clock::now();
  // Body bytes that came along with the head count towards the pace too.
  std::uint64_t received = c.buffer.size();
  // Memory bodies are small; a spooled one is written in larger chunks.
  const std::size_t chunk_size = sink.spool ? kSpoolChunk : kReadSize;
  std::unique_ptr<char[]> chunk(new char[chunk_size]);
  std::size_t filled = 0;
  for (;;) {
    while (!parser.is_done() && c.buffer.size() > 0) {
      auto& body = parser.get().body();
      body.data = chunk.get() + filled;
      body.size = chunk_size - filled;
      error_code ec;
      c.buffer.consume(parser.put(c.buffer.data(), ec));
      // The parser lowers body.size by what it stored, so the difference is the chunk's new fill.
      // Only a full chunk or the body's last piece goes to the sink, which may therefore hold part
      // of a body that later proves too long or unreadable.
      filled = chunk_size - body.size;
      if (filled == chunk_size || (parser.is_done() && filled > 0)) {
        written = co_await take(disk, sink, std::string_view(chunk.get(), filled));
        if (!written) co_return Received::unwritten;
        filled = 0;
      }
      // The chunk was full and has just been emptied above, so the rest of the buffer can be
      // parsed into it.
      if (ec == http::error::need_buffer) continue;
      if (ec == http::error::need_more) break;
      if (ec == http::error::body_limit) co_return Received::over;
      if (ec) co_return Received::unreadable;
    }
    if (parser.is_done()) {
      if (filled > 0) {
        written = co_await take(disk, sink, std::string_view(chunk.get(), filled));
        if (!written) co_return Received::unwritten;
      }
      co_return Received::whole;
    }
    c.set_deadline(kBodyPace.due(began, received));
    error_code ec;
    const std::size_t n = co_await c.socket.async_read_some(c.buffer.prepare(kReadSize), asio::redirect_error(use_awaitable, ec));
    c.buffer.commit(n);
    received += n;
    if (!c.usable(ec)) co_return Received::unreadable;
  }
}

awaitable<bool> send(Connection& c, Outgoing& out) {
  error_code ec;
  // Each write puts the deadline off again: a slow reader is cut
  // off only when it stops reading.
  auto progress = [&c](const error_code& failed, std::size_t) -> std::size_t {
    c.set_deadline(Clock::now() + kWriteStall);
    // The result is the most the next write may take, here 1 MiB; 0 ends the operation. Asio asks
    // before the first write as well, so that one has a deadline too.
    return failed ? 0 : 1 << 20;
  };
  const auto rest = out.rest();
  if (asio::buffer_size(rest) > 0) {
    co_await asio::async_write(c.socket, rest, progress, asio::redirect_error(use_awaitable, ec));
    c.clear_deadline();
    if (!c.usable(ec)) co_return false;
  }
  if (out.file_left() > 0) {
    const bool sent = co_await send_file(c, out);
    c.clear_deadline();
    co_return sent;
  }
  co_return true;
}

awaitable<bool> send(Connection& c, Response response, bool with_body, std::string_view connection) {
  Outgoing out(std::move(response), connection, with_body);
  co_return co_await send(c, out);
}

awaitable<void> linger(Connection& c) {
  error_code ec;
  c.socket.shutdown(Socket::shutdown_send, ec);
  // Set once, outside the loop, so a client that keeps sending cannot prolong it.
  c.set_deadline(Clock::now() + kLinger);
  while (!ec && !c.cut_off) {
    c.buffer.clear();
    co_await c.socket.async_read_some(c.buffer.prepare(kReadSize), asio::redirect_error(use_awaitable, ec));
  }
}

}  // namespace tunewick::daemon
