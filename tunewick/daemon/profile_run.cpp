/*
 * Starts a benchmark and sees its report through to the end. Under the queue's exclusive call, a
 * request either gets the id of the run already active or passes the idle check, has its selection
 * validated and begins a new report. A separate thread then waits for the worker, so the caller
 * has its reply before the measurement is done. Once begun, a report has to reach finish on every
 * path, or it would go on counting as active.
 */
#include "tunewick/daemon/profile_run.hpp"

#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "tunewick/daemon/app.hpp"
#include "tunewick/daemon/log_line.hpp"

namespace tunewick::daemon {
namespace {

constexpr std::string_view kNotStarted = "Wait for the service to finish starting before profiling";
constexpr std::string_view kSongsFirst = "Wait for queued songs to finish before profiling";

// `created` is false when the id belongs to a run that was already under way.
json::Value run_reply(std::string id, bool created) {
  json::Value reply = json::Value::object();
  reply.set("id", std::move(id));
  reply.set("created", created);
  return reply;
}

json::Value failed(const std::string& message) {
  json::Value result = json::Value::object();
  result.set("status", "failed");
  result.set("error", message);
  return result;
}

void finish(App& app, json::Value result) {
  app.service.with_profiles([&](Profiles& profiles) {
    if (auto finished = profiles.finish(std::move(result)); !finished) {
      // A failed save is only logged, since the request that began the run may have been answered
      // long ago.
      log_line(fmt::format("Saving profile report: {}", finished.error().chain_text()));
    }
  });
}

// The benchmark thread: waits for the measurement as long as it lasts, then
// finishes the report with what the worker answered.
void measure(const std::shared_ptr<App>& app, std::string id, bool full, json::Value selection) {
  json::Value data = json::Value::object();
  data.set("id", id);
  data.set("full", full);
  data.set("selection", std::move(selection));
  // Blocks this thread for the whole measurement. An error, an answer that is no object and a real
  // result all lead to the one finish below.
  auto answer = app->engine()->call("profile", std::move(data));
  json::Value result;
  if (!answer) {
    result = failed(answer.error().message());
  } else if (!answer->is_object()) {
    // A report that could not take its result would read as running, and
    // hold the service in its benchmark, until the next start.
    result = failed("The model worker answered the benchmark without a result");
  } else {
    result = std::move(*answer);
  }
  finish(*app, std::move(result));
}

// Why the service cannot begin a run now, if it cannot.
Status idle(App& app) {
  if (app.service.shutting_down) return fail(ErrorKind::busy, std::string(kShuttingDown));
  const bool warming =
      app.service.with_state([](const json::Value& state) { return json::text_is(state, "readiness", "warming"); });
  if (warming) return fail(ErrorKind::busy, std::string(kNotStarted));
  if (app.queue.assignment_running) return fail(ErrorKind::busy, std::string(kSongsFirst));
  auto group = app.queue.current_group();
  if (!group) return fail(group.error());
  if (!group->empty()) return fail(ErrorKind::busy, std::string(kSongsFirst));
  const bool waiting = app.store.with([](Store& store) {
    for (const std::string& id : store.ids()) {
      const Job* job = store.find(id);
      // An admitted song that is still queued blocks the run too, even when no group is being
      // worked on.
      if (job && job->admitted && job->status == SongStatus::queued) return true;
    }
    return false;
  });
  if (waiting) return fail(ErrorKind::busy, std::string(kSongsFirst));
  return {};
}

Result<json::Value> start_locked(App& app, bool full, std::optional<json::Value> selection) {
  auto running = app.service.with_profiles([](Profiles& profiles) -> std::optional<std::string> {
    if (!profiles.active()) return std::nullopt;
    const std::string* id = profiles.current()["id"].as_string();
    // A run whose id is not text gives an empty string, because an empty optional would mean that
    // nothing is running.
    return id ? *id : std::string();
  });
  // Tested before idle, so that a repeated request gets the running benchmark's id instead of a
  // busy error.
  if (running) return run_reply(std::move(*running), false);
  if (auto ready = idle(app); !ready) return fail(ready.error());

  json::Value validated;
  if (selection) {
    // Validated before begin, so a refused selection leaves no report behind. Without a selection,
    // `validated` stays null and is passed on as such.
    auto checked = app.engine()->call("profile_validate", std::move(*selection));
    if (!checked) return fail(checked.error());
    validated = std::move(*checked);
  }
  auto id = app.service.with_profiles([&](Profiles& profiles) { return profiles.begin(app.launch_record()); });
  if (!id) return fail(id.error());

  try {
    // The thread gets its own shared pointer, which keeps the App alive while it measures. The id
    // is copied because the reply below still needs it.
    app.benchmark.replace(std::thread(measure, app.shared_from_this(), *id, full, std::move(validated)));
  } catch (const std::system_error& e) {
    // Begun but never measured: the report ends now rather than read as
    // running until the next start of the service.
    Error error = Error::system(e.code().value()).context("Cannot start the benchmark");
    finish(app, failed(error.chain_text()));
    return fail(std::move(error));
  }
  return run_reply(std::move(*id), true);
}

}  // namespace

Result<json::Value> start_profile(App& app, bool full, std::optional<json::Value> selection) {
  return app.queue.exclusively([&] { return start_locked(app, full, std::move(selection)); });
}

}  // namespace tunewick::daemon
