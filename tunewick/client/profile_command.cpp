// `tunewick profile`: runs a benchmark on the resident service and follows
// it, or joins the one already running; shows a saved, the latest or the
// built-in reference report; lists the saved reports; compares a result
// with a baseline; and writes the complete report to files.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "shared/text.hpp"
#include "tunewick/client/client.hpp"
#include "tunewick/client/profile_checks.hpp"
#include "tunewick/client/profile_views.hpp"
#include "tunewick/client/text.hpp"
#include "tunewick/daemon/profile_report.hpp"
#include "tunewick/terminal/interrupt.hpp"

namespace tunewick::client {
namespace {

// The sizes are compared first because std::equal with three iterators would read past the end of
// a shorter b. The casts keep std::tolower within its defined range.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string query(std::string_view id) { return text::percent_encode(id); }

// The service answers; one that lacks the benchmark routes is named as such.
Status probe(Client& client) {
  // The service has to be ready before the request below, so that a failure there says something
  // about the benchmark routes and not about start-up.
  if (auto ready = client.service().for_profile(client.quiet()); !ready) return fail(std::move(ready.error()));
  auto reply = client.service().call("GET", "/api/profile?compact=1");
  if (reply) return {};
  const std::string& message = reply.error().message();
  // The error is recognised by its text: either "404" anywhere in it, or exactly "not found" in
  // any case. Other errors pass through unchanged.
  if (message.find("404") != std::string::npos || equals_ignoring_case(message, "not found")) {
    return fail(fmt::format(
        "The service at {} predates performance profiling. Once its current jobs finish, run `tunewick service "
        "stop` on that host, then `tunewick profile` with the updated binary. The measured reference is available "
        "offline with `tunewick profile --show reference`.",
        client.service().address()));
  }
  return fail(std::move(reply.error()));
}

Result<json::Value> shown_report(Client& client, const std::string& show) {
  // "latest" sends no id and leaves the choice to the service, while "reference" is answered by
  // this program without a request. Anything else must look like a report ID before it enters the
  // address.
  if (show == "latest") return client.service().call("GET", "/api/profile");
  if (show == "reference") return profile_report::reference();
  if (!profile::typed_report_id(show)) return fail("Expected a 32-character profile ID or latest");
  return client.service().call("GET", "/api/profile?id=" + query(show));
}

}  // namespace

// A run: joins the service's running benchmark, else starts one with the
// chosen recipe; its final report, or none when the user declined.
Result<std::optional<json::Value>> Client::run_profile() {
  auto current = service_.call("GET", "/api/profile?compact=1");
  if (!current) return fail(std::move(current.error()));
  json::Value run = json::Value::object();
  // Joining comes first, so a second client follows the running benchmark and is not asked for a
  // recipe.
  if (json::text_is(*current, "status", "running")) {
    auto id = profile::service_report_id(*current);
    if (!id) return fail(std::move(id.error()));
    say(fmt::format("Following current benchmark · {}", *id));
    run.set("id", *id);
    // Marks the run as someone else's: follow_profile sends a stop request on Ctrl-C only when
    // created is true.
    run.set("created", false);
  } else {
    auto body = prepare_profile();
    if (!body) return fail(std::move(body.error()));
    // An empty optional inside a successful result means the user declined; profile() then ends
    // without an error.
    if (!*body) return std::optional<json::Value>();
    auto started = service_.call("POST", "/api/profile", **body);
    if (!started) return fail(std::move(started.error()));
    run = std::move(*started);
  }
  // The reply to the start request has not been checked yet, and its ID goes into the printed
  // address and the polling requests.
  auto id = profile::service_report_id(run);
  if (!id) return fail(std::move(id.error()));
  say(fmt::format("Workbench · {}/#profile/{}", service_.address(), *id));
  // A reply whose created field is missing or not exactly true counts as joined, so in doubt the
  // run is left going.
  auto report = follow_profile(*id, run["created"] == json::Value(true));
  if (!report) return fail(std::move(report.error()));
  return std::optional<json::Value>(std::move(*report));
}

Status Client::profile() {
  const std::optional<std::string> show = option("show");
  const std::optional<std::string> baseline = option("compare");
  // The reference report is compiled in or local to this program, so showing it alone works
  // offline; a comparison is computed by the service and needs the probe.
  if (!(show == "reference" && !baseline)) {
    if (auto ready = probe(*this); !ready) return ready;
  }
  if (baseline) {
    // The baseline is looked up before anything runs, so a mistyped or unknown ID fails at once
    // and not after a whole benchmark.
    if (!profile::typed_report_id(*baseline)) return fail("Expected a 32-character baseline report ID");
    if (auto known = service_.call("GET", fmt::format("/api/profile?id={}&compact=1", query(*baseline))); !known) {
      return fail(std::move(known.error()));
    }
  }
  // Listing returns here, so it neither starts a run nor writes the --output and --save files.
  if (flag("list")) {
    auto history = service_.call("GET", "/api/profile/history");
    if (!history) return fail(std::move(history.error()));
    if (!history->is_array()) return fail("Expected a JSON array from the service");
    return emit(*history, profile::history_table(*history));
  }

  json::Value report;
  if (show) {
    auto found = shown_report(*this, *show);
    if (!found) return fail(std::move(found.error()));
    report = std::move(*found);
  } else {
    auto ran = run_profile();
    if (!ran) return fail(std::move(ran.error()));
    if (!*ran) return {};
    report = std::move(**ran);
  }
  // A null report is a valid reply that holds no report; it must stop here, before the code below
  // reads an ID and rows from it.
  if (report.is_null()) return fail("No saved performance report");
  if (baseline) {
    // The reference is allowed here because `--show reference --compare ID` sends "reference" as
    // the id of the query.
    auto id = profile::service_report_id(report, true);
    if (!id) return fail(std::move(id.error()));
    auto compared = service_.call("GET", fmt::format("/api/profile?id={}&compare={}", query(*id), query(*baseline)));
    if (!compared) return fail(std::move(compared.error()));
    // The comparison replaces the plain report, so the files, the printed text and the final
    // status check all use the compared version.
    report = std::move(*compared);
  }
  // Runs before the first output, so files and printed text are made from the same enriched
  // report.
  profile_report::enrich(report);

  if (const auto output = option("output")) {
    if (auto written = profile::write_output(*output, report); !written) return written;
  }
  if (const auto save = option("save")) {
    if (auto saved = profile::save_report(*save, report); !saved) {
      return fail(std::move(saved.error()).context(fmt::format("Cannot write {}", *save)));
    }
  }
  // The short summary is for a fresh run with exactly one row. Shown reports, several rows, or a
  // missing rows array get the full text.
  const json::Array* rows = report["rows"].as_array();
  auto text = !show && rows && rows->size() == 1
                  ? profile::run_summary(report, service_.address())
                  : profile::report_text(report, {.address = service_.address(), .comparing = baseline.has_value(),
                                                  .cards = profile::cards_fit()});
  if (!text) return fail(std::move(text.error()));
  if (auto printed = emit(report, *text); !printed) return printed;
  const std::string status = text_of(report["status"]);
  // Checked last, so a failed run still has its report saved and printed before the command
  // returns an error. With --show the status belongs to an earlier run, and displaying it counts
  // as success.
  if (!show && (status == "failed" || status == "unavailable" || status == "interrupted")) {
    return fail(reported_failure());
  }
  return {};
}

}  // namespace tunewick::client
