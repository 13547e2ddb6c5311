#include "tunewick/daemon/api.hpp"

// Boost 1.74's coroutine support uses std::exchange without including
// <utility>; it must come before any Asio header.
#include <utility>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <fmt/format.h>

#include "shared/json.hpp"
#include "shared/text.hpp"
#include "shared/thread_safety.hpp"
#include "tunewick/daemon/blocking_pool.hpp"
#include "tunewick/daemon/connection.hpp"
#include "tunewick/daemon/gate.hpp"
#include "tunewick/daemon/guard.hpp"
#include "tunewick/daemon/loop.hpp"
#include "tunewick/daemon/route_table.hpp"
#include "tunewick/daemon/spool.hpp"

namespace tunewick::daemon::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Event loop threads, each with the connections it owns. A routing thread
// writes the start of a connection's reply to its descriptor while its loop
// leaves the connection alone.
constexpr int kLoops = 4;
// Blocking threads for the routes of each lane: as many as requests of the
// lane may be handled at once, so a request that holds its permit never
// waits for a thread.
constexpr int kRouteThreads = 16;
// Blocking threads that write large bodies to their files.
constexpr int kDiskThreads = 2;

constexpr std::uint32_t kHeadLimit = 32 * 1024;
// How often each loop looks for connections past their deadline.
constexpr Clock::duration kSweep = 100ms;
// How often a server with all its connections open looks whether one ended.
constexpr Clock::duration kFullPause = 20ms;

// ---- event loops ------------------------------------------------------------------

// One of the server's event loops (loop.hpp), with the connections it owns.
struct ServerLoop : Loop {
  std::list<Connection*> live;
};

// ---- small helpers -------------------------------------------------------------

// The process's open-file limit as it is now: asked at every accept, since
// it may be changed while the service runs.
std::uint64_t open_file_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint64_t>(files.rlim_cur);
}

// The most connections open at once under an open-file limit of `limit`: a
// reply's file or a body's spool may sit beside each socket, and a reserve
// stays for everything else the process opens.
std::size_t connection_limit(std::uint64_t limit) {
  const std::uint64_t reserve = std::max<std::uint64_t>(128, limit / 8);
  return limit > reserve + 2 ? static_cast<std::size_t>((limit - reserve) / 2) : 1;
}

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

Response json_refusal(std::uint16_t status, const std::string& message) {
  json::Value body = json::Value::object();
  body.set("error", message);
  return Response::plain(status, "application/json", body.dump());
}

// The answer to a body over its limit or one that could not be read: the
// 413 page for a relay, else a 400 in the path's words.
Response oversized(bool relay, const BodyRule& rule) {
  if (relay) return Reply::http_error(413).response();
  return json_refusal(400, std::string(rule.too_large));
}


struct Incoming;
enum class Next { another, close, linger };

// A connection counted among the server's open ones for as long as it exists.
class Counted {
 public:
  explicit Counted(std::atomic<std::size_t>& open) : open_(open) {}
  Counted(const Counted&) = delete;
  ~Counted() { --open_; }

 private:
  std::atomic<std::size_t>& open_;
};

// The route's reply as a response, or none when it gave none (a quick
// answer it could not give). A fault inside the route is a 500.
template <class F>
std::optional<Response> respond(F& route, bool post, const std::string& range) {
  try {
    std::optional<Result<Reply>> reply = route();
    if (!reply) return std::nullopt;
    return *reply ? std::move(**reply).response(range) : Reply::from_error(reply->error(), post).response();
  } catch (const std::exception& e) {
    return Response::plain(500, "text/plain; charset=utf-8",
                           std::string("Internal error while handling the request: ") + e.what());
  } catch (...) {
    return Response::plain(500, "text/plain; charset=utf-8", "Internal error while handling the request");
  }
}

