/*
 * Answers the commands about the service by calling it and building, from its replies, a JSON
 * value and a text for people, both handed to client.emit. ps, service_stop and sheetsage2 work on
 * the client's own service object, while service_start picks an address and builds one itself. A
 * failed call ends a command before it reaches emit. A service that does not answer is an ordinary
 * result for ps and service_stop, but a failure for sheetsage2.
 */
#include "tunewick/client/status.hpp"

#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "shared/address.hpp"
#include "shared/text.hpp"
#include "tunewick/client/args.hpp"
#include "tunewick/client/text.hpp"
#include "tunewick/terminal/interrupt.hpp"

namespace tunewick::client {
namespace {

namespace fs = std::filesystem;

// Shared by ps and service_stop, so both give the same shape when nothing runs. It has no further
// fields, so a reader must look at `running` first.
json::Value not_running(const std::string& host) {
  json::Value result = json::Value::object();
  result.set("running", false);
  result.set("host", host);
  return result;
}

// Strings come back unquoted and numbers as their number text; null, booleans, arrays and objects
// give an empty text, which leaves a table cell blank.
std::string value_text(const json::Value& value) {
  if (const std::string* text = value.as_string()) return *text;
  if (value.is_number()) return *value.number_text();
  return {};
}

// Two texts joined by a space, without white space at either end.
std::string joined(const json::Value& a, const json::Value& b) {
  // The trim removes the space left over when one side is empty: "" and "cpu" give "cpu", not "
  // cpu".
  return std::string(text::trim(value_text(a) + " " + value_text(b)));
}

// The songs the service runs or queues, each once, in that order.
std::vector<std::string> active_ids(const json::Value& info) {
  std::vector<json::Value> listed;
  // `current` is read only when `running` is no array; an empty array still wins over it.
  if (const json::Array* running = info["running"].as_array()) {
    listed.insert(listed.end(), running->begin(), running->end());
  } else if (info["current"].is_string()) {
    listed.push_back(info["current"]);
  }
  if (const json::Array* queued = info["queued"].as_array()) listed.insert(listed.end(), queued->begin(), queued->end());
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const json::Value& id : listed) {
    const std::string* text = id.as_string();
    // insert().second is true only at an id's first appearance: running [a] with queued [b, a]
    // gives a, b. Entries that are not strings are skipped.
    if (text && seen.insert(*text).second) ids.push_back(*text);
  }
  return ids;
}

const char kSheetSageHelp[] =
    "For cover transcription, run tunewick setup --sheetsage2 or use the desktop model setup.\n"
    "To use a separate installation instead:\n"
    "  1. Request access on the model hub to the SheetSage2 and MERT-v2-FullSong model repositories.\n"
    "  2. In a new folder, download both with the hub's command-line tool into folders named SheetSage2 and\n"
    "     MERT-v2-FullSong, then create a Python 3.11 environment and install the requirements:\n"
    "       python3.11 -m venv .venv\n"
    "       .venv/bin/pip install torch==2.8.0 torchaudio==2.8.0\n"
    "       .venv/bin/pip install -r SheetSage2/requirements.txt\n"
    "     On Windows use .venv\\Scripts\\pip instead. FFmpeg must be installed; on NVIDIA systems take torch and\n"
    "     torchaudio from PyTorch's CUDA package index.\n"
    "  3. Run tunewick sheetsage2 with that folder.\n"
    "SheetSage2's weights are under a non-commercial Creative Commons licence.";

}  // namespace

// The view points into a static array, so it stays valid for the whole run.
std::string_view sheetsage_help() { return kSheetSageHelp; }

Status ps(Client& client) {
  service::Service& service = client.service();
  // Three outcomes: an error, an empty optional when nothing answers, or the service's state. The
  // first test covers the outer Result, the second the optional inside it.
  auto info = service.reachable();
  if (!info) return fail(std::move(info.error()));
  if (!*info) {
    return client.emit(not_running(service.address()),
                       fmt::format("No Tunewick service answers at {}.", service.address()));
  }
  const json::Value& state = **info;
  auto cover = service.call("GET", "/api/cover");
  if (!cover) return fail(std::move(cover.error()));

  json::Value generating = json::Value::array();
  std::vector<std::string> now;
  for (const std::string& id : active_ids(state)) {
    // One request for each active song; if any of them fails, the whole command fails and no
    // partial table is shown.
    auto song = service.call("GET", "/api/sessions/" + id);
    if (!song) return fail(std::move(song.error()));
    json::Value entry = json::Value::object();
    entry.set("id", id);
    entry.set("title", (*song)["song"]["title"]);
    entry.set("status", (*song)["status"]);
    now.push_back(short_id(id) + " " + value_text((*song)["status"]));
    generating.push_back(std::move(entry));
  }
  // Compared with true, not merely tested: an optional that holds false would pass a plain test.
  const bool sheet_ready = (*cover)["ready"].as_bool() == std::optional<bool>(true);

  json::Value result = json::Value::object();
  result.set("running", true);
  result.set("host", service.address());
  result.set("readiness", state["readiness"]);
  result.set("language_model", state["lm_backend"]);
  result.set("precision", state["brevix_precision"]);
  result.set("audio", state["audio_backend"]);
  result.set("device", state["audio_device"]);
  result.set("sheetsage2", sheet_ready);
  result.set("busy", state["busy"]);
  result.set("generating", std::move(generating));

  std::string activity;
  // The separator goes before each entry but the first, so no comma trails. With no active song
  // the text stays empty and the table shows "idle".
  for (const std::string& entry : now) activity += (activity.empty() ? "" : ", ") + entry;
  const std::string readiness = state["readiness"].is_string() ? *state["readiness"].as_string() : "";
  const std::string shown = table({"HOST", "STATE", "LANGUAGE MODEL", "AUDIO", "SHEETSAGE2", "NOW"},
                                  {{service.address(), readiness, joined(state["lm_backend"], state["brevix_precision"]),
                                    joined(state["audio_backend"], state["audio_device"]),
                                    sheet_ready ? "ready" : "not installed", activity.empty() ? "idle" : activity}});
  return client.emit(result, shown);
}

