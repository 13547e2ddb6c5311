// Model hubs and the HTTP requests behind them.
//
// A `Hub` is the handle on one repository of one hub, speaking either the
// Hugging Face interface or the ModelScope one: it lists the repository's
// files, builds a file's download address, opens a file from a byte offset and
// probes whether the hub answers. Requests go through libcurl, one fresh client
// per request, with the proxy the environment named when the process first
// asked (`fetch::proxy`).
//
// The bearer token goes only to the host the request was made to: a redirect
// to another host (a storage server, say) never carries it, and no error text
// contains it.
//
// A `Hub` is plain data and may be used from any thread; a `Response` belongs
// to one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/error.hpp"
#include "shared/json.hpp"

namespace tunewick::fetch {

// The hub would not give the repository (HTTP 401, 403 or 404).
struct Refused : ErrorDetail {
  std::string endpoint;
  std::string repository;
  std::uint16_t status = 0;
  bool token = false;  // whether a token was sent
};

// The hub could not be reached at all (name, connection, time-out, TLS).
struct Unreachable : ErrorDetail {
  std::string endpoint;
  std::string reason;
};

// A download was stopped by its caller.
struct Cancelled : ErrorDetail {};

Error refused(Refused detail);
Error unreachable(Unreachable detail);
Error cancelled();

// The proxy settings of the environment, read once per process.
struct Proxy {
  std::string all;    // ALL_PROXY / all_proxy
  std::string https;  // HTTPS_PROXY / https_proxy
  std::string http;   // HTTP_PROXY / http_proxy
  std::string none;   // NO_PROXY / no_proxy
};

// The process's proxy settings, or nullptr when the environment names none.
std::shared_ptr<const Proxy> proxy();

struct Request {
  std::string url;
  // Sent as "Authorization: Bearer <token>", and only to the request's own host.
  std::optional<std::string> token;
  std::optional<std::uint64_t> offset;  // "Range: bytes=<offset>-" when above 0
  std::chrono::milliseconds connect_timeout{20'000};
  // Until the final response's status line and headers have arrived.
  std::optional<std::chrono::milliseconds> head_timeout{std::chrono::milliseconds(30'000)};
  // The whole request, body included; none means no limit.
  std::optional<std::chrono::milliseconds> total_timeout;
  bool https_only = false;  // refuse plain HTTP, on the first request and on redirects
  // Trust anchors (PEM) for HTTPS used instead of the system's.
  std::optional<std::filesystem::path> ca_file;
};

// An HTTP answer whose body has not been read yet. Any status is an answer;
// transport failures are errors of `open` or `read`.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  long status() const;
  // Up to `size` bytes of the body; 0 at its end.
  Result<std::size_t> read(char* buffer, std::size_t size);
  // The rest of the body; fails when it holds more than `limit` bytes.
  Result<std::string> read_all(std::size_t limit);

  struct State;

 private:
  friend Result<Response> open(const Request& request);
  explicit Response(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Sends a GET and waits for the final answer's head (redirects followed). A
// transport failure is an error with libcurl's own words.
Result<Response> open(const Request& request);

enum class Source { huggingface, modelscope };

struct RemoteFile {
  std::string path;  // inside the repository, "/"-separated
  std::uint64_t size = 0;
  std::optional<std::string> sha256;
  std::optional<std::string> git_oid;

  json::Value to_json() const;
};

// Built-in addresses and repositories of the two hub kinds.
inline constexpr std::string_view kHuggingFaceEndpoint = "https://huggingface.co";
inline constexpr std::string_view kModelScopeEndpoint = "https://www.modelscope.cn";
inline constexpr std::string_view kDefaultRepository = "tunewick/tunewick-v1";

// Largest file listing read.
inline constexpr std::size_t kMaxListing = 64ull * 1024 * 1024;

struct Hub {
  std::string endpoint;  // never ends in "/"
  std::string repository;
  std::string revision = "main";
  std::optional<std::string> token;
  Source source = Source::huggingface;

  // From the environment (endpoint, token, repository); a given override
  // replaces the environment's token, and a blank one means no token.
  static Hub make(Source source, std::optional<std::string> token_override = std::nullopt);

  // The download address of one repository file.
  std::string url(std::string_view path) const;
  // The address of the repository's file list.
  std::string list_url() const;

  // Opens `address` from `offset`: a response of status 200 or 206, else
  // Refused (401, 403, 404), Unreachable, or "<endpoint> answered HTTP <n>".
  Result<Response> get(const std::string& address, std::optional<std::uint64_t> offset = std::nullopt) const;

  // Every file of the repository, in the hub's order.
  Result<std::vector<RemoteFile>> list() const;

  // Whether anything answers at `address` within 5 s, whatever the status.
  static bool reachable(const std::string& address);
};

// Every byte except ASCII letters and digits as %XX (upper-case hex).
std::string percent_encode(std::string_view text);

}  // namespace tunewick::fetch