// Keep-alive connections idle between two requests, in the order they went
// idle, so that a server with all its connections open can close the one
// idle longest to make room for a new client. Each is known by a ticket,
// unique for the life of the server, and its loop: only that loop touches
// the connection, and finds it there by its ticket, as it may have woken or
// ended in between. Any thread may call every member.
class IdleConnections {
 public:
  std::uint64_t add(ServerLoop& loop) TW_EXCLUDES(lock_) {
    MutexLock lock(lock_);
    idle_.emplace(next_, &loop);
    return next_++;
  }
  void remove(std::uint64_t ticket) TW_EXCLUDES(lock_) {
    MutexLock lock(lock_);
    idle_.erase(ticket);
  }
  // The ticket and loop of the connection idle longest, taken off the list;
  // none when no connection is idle.
  std::optional<std::pair<std::uint64_t, ServerLoop*>> take_longest() TW_EXCLUDES(lock_) {
    MutexLock lock(lock_);
    if (idle_.empty()) return std::nullopt;
    auto longest = idle_.extract(idle_.begin());
    return std::pair(longest.key(), longest.mapped());
  }

 private:
  Mutex lock_;
  // Tickets grow with time: the first entry went idle first.
  std::map<std::uint64_t, ServerLoop*> idle_ TW_GUARDED_BY(lock_);
  std::uint64_t next_ TW_GUARDED_BY(lock_) = 1;
};

class Server {
 public:
  explicit Server(Hooks h) : hooks(std::move(h)) {
    for (int i = 0; i < kLoops; ++i) loops.push_back(std::make_unique<ServerLoop>());
  }

  Status adopt(int fd) {
    error_code ec;
    acceptor.emplace(loops.front()->io);
    acceptor->assign(asio::ip::tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return fail(Error(ec.message()).context("Cannot serve on the listening socket"));
    }
    return {};
  }

  // Serves until `stop` and every connection has ended.
  Status run() {
    asio::co_spawn(loops.front()->io, accept(), asio::detached);
    for (auto& loop : loops) asio::co_spawn(loop->io, sweep(*loop), asio::detached);
    std::vector<std::thread> threads;
    std::atomic<bool> failed{false};
    auto run_loop = [&](ServerLoop& loop) {
      try {
        run_loop_thread(loop);
      } catch (const std::exception&) {
        failed = true;
        stop();
      }
    };
    for (std::size_t i = 1; i < loops.size(); ++i) threads.emplace_back([&, i] { run_loop(*loops[i]); });
    run_loop(*loops.front());
    for (auto& t : threads) t.join();
    quick_routes.join();
    worker_routes.join();
    disk.join();
    if (failed) return fail("The HTTP server failed");
    return {};
  }

  // Stops accepting, closes connections without a request in flight (idle
  // ones, and those still sending a head) and lets the others end after
  // their request. Any thread may call it.
  void stop() {
    asio::post(loops.front()->io, [this] {
      error_code ignored;
      if (acceptor) acceptor->close(ignored);
    });
    for (auto& loop : loops) {
      asio::post(loop->io, [l = loop.get()] {
        l->stopping = true;
        error_code ignored;
        for (Connection* c : l->live) {
          if (!c->in_flight) c->socket.cancel(ignored);
        }
        l->tick.cancel();
      });
    }
  }

  Hooks hooks;

 private:
  awaitable<void> accept();
  bool full() const;
  bool make_room();
  awaitable<void> sweep(ServerLoop& loop);
  awaitable<void> session(ServerLoop& loop, Socket socket);
  awaitable<bool> rest(ServerLoop& loop, Connection& c);
  awaitable<Next> exchange(ServerLoop& loop, Connection& c);
  awaitable<Next> refuse(Connection& c, const Incoming& in, Response refusal);
  awaitable<std::optional<Response>> receive(Connection& c, http::request_parser<http::buffer_body>& parser,
                                             Incoming& in, Spool& spool);
  awaitable<Next> handle(ServerLoop& loop, Connection& c, const http::request_parser<http::buffer_body>& parser,
                         Incoming& in, Spool& spool);
  template <class F>
  awaitable<std::optional<Outgoing>> route_in(Lane lane, ServerLoop& loop, Connection& c, Incoming& in, Spool& spool,
                                              const std::string& range, F route);

  BlockingPool& routes(Lane lane) { return lane == Lane::worker ? worker_routes : quick_routes; }
  Gate& permits(Lane lane) { return lane == Lane::worker ? worker_requests : quick_requests; }