Status service_start(Client& client) {
  const CLI::App& matches = client.matches();
  // A given port fixes the address and marks it explicit; otherwise address::locate() decides
  // both. from_host takes the two together.
  address::Location location;
  if (auto port = args::given(matches, "port")) {
    location = {address::url(static_cast<std::uint16_t>(std::stoul(*port))), true};
  } else {
    location = address::locate();
  }
  auto service = service::Service::from_host(location.address, location.is_explicit);
  if (!service) return fail(std::move(service.error()));
  // Read before the wait, so that a faulty option ends the command before wait_for_service is
  // called.
  auto options = args::launch_options(matches);
  if (!options) return fail(std::move(options.error()));
  if (auto ready = service->wait_for_service(client.quiet(), *options, false); !ready) return ready;
  json::Value result = json::Value::object();
  result.set("running", true);
  // Written as a constant, not asked for again: this line is reached only after wait_for_service
  // succeeded.
  result.set("readiness", "ready");
  result.set("host", service->address());
  return client.emit(result, fmt::format("Service ready at {}.", service->address()));
}

Status service_stop(Client& client) {
  service::Service& service = client.service();
  // An error means the request failed, false that no service answered, true that shutdown was
  // acknowledged. False still counts as success, so stopping twice does no harm.
  auto acknowledged = service.request_shutdown();
  if (!acknowledged) return fail(std::move(acknowledged.error()).context("Could not request service shutdown"));
  std::string text = fmt::format("No Tunewick service answers at {}.", service.address());
  if (*acknowledged) {
    client.say("Shutting down the service; waiting for model processes to exit…");
    // Acknowledgement comes before the exit, so success is reported only once wait_until_gone
    // returns without an error. The text passed in is for the case that the service still answers
    // when the wait is over.
    if (auto gone = service.wait_until_gone(fmt::format(
            "Shutdown was requested, but the service still answers at {} after {}", service.address(),
            service::wait_text(service.waits.shutdown)));
        !gone) {
      return gone;
    }
    text = fmt::format("Service stopped at {}.", service.address());
  }
  return client.emit(not_running(service.address()), text);
}

Status sheetsage2(Client& client) {
  service::Service& service = client.service();
  auto info = service.reachable();
  if (!info) return fail(std::move(info.error()));
  if (!*info) {
    return fail(fmt::format(
        "No Tunewick service answers at {}. Start it with `tunewick service start`, then check SheetSage2.",
        service.address()));
  }
  // Starts as a placeholder so that both branches below can assign it and share the error check
  // after them.
  Result<json::Value> reply = json::Value();
  if (auto folder = client.option("folder")) {
    client.say("Checking SheetSage2 (the first run can take a minute)…");
    fs::path path = *folder;
    // Handles a tilde the shell did not expand, as in a quoted argument. Only "~" and "~/..." are
    // expanded; "~name" is taken as a plain folder name.
    if (*folder == "~") {
      path = service::home();
    } else if (folder->starts_with("~/")) {
      // Skips both characters: "~/models" adds "models" to the home folder. With the slash kept,
      // "/models" would be an absolute path and replace the home folder altogether.
      path = service::home() / folder->substr(2);
    }
    std::error_code ec;
    // A relative folder is meant from the client's working directory, which the service need not
    // share. The folder does not have to exist for this step.
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) return fail(Error::system(ec.value()));
    json::Value body = json::Value::object();
    body.set("folder", text::lossy_utf8(absolute.string()));
    reply = service.call("POST", "/api/cover/setup", body);
  } else {
    reply = service.call("GET", "/api/cover");
  }
  if (!reply) return fail(std::move(reply.error()));
  // With JSON output the reply goes out unchanged and the command succeeds even if `ready` is not
  // true, so a script must look at that field.
  if (client.json()) return client.emit(*reply, "");
  auto text_or_empty = [&](std::string_view key) {
    const std::string* text = (*reply)[key].as_string();
    return text ? *text : std::string();
  };
  if ((*reply)["ready"].as_bool() == std::optional<bool>(true)) {
    return client.emit(*reply, fmt::format("SheetSage2 is ready in {} ({}).", text_or_empty("folder"),
                                           text_or_empty("device")));
  }
  std::string detail;
  // A folder in the reply means an installation is set up but not working, so its error goes above
  // the help; without one, the help stands alone.
  if (!text_or_empty("folder").empty()) {
    const std::string* error = (*reply)["error"].as_string();
    detail = fmt::format("SheetSage2 does not work in {}: {}\n\n", text_or_empty("folder"), error ? *error : "None");
  }
  // The explanation is emitted first, so the failure returned afterwards carries no message from
  // here. If emitting fails, that error is returned instead.
  if (auto shown = client.emit(*reply, detail + kSheetSageHelp); !shown) return shown;
  return fail(reported_failure());
}

}  // namespace tunewick::client
