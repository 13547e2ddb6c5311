// Carrying out the main window's navigation decisions; they need the window
// shell, the saver, the updater and the setup page.
#include "tunewick-desktop/main_window.hpp"
#include "tunewick-desktop/navigation.hpp"
#include "tunewick-desktop/shell/app.hpp"
#include "tunewick-desktop/update.hpp"

namespace tunewick_desktop::navigation {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

bool follow(shell::App& app, const tunewick::url::Origin& service, const std::string& address) {
  Decision decision = decide(service, address);
  return std::visit(Overloaded{
                        [](Allow&) { return true; },
                        [](Cancel&) { return false; },
                        [&](Save& save) {
                          export_save::save(app, std::move(save.job.source), std::move(save.job.name));
                          return false;
                        },
                        [&](OpenSetup& setup) {
                          // Navigating from inside the decision of another
                          // navigation is not allowed; the loop does it next.
                          shell::App* handle = &app;
                          app.post([handle, suffix = std::move(setup.suffix)] { open_launcher(*handle, suffix); });
                          return false;
                        },
                        [&](CheckUpdates&) {
                          update::check(app, true);
                          return false;
                        },
                        [&](OpenOutside& outside) {
                          app.open_uri(outside.address);
                          return false;
                        },
                    },
                    decision);
}

void follow_new_window(shell::App& app, const std::string& address) {
  if (auto outside = new_window(address)) app.open_uri(*outside);
}

}  // namespace tunewick_desktop::navigation