  // Every request being handled holds one of its lane's permits until its
  // reply is handed back; a library upload also holds the one upload
  // permit. Declared before the loops, which they outlive: a request whose
  // coroutine ends with its loop gives its permits back then.
  Gate quick_requests{kRouteThreads};
  Gate worker_requests{kRouteThreads};
  Gate uploads{1};
  std::vector<std::unique_ptr<ServerLoop>> loops;
  using Acceptor = asio::basic_socket_acceptor<asio::ip::tcp, asio::io_context::executor_type>;
  std::optional<Acceptor> acceptor;
  std::atomic<std::size_t> connections_{0};
  // Idle connections told to close to make room, that have not ended yet:
  // their places are taken already.
  std::atomic<std::size_t> closing_{0};
  IdleConnections idle_;
  BlockingPool quick_routes{kRouteThreads};
  BlockingPool worker_routes{kRouteThreads};
  BlockingPool disk{kDiskThreads};
};

awaitable<void> Server::accept() {
  std::size_t next = 0;
  asio::steady_timer pause(loops.front()->io);
  for (;;) {
    error_code ec;
    if (full()) {
      // Every connection the descriptors allow is open, and what is left
      // of them stays for the store, the worker and the replies' files. A
      // client that comes now takes the place of the connection idle
      // longest; with none idle, the kernel keeps it waiting until a
      // connection ends.
      co_await acceptor->async_wait(Acceptor::wait_read, asio::redirect_error(use_awaitable, ec));
      if (!acceptor->is_open()) co_return;
      if (!full() || make_room()) continue;
      pause.expires_after(kFullPause);
      co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
      if (!acceptor->is_open()) co_return;
      continue;
    }
    ServerLoop& loop = *loops[next++ % loops.size()];
    Socket socket = co_await acceptor->async_accept(loop.io.get_executor(), asio::redirect_error(use_awaitable, ec));
    if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors, most likely: those of ending connections come
      // back soon, and the listening socket keeps the others waiting.
      pause.expires_after(100ms);
      co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    ++connections_;
    asio::co_spawn(loop.io, session(loop, std::move(socket)), asio::detached);
  }
}

// Whether every connection the descriptors allow is open. Open connections
// are counted first: `closing_` can only fall meanwhile, as only the accept
// loop raises it, so the difference never counts a place too many.
bool Server::full() const {
  const std::size_t open = connections_;
  return open - closing_ >= connection_limit(open_file_limit());
}

// Tells the loop of the connection idle longest to close it, if it is still
// idle when the loop gets to it; false when no connection is idle. Its place
// counts as free from now on.
bool Server::make_room() {
  const auto longest = idle_.take_longest();
  if (!longest) return false;
  ++closing_;
  const auto [ticket, loop] = *longest;
  asio::post(loop->io, [this, ticket = ticket, loop = loop] {
    for (Connection* c : loop->live) {
      if (c->resting != ticket) continue;
      c->evicted = true;
      c->cut_off = true;
      error_code ignored;
      c->socket.cancel(ignored);
      return;
    }
    // It woke for its next request, or ended, in the meantime.
    --closing_;
  });
  return true;
}

awaitable<void> Server::sweep(ServerLoop& loop) {
  while (!(loop.stopping && loop.live.empty())) {
    error_code ec;
    loop.tick.expires_after(kSweep);
    co_await loop.tick.async_wait(asio::redirect_error(use_awaitable, ec));
    ++loop.sweeps;
    // At shutdown, whatever is not in flight ends too, as in `stop`.
    const auto now = Clock::now();
    for (Connection* c : loop.live) {
      const bool past = c->past_deadline(now);
      if (past || (loop.stopping && !c->in_flight)) {
        c->cut_off = c->cut_off || past;
        c->socket.cancel(ec);
      }
    }
  }
}

// A connection among its loop's live ones for as long as it exists, however
// its coroutine ends.
class Registered {
 public:
  Registered(ServerLoop& loop, Connection& c) : loop_(loop), entry_(loop.live.insert(loop.live.end(), &c)) {}
  Registered(const Registered&) = delete;
  ~Registered() {
    loop_.live.erase(entry_);
    if (loop_.stopping && loop_.live.empty()) loop_.tick.cancel();
  }

 private:
  ServerLoop& loop_;
  std::list<Connection*>::iterator entry_;
};

