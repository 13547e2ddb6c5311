// The recipe of a new benchmark run: the device and the selection chosen
// from the service's options document and the command's recipe options,
// shown on standard error and confirmed by the user on a terminal. The
// service checks the selection again; these checks fail early, before
// anything is started.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "shared/text.hpp"
#include "tunewick/client/client.hpp"
#include "tunewick/client/profile.hpp"
#include "tunewick/client/profile_checks.hpp"
#include "tunewick/client/text.hpp"
#include "tunewick/terminal/interrupt.hpp"
#include "tunewick/terminal/terminal.hpp"

namespace tunewick::client {
namespace {

constexpr std::string_view kNotArray = "Expected a JSON array from the service";

// A device's name, backend or id on one recipe line: its line feeds would
// forge a line of their own.
std::string shown(const json::Value& value) { return terminal::clean(text_of(value)); }

// The elements of an array joined with ", ": texts as they are, others as JSON.
std::string joined(const json::Value& list) {
  // Stays empty for anything but an array. ["stream", "whole"] gives "stream, whole" and [1, 2]
  // gives "1, 2"; texts are cleaned because they end up on a single recipe line.
  std::string out;
  if (const json::Array* items = list.as_array()) {
    for (const json::Value& item : *items) {
      out += (out.empty() ? "" : ", ") + (item.is_string() ? terminal::clean(*item.as_string()) : item.dump());
    }
  }
  return out;
}

// Either field being "cpp" is enough. The answer decides which family of precision names
// bits_label uses.
bool llama_cpp(const json::Value& device) {
  return json::text_is(device, "backend", "cpp") || json::text_is(device, "lm", "cpp");
}

// Names a precision for the recipe line. 4 is "Q4_K_M" with cpp and "INT4" without; a width
// outside 4, 8 and 16, such as 6, is "configured" with cpp and "INT6" without. A value that is no
// unsigned number, including null, is "configured" for both.
std::string bits_label(const json::Value& width, bool cpp) {
  const auto n = width.as_u64();
  if (!n) return "configured";
  if (*n == 4) return cpp ? "Q4_K_M" : "INT4";
  if (*n == 8) return cpp ? "Q8_0" : "INT8";
  if (*n == 16) return cpp ? "FP16" : "BF16";
  return cpp ? "configured" : fmt::format("INT{}", *n);
}

// Anything but an array counts as 0, which makes the product in say_recipe 0 too.
std::size_t length(const json::Value& list) {
  const json::Array* items = list.as_array();
  return items ? items->size() : 0;
}

// Requires allowed to be an array, since the pointer is dereferenced unchecked; option_list tests
// the service's lists before each call. With by_id, value is compared with the id of each entry
// instead of the entry itself.
bool listed(const json::Value& allowed, const json::Value& value, bool by_id) {
  for (const json::Value& entry : *allowed.as_array()) {
    if ((by_id ? entry["id"] : entry) == value) return true;
  }
  return false;
}

// One recipe option's list, checked against what the options document and
// the device allow; repeats are dropped, the order given is kept.
Result<json::Value> option_list(std::string_view name, std::string_view value, const json::Value& options,
                                const json::Value& device) {
  json::Value collected = json::Value::array();
  for (const std::string& part : profile::list_parts(value)) {
    json::Value item;
    bool allowed = false;
    // Samples and modes are compared as texts, the other two options as unsigned numbers. The type
    // matters because listed compares JSON values.
    if (name == "samples" || name == "mode") {
      item = json::Value(part);
      if (name == "mode") {
        // The two modes are fixed here; neither the options document nor the device is asked.
        allowed = part == "stream" || part == "whole";
      } else {
        if (!options["samples"].is_array()) return fail(std::string(kNotArray));
        allowed = listed(options["samples"], item, true);
      }
    } else {
      auto number = profile::unsigned_part(part);
      if (!number) return fail(std::move(number.error()));
      item = json::Value(*number);
      // For bits and concurrency the option name is also the name of the device's field.
      const json::Value& offered = device[name];
      if (!offered.is_array()) return fail(std::string(kNotArray));
      allowed = listed(offered, item, false);
    }
    if (!allowed) {
      // These three widths get an explanation built from the options and the device instead of the
      // general message.
      if (name == "bits" && (part == "4" || part == "8" || part == "16")) {
        return fail(profile::missing_precision(options, device, part));
      }
      return fail(fmt::format("Unsupported --{} value {}", name, part));
    }
    // Parts 8, 4, 8 are collected as [8, 4]. The test comes after the check against the allowed
    // values, so a bad value fails even when others are fine.
    if (!listed(collected, item, false)) collected.push_back(std::move(item));
  }
  return collected;
}

// Requires selection's bits to be an array, which prepare_profile checks just before the call.
void say_recipe(const Client& client, const json::Value& options, const json::Value& device,
                const json::Value& selection) {
  std::string labels;
  const bool cpp = llama_cpp(device);
  for (const json::Value& width : *selection["bits"].as_array()) {
    labels += (labels.empty() ? "" : ", ") + bits_label(width, cpp);
  }
  // One generation for each combination: 3 samples, 2 widths, 2 modes and 1 concurrency make 12.
  const std::size_t runs = length(selection["samples"]) * length(selection["bits"]) * length(selection["modes"]) *
                           length(selection["concurrency"]);
  std::string memory;
  // A total of 24576 MiB shows as 24.0 GiB. Without a numeric total the text stays empty and the
  // device line simply omits it.
  if (const json::Value& total = device["total_mib"]; total.is_number()) {
    memory = fmt::format(" · {:.1f} GiB {}", *total.as_f64() / 1024.0,
                         device["unified_memory"] == json::Value(true) ? "unified memory" : "VRAM");
  }
  client.say(fmt::format("Device    {}{} · {} ({})", shown(device["name"]), memory, shown(device["backend"]),
                         shown(device["id"])));
  client.say(fmt::format("Models    {}", shown(options["models"])));
  client.say(fmt::format("Recipe    {} · {} · AR ×{}", labels, joined(selection["modes"]),
                         joined(selection["concurrency"])));
  client.say(fmt::format("Samples   {} · {} generations", joined(selection["samples"]), runs));
}

// "Press Enter to run": true to go ahead. Asked only of a user at a terminal.
Result<bool> confirmed(const Client& client) {
  // Both standard input and standard error must be terminals, as the question goes to one and the
  // answer comes from the other. In every other case here the run goes ahead without asking.
  if (::isatty(STDIN_FILENO) != 1 || ::isatty(STDERR_FILENO) != 1 || client.quiet() || client.json() ||
      client.flag("yes")) {
    return true;
  }
  std::fputs("Press Enter to run, or q to exit: ", stderr);
  if (std::fflush(stderr) != 0) return fail(Error::system(errno));
  std::string answer;
  // End of input means no, while a broken stream is an error.
  if (!std::getline(std::cin, answer)) {
    if (std::cin.bad()) return fail(Error::system(errno).context("Cannot read standard input"));
    return false;
  }
  // A blank line, even one holding spaces, means yes; any other text declines, not just q. An
  // interrupt declines too.
  return text::trim_white_space(answer).empty() && !was_interrupted();
}

}  // namespace

Result<std::optional<json::Value>> Client::prepare_profile() {
  auto options = service_.call("GET", "/api/profile/options");
  if (!options) return fail(std::move(options.error()));
  const json::Array* devices = (*options)["devices"].as_array();
  if (!devices) return fail(std::string(kNotArray));

  const std::optional<std::string> wanted = option("device");
  const json::Value* device = nullptr;
  for (const json::Value& each : *devices) {
    // Without --device the first device listed is taken.
    if (!wanted || json::text_is(each, "id", *wanted)) {
      device = &each;
      break;
    }
  }
  const json::Value& python = (*options)["python"];
  const auto note = profile::environment_note(python.is_string() ? std::optional(*python.as_string()) : std::nullopt);
  // With no device the note joins the error text, so it is not lost; otherwise it is said on its
  // own and the work continues.
  if (!device) return fail(profile::no_recipe(*options, wanted) + (note ? "\n" + *note : std::string()));
  if (note) say(*note);

  json::Value selection = json::Value::object();
  selection.set("device", (*device)["id"]);
  selection.set("samples", (*options)["defaults"]);
  const json::Array* widths = (*device)["bits"].as_array();
  json::Value first = json::Value::array();
  // A device without widths gets [null], which bits_label shows as "configured".
  first.push_back(widths && !widths->empty() ? widths->front() : json::Value());
  selection.set("bits", first);
  json::Value modes = json::Value::array();
  modes.push_back(json::Value("stream"));
  selection.set("modes", modes);
  json::Value one = json::Value::array();
  one.push_back(json::Value(std::uint64_t{1}));
  selection.set("concurrency", one);
  // Widens the defaults to all the device's widths and concurrencies and to both modes; the
  // samples stay at the service's defaults.
  if (flag("full")) {
    selection.set("bits", (*device)["bits"]);
    modes.push_back(json::Value("whole"));
    selection.set("modes", modes);
    selection.set("concurrency", (*device)["concurrency"]);
  }

  // Naming a device already makes the selection custom, as the short body below has no place for
  // it.
  bool custom = wanted.has_value();
  // Option name, then selection key; they differ for mode alone.
  constexpr std::pair<std::string_view, std::string_view> kLists[] = {
      {"samples", "samples"}, {"mode", "modes"}, {"bits", "bits"}, {"concurrency", "concurrency"}};
  // Runs after --full, so a list given explicitly replaces what --full chose for that key.
  for (const auto& [name, key] : kLists) {
    const std::optional<std::string> value = option(name);
    if (!value) continue;
    custom = true;
    auto list = option_list(name, *value, *options, *device);
    if (!list) return fail(std::move(list.error()));
    selection.set(key, std::move(*list));
  }
  // With --full the device's bits are taken over unchecked, and say_recipe would dereference a
  // null pointer if they were no array.
  if (!selection["bits"].is_array()) return fail(std::string(kNotArray));
  say_recipe(*this, *options, *device, selection);

  auto go = confirmed(*this);
  if (!go) return fail(std::move(go.error()));
  // Declining is a success with no value, so the caller can tell it from a failure.
  if (!*go) return std::optional<json::Value>();
  json::Value body = json::Value::object();
  // A custom selection is sent whole. Otherwise the selection served for display, and the body
  // carries just the full flag: --full alone gives {"full": true}.
  if (custom) {
    body.set("selection", std::move(selection));
  } else {
    body.set("full", json::Value(flag("full")));
  }
  return std::optional<json::Value>(std::move(body));
}

}  // namespace tunewick::client
