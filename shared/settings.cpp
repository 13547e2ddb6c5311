/*
 * Reads and changes settings.json and checks launch choices before they are saved. Both ways of
 * writing, merge and ModelSwitch::finish, go through update, which takes the lock, loads the file
 * afresh, asks a callback for a patch, applies it and replaces the file. Reading takes no lock. A
 * model switch spans two writes: save stores the new selection together with a pending_model
 * record of the old and new ones, and finish later drops that record, restoring the old selection
 * if the switch is not kept. checked_launch touches no file; it returns a validated copy for the
 * caller to use.
 */
#include "shared/files.hpp"
#include "shared/settings.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <functional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "shared/address.hpp"
#include "shared/atomic_file.hpp"
#include "shared/file_lock.hpp"
#include "shared/plan.hpp"
#include "shared/text.hpp"

namespace tunewick::settings {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 10> kLaunchFields = {
    "mode", "model", "orv_lm", "orv_dit", "orv_vae", "loop_depth", "lora", "lora_scale", "audiocpp", "audiocpp_version"};
// A name added here also needs a branch in check_launch_choice, or checked_launch refuses it in
// manual mode. A name known only to that function would be lost at the next load, because
// filter_launch drops whatever is in neither list.
constexpr std::array<std::string_view, 10> kManualChoices = {
    "precision",   "staged",        "low_vram",       "split_vocab",           "decoder_half",
    "with_drafter", "compile_audio", "audio_vram_gib", "kv_cache_memory_bytes", "gpu_memory_utilization"};

template <std::size_t N>
bool one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

// ---- reading -------------------------------------------------------------

// Keeps only the names a launch object may hold, in their order.
void filter_launch(json::Value* launch) {
  if (!launch || !launch->is_object()) return;
  json::Object& members = *launch->as_object();
  std::erase_if(members, [](const json::Member& m) {
    return !is_launch_field(m.first) && !one_of(m.first, kManualChoices);
  });
}

// The launch objects inside pending_model are filtered like the live one. ModelSwitch::pending
// compares the two, so a dropped name left on one side only would make a valid switch look
// outdated.
json::Value cleaned(json::Value settings) {
  filter_launch(settings.find("launch"));
  if (json::Value* pending = settings.find("pending_model")) {
    filter_launch(pending->find("previous") ? pending->find("previous")->find("launch") : nullptr);
    filter_launch(pending->find("requested") ? pending->find("requested")->find("launch") : nullptr);
  }
  return settings;
}

// What the file holds: the settings, or the reason it cannot be used.
struct Loaded {
  // Stays an empty object when the file is missing, blank or damaged, so this is an object in
  // every case; apply relies on that.
  json::Value settings = json::Value::object();
  bool exists = false;
  std::optional<std::string> damage;  // set when the file is there but is not a JSON object
};

bool blank(std::string_view bytes) { return bytes.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// A missing file is an empty one; an unreadable one is an error, because a
// change written over it would lose whatever it holds.
Result<Loaded> load(const fs::path& file) {
  Loaded loaded;
  auto bytes = read_file(file);
  if (!bytes) return fail(bytes.error());
  // An empty optional means there is no such file, as opposed to the read error handled above.
  if (!*bytes) return loaded;
  loaded.exists = true;
  if (blank(**bytes)) return loaded;  // nothing in it to lose
  auto value = json::parse(**bytes);
  if (!value) {
    // Damage is recorded, not returned as an error: read can carry on with empty settings, and
    // update knows to keep the old file before replacing it.
    loaded.damage = value.error().message();
  } else if (!value->is_object()) {
    loaded.damage = "it holds JSON that is not an object";
  } else {
    loaded.settings = cleaned(std::move(*value));
  }
  return loaded;
}

// ---- changing ------------------------------------------------------------

// Top-level keys in place; a removed key's place goes to the last key, so
// the order a file ends up in is the one every writer of it produces.
void apply(json::Value& settings, const json::Value& patch) {
  // Values are replaced whole, not merged: a patch with "launch" discards the former launch object
  // entirely. A patch that is not an object changes nothing.
  const json::Object* changes = patch.as_object();
  if (!changes) return;
  json::Object& members = *settings.as_object();
  for (const auto& [key, value] : *changes) {
    // Searched again for each key, since a removal moves the last member and an insertion may
    // reallocate the list.
    auto it = std::find_if(members.begin(), members.end(), [&](const json::Member& m) { return m.first == key; });
    if (value.is_null()) {
      // Removing an absent key is a no-op, so a null in a patch is never stored as a top-level
      // value.
      if (it == members.end()) continue;
      // With keys a, b, c, removing a leaves c, b. The test avoids moving the last member onto
      // itself before it is popped.
      if (it != members.end() - 1) *it = std::move(members.back());
      members.pop_back();
    } else if (it != members.end()) {
      it->second = value;
    } else {
      members.emplace_back(key, value);
    }
  }
}

// Fixed-width UTC, 16 characters without colons or spaces, so it fits the buffer and is convenient
// in a file name.
std::string utc_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

// Keeps the damaged file under a name no later change writes over (a hard
// link, so the file itself is never moved or rewritten): settings.json.bad-<time>,
// with -2, -3, ... when that name is taken.
Result<fs::path> keep_aside(const fs::path& file) {
  const std::string base = file.string() + ".bad-" + utc_stamp();
  for (int n = 1; n < 1000; ++n) {
    fs::path aside = n == 1 ? fs::path(base) : fs::path(fmt::format("{}-{}", base, n));
    // link fails with EEXIST instead of replacing a file, so testing the name and claiming it are
    // one step, even with another process doing the same. Any other error ends the search at once,
    // as another name would not help.
    if (::link(file.c_str(), aside.c_str()) == 0) return aside;
    if (errno != EEXIST) return fail_errno(errno);
  }
  return fail_errno(EEXIST);
}

// The whole read-change-write of one change, under the lock. `change` sees
// the settings as the file holds them now and gives the patch to apply, or
// nullopt to leave the file alone. True when the file was written.
Result<bool> update(const std::function<std::optional<json::Value>(const json::Value&)>& change) {
  const fs::path file = path();
  std::error_code ec;
  // Must come before the lock, whose file lives in this directory.
  fs::create_directories(file.parent_path(), ec);
  if (ec) return fail_errno(ec.value());

  // Held in a local until the function returns, so the load, the change and the write all happen
  // under it. Loading before this point could overwrite what another process saved in between.
  auto lock = FileLock::take(file.parent_path() / "settings.lock");
  if (!lock) return fail(lock.error());
  auto loaded = load(file);
  if (!loaded) return fail(loaded.error());

  // Runs with the lock held, so the callback must not call merge or finish, which would try to
  // take the same lock again.
  std::optional<json::Value> patch = change(loaded->settings);
  if (!patch) return false;

  // Done only once there is something to write; a declined change leaves a damaged file untouched
  // and makes no copy. If the copy cannot be made, nothing is written, so the damaged contents are
  // not lost.
  if (loaded->damage) {
    auto aside = keep_aside(file);
    if (!aside) {
      return fail(std::move(aside.error())
                      .context(fmt::format("The settings file {} cannot be read ({}) and could not be kept aside, "
                                           "so it was left as it is and the change was not saved",
                                           file.string(), *loaded->damage)));
    }
    fmt::print(stderr,
               "The settings file {} could not be read ({}); it was kept as {} and a new settings file was "
               "started with this change.\n",
               file.string(), *loaded->damage, aside->string());
  }

  json::Value settings = std::move(loaded->settings);
  apply(settings, *patch);
  if (auto written = write_atomic(file, settings.dump_pretty()); !written) return fail(written.error());
  return true;
}

// ---- launch choices ------------------------------------------------------

bool unsigned_integer(const json::Value& v) { return v.as_u64().has_value(); }

// False for anything that is not a number, and for NaN, which compares false with zero.
bool positive_number(const json::Value& v) {
  auto x = v.as_f64();
  return x && *x > 0;
}

struct Allowed {
  std::string_view key;
  std::vector<std::string_view> values;
};

// The accepted texts for launch fields with a fixed set of values. checked_launch goes through
// them in this order, so the first bad field here is the one reported.
const std::vector<Allowed>& component_values() {
  static const std::vector<Allowed> table = {
      {"model", {"brevix", "audiocpp", "orvane-1.5", "yue2", "orvane-1.0"}},
      {"orv_lm", {"0.6B", "4B"}},
      {"orv_dit", {"turbo", "sft", "xl-turbo", "xl-sft"}},
      {"orv_vae", {"official", "velkvae"}},
  };
  return table;
}

// JSON equality as a saved switch is compared with the settings: objects by
// their members whatever the order, numbers by value and by kind (an integer
// is never equal to a float, so 1 and 1.0 differ while 1.5 and 1.50 do not).
bool same_json(const json::Value& a, const json::Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::Kind::number: {
      // Having either integer form makes a number an integer; two forms are needed because neither
      // signed nor unsigned 64 bits covers the whole range.
      bool ai = a.as_i64() || a.as_u64();
      bool bi = b.as_i64() || b.as_u64();
      if (ai != bi) return false;
      if (ai) {
        if (a.as_i64() && b.as_i64()) return *a.as_i64() == *b.as_i64();
        if (a.as_u64() && b.as_u64()) return *a.as_u64() == *b.as_u64();
        // No common integer form means one value is negative and the other too large for a signed
        // one, so they cannot be equal.
        return false;
      }
      return *a.as_f64() == *b.as_f64();
    }
    case json::Kind::array: {
      const json::Array& x = *a.as_array();
      const json::Array& y = *b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same_json(x[i], y[i])) return false;
      }
      return true;
    }
    case json::Kind::object: {
      // Equal sizes make the one-way lookup below enough: if each member of a has its match in b,
      // b has nothing extra, as long as names are unique within an object.
      if (a.size() != b.size()) return false;
      for (const json::Member& m : *a.as_object()) {
        const json::Value* other = b.find(m.first);
        if (!other || !same_json(m.second, *other)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

// Accepts two stored shapes: an array of exactly [previous, requested], or an object with both
// names. Anything else counts as no switch.
std::optional<ModelSwitch> switch_of(const json::Value& stored) {
  if (const json::Array* pair = stored.as_array()) {
    if (pair->size() != 2) return std::nullopt;
    return ModelSwitch{(*pair)[0], (*pair)[1]};
  }
  const json::Value* previous = stored.find("previous");
  const json::Value* requested = stored.find("requested");
  if (!previous || !requested) return std::nullopt;
  return ModelSwitch{*previous, *requested};
}

}  // namespace

fs::path path() { return address::config_dir() / "settings.json"; }

// A file that cannot be read gives empty settings here, without a word to the caller. Changes must
// therefore go through merge, which reports that error, and not be built by writing this result
// back.
json::Value read() {
  auto loaded = load(path());
  if (!loaded) return json::Value::object();
  return std::move(loaded->settings);
}

// The patch does not depend on the present contents, so the callback ignores them. Top-level keys
// not named in the patch keep the values the file has at the time of writing.
Status merge(const json::Value& patch) {
  auto written = update([&](const json::Value&) { return patch; });
  if (!written) return fail(written.error());
  return {};
}

bool is_launch_field(std::string_view name) { return one_of(name, kLaunchFields); }

bool is_manual_choice(std::string_view name) { return one_of(name, kManualChoices); }

// From 1 to 64 ASCII letters, digits, '-' and '_'. Dots and slashes are excluded, so an ID cannot
// name another directory. The explicit ranges keep the result independent of the locale.
bool valid_audiocpp_id(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Checks one manual choice by itself, without regard to the others. An unknown key is an error,
// and a bad precision gets its own message listing the accepted names.
Status check_launch_choice(std::string_view key, const json::Value& value) {
  bool ok;
  if (key == "precision") {
    const std::string* name = value.as_string();
    if (name && plan::Precision::parse(*name)) return {};
    std::string names;
    for (auto code : plan::Precision::all) {
      if (!names.empty()) names += ", ";
      names += plan::Precision(code).name();
    }
    return fail(fmt::format("Unknown precision {}; use one of {}", value.dump(), names));
  } else if (key == "staged" || key == "low_vram" || key == "split_vocab" || key == "decoder_half" ||
             key == "with_drafter" || key == "compile_audio") {
    ok = value.is_bool();
  } else if (key == "audio_vram_gib" || key == "gpu_memory_utilization") {
    ok = positive_number(value);
  } else if (key == "kv_cache_memory_bytes") {
    // The order matters: the value is dereferenced only after the first test has shown that it is
    // an unsigned integer.
    ok = unsigned_integer(value) && *value.as_u64() != 0;
  } else {
    return fail(fmt::format("Unknown launch choice {}", key));
  }
  if (!ok) return fail(fmt::format("Invalid value for {}", key));
  return {};
}

// Builds a new object from the fields it recognises instead of editing the input. Outside manual
// mode other names, manual choices included, are dropped silently; in manual mode each remaining
// name must pass check_launch_choice. The first problem found ends the check with an error.
Result<json::Value> checked_launch(const json::Value& choices) {
  if (!choices.is_object()) return fail("The launch choices must be an object");
  json::Value out = json::Value::object();

  // Kept when the mode is missing or not a string; only a string with an unknown name is refused.
  std::string mode = "auto";
  if (const std::string* m = choices["mode"].as_string()) {
    if (*m != "auto" && *m != "manual" && *m != "off") return fail(fmt::format("Unknown mode {}", *m));
    mode = *m;
  }
  out.set("mode", mode);

  // Presence is what counts: an explicit null is refused here and for the component fields below,
  // while a null lora is treated as absent.
  if (const json::Value* depth = choices.find("loop_depth")) {
    auto n = depth->as_u64();
    if (!n || *n < 1 || *n > 3) return fail("loop_depth must be an integer from 1 to 3");
    out.set("loop_depth", *depth);
  }

  for (const Allowed& field : component_values()) {
    const json::Value* value = choices.find(field.key);
    if (!value) continue;
    const std::string* text = value->as_string();
    bool known = false;
    for (std::string_view v : field.values) known = known || (text && *text == v);
    if (!known) return fail(fmt::format("Invalid value for {}", field.key));
    out.set(field.key, *value);
  }

  const json::Value& lora = choices["lora"];
  // Read from the output, not the input, so it is known to be one of the allowed names; this has
  // to follow the loop above.
  const std::string* model = out["model"].as_string();
  if (model && *model == "audiocpp") {
    const std::string* id = choices["audiocpp"].as_string();
    // Only the form of the ID is checked here, not whether such a model is installed. With any
    // other model both audiocpp fields are left out of the result.
    if (!id || !valid_audiocpp_id(*id)) return fail("Choose an installed audio.cpp model");
    if (!lora.is_null()) return fail("Select the recommended backend to use a LoRA");
    out.set("audiocpp", *id);
    if (const json::Value* build = choices.find("audiocpp_version")) {
      const std::string* text = build->as_string();
      if (!text || !valid_audiocpp_id(*text)) return fail("Invalid audio.cpp build ID");
      out.set("audiocpp_version", *build);
    }
  }

  if (lora.is_null()) {
    if (choices.contains("lora_scale")) return fail("LoRA strength requires a path");
  } else if (const std::string* text = lora.as_string()) {
    std::string trimmed = tunewick::text::trim_white_space(*text);
    if (trimmed.empty()) return fail("Invalid LoRA path");
    // An omitted strength means 1.0, while a given one that is not a number empties the optional
    // and is refused below.
    std::optional<double> scale = 1.0;
    if (const json::Value* given = choices.find("lora_scale")) scale = given->as_f64();
    // Written as a negated range so that NaN fails too; 2 is accepted, 0 and 2.5 are not.
    if (!scale || !(*scale > 0 && *scale <= 2)) return fail("LoRA strength must be above 0 and at most 2");
    out.set("lora", trimmed);
    // Stored as a float even when given as the integer 1. same_json tells integers from floats, so
    // a mixed form would make equal strengths look different.
    out.set("lora_scale", json::Value::floating(*scale));
  } else {
    return fail("Invalid LoRA path");
  }

  if (mode == "manual") {
    for (const auto& [key, value] : *choices.as_object()) {
      // Launch fields were checked above and must not reach check_launch_choice, which does not
      // know them.
      if (is_launch_field(key)) continue;
      if (auto ok = check_launch_choice(key, value); !ok) return fail(ok.error());
      out.set(key, value);
    }
  }
  return out;
}

// The part of the settings a model switch covers. save, pending and finish all depend on this same
// set of three keys, so a key added here must be added to their lists as well.
json::Value ModelSwitch::selection(const json::Value& settings) {
  json::Value out = json::Value::object();
  for (std::string_view key : {"models", "audio", "launch"}) out.set(key, settings[key]);
  return out;
}

Status ModelSwitch::save(const json::Value& change, const json::Value& settings) {
  json::Value previous = selection(settings);
  // The requested state is the present one with the change laid over it: a change holding only
  // "launch" keeps the present models and audio in both records.
  json::Value requested = previous;
  for (std::string_view key : {"models", "audio", "launch"}) {
    if (const json::Value* value = change.find(key)) requested.set(key, *value);
  }
  // The change and its pending_model record go into one patch and so into one write; the file
  // never has the new selection without the means to undo it. Other keys in the change are saved
  // too, but finish does not restore them.
  json::Value patch = change.is_object() ? change : json::Value::object();
  json::Value pending = json::Value::object();
  pending.set("previous", std::move(previous));
  pending.set("requested", std::move(requested));
  patch.set("pending_model", std::move(pending));
  return merge(patch);
}

std::optional<ModelSwitch> ModelSwitch::pending(const json::Value& settings) {
  const json::Value* stored = settings.find("pending_model");
  if (!stored) return std::nullopt;
  auto found = switch_of(*stored);
  // A switch counts as pending only while the settings still hold what it requested. If the
  // selection was edited afterwards, the record is ignored, so an old switch cannot undo the newer
  // choice.
  if (!found || !same_json(found->requested, selection(settings))) return std::nullopt;
  return found;
}

// Gives false, with the file left alone, when the stored switch is no longer the one passed in.
// The comparison runs inside update, under the lock, so a switch saved meanwhile by another
// process is neither dropped nor rolled back.
Result<bool> ModelSwitch::finish(const ModelSwitch& change, bool keep) {
  return update([&](const json::Value& settings) -> std::optional<json::Value> {
    auto stored = pending(settings);
    if (!stored || !same_json(stored->previous, change.previous) || !same_json(stored->requested, change.requested)) {
      return std::nullopt;
    }
    json::Value patch = json::Value::object();
    if (!keep) {
      // A previous value of null makes apply remove the key, so one that was unset before the
      // switch becomes unset again.
      for (std::string_view key : {"models", "audio", "launch"}) patch.set(key, change.previous[key]);
    }
    patch.set("pending_model", nullptr);
    return patch;
  });
}

}  // namespace tunewick::settings
