// Where the resident service listens, and the configuration folder.
//
// A running service announces its address in `service.json` in the
// configuration folder and withdraws it when it stops. Clients and the
// desktop program read it, trusting it only while the process it names is
// alive; without a live record a client probes the service's port range and
// asks each taken port whether it is this service.
//
// Every function may be called from any thread. Only announce() can fail:
// everything else treats a missing, damaged or stale record, a dead process
// and a foreign or silent program on a port as "not there".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <string>

#include "shared/error.hpp"

namespace tunewick::address {

// The service's ports, scanned in ascending order.
inline constexpr std::uint16_t kFirstPort = 23765;
inline constexpr std::uint16_t kLastPort = 23784;

// HOME, else USERPROFILE, else ".".
std::filesystem::path home();

// $XDG_CONFIG_HOME/tunewick when XDG_CONFIG_HOME is set (its value used as it
// is), else <home>/.config/tunewick.
std::filesystem::path config_dir();

// <config_dir>/service.json.
std::filesystem::path record_path();

// "http://127.0.0.1:<port>".
std::string url(std::uint16_t port);

// TUNEWICK_HOST when it is set, valid UTF-8 and not empty.
std::optional<std::string> from_environment();

// Writes {"url","port","pid"} for this process as the record, replacing any
// earlier one in a single rename. The error is the system's.
Status announce(std::uint16_t port);

// Removes the record, but only when it names this process: a service that
// stops must not withdraw one that announced after it.
void withdraw();

// The url of the record when the process it names is alive (or exists under
// another user).
std::optional<std::string> announced();

// The process id of the record when that process is alive (or exists under
// another user): an integer from 1 to 2147483647.
std::optional<pid_t> announced_pid();

// An HTTP answer of a program on a loopback port: any status counts.
struct Answer {
  long status = 0;
  std::string body;
};

// The detail of a GET that found nothing listening (the connection was
// refused), as opposed to a program that answered badly or too slowly.
struct ConnectionRefused : ErrorDetail {};

// One GET of `path` below `address` (trailing slashes of the address
// dropped), through no proxy whatever the environment says, HTTP and HTTPS
// only, within `limit` in all. A body larger than `max_body` ends the
// transfer. The error is libcurl's; it carries ConnectionRefused when nothing
// listens.
Result<Answer> get(std::string address, std::string_view path, std::chrono::milliseconds limit,
                   std::size_t max_body);

// Whether an answer to GET /api/identity is this service's: a 2xx status and
// a JSON body whose "service" is "tunewick".
bool is_identity(const Answer& answer);

// Whether the program at `address` answers GET /api/identity as this service,
// within 2 seconds.
bool is_tunewick(std::string address);

// The first of `ports` that is free on 127.0.0.1 or answered by this service;
// the first of `ports` when none is. `ports` must not be empty.
std::uint16_t pick_port(std::span<const std::uint16_t> ports);

struct Location {
  std::string address;
  bool is_explicit = false;  // the user gave it (TUNEWICK_HOST)
};

// TUNEWICK_HOST (explicit), else the live record's url, else the url of
// pick_port over the service's port range.
Location locate();

}  // namespace tunewick::address
