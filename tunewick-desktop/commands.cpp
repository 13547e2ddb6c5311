#include "tunewick-desktop/commands.hpp"

#include <array>

#include "tunewick-desktop/launch.hpp"
#include "tunewick-desktop/shell/origin.hpp"
#include "tunewick-desktop/shell/window.hpp"

namespace tunewick_desktop {
namespace {

namespace json = tunewick::json;
using tunewick::fail;

constexpr std::string_view kOnlySetupPage = "This action is only available from the bundled setup page";

constexpr std::array<std::string_view, 10> kLanguages = {"en", "zh", "ja", "ko", "es", "fr", "pt-BR", "ru", "ar", "hi"};

shell::CommandReply refuse(std::string text) { return tl::unexpected(json::Value(std::move(text))); }

// The bridge's own refusal of arguments a command cannot take; the command
// does not run.
shell::CommandReply bad_arguments(const std::string& name, const std::string& why) {
  return refuse("invalid args for command " + name + ": " + why);
}

shell::CommandReply open_studio(shell::App& app, shell::Window& window, const json::Value& args) {
  const json::Value& language = args["language"];
  if (!language.is_null() && !language.is_string()) return bad_arguments("open_studio", "language must be a text or null");
  auto launcher = app.state<Launcher>();
  if (!launcher->progress().ready) return refuse("Service is not ready");
  window.navigate(commands::studio_address(launcher->address(), language));
  return json::Value();
}

}  // namespace

tunewick::Status require_launcher(std::string_view window_label, std::string_view page_address) {
  if (page_address.empty()) return fail("The window shows no page");
  if (window_label != "main" || !shell::is_page_address(page_address)) return fail(std::string(kOnlySetupPage));
  return {};
}

namespace commands {

bool interface_language(std::string_view code) {
  for (std::string_view known : kLanguages) {
    if (code == known) return true;
  }
  return false;
}

std::string studio_address(const tunewick::url::Url& service, const json::Value& language) {
  tunewick::url::Url studio = service;
  std::string query = studio.query ? *studio.query + "&" : "";
  query += "client=desktop&save_inputs=1";
  const std::string* code = language.as_string();
  if (code && interface_language(*code)) query += "&lang=" + *code;
  studio.query = query;
  return studio.text();
}

shell::CommandReply dispatch(shell::App& app, shell::Window& window, const std::string& name, const json::Value& args) {
  if (!args.is_object()) return bad_arguments(name, "the arguments must be an object");
  if (name != "begin_setup" && name != "setup_status" && name != "open_studio") return refuse("Unknown command " + name);
  if (auto allowed = require_launcher(window.label(), window.address()); !allowed) {
    return refuse(allowed.error().chain_text());
  }
  if (name == "begin_setup") {
    Launcher::start(app.state<Launcher>());
    return json::Value();
  }
  if (name == "setup_status") return app.state<Launcher>()->progress().to_json();
  return open_studio(app, window, args);
}

}  // namespace commands
}  // namespace tunewick_desktop
