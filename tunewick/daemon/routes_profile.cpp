/*
 * Serves benchmark reports and controls runs, with the stored reports reached through
 * service.with_profiles, which runs a callback on the Profiles store. The JSON and Markdown routes
 * both draw on profiles.snapshot, but only the JSON one can ask for a compact or compared report.
 * Starting a run goes through daemon::start_profile, and the measuring options come from the
 * worker.
 */
#include "tunewick/daemon/routes_profile.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "tunewick/daemon/app.hpp"
#include "tunewick/daemon/ids.hpp"
#include "tunewick/daemon/profile_report.hpp"
#include "tunewick/daemon/profile_run.hpp"
#include "tunewick/daemon/routes_common.hpp"

namespace tunewick::daemon::api {
namespace {

// An absent parameter gives none, while one present without a value gives an empty string;
// snapshot receives that difference.
std::optional<std::string> query(const RouteInput& in, const std::string& name) {
  auto found = in.request.query.find(name);
  if (found == in.request.query.end()) return std::nullopt;
  return found->second;
}

// The name a download of the report gets: its id, when it is one a report
// can have, else "latest".
std::string download_name(const json::Value& report) {
  const std::string* id = report["id"].as_string();
  const bool known = id && (valid_id(*id) || *id == profile_report::kReferenceId);
  // The id goes inside a quoted header value, so a report's text is put there only after it has
  // passed as a valid or reference id.
  return fmt::format("attachment; filename=\"tunewick-profile-{}.md\"", known ? *id : std::string("latest"));
}

}  // namespace

Result<Reply> profile_report(const RouteInput& in) {
  const auto id = query(in, "id");
  const auto compare = query(in, "compare");
  // Exactly "1" turns this on; an absent parameter, "true" or "0" leaves the full report.
  const bool compact = query(in, "compact") == "1";
  return json_reply(in.app.service.with_profiles(
      [&](const Profiles& profiles) { return profiles.snapshot(id, compact, compare); }));
}

Result<Reply> start_profile(const RouteInput& in) {
  const json::Value* full = in.body.find("full");
  // A null "full" is refused, as it isn't a boolean, whereas a null "selection" counts as absent.
  // This check is also what lets as_bool be dereferenced below.
  if (full && !full->is_bool()) return fail("full must be a boolean");
  const json::Value* selection = in.body.find("selection");
  std::optional<json::Value> chosen;
  if (selection && !selection->is_null()) chosen = *selection;
  auto started = daemon::start_profile(in.app, full && *full->as_bool(), std::move(chosen));
  if (!started) return fail(started.error());
  return accepted(std::move(*started));
}

Result<Reply> profile_options(const RouteInput& in) {
  // Tested before the worker is asked, so a request made during a benchmark doesn't put a call to
  // it.
  if (in.app.service.profiling()) return fail(ErrorKind::busy, "A performance profile is running");
  return json_reply(in.app.engine()->call("profile_options", json::Value::object()));
}

Result<Reply> profile_history(const RouteInput& in) {
  return json_reply(in.app.service.with_profiles([](const Profiles& profiles) { return profiles.history(); }));
}

Result<Reply> stop_profile(const RouteInput& in) {
  const std::string* id = in.body["id"].as_string();
  if (!id) return fail("Missing profile ID");
  return json_reply(in.app.service.with_profiles([&](Profiles& profiles) { return profiles.stop(*id); }));
}

Result<Reply> profile_markdown(const RouteInput& in) {
  const auto id = query(in, "id");
  auto report = in.app.service.with_profiles(
      [&](const Profiles& profiles) { return profiles.snapshot(id, false, std::nullopt); });
  if (!report) return fail(report.error());
  // A null snapshot is a valid answer for the JSON route, but there is nothing to render as
  // Markdown, so here it becomes an error.
  if (report->is_null()) return fail("No saved performance report");
  Reply reply;
  reply.content_type = "text/markdown; charset=utf-8";
  // Before "::" only namespaces and types are looked up, so this names the namespace and not the
  // route function profile_report above.
  reply.body = profile_report::markdown(*report);
  reply.disposition = download_name(*report);
  return reply;
}

}  // namespace tunewick::daemon::api
