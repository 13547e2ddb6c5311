#include "tunewick/daemon/proxy.hpp"

#include <atomic>
#include <chrono>
#include <utility>

#include <httplib.h>

#include "tunewick/daemon/routes.hpp"
#include "tunewick/daemon/web_files.hpp"

namespace tunewick::daemon::proxy {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kCallLimit{30};

bool relayed(const std::string& path) {
  return path == "/api/info" || path == "/api/sessions" || api::session_path(path).has_value();
}

bool visible_ascii(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

Reply unreachable() { return Reply::json_error(502, "The upstream service is unreachable"); }

}  // namespace

Result<Reply> proxy_request(std::uint16_t upstream_port, const std::string& method, const std::string& target,
                            const std::string& body) {
  httplib::Client client("127.0.0.1", upstream_port);
  client.set_tcp_nodelay(true);
  client.set_connection_timeout(kCallLimit);
  client.set_read_timeout(kCallLimit);
  client.set_write_timeout(kCallLimit);
  // The target goes on as received: the client's own encoding would turn a
  // query's "+" (a space) into "%2B" (a plus sign).
  client.set_url_encode(false);

  httplib::Request request;
  request.method = method == "GET" ? "GET" : "POST";
  request.path = target;
  request.set_header("Content-Type", "application/json");
  if (request.method == "POST") request.body = body;
  // The time-outs above bound each wait; this bounds the whole call.
  const auto deadline = Clock::now() + kCallLimit;
  request.progress = [deadline](std::uint64_t, std::uint64_t) { return Clock::now() < deadline; };

  httplib::Result answer = client.send(request);
  if (!answer || Clock::now() >= deadline) return unreachable();
  Reply reply;
  reply.status = static_cast<std::uint16_t>(answer->status);
  const std::string type = answer->get_header_value("Content-Type");
  reply.content_type = !type.empty() && visible_ascii(type) ? type : "application/octet-stream";
  reply.body = std::move(answer->body);
  return reply;
}

Result<Reply> route(std::uint16_t upstream_port, const api::Request& request) {
  if (request.method == "GET") {
    if (auto page = web_files::static_file(request.path)) return Reply::page(*page);
  }
  if (!relayed(request.path)) return Reply::http_error(404);
  return proxy_request(upstream_port, request.method, request.target, request.body);
}

Status proxy(api::Listener listener, std::uint16_t upstream_port) {
  std::atomic<bool> stopping{false};
  api::Hooks hooks;
  hooks.relay = true;
  hooks.dispatch = [upstream_port](const api::Request& request) { return route(upstream_port, request); };
  hooks.shutting_down = [&stopping] { return stopping.load(); };
  hooks.set_shutting_down = [&stopping] { stopping = true; };
  hooks.stop_worker = [] {};
  return api::serve(std::move(listener), std::move(hooks));
}

}  // namespace tunewick::daemon::proxy
