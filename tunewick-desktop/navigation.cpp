/*
 * Sorts an address the window is about to visit into one decision: allow, cancel, save an export,
 * open the setup page, check for updates or open it outside. The service's own origin is tested
 * first, and the desktop's special paths count only there, so another site cannot trigger them.
 * Functions here keep no state and only return the decision.
 */
#include "tunewick-desktop/navigation.hpp"

#include <map>

#include "shared/catalogue/addons.hpp"
#include "tunewick-desktop/shell/origin.hpp"

namespace tunewick_desktop::navigation {
namespace {

bool web(const tunewick::url::Url& address) { return address.scheme == "http" || address.scheme == "https"; }

bool one_of(const std::string& value, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (value == a) return true;
  }
  return false;
}

}  // namespace

// Builds the setup page's query and fragment from known values only, as they are joined without
// escaping. A valid task wins over an Orvane pair, and that over "add": "?task=tts&add=yue2" gives
// "?task=tts#models". Unknown values fall through to "#models".
std::string setup_target(const tunewick::url::Url& address) {
  std::map<std::string, std::string> query;
  if (address.query) {
    // A key given twice keeps its last value.
    for (auto& [key, value] : tunewick::url::form_pairs(*address.query)) query[key] = std::move(value);
  }
  auto value = [&](const char* key) -> const std::string* {
    auto found = query.find(key);
    return found == query.end() ? nullptr : &found->second;
  };
  const std::string* task = value("task");
  if (task && one_of(*task, {"music", "tts", "sfx"})) return "?task=" + *task + "#models";
  const std::string* lm = value("orv_lm");
  const std::string* dit = value("orv_dit");
  if (lm && dit && tunewick::addons::Orv15::make(*lm, {*dit})) {
    const std::string* vae = value("orv_vae");
    const std::string chosen = vae && one_of(*vae, {"official", "velkvae"}) ? *vae : "official";
    return "?orv_lm=" + *lm + "&orv_dit=" + *dit + "&orv_vae=" + chosen + "#models";
  }
  const std::string* add = value("add");
  if (add && one_of(*add, {"brevix", "yue2", "sheet", "orv10"})) return "?add=" + *add + "#models";
  return "#models";
}

Decision decide(const tunewick::url::Origin& service, std::string_view address) {
  auto parsed = tunewick::url::parse(address);
  if (!parsed) return Cancel{};
  if (tunewick::url::origin(*parsed) == service) {
    // Tried before the fixed paths, so an audio export is saved rather than visited.
    if (auto job = export_save::audio_export(*parsed)) return Save{std::move(*job)};
    if (parsed->path == "/__desktop/inputs") {
      if (auto job = export_save::inputs_export(*parsed)) return Save{std::move(*job)};
      return Cancel{};  // a hand-over that fails a test saves nothing and says nothing
    }
    if (parsed->path == "/__desktop/setup") return OpenSetup{setup_target(*parsed)};
    if (parsed->path == "/__desktop/update") return CheckUpdates{};
    return Allow{};
  }
  if (parsed->scheme == "about" || shell::is_page_address(address)) return Allow{};
  if (web(*parsed)) return OpenOutside{std::string(address)};
  return Cancel{};
}

// Unlike `decide`, this makes no exception for the service's origin: any http or https address
// comes back unchanged, and the rest give nothing.
std::optional<std::string> new_window(std::string_view address) {
  auto parsed = tunewick::url::parse(address);
  if (parsed && web(*parsed)) return std::string(address);
  return std::nullopt;
}

}  // namespace tunewick_desktop::navigation
