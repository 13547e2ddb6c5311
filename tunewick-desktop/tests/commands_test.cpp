// The commands' dispatch on the windows of a real shell, in a display and a
// D-Bus session of its own: each of the twelve commands, with arguments it
// accepts, called for a window that is not `main` showing the built-in page
// (the studio page in `main`, the built-in page in another window), is
// refused by the guard before its body runs, and leaves nothing behind; the
// same dispatch runs commands for the built-in page of `main`.
#include "tunewick-desktop/commands.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "shared/atomic_file.hpp"
#include "shared/settings.hpp"
#include "shared/tests/http_thread.hpp"
#include "shared/tests/support.hpp"
#include "tunewick-desktop/assets.hpp"
#include "tunewick-desktop/context.hpp"
#include "tunewick-desktop/export_save.hpp"
#include "tunewick-desktop/launch.hpp"
#include "tunewick-desktop/main_window.hpp"
#include "tunewick-desktop/menu_text.hpp"
#include "tunewick-desktop/models.hpp"
#include "tunewick-desktop/shell/app.hpp"
#include "tunewick-desktop/shell/origin.hpp"
#include "tunewick-desktop/shell/window.hpp"
#include "tunewick-desktop/update.hpp"

namespace tunewick_desktop {
namespace {

namespace fs = std::filesystem;
namespace json = tunewick::json;
using tunewick::test_support::js;
using namespace std::chrono_literals;

constexpr const char* kOnlySetupPage = "This action is only available from the bundled setup page";

// A call and how it was answered (none: not at all).
struct Outcome {
  std::string page;
  std::string command;
  bool handled = false;
  std::optional<shell::CommandReply> reply;
};

// Answers may come from any thread, and after the shell has ended.
struct Outcomes {
  std::mutex mutex;
  std::vector<Outcome> calls;

