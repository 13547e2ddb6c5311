// A client's connection to the HTTP front end and the I/O on it: reading a
// request's head and body at the pace the server demands, and writing a
// response (its head, then the body from memory or from a file) without a
// thread of its own, however slowly the client sends or reads.
//
// Deadlines: every read and write first sets the connection's deadline; the
// server's sweep cancels the connection's operations once it has passed, and
// the operation then ends as if the client had gone. A head and a body each
// have a total deadline and a minimum rate; a write may make no progress for
// at most kWriteStall.
//
// Threads: a connection and every operation on its socket belong to its
// event loop, as Asio's sockets are not safe for concurrent use. The one
// exception is the routing thread's first write of a reply straight to the
// descriptor (Outgoing::send_now), made while the loop has no operation on
// the socket and leaves it alone; the socket is non-blocking, so that write
// never waits.
#pragma once

// Boost 1.74's coroutine support uses std::exchange without including
// <utility>; it must come before any Asio header.
#include <utility>

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "shared/error.hpp"
#include "tunewick/daemon/blocking_pool.hpp"
#include "tunewick/daemon/loop.hpp"
#include "tunewick/daemon/reply.hpp"
#include "tunewick/daemon/spool.hpp"

namespace tunewick::daemon {

using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;
using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// How long a connection may wait for the first byte of its next request.
inline constexpr std::chrono::steady_clock::duration kIdle = std::chrono::seconds(5);
// How long a write may make no progress: a media player that has buffered
// enough stops reading for a while, and asks again with a range when cut off.
inline constexpr std::chrono::steady_clock::duration kWriteStall = std::chrono::seconds(60);

struct Connection {
  explicit Connection(Socket s) : socket(std::move(s)) {}
  Socket socket;
  // What the client sent and no request has taken yet: the start of the
  // next request, or several whole ones from a client that pipelines.
  boost::beast::flat_buffer buffer;
  // Past its head: read, routed and answered before the connection may
  // close.
  bool in_flight = false;
  bool cut_off = false;  // past its deadline, or told to close while idle
  // While idle between two requests: its place among the server's idle
  // connections (0 otherwise), by which the server asks its loop to close it.
  std::uint64_t resting = 0;
  bool evicted = false;  // closed while idle to make room for a new client

  // The moment the current read or write must be over; the loop's sweep
  // cancels the connection's operations past it.
  void set_deadline(std::chrono::steady_clock::time_point at) { deadline_ = at; }
  void clear_deadline() { set_deadline(std::chrono::steady_clock::time_point::max()); }
  bool past_deadline(std::chrono::steady_clock::time_point now) const { return deadline_ <= now; }

  // Whether the connection may go on: not past its deadline, no error.
  bool usable(const boost::system::error_code& ec) const { return !ec && !cut_off; }

 private:
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
};

// A response on its way out: its head as text, and how much of the head and
// the body has been written already.
struct Outgoing {
  // `connection` is the value of the Connection header, if any ("close"
  // ends the connection after this reply); without `body` (a HEAD request)
  // only the head is written.
  Outgoing(Response r, std::string_view connection, bool body);

  // The head and the in-memory body, without what is written already.
  std::array<boost::asio::const_buffer, 2> rest() const;
  // What is left of the file body to write.
  std::uint64_t file_left() const {
    return with_body && response.file ? response.file->length() - file_sent : 0;
  }
  bool finished() const { return boost::asio::buffer_size(rest()) == 0 && file_left() == 0; }

  // Writes what the socket takes at once, without waiting. The routing
  // thread calls it while the connection's loop leaves the socket alone, so
  // that a reply reaches its client without waiting for the loop.
  void send_now(int fd);
  // One write of the file body, without waiting: what sendfile returns.
  ssize_t send_file_now(int fd);

  Response response;
  std::string head;
  bool with_body;
  bool closing;  // the connection ends after this reply
  std::size_t sent = 0;
  std::uint64_t file_sent = 0;
};

enum class Head { complete, malformed, gone };
enum class Received { whole, over, unreadable, unwritten };

// Waits, at most kIdle, until the client sends the first byte of its next
// request (or closes); false when it went away, stayed idle too long or was
// told to close, or when the loop stops.
boost::asio::awaitable<bool> wait_for_request(const Loop& loop, Connection& c);

// Reads until the request's head is whole, at the head's pace (the first
// byte within kIdle); what the buffer holds already is parsed before the
// socket is read. Gone when the client went away or was too slow, or when
// the loop stops before a head began.
boost::asio::awaitable<Head> read_head(const Loop& loop, Connection& c, RequestParser& parser);

// Reads the body into `sink`, at the body's pace, within the parser's body
// limit; a spooled body is written on a thread of `disk`, and a failed
// write is left in `written`.
boost::asio::awaitable<Received> read_body(Connection& c, RequestParser& parser, Sink sink, Status& written,
                                           BlockingPool& disk);

// Writes the rest of `out`; false when the client stopped reading or went
// away.
boost::asio::awaitable<bool> send(Connection& c, Outgoing& out);
boost::asio::awaitable<bool> send(Connection& c, Response response, bool with_body, std::string_view connection);

// Closes the sending side and reads and drops what the client still sends
// for a moment, so that an answer sent before its body was read is not lost
// to a reset.
boost::asio::awaitable<void> linger(Connection& c);

}  // namespace tunewick::daemon
