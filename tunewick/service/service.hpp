// A client's handle on the resident service, and small helpers of the
// service program that other parts share.
//
// `Service` is a base address, a blocking HTTP agent and whether the user
// chose the address. Requests are GET without a body or POST with a JSON
// body; an HTTP error status comes back as a reply and `check` turns it into
// the service's own message. Loopback hosts are reached without a proxy.
// A transport failure carries a `Transport` detail, so that "nothing listens
// there" (`connection_refused`) is told apart by type, never by text.
//
// On top of the requests, the handle starts, awaits and stops the service:
// `wait_for_service` finds a service at its address, starts one in the
// background when nothing answers on a loopback address (one start at a time
// per port, under a lock file), restarts a failed one, wakes a cold one and
// waits until its models are ready; `request_shutdown` and
// `shutdown_complete` stop it and watch its port. Every wait reads its
// limits from `waits`, and every loop checks the Ctrl-C flag.
//
// A handle is used by one thread at a time; it keeps its connection open
// between requests. A service it started outlives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared/command.hpp"
#include "shared/error.hpp"
#include "shared/json.hpp"
#include "shared/launch_options.hpp"
#include "shared/runtime/environment.hpp"

namespace tunewick::service {

using Milliseconds = std::chrono::milliseconds;

// What kind of transport failure a request met.
enum class TransportKind { refused, reset, end_of_file, timed_out, other };
struct Transport : ErrorDetail {
  TransportKind kind = TransportKind::other;
};

// The service answered with an error status (400 to 599): the status and
// the reply's JSON body (null when it had none), for a caller that must tell
// one refusal from another by more than its text.
struct Answered : ErrorDetail {
  long status = 0;
  json::Value body;
};

// Some cause in the error's chain is a refused connection.
bool connection_refused(const Error& error);
// The error is startup_info()'s or reachable()'s for a service that took
// (or queued) the connection but did not answer within the probe limit.
bool service_busy(const Error& error);

// The limits of every wait of a client, in one place.
struct Waits {
  Milliseconds connect{3'000};           // every connection
  Milliseconds probe{3'000};             // GET /api/info, GET /api/startup, the port check
  Milliseconds shutdown_request{5'000};  // POST /api/shutdown
  Milliseconds shutdown{45'000};         // from the acknowledgement until the port is closed
  Milliseconds shutdown_poll{200};
  Milliseconds ready{std::chrono::minutes(60)};  // from the start of the readiness wait
  Milliseconds readiness_tick{100};      // a readiness cycle sleeps ten of these
  Milliseconds lock_retry{1'000};        // between tries of a held start lock
  Milliseconds note_every{10'000};       // progress notes without a live tree
  Milliseconds follow_poll{500};         // between two reads of a followed song's events
  Milliseconds change_poll{500};         // between two looks at a song asked to pause or stop
  int change_polls = 240;                // then the wait ends; the change still stands
};

// A wait as messages name it: whole minutes as "60 minutes" or "1 minute",
// anything else in seconds ("45 seconds", "0.05 seconds").
std::string wait_text(Milliseconds wait);

// The service's default port, for an address that names none.
inline constexpr std::uint16_t kDefaultPort = 23765;

struct Reply {
  long status = 0;
  std::string body;
};

class Service {
 public:
  // The handle of an address: trailing "/" removed, "http://" put in front
  // when it has no scheme ("Invalid TUNEWICK_HOST" when it does not parse,
  // "TUNEWICK_HOST must use http or https"). A loopback http address without
  // a port gets the service's default port, so that the probe, the start
  // lock and a started service all use one port.
  static Result<Service> from_host(std::string address, bool is_explicit);

  Service(Service&&) noexcept;
  Service& operator=(Service&&) noexcept;
  ~Service();

  const std::string& address() const { return address_; }
  bool is_explicit() const { return explicit_; }

  // --- requests ---

  // One request: GET without a body, anything else as POST with the JSON
  // body (null when none). A transport failure is "could not reach the
  // Tunewick service at <address>" over the agent's error; a reply goes
  // through check().
  Result<Reply> response(std::string_view method, std::string_view path, const std::optional<json::Value>& body,
                         std::optional<Milliseconds> limit);
  // A status of 400 to 599 becomes an error: the body's "error" text, else
  // "The service answered <status> to <method> <path>"; it carries `Answered`.
  static Result<Reply> check(Reply reply, std::string_view method, std::string_view path);
  // response() without a time limit, its body read as JSON (empty: null;
  // "The service returned invalid JSON" over the parser's message).
  Result<json::Value> call(std::string_view method, std::string_view path,
                           const std::optional<json::Value>& body = std::nullopt);
  // GET /api/info within the probe limit: none when the connection is
  // refused; on an explicit address that another program answers, the
  // "answered by another program" error.
  Result<std::optional<json::Value>> startup_info();
  // GET /api/info within the probe limit: none on any transport failure.
  Result<std::optional<json::Value>> reachable();
  // Sends a local audio file to POST /api/library/upload.
  Result<json::Value> upload(const std::filesystem::path& file);
  // GET `path` without a time limit, its body passed to `writer` in pieces.
  Status download(std::string_view path, const std::function<Status(std::string_view)>& writer);

  // --- start and readiness ---

  // wait_for_service with no launch options.
  Status ensure(bool quiet);
  Status for_profile(bool quiet);
  // Returns once a ready service with these options answers (a benchmark
  // wait also takes a cold, failed or profiling one), starting one in the
  // background when nothing answers on a loopback address.
  Status wait_for_service(bool quiet, const LaunchOptions& options, bool benchmark);
  // Starts `tunewick serve ... --port N` detached: a session of its own,
  // standard input empty, standard output and error appended to the log.
  Result<runtime::Child> start_background(std::uint16_t port, const LaunchOptions& options, bool defer);
  // The running service confirms each asked option (paths by canonical
  // form, interpreters as the same program).
  Status check_launch_options(const LaunchOptions& options);

  // --- stop ---

  // POST /api/shutdown: true when acknowledged, false when nothing listens.
  Result<bool> request_shutdown();
  // One check whether the service is gone: its port refuses connections.
  Result<bool> shutdown_complete();
  // Checks until the service is gone, failing with `deadline_message` once
  // the shutdown wait has passed.
  Status wait_until_gone(const std::string& deadline_message);

  Waits waits;

 private:
  struct Agent;
  Service(std::string address, bool is_explicit, std::unique_ptr<Agent> agent);

  Result<Reply> send(std::string_view method, std::string_view path, const std::optional<json::Value>& body,
                     std::optional<Milliseconds> limit, const std::function<Status(std::string_view)>* sink);

  std::string address_;
  bool explicit_ = false;
  std::unique_ptr<Agent> agent_;
};

// HOME, else USERPROFILE, else ".".
std::filesystem::path home();

// service.log in the configuration folder.
std::filesystem::path log_path();

// The text after "Model warmup failed: " on the last such line of the
// service log, the line itself or the message of a worker's log line
// ("… | engine | Model warmup failed: …"); none when there is no such line
// or no readable log.
std::optional<std::string> warmup_failure();

// The default profile's interpreter in UTF-8 mode, without a module.
runtime::Command python_command();

// The canonical absolute form of an existing path, or the system's error.
Result<std::filesystem::path> canonical(const std::filesystem::path& path);

}  // namespace tunewick::service