  shell::Responder responder(std::size_t at, const std::shared_ptr<Outcomes>& self) {
    return shell::Responder::to([self, at](shell::CommandReply reply) {
      std::lock_guard lock(self->mutex);
      self->calls[at].reply = std::move(reply);
    });
  }
  bool all_answered() {
    std::lock_guard lock(mutex);
    for (const Outcome& call : calls) {
      if (!call.reply) return false;
    }
    return true;
  }
};

// What the program would have done, read once the calls are made.
struct Traces {
  std::string main_address, other_address;
  bool setup_started = false;
  bool download_running = false;
};

// A folder of the test's own for the settings, the data, the home, and a
// loopback server at the desktop's service address that stands for the
// studio page.
class Place {
 public:
  Place() : root_(fs::temp_directory_path() / ("commands-" + tunewick::random_hex32())) {
    fs::create_directories(root_ / "models");
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><title>Studio</title><p>studio</p>", "text/html");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = tunewick::test_support::listen_in_thread(server_);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "HOME", "TUNEWICK_RUNTIME_DIR"}) {
      ::setenv(name, (root_ / name).c_str(), 1);
    }
    ::setenv("TUNEWICK_HOST", studio().c_str(), 1);
    // Should a guard fault let a download through, it reaches only a closed
    // loopback port.
    ::setenv("HF_ENDPOINT", "http://127.0.0.1:1", 1);
    ::setenv("MODELSCOPE_DOMAIN", "127.0.0.1:1", 1);
  }
  ~Place() {
    server_.stop();
    thread_.join();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string studio() const { return fmt::format("http://127.0.0.1:{}/", port_); }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// The commands with arguments each accepts, so that only the guard can
// refuse them.
std::vector<std::pair<std::string, std::string>> commands_with_arguments(const fs::path& models) {
  const std::string request =
      json::Value(json::Object{{"path", json::Value(models.string())}, {"source", json::Value("huggingface")},
                               {"sheetsage2", json::Value(false)}, {"addons_only", json::Value(false)},
                               {"audiocpp", json::Value(json::Array{})}})
          .dump();
  return {{"onboarding_state", "{}"},
          {"set_language", R"({"language":"ja"})"},
          {"begin_setup", "{}"},
          {"apply_setup", R"({"models":null,"launch":{},"sheetsage2":false})"},
          {"setup_status", "{}"},
          {"open_studio", R"({"language":"fr"})"},
          {"pick_folder", "{}"},
          {"inspect_models", json::Value(json::Object{{"path", json::Value(models.string())}}).dump()},
          {"models_offer", R"({"request":)" + request + "}"},
          {"download_models", R"({"request":)" + request + "}"},
          {"download_status", "{}"},
          {"stop_download", "{}"}};
}

// The program-wide state the commands use, as the program's own start-up
// makes it, with a service program that does not exist: no command the
// guard lets through by mistake can start one.
tunewick::Status manage_states(shell::App& app, const Place& place) {
  auto launcher = Launcher::create(place.root() / "no-such-program");
  if (!launcher) return tunewick::fail(std::move(launcher.error()));
  app.manage<Launcher>(*launcher);
  app.manage(std::make_shared<export_save::LastDownload>());
  app.manage(std::make_shared<update::Pending>());
  app.manage<models::Downloads>(models::Downloads::create());
  app.manage(std::make_shared<menu_text::Current>(menu_text::for_languages({"en"})));
  return {};
}

shell::WindowSpec window_spec(const std::string& label, const std::string& address) {
  shell::WindowSpec spec;
  spec.label = label;
  spec.title = label;
  spec.address = address;
  spec.width = 640;
  spec.height = 480;
  spec.navigation = [](const std::string&) { return true; };
  return spec;
}

TEST(CommandDispatch, EveryCommandIsRefusedOffTheSetupPageOfTheMainWindowBeforeItRuns) {
  Place place;
  const std::string built_in = std::string(shell::kPageOrigin) + "/index.html";
  const auto commands = commands_with_arguments(place.root() / "models");
  auto outcomes = std::make_shared<Outcomes>();
  Traces traces;
  std::vector<std::pair<std::string, std::string>> allowed;  // command, reply or error
  bool other_case_is_no_command = false;
  std::optional<std::string> setup_failure;

  auto context = context::build(assets::built_in());
  ASSERT_TRUE(context) << context.error().chain_text();
  shell::Hooks hooks;
  // The built-in page's own calls are no part of this test.
  hooks.command = [](shell::App&, shell::Window&, const std::string&, const json::Value&, shell::Responder) {
    return false;
  };
  hooks.setup = [&](shell::App& app) -> tunewick::Status {
    if (auto made = manage_states(app, place); !made) return made;
    auto main = app.create_window(window_spec(kMainWindow, place.studio()));
    if (!main) return tunewick::fail(std::move(main.error()));
    auto other = app.create_window(window_spec("other", built_in));
    if (!other) return tunewick::fail(std::move(other.error()));
    app.post([&, main = *main, other = *other] {
      for (auto [page, window] : {std::pair{"the studio page in main", main}, std::pair{"the built-in page in other", other}}) {
        for (const auto& [command, args] : commands) {
          std::size_t at = 0;
          {
            std::lock_guard lock(outcomes->mutex);
            at = outcomes->calls.size();
            outcomes->calls.push_back(Outcome{.page = page, .command = command, .handled = false, .reply = std::nullopt});
          }
          const bool handled = commands::dispatch(app, *window, command, js(args), outcomes->responder(at, outcomes));
          std::lock_guard lock(outcomes->mutex);
          outcomes->calls[at].handled = handled;
        }
      }
      traces.main_address = main->address();
      traces.other_address = other->address();
      traces.setup_started = !app.state<Launcher>()->progress().lines.empty() || app.state<Launcher>()->progress().busy;
      traces.download_running = app.state<models::Downloads>()->status().running;

      // The same dispatch for the built-in page of `main`.
      main->navigate(built_in);
      for (const char* command : {"setup_status", "download_status", "stop_download"}) {
        auto got = std::make_shared<std::optional<shell::CommandReply>>();
        commands::dispatch(app, *main, command, js("{}"), shell::Responder::to([got](shell::CommandReply r) { *got = r; }));
        allowed.emplace_back(command, !*got ? "unanswered" : **got ? (**got)->dump() : "refused: " + (*got)->error().dump());
      }
      other_case_is_no_command = !commands::dispatch(app, *main, "Setup_Status", js("{}"),
                                                     shell::Responder::to([](shell::CommandReply) {}));

      // A command the guard let through by mistake may answer later.
      const auto until = std::chrono::steady_clock::now() + 10s;
      struct Wait {
        shell::App* app;
        std::shared_ptr<Outcomes> outcomes;
        std::chrono::steady_clock::time_point until;
      };
      g_timeout_add(20, [](gpointer data) -> gboolean {
        auto* wait = static_cast<Wait*>(data);
        if (!wait->outcomes->all_answered() && std::chrono::steady_clock::now() < wait->until) return G_SOURCE_CONTINUE;
        wait->app->exit(0);
        delete wait;
        return G_SOURCE_REMOVE;
      }, new Wait{&app, outcomes, until});
    });
    return {};
  };
  auto app = shell::App::build(*context, std::move(hooks));
  ASSERT_TRUE(app) << app.error().chain_text();
  ASSERT_EQ((*app)->run(), 0);

  std::lock_guard lock(outcomes->mutex);
  ASSERT_EQ(outcomes->calls.size(), 2 * commands.size());
  for (const Outcome& call : outcomes->calls) {
    SCOPED_TRACE(call.command + " for " + call.page);
    EXPECT_TRUE(call.handled);
    if (!call.reply) {
      ADD_FAILURE() << "never answered: the command ran";
      continue;
    }
    if (*call.reply) {
      ADD_FAILURE() << "answered " << (*call.reply)->dump().substr(0, 200);
      continue;
    }
    // The offer alone rejects with a failure object.
    const json::Value expected = call.command == "models_offer"
                                     ? json::Value(json::Object{{"kind", json::Value("other")},
                                                                {"message", json::Value(kOnlySetupPage)}})
                                     : json::Value(kOnlySetupPage);
    EXPECT_EQ(call.reply->error(), expected) << call.reply->error().dump();
  }
  EXPECT_EQ(traces.main_address, place.studio()) << "open_studio navigated";
  EXPECT_EQ(traces.other_address, built_in) << "open_studio navigated";
  EXPECT_FALSE(traces.setup_started);
  EXPECT_FALSE(traces.download_running);
  EXPECT_FALSE(fs::exists(tunewick::settings::path())) << "set_language or apply_setup saved settings";

  ASSERT_EQ(allowed.size(), 3u);
  EXPECT_EQ(allowed[0].second.rfind(R"({"lines":[])", 0), 0u) << allowed[0].second;
  EXPECT_EQ(allowed[1].second.rfind(R"({"running":false)", 0), 0u) << allowed[1].second;
  EXPECT_EQ(allowed[2].second, "null");
  EXPECT_TRUE(other_case_is_no_command);
}

}  // namespace
}  // namespace tunewick_desktop
