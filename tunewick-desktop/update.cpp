/*
 * Checks the feed for a newer release, downloads it, verifies it and installs it over the running
 * program's file, putting each question and error to the user through Host. A finished download is
 * parked in the Host's Pending, and install_pending later takes it from there, either to restart
 * now or, with restart false, while quitting. Verification comes before the service is stopped or
 * a file replaced. A download whose install fails after that goes back marked failed, so quitting
 * passes over it until the user chooses it again.
 */
#include "tunewick-desktop/update.hpp"

#include <atomic>

#include "shared/settings.hpp"
#include "shared/update.hpp"

namespace tunewick_desktop::update {
namespace {

namespace json = tunewick::json;
using tunewick::fail;

constexpr std::chrono::seconds kFeedTimeout{30};

// Set for the whole of one check, from the feed request to its last dialog.
std::atomic<bool> busy{false};

// Strips every leading v, so a saved "v0.4.0" compares equal to the release version "0.4.0".
std::string without_v(std::string_view s) {
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  return std::string(s);
}

// The install decision after the user chose to install and the download
// arrived: at once while the service is idle, else the restart question.
tunewick::Status install_chosen(Host& host, const Release& release, Bundle bundle) {
  // Parked first because install_pending takes its download from Pending, not from an argument.
  host.pending().put(Download{Download::State::ready, release, std::move(bundle)});
  auto active = host.activity();
  // An activity query that failed counts as busy: only a definite "not active" installs without a
  // second question.
  if (active && !*active) return install_pending(host, true);
  offer_restart(host, release.version);
  return {};
}

// Choosing later, or closing the box, saves nothing, so the next check asks again.
void ask_to_install(Host& host, const Release& release, const std::string& current) {
  const std::string install = host.text("update_install");
  const std::string skip = host.text("update_skip");
  const std::string later = host.text("update_later");
  const auto answer =
      host.ask(host.text("update_available", {{"version", release.version}, {"current", current}}), {install, skip, later});
  if (answer == install) {
    auto bundle = download(host, release, true);
    if (!bundle) {
      host.message(host.text("update_failed", {{"error", bundle.error().message()}}), Box::error);
      return;
    }
    // Shows only errors from the immediate install; offer_restart reports its own, and
    // install_chosen then returns success, so no error appears twice.
    if (auto installed = install_chosen(host, release, std::move(*bundle)); !installed) {
      host.message(host.text("update_failed", {{"error", installed.error().message()}}), Box::error);
    }
  } else if (answer == skip) {
    (void)tunewick::update::save_choices(json::Value(json::Object{{"skip", json::Value(release.version)}}));
  }
}

// A manual check answers in a dialog whatever the outcome, while an automatic one only logs
// failures and stays silent when nothing is new.
void check_body(Host& host, bool manual) {
  const std::string current(tunewick::update::kCurrent);
  // A failed download also has a version, so a manual check is the way back to an install that
  // went wrong.
  if (auto waiting = host.pending().version()) {
    // A downloaded update is offered again, never fetched twice.
    if (manual) offer_restart(host, *waiting);
    return;
  }
  auto found = check(host.feed(), current, kFeedTimeout);
  if (!found) {
    const std::string error = found.error().chain_text();
    host.log("Update check failed: " + error);
    if (manual) host.message(host.text("update_failed", {{"error", error}}), Box::error);
    return;
  }
  // Two layers: the outer result says whether the check worked, the inner one whether it found a
  // release.
  if (!*found) {
    if (manual) host.message(host.text("update_latest", {{"current", current}}), Box::info);
    return;
  }
  const Release& release = **found;
  const json::Value settings = tunewick::settings::read();
  // A manual check passes over both the skipped version and automatic downloading, so the user can
  // still get a release skipped earlier.
  if (!manual) {
    const std::string* skipped = settings["skipped_update"].as_string();
    if (skipped && without_v(*skipped) == release.version) return;
    if (auto_download(settings)) {
      auto bundle = download(host, release, false);
      if (!bundle) {
        host.log("Update download failed: " + bundle.error().message());
        return;
      }
      host.pending().put(Download{Download::State::ready, release, std::move(*bundle)});
      offer_restart(host, release.version);
      return;
    }
  }
  ask_to_install(host, release, current);
}

// Installs those very verified bytes over the program's file; the file it
// replaced.
tunewick::Result<std::filesystem::path> install_verified(Host& host, const Verified& verified) {
  auto target = host.target();
  if (!target) return fail(std::move(target.error()));
  if (auto installed = install(verified, *target); !installed) return fail(std::move(installed.error()));
  return target;
}

}  // namespace

// Moves the download out under the lock and leaves a blank one, so two callers can't install the
// same bundle. With take_failed false a failed download stays where it is.
Download Pending::take(bool take_failed) {
  tunewick::MutexLock lock(mutex_);
  if (download_.state == Download::State::failed && !take_failed) return Download{};
  return std::exchange(download_, Download{});
}

void Pending::put(Download download) {
  tunewick::MutexLock lock(mutex_);
  download_ = std::move(download);
}

// Lets a failed download be taken on quit again; an empty or ready one is unchanged.
void Pending::make_ready() {
  tunewick::MutexLock lock(mutex_);
  if (download_.state == Download::State::failed) download_.state = Download::State::ready;
}

std::optional<std::string> Pending::version() const {
  tunewick::MutexLock lock(mutex_);
  if (download_.state == Download::State::empty) return std::nullopt;
  return download_.release.version;
}

Download::State Pending::state() const {
  tunewick::MutexLock lock(mutex_);
  return download_.state;
}

bool automatic(const json::Value& settings) { return settings["check_updates"].as_bool().value_or(true); }

bool auto_download(const json::Value& settings) {
  return settings["auto_download_updates"].as_bool().value_or(false);
}

void check_now(Host& host, bool manual) {
  if (!manual && !automatic(tunewick::settings::read())) return;
  // exchange returns the earlier value, so a second check, even a manual one, ends here while the
  // first still has a dialog open.
  if (busy.exchange(true)) return;
  check_body(host, manual);
  busy.store(false, std::memory_order_release);
}

tunewick::Result<Bundle> download(Host& host, const Release& release, bool show_progress) {
  const bool window = show_progress && host.has_window();
  std::uint64_t counted = 0;
  std::optional<std::uint64_t> shown;
  auto fetched = fetch(release, [&](std::size_t length, std::optional<std::uint64_t> total) {
    counted += length;
    // Without a known total there is no percentage, and dividing by zero is avoided.
    if (!total || *total == 0) {
      shown.reset();
      return;
    }
    // With 50,000 of 200,000 bytes counted this gives 25; the cap holds it at 100 if more arrives
    // than announced.
    const std::uint64_t percent = std::min<std::uint64_t>(counted * 100 / *total, 100);
    // Chunks can be far smaller than one percent, so the title is set only when the number
    // changes.
    if (shown == percent) return;
    shown = percent;
    if (window) host.set_title(host.text("update_downloading", {{"percent", std::to_string(percent)}}));
  });
  // Restored before the error check, so a failed download doesn't leave a percentage in the title.
  if (window) host.set_title("Tunewick");
  if (!fetched) return fail(fetched.error().chain_text());
  return std::move(*fetched);
}

void offer_restart(Host& host, const std::string& version) {
  auto active = host.activity();
  // Only picks the wording; choosing to restart now installs even while the service is busy.
  const bool idle = active && !*active;
  const std::string now = host.text("update_restart_now");
  const std::string on_quit = host.text("update_on_quit");
  const auto answer = host.ask(host.text(idle ? "update_ready" : "update_ready_busy", {{"version", version}}),
                               {now, on_quit});
  if (answer == on_quit) {
    host.pending().make_ready();
  } else if (answer == now) {
    if (auto installed = install_pending(host, true); !installed) {
      host.message(host.text("update_failed", {{"error", installed.error().message()}}), Box::error);
    }
  }
  // Closed without an answer: a ready download still installs on quit.
}

tunewick::Status install_pending(Host& host, bool restart) {
  // Only a restart, which the user asked for, retries a failed download.
  Download taken = host.pending().take(restart);
  if (taken.state == Download::State::empty) return {};
  const bool owned = host.owns_service();
  // On quit the service this desktop started stops with it unless it is
  // left alone, and an install must not stop it behind the user's back.
  if (owned && !restart) return {};

  // The bundle is checked before anything is stopped: one that is refused
  // never costs a running song or the service. Trying it again cannot help,
  // so it is dropped and the advice is a new download or a later release.
  auto verified = verify(taken.release, taken.bundle, host.public_key());
  if (!verified) {
    const std::string refused = verified.error().chain_text();
    if (!restart) return fail(refused);
    return fail(refused + "\n\n" + host.text("update_refused", {{"check", host.text("check_updates")}}));
  }

  // Set when the stop or the install fails. A failed stop skips the install, so the program's file
  // isn't replaced while the service may still run.
  std::optional<std::string> failure;
  if (owned) {
    if (auto stopped = host.stop_service(); !stopped) {
      failure = host.text("stop_failed", {{"error", stopped.error().chain_text()}});
    }
  }
  if (!failure) {
    auto target = install_verified(host, *verified);
    if (target) {
      if (restart) host.restart(*target);
      return {};
    }
    failure = target.error().chain_text();
  }
  // Kept with its bundle, so another try needs no new download.
  taken.state = Download::State::failed;
  host.pending().put(std::move(taken));
  if (!restart) return fail(*failure);
  return fail(*failure + "\n\n" + host.text("update_retry", {{"check", host.text("check_updates")}}));
}

}  // namespace tunewick_desktop::update
