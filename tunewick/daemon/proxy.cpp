/*
 * Answers requests with the page's own files or with what a service on loopback replies.
 * api::serve reaches route through the dispatch hook; route tries a page file first, then checks
 * the path against a short list, and proxy_request makes one blocking libcurl call for the rest. A
 * failed transfer becomes a 502 reply, while an error status from upstream passes through as it
 * is. The stop flag is the one thing requests share, and it lives as long as the call to proxy.
 */
#include "tunewick/daemon/proxy.hpp"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "shared/fetch.hpp"
#include "tunewick/daemon/routes.hpp"
#include "tunewick/daemon/web_files.hpp"

namespace tunewick::daemon::proxy {
namespace {

// Limits the whole transfer, not just the connecting. It is a long because curl_easy_setopt is
// variadic and reads this option as one.
constexpr long kCallLimitMs = 30'000;

bool relayed(const std::string& path) {
  return path == "/api/info" || path == "/api/sessions" || api::session_path(path).has_value();
}

// Space passes; control characters, line breaks among them, and bytes above 0x7e do not. A line
// break copied into a reply header would end that header early.
bool visible_ascii(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

Reply unreachable() { return Reply::json_error(502, "The upstream service is unreachable"); }

// libcurl may deliver one body in several calls, so each piece is appended. Returning any other
// count than was given would abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

Result<Reply> proxy_request(std::uint16_t upstream_port, const std::string& method, const std::string& target,
                            const std::string& body) {
  fetch::init_curl();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return unreachable();
  // The target goes on as received: no dot segments removed, and a query's
  // "+" (a space) not turned into "%2B" (a plus sign).
  const std::string url = fmt::format("http://127.0.0.1:{}{}", upstream_port, target);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  // Never through a proxy the environment names: the service is on loopback.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  // Keeps libcurl from using signals for its timeouts, which do not mix with a process that runs
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kCallLimitMs);
  // Content-Type is the only header of the relayed request: "Accept:" and
  // "Expect:" remove the two that libcurl would add of its own.
  struct curl_slist* headers = nullptr;
  for (const char* line : {"Content-Type: application/json", "Accept:", "Expect:"}) {
    headers = curl_slist_append(headers, line);
  }
  // libcurl keeps only the pointer to the list, so the list has to live until the transfer is
  // over.
  std::unique_ptr<struct curl_slist, decltype(&curl_slist_free_all)> held(headers, curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // The bytes are not copied, so `body` must outlive the perform call. The explicit size below
    // lets a body with zero bytes go out whole.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  Reply reply;
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  // An HTTP error status still counts as CURLE_OK. On a real failure the part of the body already
  // collected is dropped with `reply`.
  if (curl_easy_perform(c) != CURLE_OK) return unreachable();
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  const char* type = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type);
  reply.status = static_cast<std::uint16_t>(status);
  // `type` points into the curl handle, so it is copied into the reply before the handle is
  // cleaned up.
  reply.content_type = type && *type && visible_ascii(type) ? type : "application/octet-stream";
  return reply;
}

Result<Reply> route(std::uint16_t upstream_port, const api::Request& request) {
  if (request.method == "GET") {
    if (auto page = web_files::static_file(request.path)) return Reply::page(*page);
  }
  // The check looks at the path alone, whereas the full target is what gets sent on.
  if (!relayed(request.path)) return Reply::http_error(404);
  return proxy_request(upstream_port, request.method, request.target, request.body);
}

Status proxy(api::Listener listener, std::uint16_t upstream_port) {
  std::atomic<bool> stopping{false};
  api::Hooks hooks;
  hooks.relay = true;
  hooks.dispatch = [upstream_port](const api::Request& request) { return route(upstream_port, request); };
  // The hooks refer to a local flag, so they must not be called after serve has returned.
  hooks.shutting_down = [&stopping] { return stopping.load(); };
  hooks.set_shutting_down = [&stopping] { stopping = true; };
  hooks.stop_worker = [] {};
  return api::serve(std::move(listener), std::move(hooks));
}

}  // namespace tunewick::daemon::proxy
