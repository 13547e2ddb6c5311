// The service's HTTP front end.
//
// One server answers every request through a single pipeline: the request
// guard on the head (before any body byte is read), the body rule of the
// path from the route table (route_table.hpp), decided from the head, the
// body itself, then one of the 16 permits of the route's lane (and the one
// permit of a library upload; gate.hpp) and routing on one of the lane's blocking
// threads. Routes that may wait for the model worker have a lane of their
// own, so that a worker that stops answering holds up only them; a route
// that can often answer without the worker (a poll, a kept range) tries
// that in the quick lane first. A route's error becomes its status and JSON
// body through Reply::from_error.
//
// Descriptors: the server keeps at most so many connections open that each
// may also hold the file its reply sends, and a reserve of the process's
// open-file limit stays for the song store, the worker's pipes and whatever
// routes open. A client beyond takes the place of the keep-alive connection
// idle longest, which is closed; with none idle it waits in the kernel's
// queue until a connection ends.
//
// Threads: connections, heads, bodies and replies are handled on a few event
// loop threads (loop.hpp), so a connection costs no thread, however slowly
// its client sends or reads; a head and a body each have a total deadline
// and a minimum rate (connection.hpp), and an idle keep-alive connection is
// closed after its time-out. Every operation on a connection's socket is
// made on its loop. Requests a client sends before it has its answers are
// answered one by one, in order.
// Routes run on a pool of blocking threads and may block on locks and on
// the model worker; the routing thread also writes as much of the reply as
// the socket takes at once, and the loop writes the rest. Loops and route
// threads that have just had work look for more for a moment before they
// sleep, as waking a sleeping thread would cost every busy connection's
// request more than the work itself. Bodies the path's rule spools (uploads,
// covers) go to a file as they arrive (spool.hpp), written on threads of
// their own.
//
// The server stops when Ctrl-C or SIGTERM arrives or the shutting-down flag
// is set: it sets the flag, ends the model worker, then closes idle
// connections, lets the requests in flight finish and closes the rest.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

#include "shared/error.hpp"
#include "tunewick/daemon/reply.hpp"
#include "tunewick/daemon/request.hpp"

namespace tunewick::daemon::api {

// A listening socket bound on 127.0.0.1, exclusively: a second bind of the
// same port fails, so a failed bind can mean "already running".
class Listener {
 public:
  static Result<Listener> bind(int port);
  Listener(Listener&& other) noexcept : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}
  Listener& operator=(Listener&&) = delete;
  ~Listener();
  int port() const { return port_; }
  // The socket, which the caller then owns.
  int release() { return std::exchange(fd_, -1); }

 private:
  Listener(int fd, int port) : fd_(fd), port_(port) {}
  int fd_;
  int port_;
};

struct Hooks {
  std::function<Result<Reply>(const Request&)> dispatch;
  // The route's answer without the model worker, for the routes the table
  // gives one (Routing::quick_first); none when it needs the worker after
  // all. Without it those routes go straight to their lane.
  std::function<std::optional<Result<Reply>>(const Request&)> dispatch_quickly;
  std::function<bool()> shutting_down;     // whether the flag is set
  std::function<void()> set_shutting_down;
  std::function<void()> stop_worker;       // the model worker's ordered shutdown
  // The folder a large body is written to as it arrives (the route then
  // moves the file into place); without it the body is held in memory.
  std::function<std::filesystem::path()> upload_folder;
  // A relay in front of another service (the loopback proxy): no permits of
  // its own, one body limit for every path, and a body over it answered with
  // the 413 page.
  bool relay = false;
};

// The body limit of every path of a relay.
inline constexpr std::size_t kRelayBodyLimit = 2'000'000;

// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts
// later, so that only the server's watcher receives them. Call it at the
// start of `serve`, before any thread exists.
void block_shutdown_signals();

// Serves on the listener until shutdown; returns when the server has stopped.
Status serve(Listener listener, Hooks hooks);

}  // namespace tunewick::daemon::api