awaitable<void> Server::session(ServerLoop& loop, Socket socket) {
  Counted counted(connections_);
  Connection c(std::move(socket));
  Registered registered(loop, c);
  error_code ec;
  // Routing threads write replies on it directly, and must never wait.
  c.socket.native_non_blocking(true, ec);
  if (ec) co_return;
  Next next = co_await exchange(loop, c);
  while (next == Next::another && !loop.stopping) {
    // A client may send its next requests before it has read an answer:
    // they are in the buffer already, and only without them does the
    // connection wait for the client.
    if (c.buffer.size() == 0 && !co_await rest(loop, c)) break;
    next = co_await exchange(loop, c);
  }
  if (next == Next::linger) co_await linger(c);
  error_code ignored;
  c.socket.shutdown(Socket::shutdown_both, ignored);
  c.socket.close(ignored);
  // Its place was taken already; the count of open connections follows.
  if (c.evicted) --closing_;
}

// Waits, idle, for the client's next request; false when the connection is
// to close instead. An idle connection is among those closed to make room.
awaitable<bool> Server::rest(ServerLoop& loop, Connection& c) {
  c.in_flight = false;
  c.resting = idle_.add(loop);
  const bool woke = co_await wait_for_request(loop, c);
  idle_.remove(std::exchange(c.resting, 0));
  co_return woke;
}

// A relay takes every body alike, in memory: its upstream reads the bytes,
// and a body over the limit is answered with the 413 page.
constexpr BodyRule kRelayBody{kRelayBodyLimit, false, false, false, ""};

// What a request's head tells of it.
struct Incoming {
  explicit Incoming(const http::request_parser<http::buffer_body>& parser, bool relay) {
    const auto& head = parser.get();
    request.method = std::string(view(head.method_string()));
    sent_target = view(head.target());
    request.target = origin_form(sent_target);
    request.path = target_path(request.target);
    with_body = request.method != "HEAD";
    keep = head.keep_alive();
    connection = keep ? (head.version() < 11 ? "keep-alive" : "") : "close";
    // Any transfer coding announces a body, even one refused unread: its
    // bytes must never be taken for the next request.
    has_body = head.count(http::field::transfer_encoding) > 0 || parser.content_length().value_or(0) > 0;
    rule = relay ? &kRelayBody : &body_rule(request.path);
  }

  Request request;
  std::string_view sent_target;  // as the client sent it, for the guard
  bool with_body;        // not a HEAD request
  bool keep;             // the client keeps the connection for another request
  std::string_view connection;  // the Connection header of the answer, if any
  bool has_body;
  const BodyRule* rule;  // how the body is taken
};

// The refusal of a body's transfer codings, if any. Only chunked is read,
// and it must come last and once: otherwise the body has no length that
// the server and the client (or a proxy between them) agree on, and what
// follows could be read as a request of its own. The parser must have
// taken the body as chunked as well. Any other coding is one the server
// does not decode.
std::optional<Response> coding_refusal(const http::request_parser<http::buffer_body>& parser) {
  const auto& head = parser.get();
  std::vector<std::string_view> codings;
  bool announced = false;
  for (auto at = head.find(http::field::transfer_encoding);
       at != head.end() && at->name() == http::field::transfer_encoding; ++at) {
    announced = true;
    std::string_view list = view(at->value());
    while (!list.empty()) {
      const std::string_view element = list.substr(0, list.find(','));
      list.remove_prefix(std::min(list.size(), element.size() + 1));
      if (const std::string_view coding = text::trim(element); !coding.empty()) codings.push_back(coding);
    }
  }
  if (!announced) return std::nullopt;
  const auto chunked = [](std::string_view coding) {
    return beast::iequals(beast::string_view(coding.data(), coding.size()), "chunked");
  };
  if (codings.empty() || !chunked(codings.back()) || std::count_if(codings.begin(), codings.end(), chunked) > 1 ||
      !parser.chunked()) {
    return json_refusal(400, "Malformed request");
  }
  if (codings.size() > 1) return json_refusal(501, "This transfer coding is not supported; send the body chunked or with a Content-Length");
  return std::nullopt;
}

