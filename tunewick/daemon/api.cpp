#include "tunewick/daemon/api.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <optional>
#include <semaphore>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "shared/atomic_file.hpp"
#include "shared/files.hpp"
#include "shared/text.hpp"
#include "tunewick/daemon/guard.hpp"

namespace tunewick::daemon::api {

constexpr std::string_view kUploadPath = "/api/library/upload";
constexpr std::size_t kUploadLimit = 300'000'000;
constexpr std::size_t kBodyLimit = 64'000;

namespace {

// Every request holds one of these from its start until its reply is handed
// back; a library upload also holds the one upload permit.
std::counting_semaphore<16> REQUESTS(16);
std::binary_semaphore UPLOADS(1);

class Permit {
 public:
  template <class S>
  explicit Permit(S& s) : release_([&s] { s.release(); }) {
    s.acquire();
  }
  Permit(const Permit&) = delete;
  ~Permit() {
    if (release_) release_();
  }

 private:
  std::function<void()> release_;
};

// The server library hands header values over percent-decoded once. Routes
// that take a percent-encoded header (an upload's file name and workspace)
// decode it themselves, so the value is given back in a form that decodes
// to the same text: "%" and every byte outside visible ASCII encoded again.
std::string as_sent(const std::string& value) {
  static const std::string kept = [] {
    std::string visible = " \t";
    for (char c = '!'; c <= '~'; ++c) {
      if (c != '%') visible += c;
    }
    return visible;
  }();
  return text::percent_encode(value, kept);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

void json_refusal(httplib::Response& res, int status, const std::string& message) {
  json::Value body = json::Value::object();
  body.set("error", message);
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

std::vector<std::string_view> values(const httplib::Request& req, const char* name) {
  std::vector<std::string_view> out;
  auto range = req.headers.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
  return out;
}

// Writes the guard's refusal of the request to `res`; false when the guard
// admits it.
bool refused(const httplib::Request& req, httplib::Response& res) {
  guard::RequestHead head{req.method, req.target, values(req, "Host"), values(req, "Origin")};
  auto refusal = guard::check(head);
  if (refusal) json_refusal(res, refusal->status, refusal->message);
  return refusal.has_value();
}

// Whether the request declares a body length over `limit`.
bool declared_over(const httplib::Request& req, std::size_t limit) {
  return req.has_header("Content-Length") && req.get_header_value<std::uint64_t>("Content-Length") > limit;
}

// The answer to a body over its limit: the 413 page for a relay, else a 400.
void refuse_oversized(httplib::Response& res, bool relay, bool upload) {
  if (relay) {
    Reply::http_error(413).response(res);
    return;
  }
  json_refusal(res, 400, upload ? "The audio file must be smaller than 300 MB" : "request too large");
}

std::string request_path(const httplib::Request& req) {
  std::string path = req.target.substr(0, req.target.find('?'));
  return path.empty() ? "/" : path;
}

// The query of a request target, form-urlencoded ("+" is a space); a
// repeated name keeps its last value.
std::map<std::string, std::string> decode_query(const std::string& target) {
  std::map<std::string, std::string> query;
  auto mark = target.find('?');
  if (mark == std::string::npos) return query;
  std::string_view rest(target);
  rest.remove_prefix(mark + 1);
  while (!rest.empty()) {
    std::string_view pair = rest.substr(0, rest.find('&'));
    rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string name = httplib::detail::decode_url(std::string(pair.substr(0, eq)), true);
    std::string value = eq == std::string_view::npos ? "" : httplib::detail::decode_url(std::string(pair.substr(eq + 1)), true);
    query[std::move(name)] = std::move(value);
  }
  return query;
}

// Reads the body within `limit`. false when the body is over the limit or
// could not be read.
bool read_body(const httplib::Request& req, const httplib::ContentReader* reader, std::size_t limit,
               std::string& body) {
  if (!reader) {
    // The server read a body without a reader (GET) already.
    if (req.body.size() > limit) return false;
    body = req.body;
    return true;
  }
  // A declared length over the limit is refused before a byte is read.
  if (declared_over(req, limit)) return false;
  bool over = false;
  bool ok = (*reader)([&](const char* data, std::size_t length) {
    if (body.size() + length > limit) {
      over = true;
      return false;
    }
    body.append(data, length);
    return true;
  });
  return ok && !over;
}

// An upload's body file, removed when the request is over unless the route
// moved it away.
class Spool {
 public:
  ~Spool() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  void set(std::filesystem::path path) { path_ = std::move(path); }

 private:
  std::filesystem::path path_;
};

// Streams the body within `limit` into a new file in `folder`. The file's
// path, or an error; an error of kind "over" when the body is over the limit
// or could not be read.
struct Oversized : ErrorDetail {};
Result<std::filesystem::path> spool_body(const httplib::Request& req, const httplib::ContentReader& reader,
                                         std::size_t limit, const std::filesystem::path& folder, Spool& spool) {
  auto over = [] { return fail(Error::typed(Oversized{}, "over the limit")); };
  if (declared_over(req, limit)) return over();
  std::filesystem::path path = folder / (".upload-" + random_hex32() + ".part");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail_errno(errno);
  spool.set(path);
  std::size_t size = 0;
  bool too_long = false;
  Status written;
  const bool read = reader([&](const char* data, std::size_t length) {
    if (size + length > limit) {
      too_long = true;
      return false;
    }
    size += length;
    written = write_all(fd, std::string_view(data, length));
    return written.has_value();
  });
  const bool closed = ::close(fd) == 0;
  if (!written) return fail(written.error());
  if (!read || too_long) return over();
  if (!closed) return fail_errno(errno);
  return path;
}

void handle(const Hooks& hooks, const httplib::Request& req, httplib::Response& res,
            const httplib::ContentReader* reader) {
  std::optional<Permit> request_permit;
  if (!hooks.relay) request_permit.emplace(REQUESTS);

  if (refused(req, res)) return;

  Request request;
  request.method = req.method;
  request.path = request_path(req);
  request.target = req.target;
  const bool upload = !hooks.relay && request.path == kUploadPath;
  std::optional<Permit> upload_permit;
  if (upload) upload_permit.emplace(UPLOADS);

  Spool spool;
  if (upload && reader && hooks.upload_folder) {
    auto spooled = spool_body(req, *reader, kUploadLimit, hooks.upload_folder(), spool);
    if (!spooled && !spooled.error().find<Oversized>()) {
      Reply::from_error(spooled.error(), true).response(res);
      return;
    }
    if (!spooled) {
      refuse_oversized(res, false, true);
      return;
    }
    request.body_file = std::move(*spooled);
  } else if (!read_body(req, reader, hooks.relay ? kRelayBodyLimit : body_limit(request.path), request.body)) {
    refuse_oversized(res, hooks.relay, upload);
    return;
  }
  request.query = decode_query(req.target);
  for (const auto& [name, value] : req.headers) request.headers.emplace_back(lower(name), as_sent(value));

  const bool post = req.method == "POST";
  try {
    Result<Reply> reply = hooks.dispatch(request);
    if (reply) {
      std::move(*reply).response(res);
    } else {
      Reply::from_error(reply.error(), post).response(res);
    }
  } catch (const std::exception& e) {
    res.status = 500;
    res.set_content(std::string("Internal error while handling the request: ") + e.what(), "text/plain; charset=utf-8");
  }
}

}  // namespace

// The server with its listening socket in reach: the library listens with a
// fixed backlog of 5, too short for a burst of page requests.
class Server : public httplib::Server {
 public:
  void widen_backlog() { ::listen(svr_sock_, SOMAXCONN); }
};

struct Access {
  static httplib::Server& server(Listener& l) { return *l.server_; }
};

const std::string* Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return &v;
  }
  return nullptr;
}

std::size_t body_limit(std::string_view path) {
  if (path == kUploadPath) return kUploadLimit;
  // A cover picture is held in memory whole, as an upload is: bounded alike.
  if (path.ends_with("/cover")) return kUploadLimit;
  return kBodyLimit;
}

Listener::Listener(std::unique_ptr<httplib::Server> server, int port) : server_(std::move(server)), port_(port) {}
Listener::Listener(Listener&&) noexcept = default;
Listener::~Listener() = default;

Result<Listener> Listener::bind(int port) {
  auto server = std::make_unique<Server>();
  server->set_socket_options([](socket_t s) {
    int on = 1;
    // Not SO_REUSEPORT: a second service must fail to bind, not share the port.
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Small replies are written as headers and body apart; without this the
    // client's delayed acknowledgement holds each one for tens of ms.
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  });
  int bound = port;
  if (port == 0) {
    bound = server->bind_to_any_port("127.0.0.1");
    if (bound < 0) return fail("Cannot listen on 127.0.0.1");
  } else if (!server->bind_to_port("127.0.0.1", port)) {
    return fail(fmt::format("Cannot listen on 127.0.0.1:{}", port));
  }
  server->widen_backlog();
  return Listener(std::move(server), bound);
}

void block_shutdown_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Status serve(Listener listener, Hooks hooks) {
  httplib::Server& server = Access::server(listener);
  // More threads than request permits: a thread serves a whole keep-alive
  // connection, so idle connections must not use up the 16 permits' threads.
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  server.set_keep_alive_timeout(2);
  // The library closes a connection after 5 requests by default, so a page
  // polling events paid a new TCP handshake every fifth poll.
  server.set_keep_alive_max_count(1000);
  // Bodies are limited per path by the handler; this is only the outer bound.
  server.set_payload_max_length(kUploadLimit + 1);

  auto with_reader = [&hooks](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    handle(hooks, req, res, &reader);
  };
  auto without_reader = [&hooks](const httplib::Request& req, httplib::Response& res) { handle(hooks, req, res, nullptr); };
  server.Get(".*", without_reader);
  server.Options(".*", without_reader);
  server.Post(".*", with_reader);
  server.Put(".*", with_reader);
  server.Patch(".*", with_reader);
  server.Delete(".*", with_reader);
  // A client that sends Expect: 100-continue learns of a refusal before it
  // sends the body.
  server.set_expect_100_continue_handler([relay = hooks.relay](const httplib::Request& req, httplib::Response& res) {
    if (refused(req, res)) return res.status;
    std::string path = request_path(req);
    if (declared_over(req, relay ? kRelayBodyLimit : body_limit(path))) {
      refuse_oversized(res, relay, path == kUploadPath);
      return res.status;
    }
    return 100;
  });

  std::atomic<bool> served{false};
  std::thread watcher([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    const timespec tick{0, 100'000'000};
    while (!hooks.shutting_down() && !served) {
      if (sigtimedwait(&set, nullptr, &tick) > 0) break;
    }
    hooks.set_shutting_down();
    hooks.stop_worker();
    server.stop();
  });

  bool ok = server.listen_after_bind();
  served = true;
  watcher.join();
  if (!ok && !hooks.shutting_down()) return fail("The HTTP server failed");
  return {};
}

}  // namespace tunewick::daemon::api
