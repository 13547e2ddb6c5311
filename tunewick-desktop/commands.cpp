/*
 * Answers the setup page's calls by name. `dispatch` finds the name in a fixed table, whose entry
 * reads the values it needs through `Arguments` and returns a `Run` holding copies of them. Only
 * when no argument problem was recorded and `require_launcher` agrees is that run called. A run
 * either returns its reply, which `dispatch` sends, or returns nothing and keeps a copy of the
 * responder for later. The launcher, the downloads and the menu texts are shared between calls
 * through the app's state.
 */
#include "tunewick-desktop/commands.hpp"

#include <exception>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "shared/catalogue/models.hpp"
#include "shared/plan.hpp"
#include "shared/settings.hpp"
#include "shared/text.hpp"
#include "tunewick-desktop/audio_engine.hpp"
#include "tunewick-desktop/audio_models.hpp"
#include "tunewick-desktop/detach.hpp"
#include "tunewick-desktop/launch.hpp"
#include "tunewick-desktop/main_window.hpp"
#include "tunewick-desktop/menu_text.hpp"
#include "tunewick-desktop/menus.hpp"
#include "tunewick-desktop/models.hpp"
#include "tunewick-desktop/offer.hpp"
#include "tunewick-desktop/onboarding.hpp"
#include "tunewick-desktop/shell/origin.hpp"
#include "tunewick-desktop/shell/window.hpp"

namespace tunewick_desktop {
namespace {

namespace json = tunewick::json;
using tunewick::fail;
using shell::CommandReply;

constexpr std::string_view kOnlySetupPage = "This action is only available from the bundled setup page";

// A rejection is the error side of the reply, holding the text as a plain JSON string.
CommandReply refuse(std::string text) { return tl::unexpected(json::Value(std::move(text))); }

// The failure object models_offer rejects with when the bridge itself refuses.
CommandReply refuse_offer(std::string text) {
  json::Value failure = json::Value::object();
  failure.set("kind", "other");
  failure.set("message", std::move(text));
  return tl::unexpected(std::move(failure));
}

// One command's call: the caller, its arguments, and how it is answered.
struct Call {
  // A `Call` lives on the stack of `dispatch`, so a run that answers later must copy `reply` out
  // of it and keep no reference to the `Call` itself.
  shell::App& app;
  shell::Window& window;
  shell::Responder reply;
};

// The arguments of a call, read by their expected JSON types. The first
// problem is kept and refuses the call before its body runs.
class Arguments {
 public:
  // Both parameters are kept by reference, so the object must not outlive them. When the arguments
  // are no object, this problem is the first and later ones cannot replace it.
  Arguments(const std::string& command, const json::Value& args) : command_(command), args_(args) {
    if (!args.is_object()) problem_ = fmt::format("invalid args for command `{}`: expected an object", command);
  }

  // The pointer leads into the caller's arguments, so a run has to copy the text. An optional key
  // may be missing or null, but a value of another type is a problem even then.
  const std::string* text(const char* key, bool required) {
    const json::Value* value = present(key, required);
    if (!value) return nullptr;
    if (!value->is_string()) wrong(key, "a string");
    return value->as_string();
  }
  // There is no optional form: a missing or null boolean refuses the call rather than counting as
  // false.
  std::optional<bool> boolean(const char* key) {
    const json::Value* value = present(key, true);
    if (!value) return std::nullopt;
    if (!value->is_bool()) wrong(key, "a boolean");
    return value->as_bool();
  }
  const json::Value* any(const char* key) { return present(key, true); }
  // An empty result always comes with a recorded problem, which is why the runs may dereference
  // their request without a check.
  std::optional<models::Request> request() {
    const json::Value* value = present("request", true);
    if (!value) return std::nullopt;
    auto read = models::Request::from_json(*value);
    if (!read) {
      problem(fmt::format("invalid args `request` for command `{}`: {}", command_, read.error().chain_text()));
      return std::nullopt;
    }
    return std::move(*read);
  }
  const std::optional<std::string>& problem() const { return problem_; }