// The guard's refusal, the refusal of the body's codings or that of a
// declared length over the path's limit, if any; from the head alone.
std::optional<Response> refusal_of_head(const http::request_parser<http::buffer_body>& parser, const Incoming& in,
                                        bool relay) {
  const auto& head = parser.get();
  std::vector<std::string_view> hosts, origins;
  for (auto at = head.find(http::field::host); at != head.end() && at->name() == http::field::host; ++at) {
    hosts.push_back(view(at->value()));
  }
  for (auto at = head.find(http::field::origin); at != head.end() && at->name() == http::field::origin; ++at) {
    origins.push_back(view(at->value()));
  }
  if (auto refusal = guard::check({in.request.method, in.sent_target, hosts, origins})) {
    return json_refusal(static_cast<std::uint16_t>(refusal->status), refusal->message);
  }
  if (auto refusal = coding_refusal(parser)) return refusal;
  if (auto length = parser.content_length(); length && *length > in.rule->limit) return oversized(relay, *in.rule);
  return std::nullopt;
}

awaitable<Next> Server::exchange(ServerLoop& loop, Connection& c) {
  http::request_parser<http::buffer_body> parser;
  parser.header_limit(kHeadLimit);
  // Limits are the path's, decided once the head is read. (Not boost::none:
  // this parser version then refuses every declared length.)
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  if (c.cut_off) co_return Next::close;
  c.in_flight = false;
  // A malformed head is answered; a client that went away or was too slow,
  // and a connection without a request at shutdown, are simply closed.
  switch (co_await read_head(loop, c, parser)) {
    case Head::complete:
      break;
    case Head::malformed:
      co_await send(c, json_refusal(400, "Malformed request"), true, "close");
      co_return Next::linger;
    case Head::gone:
      co_return Next::close;
  }
  c.in_flight = true;
  c.clear_deadline();

  Incoming in(parser, hooks.relay);
  if (auto refusal = refusal_of_head(parser, in, hooks.relay)) co_return co_await refuse(c, in, std::move(*refusal));
  Spool spool;
  if (in.has_body) {
    if (auto refusal = co_await receive(c, parser, in, spool)) co_return co_await refuse(c, in, std::move(*refusal));
  }
  co_return co_await handle(loop, c, parser, in, spool);
}

awaitable<Next> Server::refuse(Connection& c, const Incoming& in, Response refusal) {
  if (!in.has_body) {
    const bool sent = co_await send(c, std::move(refusal), in.with_body, in.connection);
    co_return sent && in.keep ? Next::another : Next::close;
  }
  // The body is left unread, so the connection cannot carry another request.
  co_await send(c, std::move(refusal), in.with_body, "close");
  co_return Next::linger;
}

