// Following a running benchmark to its end: a poll of the compact report
// every half second, each precision group's start-up tree once, the live
// block redrawn in place on a terminal (or written when it changed, in
// plain output), a short outage of the service ridden out, and Ctrl-C
// answered by stopping the run only when this client started it.
#include <unistd.h>

#include <cstdio>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "shared/text.hpp"
#include "tunewick/client/client.hpp"
#include "tunewick/client/profile_live.hpp"
#include "tunewick/client/profile_checks.hpp"
#include "tunewick/client/text.hpp"
#include "tunewick/service/startup.hpp"
#include "tunewick/terminal/interrupt.hpp"
#include "tunewick/terminal/terminal.hpp"

namespace tunewick::client {
namespace {

constexpr int kRetries = 10;  // consecutive failed polls of one outage, 500 ms apart

// The terminal's columns less one: a line of the full width would wrap and
// break the count of lines to move back over.
std::size_t width() {
  const std::size_t columns = terminal::dimensions().columns;
  return columns == 0 ? 0 : columns - 1;
}

void write_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

const json::Value& row_of(const json::Value& report) {
  static const json::Value none;
  const json::Array* rows = report["rows"].as_array();
  const std::uint64_t index = report["progress"]["index"].as_u64().value_or(0);
  return rows && index < rows->size() ? (*rows)[index] : none;
}

}  // namespace

Result<json::Value> Client::follow_profile(const std::string& id, bool created) {
  const std::string path = fmt::format("/api/profile?id={}", text::percent_encode(id));
  const bool plain = ::isatty(STDERR_FILENO) != 1;
  const bool silent = quiet_ || json_;
  const bool redraw = !plain && !silent;
  std::vector<std::string> previous;
  std::set<std::pair<std::string, std::string>> trees;
  int failures = 0;
  for (;;) {
    if (was_interrupted()) break;
    auto poll = service_.call("GET", path + "&compact=1");
    if (!poll) {
      if (failures >= kRetries || !profile::connection_interrupted(poll.error())) {
        return fail(std::move(poll.error())
                        .context(fmt::format("Lost the connection to performance report {}. Read the saved progress "
                                             "with `tunewick profile --show {}`",
                                             id, id)));
      }
      if (failures == 0) say(fmt::format("Reconnecting to performance report {}…", id));
      std::this_thread::sleep_for(service_.waits.follow_poll);
      ++failures;
      continue;
    }
    const json::Value& report = *poll;
    if (redraw && !previous.empty()) {
      const std::string erase = fmt::format("\x1b[{}A\r\x1b[J", previous.size());
      std::fwrite(erase.data(), 1, erase.size(), stderr);
    }
    if (!json::text_is(report, "status", "running")) return service_.call("GET", path);

    const json::Value& row = row_of(report);
    if (!silent && row["configuration"]["startup"].is_object()) {
      std::pair<std::string, std::string> group{text_of(row["backend"]), row["precision"].dump()};
      if (trees.insert(group).second) {
        write_lines(service::startup::tree(row["configuration"]["startup"], width(), 0));
      }
    }
    const auto total = report["total_samples"].as_u64();
    std::vector<std::string> block = total && *total != 0 ? profile::live_lines(report, width())
                                                          : std::vector<std::string>{"Preparing benchmark…"};
    if (!silent && (!plain || block != previous)) write_lines(block);
    previous = std::move(block);
    std::this_thread::sleep_for(service_.waits.follow_poll);
    failures = 0;
  }
  if (!created) return fail(interrupted());
  json::Value body = json::Value::object();
  body.set("id", id);
  if (auto stopped = service_.call("POST", "/api/profile/stop", body); !stopped) return fail(std::move(stopped.error()));
  return fail(interrupted());
}

}  // namespace tunewick::client