 private:
  // The member, or nullptr when it is missing or null (both mean "not
  // given"); a required one then is a problem.
  const json::Value* present(const char* key, bool required) {
    const json::Value* value = args_.find(key);
    if (value && !value->is_null()) return value;
    if (required) problem(fmt::format("command {} missing required key {}", command_, key));
    return nullptr;
  }
  void wrong(const char* key, const char* expected) {
    problem(fmt::format("invalid args `{}` for command `{}`: expected {}", key, command_, expected));
  }
  void problem(std::string text) {
    // The first problem wins. For `apply_setup` called with an empty object, `models` is optional
    // and passes, `launch` is recorded as missing, and the message for `sheetsage2` is dropped.
    if (!problem_) problem_ = std::move(text);
  }

  const std::string& command_;
  const json::Value& args_;
  std::optional<std::string> problem_;
};

// Unicode white space at both ends, as the folder field may hold it.
std::string trim_unicode(std::string_view text) {
  // The entries of several bytes are compared and removed whole, so trimming never leaves part of
  // a white space character behind.
  static constexpr std::string_view kSpaces[] = {
      " ",  "\t", "\n", "\v", "\f", "\r", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80",
      "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
      "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  // Different spaces may be mixed in any order, so passes repeat until one removes nothing. For a
  // line feed, a space and "a", the first pass tries the space too early and removes only the line
  // feed, the second removes the space, and the third ends the loop.
  for (bool changed = true; changed;) {
    changed = false;
    for (std::string_view space : kSpaces) {
      if (text.starts_with(space)) text.remove_prefix(space.size()), changed = true;
      if (text.ends_with(space)) text.remove_suffix(space.size()), changed = true;
    }
  }
  return std::string(text);
}

CommandReply onboarding_state(Call& call) {
  auto state = call.app.state<Launcher>()->running();
  return launch::onboarding(state && state->has_value());
}

CommandReply set_language(Call& call, const std::string& language) {
  if (!commands::interface_language(language)) return refuse(fmt::format("Unknown language {}", language));
  if (auto saved = tunewick::settings::merge(json::Value(json::Object{{"interface_language", json::Value(language)}}));
      !saved) {
    return refuse(saved.error().chain_text());
  }
  menu_text::Table texts = menu_text::for_languages({language});
  if (auto built = build_menus(call.app, texts); !built) return refuse(built.error().chain_text());
  // Comes last because the move empties `texts`, which `build_menus` still reads. When the menus
  // cannot be built, the current table stays in place.
  call.app.state<menu_text::Current>()->replace(std::move(texts));
  return json::Value();
}

CommandReply apply_setup(Call& call, const std::optional<std::string>& models, const json::Value& launch,
                         bool sheetsage2) {
  auto saved = launch::save_setup(models, launch, sheetsage2);
  if (!saved) return refuse(saved.error().chain_text());
  // Reached only once the setup is saved; a failed save refuses the call and leaves the launcher
  // alone.
  Launcher::restart(call.app.state<Launcher>());
  return json::Value();
}

CommandReply open_studio(Call& call, const std::optional<std::string>& language) {
  auto launcher = call.app.state<Launcher>();
  // The address is asked for only after the launcher reports ready; until then the window stays on
  // its page.
  if (!launcher->progress().ready) return refuse("Service is not ready");
  call.window.navigate(commands::studio_address(launcher->address(), language ? json::Value(*language) : json::Value()));
  return json::Value();
}

CommandReply inspect_models(const std::string& path, const std::optional<std::string>& precision) {
  // Both look-ups below take the trimmed path, so a folder typed with a trailing space gives the
  // same answer as without it.
  const std::string trimmed = trim_unicode(path);
  std::optional<tunewick::plan::Precision> asked;
  if (precision) asked = tunewick::plan::Precision::parse(*precision);
  json::Value out = tunewick::models::inspect(trimmed, asked).to_json();
  json::Array installed;
  for (const std::string& id : audio_models::installed(trimmed)) installed.emplace_back(id);
  out.set("audiocpp", json::Value(std::move(installed)));
  out.set("audio_engine_ready", audio_engine::ready());
  return out;
}

// The folder chooser answers later, on the UI thread.
void pick_folder(Call& call) {
  // The callback captures only its own copy of the responder, since the `Call` is gone by the time
  // the chooser closes.
  call.app.pick_folder([reply = call.reply](std::optional<std::string> chosen) {
    // Only a local folder is an answer; a location of another kind is none.
    if (chosen && chosen->starts_with("/")) {
      // A folder name may hold bytes that are not UTF-8, which JSON text cannot carry.
      reply(json::Value(tunewick::text::lossy_utf8(*chosen)));
    } else {
      // A cancelled chooser is answered with null, not with a rejection.
      reply(json::Value());
    }
  });
}

// The offer's hub look-ups run on a thread of their own; the page's other
// calls are answered meanwhile.
void models_offer(Call& call, models::Request request) {
  // The thread outlives this call, so it owns its request and its copy of the responder.
  detach([reply = call.reply, request = std::move(request)] {
    try {
      auto offered = models::offer(request);
      if (offered) {
        reply(std::move(*offered));
      } else {
        reply(tl::unexpected(models::failure(offered.error())));
      }
    } catch (const std::exception& failure) {
      // An exception leaving a thread's function would end the whole program, so it becomes a
      // rejection here and the page still gets its answer.
      reply(refuse_offer(std::string("The offer could not be computed: ") + failure.what()));
    }
  });
}

CommandReply download_status(Call& call) {
  auto status = call.app.state<models::Downloads>()->status().to_json();
  if (!status) return refuse(status.error().chain_text());
  return std::move(*status);
}

// A command in two steps: reading its arguments gives the run, which the
// dispatch calls only when the arguments were right and the guard let the
// call through. A run that answers later returns nothing.
using Run = std::function<std::optional<CommandReply>(Call&)>;
using Command = std::function<Run(Arguments&)>;

// Copies the text, because a `Run` must not depend on the pointer that `Arguments::text` gave.
std::optional<std::string> optional_text(const std::string* text) {
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// A run that answers at once.
template <class F>
Run at_once(F body) {
  // The result always holds a reply, so `dispatch` answers as soon as the body returns.
  return [body = std::move(body)](Call& c) -> std::optional<CommandReply> { return body(c); };
}

// Built on the first call and constant afterwards. The entries only read arguments; whatever has
// an effect belongs inside the returned run, since an entry is called before the guard.
const std::map<std::string, Command, std::less<>>& commands_by_name() {
  static const std::map<std::string, Command, std::less<>> table = {
      {"onboarding_state", [](Arguments&) { return at_once(onboarding_state); }},
      {"set_language",
       [](Arguments& a) {
         // Dereferencing `language` relies on the required read: without a string a problem is
         // recorded and this run is never called.
         return at_once([language = optional_text(a.text("language", true))](Call& c) { return set_language(c, *language); });
       }},
      {"begin_setup",
       [](Arguments&) {
         return at_once([](Call& c) -> CommandReply {
           Launcher::start(c.app.state<Launcher>());
           return json::Value();
         });
       }},
      {"apply_setup",
       [](Arguments& a) {
         auto folder = optional_text(a.text("models", false));
         const json::Value* given = a.any("launch");
         json::Value launch = given ? *given : json::Value();
         // The fallback only completes the value for a call that is about to be refused; a missing
         // key does not mean false.
         const bool sheet = a.boolean("sheetsage2").value_or(false);
         return at_once([folder, launch, sheet](Call& c) { return apply_setup(c, folder, launch, sheet); });
       }},
      {"setup_status",
       [](Arguments&) {
         return at_once([](Call& c) -> CommandReply { return c.app.state<Launcher>()->progress().to_json(); });
       }},
      {"open_studio",
       [](Arguments& a) {
         return at_once([language = optional_text(a.text("language", false))](Call& c) { return open_studio(c, language); });
       }},
      {"pick_folder",
       [](Arguments&) -> Run {
         return [](Call& c) -> std::optional<CommandReply> {
           pick_folder(c);
           // Nothing returned tells `dispatch` not to answer, leaving that to the chooser's
           // callback.
           return std::nullopt;
         };
       }},
      {"inspect_models",
       [](Arguments& a) {
         return at_once([path = optional_text(a.text("path", true)), precision = optional_text(a.text("precision", false))](Call&) {
           return inspect_models(path.value_or(""), precision);
         });
       }},
      {"models_offer",
       [](Arguments& a) -> Run {
         return [request = a.request()](Call& c) -> std::optional<CommandReply> {
           models_offer(c, *request);
           return std::nullopt;
         };
       }},
      {"download_models",
       [](Arguments& a) {
         return at_once([request = a.request()](Call& c) -> CommandReply {
           // The reply does not carry the outcome of the download; the page asks for it with
           // `download_status`.
           c.app.state<models::Downloads>()->start(*request);
           return json::Value();
         });
       }},
      {"download_status", [](Arguments&) { return at_once(download_status); }},
      {"stop_download",
       [](Arguments&) {
         return at_once([](Call& c) -> CommandReply {
           c.app.state<models::Downloads>()->cancel();
           return json::Value();
         });
       }},
  };
  return table;
}

}  // namespace

tunewick::Status require_launcher(std::string_view window_label, std::string_view page_address) {
  // Checked first, so a window without a page gets its own message instead of the one about the
  // setup page.
  if (page_address.empty()) return fail("The window shows no page");
  if (window_label != kMainWindow || !shell::is_page_address(page_address)) return fail(std::string(kOnlySetupPage));
  return {};
}

namespace commands {

bool interface_language(std::string_view code) { return menu_text::supported(code); }

std::string studio_address(const tunewick::url::Url& service, const json::Value& language) {
  tunewick::url::Url studio = service;
  // An existing query is kept in front: "a=1" becomes "a=1&client=desktop&save_inputs=1".
  std::string query = studio.query ? *studio.query + "&" : "";
  query += "client=desktop&save_inputs=1";
  const std::string* code = language.as_string();
  // The code is appended without escaping, which holds only because it must first match an
  // interface language exactly. Null or an unknown code adds no `lang`.
  if (code && interface_language(*code)) query += "&lang=" + *code;
  studio.query = query;
  return studio.text();
}

bool dispatch(shell::App& app, shell::Window& window, const std::string& name, const json::Value& args,
              shell::Responder reply) {
  auto command = commands_by_name().find(name);
  // For an unknown name `reply` is not called; the false result leaves the answer to the caller.
  if (command == commands_by_name().end()) return false;
  Arguments arguments(name, args);
  // This only reads the arguments and builds the run; nothing is carried out yet.
  const Run run = command->second(arguments);
  if (arguments.problem()) {
    reply(refuse(*arguments.problem()));
    return true;
  }
  if (auto allowed = require_launcher(window.label(), window.address()); !allowed) {
    const std::string text = allowed.error().chain_text();
    // The page expects an object when `models_offer` is turned away here, and plain text for the
    // other commands.
    reply(name == "models_offer" ? refuse_offer(text) : refuse(text));
    return true;
  }
  Call call{app, window, reply};
  // An empty answer means the run took a copy of the responder; replying here too would answer the
  // call twice.
  if (auto answer = run(call)) reply(std::move(*answer));
  return true;
}

}  // namespace commands
}  // namespace tunewick_desktop
