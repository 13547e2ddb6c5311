/*
 * Reports what the service is and runs, and carries out the requests that move it between states.
 * The information routes merge app.info(), the launch options and the service's own records into
 * new documents. wake and initialize share the "readiness" member of the service state: each tests
 * and changes it within one with_state call before reaching for the worker, and writes another
 * value if that step fails. shutdown only sets flags and answers at once.
 */
#include "tunewick/daemon/routes_service.hpp"

#include <utility>

#include "shared/json.hpp"
#include "shared/text.hpp"
#include "tunewick/daemon/app.hpp"
#include "tunewick/daemon/routes_common.hpp"
#include "tunewick/daemon/version.hpp"

namespace tunewick::daemon::api {
namespace {

using json::text_is;

// Turns a missing member into null, so the start-up document keeps the same keys whether or not
// the worker or the launch options supplied a value.
json::Value member_or_null(const json::Value& owner, std::string_view key) {
  const json::Value* value = owner.find(key);
  return value ? *value : json::Value();
}

}  // namespace

Result<Reply> identity(const RouteInput&) {
  json::Value doc = json::Value::object();
  doc.set("service", "tunewick");
  doc.set("version", kVersion);
  return Reply::json(doc);
}

Result<Reply> info(const RouteInput& in) { return json_reply(in.app.info()); }

Result<Reply> startup(const RouteInput& in) {
  App& app = in.app;
  auto info = app.info();
  if (!info) return fail(info.error());
  json::Value loads = json::Value::array();
  for (json::Value& event : app.service.models()) loads.push_back(std::move(event));
  json::Value doc = json::Value::object();
  doc.set("models", std::move(loads));
  doc.set("warmup", app.service.warmup());
  doc.set("hardware", app.service.hardware());
  doc.set("models_root", member_or_null(app.launch_options(), "models"));
  doc.set("readiness", member_or_null(*info, "readiness"));
  doc.set("seconds", member_or_null(*info, "warmup_seconds"));
  // Named only when there are some, so that the user learns which files to
  // mend: they stay out of the library until then.
  json::Value damaged = app.store.with([](Store& s) {
    json::Value list = json::Value::array();
    for (const DamagedVersion& version : s.damaged()) {
      json::Value one = json::Value::object();
      // Folder names and error texts can hold bytes that aren't UTF-8, which JSON text must be, so
      // both are converted and may differ from the name on disk.
      one.set("folder", text::lossy_utf8(version.folder.filename().string()));
      one.set("error", text::lossy_utf8(version.error.chain_text()));
      list.push_back(std::move(one));
    }
    return list;
  });
  if (damaged.size() > 0) doc.set("damaged", std::move(damaged));
  return Reply::json(doc);
}

Result<Reply> service_config(const RouteInput& in) {
  App& app = in.app;
  auto info = app.info();
  if (!info) return fail(info.error());
  // The options are copied, so the changes below stay in this reply. Options that aren't an object
  // are replaced by an empty one, which can take members.
  json::Value doc = app.launch_options().is_object() ? app.launch_options() : json::Value::object();
  for (auto [key, source] : {std::pair{"backend", "audio_backend"}, std::pair{"lm-backend", "lm_backend"},
                             std::pair{"audio-device", "audio_device"}}) {
    // What the worker reports takes the place of the launch option. If it reports no string for a
    // member, the option stays as launched.
    if (const std::string* text = (*info)[source].as_string()) doc.set(key, *text);
  }
  if (const std::string* precision = (*info)["brevix_precision"].as_string()) {
    if (*precision == "F16" || *precision == "BF16") {
      doc.set("bits", "16");
    } else if (precision->ends_with("-bit")) {
      // Cuts the four characters of "-bit": "8-bit" becomes "8". Both 16-bit float names give
      // "16", and any other precision leaves the launched "bits" alone.
      doc.set("bits", precision->substr(0, precision->size() - 4));
    }
  }
  return Reply::json(doc);
}

Result<Reply> shutdown(const RouteInput& in) {
  // Cleared before shutting_down is raised, so that an earlier wish to restart doesn't outlive
  // this request.
  in.app.service.restart = false;
  in.app.service.shutting_down = true;
  return accepted(flag_document("shutting_down"));
}

// The worker's facts report the warm-up.
Result<Reply> wake(const RouteInput& in) {
  App& app = in.app;
  if (app.service.profiling() || app.service.shutting_down) return fail(ErrorKind::busy, "Model device is busy");
  // Once the service has given up on its worker, there are no models to
  // wake but a new worker's.
  if (app.service.gave_up()) {
    if (auto again = app.start_worker_again(); !again) return fail(again.error());
    return Reply::json(flag_document("accepted"));
  }
  // Test and change happen in one call, so of two wakes arriving together only the first finds
  // "cold" and calls the worker. Any other readiness, "failed" included, is answered as accepted
  // without a call.
  const bool cold = app.service.with_state([](json::Value& state) {
    if (!text_is(state, "readiness", "cold")) return false;
    state.set("readiness", "warming");
    return true;
  });
  if (cold) {
    auto answer = app.engine()->call("wake", json::Value::object());
    if (!answer) {
      // Without this the state would stay at "warming" although the call has failed.
      app.service.with_state([](json::Value& state) { state.set("readiness", "failed"); });
      return fail(answer.error());
    }
  }
  return Reply::json(flag_document("accepted"));
}

Result<Reply> initialize(const RouteInput& in) {
  App& app = in.app;
  // Every check that can refuse comes before the state is touched, so a refused request leaves
  // nothing to undo.
  if (auto ready = app.service.require_ready(); !ready) return fail(ready.error());
  if (app.queue.assignment_running) return fail(ErrorKind::busy, "Pause or stop the current generation first");
  // With true, only admitted versions still queued count; the running one is covered by
  // assignment_running above.
  auto waiting = dispatchable(app, true);
  if (!waiting) return fail(waiting.error());
  if (*waiting) return fail(ErrorKind::busy, "Pause or stop the current generation first");

  const json::Value& bits = in.body["weight_bits"];
  // The string "8" isn't an integer and gives no width, so it is refused along with numbers other
  // than 4, 8 and 16.
  const auto width = bits.is_integer() ? bits.as_u64() : std::nullopt;
  if (!width || (*width != 4 && *width != 8 && *width != 16)) return fail("Choose BF16, 8-bit or 4-bit");

  // The permission is read in the same call that sets "warming", so it can't change between the
  // two.
  const bool allowed = app.service.with_state([](json::Value& state) {
    if (state["can_initialize"] != json::Value(true)) return false;
    state.set("readiness", "warming");
    return true;
  });
  if (!allowed) return fail("This service cannot change the model precision");
  if (auto started = app.start_initialize(in.body); !started) {
    // The worker was never asked: the models are as ready as before.
    app.service.with_state([](json::Value& state) { state.set("readiness", "ready"); });
    return fail(started.error());
  }
  // Read after the start, so the reply describes the service once the reload has been requested.
  auto info = app.info();
  if (!info) return fail(info.error());
  return accepted(std::move(*info));
}

}  // namespace tunewick::daemon::api