awaitable<std::optional<Response>> Server::receive(Connection& c,
                                                   http::request_parser<http::buffer_body>& parser, Incoming& in,
                                                   Spool& spool) {
  const auto& head = parser.get();
  if (head.version() >= 11 && beast::iequals(head[http::field::expect], "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    error_code ec;
    c.set_deadline(Clock::now() + kWriteStall);
    co_await asio::async_write(c.socket, asio::buffer(kContinue), asio::redirect_error(use_awaitable, ec));
    if (!c.usable(ec)) co_return oversized(hooks.relay, *in.rule);
  }
  // A chunked body is held to the limit as it arrives.
  parser.body_limit(in.rule->limit);
  Sink sink{&in.request.body, nullptr};
  if (in.rule->spooled && hooks.upload_folder) {
    const std::filesystem::path folder = hooks.upload_folder();
    if (auto opened = co_await blocking(disk, [&] { return spool.open(folder); }); !opened) {
      co_return Reply::from_error(opened.error(), true).response();
    }
    sink.spool = &spool;
  } else if (auto length = parser.content_length()) {
    in.request.body.reserve(static_cast<std::size_t>(*length));
  }
  Status written;
  const Received received = co_await read_body(c, parser, sink, written, disk);
  c.clear_deadline();
  if (received == Received::whole && sink.spool) written = co_await blocking(disk, [&] { return spool.close(); });
  if (received != Received::whole || !written) {
    // Gone before the refusal goes out, so a client that reads it finds
    // nothing left behind.
    if (sink.spool) co_await blocking(disk, [&] { spool.discard(); });
    if (received == Received::unwritten || !written) co_return Reply::from_error(written.error(), true).response();
    co_return oversized(hooks.relay, *in.rule);
  }
  in.request.body_file = spool.path();
  co_return std::nullopt;
}

awaitable<Next> Server::handle(ServerLoop& loop, Connection& c, const http::request_parser<http::buffer_body>& parser,
                               Incoming& in, Spool& spool) {
  const auto& head = parser.get();
  Request& request = in.request;
  request.query = decode_query(request.target);
  for (const auto& field : head) {
    request.headers.emplace_back(lower(view(field.name_string())), std::string(view(field.value())));
  }
  const std::string range = request.method == "GET" ? std::string(view(head[http::field::range])) : std::string();
  const Routing way = hooks.relay ? Routing{} : routing(request.method, request.path);
  std::optional<Outgoing> out;
  if (way.quick_first && hooks.dispatch_quickly) {
    out = co_await route_in(Lane::quick, loop, c, in, spool, range, [&] { return hooks.dispatch_quickly(request); });
  }
  if (!out) {
    out = co_await route_in(way.lane, loop, c, in, spool, range,
                            [&] { return std::optional<Result<Reply>>(hooks.dispatch(request)); });
  }
  // The routing thread wrote what the socket took at once; the rest is the
  // loop's.
  const bool sent = co_await send(c, *out);
  co_return sent && in.keep && !loop.stopping ? Next::another : Next::close;
}

// Routes the request on a thread of `lane`, holding one of the lane's
// permits (and the upload permit for an upload) until the reply is handed
// back, and starts writing the reply; none when `route` gave no reply, and
// then nothing is written and the body's file stays.
template <class F>
awaitable<std::optional<Outgoing>> Server::route_in(Lane lane, ServerLoop& loop, Connection& c, Incoming& in,
                                                    Spool& spool, const std::string& range, F route) {
  const bool post = in.request.method == "POST";
  std::optional<Held> upload_permit, request_permit;
  // The narrower permit first: an upload waiting for its turn holds none of
  // the lane's permits, which every other request of the lane needs.
  if (in.rule->upload) {
    co_await uploads.acquire();
    upload_permit.emplace(&uploads);
  }
  if (!hooks.relay) {
    co_await permits(lane).acquire();
    request_permit.emplace(&permits(lane));
  }
  // A connection that the server is closing says so in this reply.
  const std::string_view connection = loop.stopping ? "close" : in.connection;
  // The loop has no operation on the socket until the routing thread is
  // done, which may therefore write to the descriptor itself; work without
  // a reply (a quick answer the route could not give) leaves the
  // connection untouched.
  const int fd = c.socket.native_handle();
  co_return co_await blocking(routes(lane), [&]() -> std::optional<Outgoing> {
    std::optional<Response> response = respond(route, post, range);
    if (response) spool.remove();
    // The reply is handed back: the permits go before it is written.
    upload_permit.reset();
    request_permit.reset();
    if (!response) return std::nullopt;
    Outgoing ready(std::move(*response), connection, in.with_body);
    ready.send_now(fd);
    return ready;
  });
}

}  // namespace

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Listener> Listener::bind(int port) {
  const std::string where = port == 0 ? "Cannot listen on 127.0.0.1" : fmt::format("Cannot listen on 127.0.0.1:{}", port);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::system(errno).context(where));
  int on = 1;
  // Not SO_REUSEPORT: a second service must fail to bind, not share the port.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Small replies must not wait for the client's delayed acknowledgement;
  // accepted sockets inherit this.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    Error failure = Error::system(errno);
    ::close(fd);
    return fail(std::move(failure).context(where));
  }
  return Listener(fd, ntohs(addr.sin_port));
}

void block_shutdown_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Status serve(Listener listener, Hooks hooks) {
  Server server(std::move(hooks));
  if (auto adopted = server.adopt(listener.release()); !adopted) return adopted;

  std::atomic<bool> served{false};
  std::thread watcher([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    const timespec tick{0, 100'000'000};
    while (!server.hooks.shutting_down() && !served) {
      if (sigtimedwait(&set, nullptr, &tick) > 0) break;
    }
    server.hooks.set_shutting_down();
    server.hooks.stop_worker();
    server.stop();
  });
  Status ran = server.run();
  served = true;
  watcher.join();
  return ran;
}

}  // namespace tunewick::daemon::api
