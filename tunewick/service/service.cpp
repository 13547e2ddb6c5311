/*
 * Sends the client's HTTP requests to the service over one libcurl handle and turns the replies
 * into JSON values or typed errors. send() performs a GET or POST and hands back whatever status
 * came, check() makes errors of 400 to 599, and the probes, call() and download() build on both,
 * while upload() sets up the same handle itself. A request begins by resetting that handle, so
 * requests on one Service must not overlap. Failures carry a detail type, by which callers tell a
 * refused connection, a busy service and an error answer apart.
 */
#include "tunewick/service/service.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "shared/address.hpp"
#include "shared/fetch.hpp"
#include "shared/files.hpp"
#include "shared/text.hpp"
#include "shared/url.hpp"

namespace tunewick::service {
namespace fs = std::filesystem;

namespace {

// inet_pton takes no brackets, so "[::1]" becomes "::1"; a host without both brackets is returned
// as it is. The result is a view into the argument and lives no longer than it.
std::string_view unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// The hosts a client reaches without a proxy: localhost, 127.0.0.0/8 and ::1
// (the parser has lower-cased the host).
bool loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  // The copy gives inet_pton the terminating NUL that a string_view does not promise.
  const std::string bare(unbracketed(host));
  in_addr v4{};
  if (::inet_pton(AF_INET, bare.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, bare.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// libcurl's write callback for a body kept in memory; `target` is the std::string set as
// CURLOPT_WRITEDATA. Returning any other count than the one received would make libcurl abort the
// transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// Passes the body on as it arrives; a failed writer stops the transfer.
struct Sink {
  // Borrowed, so the writer must outlive the transfer; null when send() collects the body instead
  // and deliver() is not installed.
  const std::function<Status(std::string_view)>* writer;
  // Carries the writer's own error past libcurl, whose callback can only return a byte count.
  std::optional<Error> failure;
};

// libcurl's write callback for a streamed body. Returning 0 for a piece that was not empty makes
// curl_easy_perform end with a write error; send() then reports the stored failure in its place.
std::size_t deliver(char* data, std::size_t size, std::size_t count, void* target) {
  auto* sink = static_cast<Sink*>(target);
  if (auto written = (*sink->writer)(std::string_view(data, size * count)); !written) {
    sink->failure = written.error();
    return 0;
  }
  return size * count;
}

// Sorts a failed transfer by the system's error number as well as libcurl's code, because the code
// for a failed connect does not say that it was refused. Refusal is tested first, since callers
// take it to mean that nothing listens.
TransportKind kind_of(CURLcode code, long os_errno) {
  if (os_errno == ECONNREFUSED) return TransportKind::refused;
  if (code == CURLE_OPERATION_TIMEDOUT) return TransportKind::timed_out;
  if (code == CURLE_GOT_NOTHING) return TransportKind::end_of_file;
  if (os_errno == ECONNRESET || os_errno == ECONNABORTED) return TransportKind::reset;
  // A send or receive error without a reset errno still means that the connection broke in
  // mid-exchange, so it counts as a reset too.
  if (code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR) return TransportKind::reset;
  return TransportKind::other;
}

}  // namespace

bool connection_refused(const Error& error) {
  const Transport* transport = error.find<Transport>();
  return transport && transport->kind == TransportKind::refused;
}

namespace {

// Told apart from the other failures by its type alone.
struct Busy : ErrorDetail {};

// Something listens there but is too busy to answer in time (a flood of
// connections at its open-file limit, say): that is no reason to say that
// no service answers, nor that another program does.
bool timed_out(const Error& error) {
  const Transport* transport = error.find<Transport>();
  return transport && transport->kind == TransportKind::timed_out;
}

// Replaces the transport error by one with the Busy detail. The limit is rounded up to whole
// seconds: 3000 ms gives 3999 / 1000 = 3, and 50 ms gives 1 instead of 0.
Error busy_error(const std::string& address, Milliseconds limit) {
  return Error::typed(Busy{}, fmt::format("The Tunewick service at {} is busy: it did not answer within {} s; "
                                          "try again in a moment",
                                          address, (limit.count() + 999) / 1000))
      .with_kind(ErrorKind::busy);
}

}  // namespace

// Only busy_error() attaches this detail, so a plain timeout from response() does not count as
// busy.
bool service_busy(const Error& error) { return error.find<Busy>() != nullptr; }

// The blocking HTTP agent: one libcurl handle, so that a connection is kept
// between the requests of one command.
struct Service::Agent {
  // Owned by the Agent; null when curl_easy_init failed, which from_host() turns into an error
  // before a Service exists.
  CURL* curl = nullptr;
  bool direct = false;  // a loopback host: no proxy
  Milliseconds connect{3'000};

  Agent() : curl(curl_easy_init()) {}
  ~Agent() {
    if (curl) curl_easy_cleanup(curl);
  }
};

Service::Service(std::string address, bool is_explicit, std::unique_ptr<Agent> agent)
    : address_(std::move(address)), explicit_(is_explicit), agent_(std::move(agent)) {}
// The moves and the destructor are defaulted here, not in the header, because unique_ptr can
// delete an Agent only where the type is complete. A moved-from Service has no agent and must not
// send requests.
Service::Service(Service&&) noexcept = default;
Service& Service::operator=(Service&&) noexcept = default;
Service::~Service() = default;

Result<Service> Service::from_host(std::string address, bool is_explicit) {
  while (!address.empty() && address.back() == '/') address.pop_back();
  if (address.find("://") == std::string::npos) address = "http://" + address;
  auto url = url::parse(address);
  if (!url) return fail(std::move(url.error()).context("Invalid TUNEWICK_HOST"));
  if (url->scheme != "http" && url->scheme != "https") return fail("TUNEWICK_HOST must use http or https");
  // The port is appended to the end of the text, which is right only when no path follows the
  // host; hence the test for "/". An https or remote address keeps the port its scheme implies.
  if (url->scheme == "http" && loopback_host(url->host) && !url->port && url->path == "/") {
    address += fmt::format(":{}", kDefaultPort);
  }
  fetch::init_curl();
  auto agent = std::make_unique<Agent>();
  if (!agent->curl) return fail("Cannot create an HTTP client");
  agent->direct = loopback_host(url->host);
  return Service(std::move(address), is_explicit, std::move(agent));
}

// Succeeds with any HTTP status, so callers must pass the reply through check(). It fails only
// when the transfer broke or the sink refused a piece; with a sink, the returned body stays empty.
Result<Reply> Service::send(std::string_view method, std::string_view path, const std::optional<json::Value>& body,
                            std::optional<Milliseconds> limit, const std::function<Status(std::string_view)>* sink) {
  CURL* curl = agent_->curl;
  // Clears the options of the previous request but keeps its open connection for reuse. Without
  // the reset, the handle would still hold pointers to that request's error buffer, payload and
  // reply, which are gone by now.
  curl_easy_reset(curl);
  const std::string target = address_ + std::string(path);
  // libcurl writes here during the transfer; the leading zero lets the code below see whether it
  // left a message.
  char reason[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, reason);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(waits.connect.count()));
  // Zero means no limit to libcurl; the connection itself is still bounded by waits.connect.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limit ? static_cast<long>(limit->count()) : 0L);
  curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
  // An empty proxy overrides the proxy variables; others use them.
  if (agent_->direct) curl_easy_setopt(curl, CURLOPT_PROXY, "");

  std::string payload;
  curl_slist* headers = nullptr;
  // Any method but GET goes out as POST; the name given still appears in check()'s messages.
  if (method != "GET") {
    payload = body ? body->dump() : std::string("null");
    headers = curl_slist_append(headers, "Content-Type: application/json; charset=utf-8");
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps this pointer and does not copy the bytes, so `payload` must stay alive and
    // unchanged until the transfer ends. The explicit size spares it from searching for a NUL.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  Reply reply;
  Sink delivery{sink, std::nullopt};
  if (sink) {
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, deliver);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &delivery);
  } else {
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  }
  const CURLcode code = curl_easy_perform(curl);
  // The list must live until the transfer is over, and is freed here before any of the returns
  // below.
  curl_slist_free_all(headers);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  // Tested before the code: a refused piece also yields a libcurl write error, which would
  // otherwise be reported as an unreachable service.
  if (delivery.failure) return fail(std::move(*delivery.failure));
  if (code != CURLE_OK) {
    long os_errno = 0;
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
    Transport transport;
    transport.kind = kind_of(code, os_errno);
    std::string words = reason[0] ? reason : curl_easy_strerror(code);
    return fail(Error::typed(transport, std::move(words))
                    .context(fmt::format("could not reach the Tunewick service at {}", address_)));
  }
  return reply;
}

// send() followed by check(), with the whole body in memory; an error can thus be a transport
// failure or an `Answered`.
Result<Reply> Service::response(std::string_view method, std::string_view path, const std::optional<json::Value>& body,
                                std::optional<Milliseconds> limit) {
  auto reply = send(method, path, body, limit, nullptr);
  if (!reply) return reply;
  return check(std::move(*reply), method, path);
}

Result<Reply> Service::check(Reply reply, std::string_view method, std::string_view path) {
  // Redirects are not followed by default, so a 3xx status also comes back here as a plain reply.
  if (reply.status < 400 || reply.status > 599) return reply;
  Answered answered;
  answered.status = reply.status;
  // A body that is not JSON is no failure of its own: `body` stays null and the general message
  // below is used.
  if (auto document = json::parse(reply.body)) answered.body = std::move(*document);
  if (const std::string* message = answered.body["error"].as_string()) {
    // `message` points into answered.body, which the next statement moves away, so the text is
    // copied first.
    std::string text = *message;
    return fail(Error::typed(std::move(answered), std::move(text)));
  }
  return fail(Error::typed(std::move(answered),
                           fmt::format("The service answered {} to {} {}", reply.status, method, path)));
}

namespace {

Result<json::Value> read_json(const Reply& reply) {
  // A reply without a body, such as a bare acknowledgement, reads as null and not as a parse
  // error.
  if (reply.body.empty()) return json::Value();
  auto document = json::parse(reply.body);
  if (!document) return fail(std::move(document.error()).context("The service returned invalid JSON"));
  return document;
}

}  // namespace

Result<json::Value> Service::call(std::string_view method, std::string_view path,
                                  const std::optional<json::Value>& body) {
  auto reply = response(method, path, body, std::nullopt);
  if (!reply) return fail(std::move(reply.error()));
  return read_json(*reply);
}

// Sorts a failed probe in a fixed order: refused is no service, timed out is busy, and only then
// may an explicit address be blamed on another program. A reply that is not JSON or has an error
// status gets to that last test as well.
Result<std::optional<json::Value>> Service::startup_info() {
  auto reply = response("GET", "/api/info", std::nullopt, waits.probe);
  Result<json::Value> info = reply ? read_json(*reply) : Result<json::Value>(tl::unexpected(reply.error()));
  if (info) return std::optional<json::Value>(std::move(*info));
  if (connection_refused(info.error())) return std::optional<json::Value>();
  if (timed_out(info.error())) return fail(busy_error(address_, waits.probe));
  if (explicit_ && !address::is_tunewick(address_)) {
    return fail(fmt::format(
        "{} is answered by another program, not by a Tunewick service. Choose a free port with --port or "
        "TUNEWICK_HOST, or leave both unset and one is found.",
        address_));
  }
  return fail(std::move(info.error()));
}

// Unlike startup_info(), takes a reset or early end of the connection as no service too. A timeout
// is still the busy error, and an error status or invalid JSON still fails.
Result<std::optional<json::Value>> Service::reachable() {
  auto reply = response("GET", "/api/info", std::nullopt, waits.probe);
  if (!reply) {
    if (timed_out(reply.error())) return fail(busy_error(address_, waits.probe));
    if (reply.error().find<Transport>()) return std::optional<json::Value>();
    return fail(std::move(reply.error()));
  }
  auto info = read_json(*reply);
  if (!info) return fail(std::move(info.error()));
  return std::optional<json::Value>(std::move(*info));
}

Result<json::Value> Service::upload(const fs::path& file) {
  std::error_code ec;
  // status() follows symbolic links, so a link to a regular file is accepted.
  const fs::file_status status = fs::status(file, ec);
  if (!fs::exists(status)) return fail(fmt::format("No file at {}", file.string()));
  // A device or a pipe would send no end, or never a whole recording.
  if (!fs::is_regular_file(status)) return fail(fmt::format("{} is not a regular file", file.string()));
  if (file.filename().empty()) return fail("Missing filename");
  // Percent-encoding lets a name with spaces, line breaks or letters outside ASCII travel in one
  // header line.
  const std::string name = text::percent_encode(text::lossy_utf8(file.filename().string()));
  std::FILE* input = std::fopen(file.c_str(), "rb");
  if (!input) return fail(Error::system(errno));

  CURL* curl = agent_->curl;
  curl_easy_reset(curl);
  const std::string target = address_ + "/api/library/upload";
  char reason[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
  headers = curl_slist_append(headers, ("X-Filename: " + name).c_str());
  Reply reply;
  curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, reason);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(waits.connect.count()));
  if (agent_->direct) curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // With no POSTFIELDS set, libcurl pulls the body through its default fread callback, so the
  // recording is streamed from `input` and not loaded into memory. The file must stay open until
  // the transfer ends.
  curl_easy_setopt(curl, CURLOPT_READDATA, input);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(fs::file_size(file, ec)));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  const CURLcode code = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  std::fclose(input);
  if (code != CURLE_OK) {
    long os_errno = 0;
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
    Transport transport;
    transport.kind = kind_of(code, os_errno);
    return fail(Error::typed(transport, reason[0] ? reason : curl_easy_strerror(code))
                    .context(fmt::format("could not reach the Tunewick service at {}", address_)));
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  auto checked = check(std::move(reply), "POST", "/api/library/upload");
  if (!checked) return fail(std::move(checked.error()));
  return read_json(*checked);
}

// Chooses the receiver for each piece by the reply's status, so the caller's writer gets no bytes
// of an error message.
Status Service::download(std::string_view path, const std::function<Status(std::string_view)>& writer) {
  // An error status must reach check() whole, not the writer.
  std::string error_body;
  std::function<Status(std::string_view)> sink = [&](std::string_view bytes) -> Status {
    long status = 0;
    // The status is already known here, because the headers arrive before the first piece of the
    // body.
    curl_easy_getinfo(agent_->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 400) return writer(bytes);
    error_body.append(bytes);
    return {};
  };
  auto reply = send("GET", path, std::nullopt, std::nullopt, &sink);
  if (!reply) return fail(std::move(reply.error()));
  // send() left the body empty as it had a sink; check() needs the collected error text to find
  // the service's message.
  reply->body = std::move(error_body);
  if (auto checked = check(std::move(*reply), "GET", path); !checked) return fail(std::move(checked.error()));
  return {};
}

Status Service::ensure(bool quiet) { return wait_for_service(quiet, LaunchOptions(), false); }

// The benchmark flag also makes a newly started service defer its models.
Status Service::for_profile(bool quiet) { return wait_for_service(quiet, LaunchOptions(), true); }

fs::path home() { return address::home(); }

fs::path log_path() { return address::config_dir() / "service.log"; }

// Searches from the end, as the log is appended to across starts and the latest failure is the one
// wanted. The lines are views into `log`; the result is a copy.
std::optional<std::string> warmup_failure() {
  auto log = read_file_if_readable(log_path());
  if (!log) return std::nullopt;
  constexpr std::string_view kPrefix = "Model warmup failed: ";
  constexpr std::string_view kLogged = " | Model warmup failed: ";
  std::vector<std::string_view> lines;
  std::string_view rest(*log);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    // A last line without a newline gives npos as its length, which substr cuts to what remains.
    lines.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    std::string_view text = *line;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    // The worker writes the line through its log, "time | level | component |
    // message", into the same file: its message counts as a line of its own.
    if (text.starts_with(kPrefix)) return text::lossy_utf8(text.substr(kPrefix.size()));
    // "12:00 | ERROR | engine | Model warmup failed: out of memory" gives "out of memory".
    if (const std::size_t at = text.find(kLogged); at != std::string_view::npos) {
      return text::lossy_utf8(text.substr(at + kLogged.size()));
    }
  }
  return std::nullopt;
}

runtime::Command python_command() {
  runtime::Command command = runtime::Profile(runtime::Profile::brevix).command();
  // The two variables make Python use UTF-8 for files and for its standard streams, whatever the
  // locale says.
  command.set_env("PYTHONUTF8", "1");
  command.set_env("PYTHONIOENCODING", "utf-8");
  return command;
}

// A missing path is an error, since every part must exist to be resolved.
Result<fs::path> canonical(const fs::path& path) {
  std::error_code ec;
  fs::path made = fs::canonical(path, ec);
  if (ec) return fail(Error::system(ec.value()));
  return made;
}

}  // namespace tunewick::service
