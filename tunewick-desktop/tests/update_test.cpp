// The update flow against a loopback release feed whose bundles are signed
// at test time: what is asked and said, what is downloaded, verified and
// installed, and when.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "shared/atomic_file.hpp"
#include "shared/json.hpp"
#include "shared/settings.hpp"
#include "shared/tests/http_thread.hpp"
#include "shared/tests/support.hpp"
#include "shared/update.hpp"
#include "tunewick-desktop/menu_text.hpp"
#include "tunewick-desktop/tests/signing.hpp"
#include "tunewick-desktop/update.hpp"

namespace tunewick_desktop::update {
namespace {

namespace fs = std::filesystem;
namespace json = tunewick::json;
using tunewick::test_support::slurp;

// A release feed on loopback: the manifest and the bundle, with and without
// a Content-Length, each request counted.
class Feed {
 public:
  // Routes are registered before the server listens, and the port is bound before the thread
  // starts, so address() gives a working address as soon as construction ends. The system picks
  // the port, which lets several feeds run side by side.
  Feed() {
    server_.Get("/feed.json", [this](const httplib::Request&, httplib::Response& res) {
      ++manifests;
      std::lock_guard lock(mutex_);
      res.set_content(manifest_, "application/json");
    });
    server_.Get("/bundle", [this](const httplib::Request&, httplib::Response& res) {
      ++bundles;
      std::lock_guard lock(mutex_);
      res.set_content(served_, "application/octet-stream");
    });
    // Serves the same bytes as /bundle but chunked, so the reply carries no Content-Length and the
    // downloader cannot work out a percentage. Both routes add to the same counter.
    server_.Get("/bundle-stream", [this](const httplib::Request&, httplib::Response& res) {
      ++bundles;
      std::string body;
      {
        // The body is copied under the lock because the provider below runs after this handler has
        // returned, when a publish() may already be replacing served_.
        std::lock_guard lock(mutex_);
        body = served_;
      }
      res.set_chunked_content_provider("application/octet-stream", [body](std::size_t, httplib::DataSink& sink) {
        // Sends at most 65536 bytes at a time: the fixture's bundle of 300023 bytes goes out as
        // four full pieces and a last one of 37879.
        for (std::size_t at = 0; at < body.size(); at += 65536) sink.write(body.data() + at, std::min<std::size_t>(65536, body.size() - at));
        sink.done();
        return true;
      });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = tunewick::test_support::listen_in_thread(server_);
  }
  ~Feed() {
    // Stopping ends the listening loop, which lets the join return; destroying a thread that is
    // still joinable would terminate the test program.
    server_.stop();
    thread_.join();
  }
  std::string address(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Publishes `version` with `served` as its bundle and `signature` (a
  // signature file's text) beside it.
  void publish(const std::string& version, const std::string& served, const std::string& signature,
               const std::string& bundle_path = "/bundle") {
    json::Value entry = json::Value::object();
    entry.set("url", address(bundle_path));
    // The manifest carries the whole signature file's text as one Base64 string, comment lines
    // included.
    entry.set("signature", signing::base64(signature));
    json::Value platforms = json::Value::object();
    platforms.set(std::string(kPlatform), entry);
    json::Value manifest = json::Value::object();
    manifest.set("version", version);
    manifest.set("notes", "Better songs");
    manifest.set("platforms", platforms);
    // Manifest and bundle change under one lock, so no request is answered from a half-written
    // string. Taking the lock this late keeps the JSON building outside it.
    std::lock_guard lock(mutex_);
    manifest_ = manifest.dump();
    served_ = served;
  }
  // Replaces the manifest's raw text for cases publish() cannot express, and leaves the served
  // bundle as it was.
  void manifest(std::string text) {
    std::lock_guard lock(mutex_);
    manifest_ = std::move(text);
  }
  // Atomic because the server's threads count while the test's thread reads, without taking
  // mutex_.
  std::atomic<int> manifests{0};
  std::atomic<int> bundles{0};

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // Guards manifest_ and served_, which the test replaces while the server may be reading them.
  std::mutex mutex_;
  std::string manifest_;
  std::string served_;
};

// The program around the flow, as the test arranges it: the answers the
// user gives, the service's state, the window, and a record of it all.
class FakeHost final : public Host {
 public:
  std::string text(std::string_view key, const std::vector<std::pair<std::string, std::string>>& pairs = {}) override {
    return menu_text::fill(texts, key, pairs);
  }
  // Records the question first, then takes the next queued answer. An answer is a button's label,
  // and nullopt stands for a box closed without a choice.
  std::optional<std::string> ask(const std::string& text, const std::vector<std::string>& buttons) override {
    std::unique_lock lock(mutex);
    asked.push_back({text, buttons});
    // Wakes a test waiting for the question to appear; it can go on once this thread gives up the
    // mutex, at the wait below or on return.
    asking.notify_all();
    // The wait releases the mutex while it blocks, which is what lets the test look at `asked` and
    // clear hold_questions in the meantime.
    if (hold_questions) released.wait(lock, [this] { return !hold_questions; });
    // With no answer queued the box counts as closed, so a test that expects a second question
    // need not queue anything for it.
    if (answers.empty()) return std::nullopt;
    auto answer = answers.front();
    answers.pop_front();
    return answer;
  }
  void message(const std::string& text, Box kind) override {
    std::lock_guard lock(mutex);
    messages.push_back({text, kind});
  }
  bool has_window() override { return window; }
  void set_title(const std::string& title) override {
    std::lock_guard lock(mutex);
    titles.push_back(title);
  }
  tunewick::Result<bool> activity() override { return busy; }
  bool owns_service() override { return owns; }
  tunewick::Status stop_service() override {
    // Counted before the result is known, so a stop that fails still shows up in `stops`.
    ++stops;
    return stop_result;
  }
  std::string feed() override { return feed_address; }
  std::string public_key() override { return key; }
  tunewick::Result<fs::path> target() override { return program; }
  void restart(const fs::path& into) override { restarted = into; }
  void log(const std::string& line) override { logged.push_back(line); }
  // The same object is handed out each time, so a download left by check_now is still there for a
  // later install_pending.
  Pending& pending() override { return waiting; }

  struct Question {
    std::string text;
    std::vector<std::string> buttons;
  };
  struct Message {
    std::string text;
    Box kind;
  };
  // Fixed to English, so the expected texts do not depend on the language of the machine running
  // the tests.
  const menu_text::Table texts = menu_text::for_languages({"en"});
  // Guards the question, answer, message and title records. Tests that call check_now on their own
  // thread read them directly once it has returned.
  std::mutex mutex;
  std::condition_variable asking;
  std::condition_variable released;
  bool hold_questions = false;
  std::deque<std::optional<std::string>> answers;
  std::vector<Question> asked;
  std::vector<Message> messages;
  std::vector<std::string> titles;
  std::vector<std::string> logged;
  bool window = true;
  tunewick::Result<bool> busy = false;
  bool owns = false;
  int stops = 0;
  // Left at its default, this lets the install go ahead; a test assigns a failure to see what
  // happens when the service cannot be stopped.
  tunewick::Status stop_result;
  std::string feed_address;
  std::string key;
  fs::path program;
  std::optional<fs::path> restarted;
  Pending waiting;
};

// The advice after a failure that keeps the download, such as a service that would not stop: the
// next attempt can reuse the bytes.
constexpr const char* kRetry = "\n\nChoose “Check for Updates…” before quitting to retry without downloading again.";
// The advice after a failed verification, where the bytes have been dropped and must be fetched
// again.
constexpr const char* kRefused =
    "\n\nChoose “Check for Updates…” to download the update again; if it is refused again, wait for the next release.";

// Gives each test its own folder, feed, host and signing key, with release 0.4.0 already published
// and correctly signed. A test then changes just the part it is about, often by publishing again.
class UpdateFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps tests that run at the same time out of each other's folders.
    root = fs::temp_directory_path() / ("desktop-update-" + tunewick::random_hex32());
    fs::create_directories(root / "bin");
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    trusted = std::make_unique<signing::Key>(root / "trusted");
    host.feed_address = feed.address("/feed.json");
    host.key = trusted->public_base64();
    host.program = root / "bin" / "tunewick-desktop";
    // A recognisable text in place of a real executable: installed() returning it unchanged proves
    // that nothing was installed.
    std::ofstream(host.program) << "the running program";
    // Large enough to arrive in several chunks.
    bundle = "#!/bin/sh\necho updated\n" + std::string(300'000, '#');
    feed.publish("0.4.0", bundle, trusted->sign(bundle));
  }
  void TearDown() override { fs::remove_all(root); }

  std::string installed() const { return slurp(host.program); }
  // Writes below the XDG_CONFIG_HOME set in SetUp, replacing the whole file, so keys from an
  // earlier call in the same test are gone.
  void settings(const std::string& text) {
    fs::create_directories(root / "config" / "tunewick");
    std::ofstream(root / "config" / "tunewick" / "settings.json") << text;
  }
  // The label is looked up rather than written out, because an answer has to equal the text of the
  // button it chooses.
  std::string install() { return host.text("update_install"); }

  fs::path root;
  Feed feed;
  FakeHost host;
  std::unique_ptr<signing::Key> trusted;
  std::string bundle;
};

TEST_F(UpdateFlow, NoNewerReleaseIsSaidOnlyWhenAsked) {
  // Publishes the running version itself, so equal versions must count as not newer.
  feed.publish("0.3.2", bundle, trusted->sign(bundle));
  check_now(host, false);
  EXPECT_TRUE(host.messages.empty());
  check_now(host, true);
  ASSERT_EQ(host.messages.size(), 1u);
  EXPECT_EQ(host.messages[0].text, "Tunewick 0.3.2 is the latest version.");
  EXPECT_EQ(host.messages[0].kind, Box::info);
  EXPECT_TRUE(host.asked.empty());
}

TEST_F(UpdateFlow, AFeedThatCannotBeReadIsLoggedAndShownWhenAsked) {
  host.feed_address = "http://127.0.0.1:9/feed.json";
  check_now(host, false);
  ASSERT_EQ(host.logged.size(), 1u);
  EXPECT_TRUE(host.logged[0].starts_with("Update check failed: Could not reach http://127.0.0.1:9/feed.json")) << host.logged[0];
  EXPECT_TRUE(host.messages.empty());
  check_now(host, true);
  ASSERT_EQ(host.messages.size(), 1u);
  EXPECT_TRUE(host.messages[0].text.starts_with("Could not update: Could not reach")) << host.messages[0].text;
  EXPECT_EQ(host.messages[0].kind, Box::error);

  // The earlier message is still recorded, which is why the check below looks at the last one.
  host.feed_address = "not an address";
  check_now(host, true);
  EXPECT_TRUE(host.messages.back().text.starts_with("Could not update: The update feed's address is not a URL"));
}

TEST_F(UpdateFlow, AReleaseWithoutADownloadForThisPlatformFails) {
  // The release is newer, but its one entry is for another platform, so the failure comes before
  // the placeholder address or signature matters.
  feed.manifest(R"({"version": "0.4.0", "platforms": {"windows-x86_64": {"url": "x", "signature": "y"}}})");
  check_now(host, true);
  ASSERT_EQ(host.messages.size(), 1u);
  EXPECT_EQ(host.messages[0].text, "Could not update: The release 0.4.0 has no signed download for linux-x86_64");
}

TEST_F(UpdateFlow, InstallAndRestartVerifiesInstallsAndRestarts) {
  // One answer is enough here: the host is not busy, so the flow does not ask a second time when
  // to install.
  host.answers.push_back(install());
  check_now(host, true);
  ASSERT_EQ(host.asked.size(), 1u);
  EXPECT_EQ(host.asked[0].text,
            "Tunewick 0.4.0 is available; this is 0.3.2.\n\nInstalling stops the service, so a song being generated is "
            "interrupted. Tunewick opens again when it is done.");
  EXPECT_EQ(host.asked[0].buttons, (std::vector<std::string>{"Install and Restart", "Skip This Version", "Later"}));
  EXPECT_TRUE(host.messages.empty()) << host.messages[0].text;
  EXPECT_EQ(installed(), bundle);
  struct stat info {};
  ASSERT_EQ(::stat(host.program.c_str(), &info), 0);
  // The old file was created by a plain stream, without execute permission, so these bits must
  // come from the install.
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_EQ(host.restarted, host.program);
  EXPECT_EQ(host.pending().state(), Download::State::empty);
  EXPECT_EQ(host.stops, 0);  // another program's service is left alone

  // The title follows the download in whole percents up to 100, then is
  // the program's name again.
  ASSERT_GE(host.titles.size(), 3u);
  EXPECT_EQ(host.titles.back(), "Tunewick");
  EXPECT_EQ(host.titles[host.titles.size() - 2], "Tunewick — downloading the update 100%");
  // Covers the titles before the last two. The bound is written as i + 2 because subtracting from
  // an unsigned size could wrap.
  for (std::size_t i = 0; i + 2 < host.titles.size(); ++i) EXPECT_TRUE(host.titles[i].starts_with("Tunewick — downloading the update "));
}

// A bundle that does not verify is refused before anything is stopped: the
// service this desktop started keeps running. Trying the same bytes again
// can never succeed, so they are dropped and the advice is a new download.
TEST_F(UpdateFlow, ABundleWithOneByteChangedIsRefusedBeforeTheServiceStops) {
  std::string changed = bundle;
  // Flips one bit and keeps the length. Index 100 is past the 23-byte script head, so a '#' (0x23)
  // becomes 0x03 and the file still starts like a valid script; only the signature can give it
  // away.
  changed[100] = static_cast<char>(changed[100] ^ 0x20);
  feed.publish("0.4.0", changed, trusted->sign(bundle));
  // With an owned service, reaching the install step would raise `stops`, so the zero below shows
  // the refusal came first.
  host.owns = true;
  host.answers.push_back(install());
  check_now(host, true);
  ASSERT_EQ(host.messages.size(), 1u);
  EXPECT_EQ(host.messages[0].text,
            std::string("Could not update: The update did not verify: The signature does not match the data") + kRefused);
  EXPECT_EQ(host.messages[0].kind, Box::error);
  EXPECT_EQ(host.stops, 0);
  EXPECT_EQ(installed(), "the running program");
  EXPECT_FALSE(host.restarted);
  EXPECT_EQ(host.pending().state(), Download::State::empty);
  EXPECT_TRUE(install_pending(host, false));  // nothing is left to install on quit
  EXPECT_EQ(installed(), "the running program");

  // "Check for Updates…" downloads it again; a good bundle then installs.
  const int bundles = feed.bundles;
  feed.publish("0.4.0", bundle, trusted->sign(bundle));
  host.answers.push_back(install());
  check_now(host, true);
  // Exactly one more request proves that the refused bytes were not reused.
  EXPECT_EQ(feed.bundles, bundles + 1);
  EXPECT_EQ(host.stops, 1);
  EXPECT_EQ(installed(), bundle);
}

// One row of the table: `name` becomes the test's suffix, and `reason` is the part of the message
// that differs between rows.
struct UnfitCase {
  const char* name;
  std::string bundle;
  const char* reason;
};
// GoogleTest finds this by argument lookup and prints the short name instead of dumping the
// object's bytes.
void PrintTo(const UnfitCase& c, std::ostream* os) { *os << c.name; }
class UnfitBundle : public UpdateFlow, public ::testing::WithParamInterface<UnfitCase> {};

// Bundles correctly signed but not fit to run here never stop the service.
TEST_P(UnfitBundle, IsRefusedBeforeTheServiceStops) {
  // The signature covers these very bytes, so it verifies, and the refusal must come from the look
  // at the program's format.
  feed.publish("0.4.0", GetParam().bundle, trusted->sign(GetParam().bundle));
  host.owns = true;
  host.answers.push_back(install());
  check_now(host, true);
  ASSERT_EQ(host.messages.size(), 1u);
  EXPECT_EQ(host.messages[0].text, std::string("Could not update: The update did not verify: ") + GetParam().reason + kRefused);
  EXPECT_EQ(host.stops, 0);
  EXPECT_EQ(installed(), "the running program");
}

// Builds the start of a 64-bit little-endian ELF file followed by zeros. The first line gives 4 +
// 3 + 11 = 18 bytes, which puts `machine` at offset 18, the low byte of the header's machine
// field. The "\x7f" literal is split from "ELF" because the E would otherwise be read as another
// hex digit.
std::string elf(char machine) {
  std::string header = std::string("\x7f" "ELF") + '\x02' + '\x01' + '\x01' + std::string(11, '\0');
  header += std::string(1, machine) + '\0';
  return header + std::string(4000, '\0');
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnfitBundle,
    ::testing::Values(UnfitCase{"windows_program", "MZ" + std::string(4000, '\x90'), "it is not a program for linux-x86_64"},
                      UnfitCase{"arm_program", elf('\xb7'), "it is not a program for linux-x86_64"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateFlow, ABundleSignedByAnotherKeyIsRefused) {
  // A second real key pair: the signature is valid in itself, and the message tells this case
  // apart from changed data.
  signing::Key other(root / "other");
  feed.publish("0.4.0", bundle, other.sign(bundle));
  host.answers.push_back(install());
  check_now(host, true);
  ASSERT_EQ(host.messages.size(), 1u);
  EXPECT_EQ(host.messages[0].text,
            std::string("Could not update: The update did not verify: The data was signed with another key") + kRefused);
  EXPECT_EQ(installed(), "the running program");
}

TEST_F(UpdateFlow, WhileSongsAreMadeTheInstallWaitsForTheUsersChoice) {
  // Being busy adds a second question after the download, so two answers are queued in the order
  // they are asked.
  host.busy = true;
  host.answers.push_back(install());
  host.answers.push_back(host.text("update_on_quit"));
  check_now(host, true);
  ASSERT_EQ(host.asked.size(), 2u);
  EXPECT_EQ(host.asked[1].text,
            "Tunewick 0.4.0 has been downloaded. A song is being generated now: installing would stop it, so it can "
            "wait until you quit Tunewick.");
  EXPECT_EQ(host.asked[1].buttons, (std::vector<std::string>{"Restart and Install Now", "Install When I Quit"}));
  EXPECT_EQ(installed(), "the running program");
  EXPECT_EQ(host.pending().state(), Download::State::ready);

  // Plays the part of quitting: the waiting bundle is installed without another question, and the
  // program is not started again.
  ASSERT_TRUE(install_pending(host, false));
  EXPECT_EQ(installed(), bundle);
  EXPECT_FALSE(host.restarted);
  EXPECT_EQ(host.pending().state(), Download::State::empty);
}

TEST_F(UpdateFlow, AnActivityQueryThatFailsCountsAsBusy) {
  // A failed query is stored in the same field as a true or false answer. Just one answer is
  // queued, so the second box counts as closed.
  host.busy = tunewick::fail("Could not check the local music service");
  host.answers.push_back(install());
  check_now(host, true);
  ASSERT_EQ(host.asked.size(), 2u);
  EXPECT_TRUE(host.asked[1].text.find("A song is being generated now") != std::string::npos);
  EXPECT_EQ(host.pending().state(), Download::State::ready);  // the box was closed: installed on quit
}

TEST_F(UpdateFlow, QuittingWhileThisDesktopOwnsTheServiceDropsTheDownload) {
  host.busy = true;
  host.answers.push_back(install());
  check_now(host, true);
  // Ownership changes only once the download is waiting. That is the one difference from the
  // earlier test in which quitting installs, so it alone decides that the bundle is dropped.
  host.owns = true;
  ASSERT_TRUE(install_pending(host, false));
  EXPECT_EQ(installed(), "the running program");
  EXPECT_EQ(host.stops, 0);
  EXPECT_EQ(host.pending().state(), Download::State::empty);
}

TEST_F(UpdateFlow, RestartingStopsAnOwnedServiceFirst) {
  host.owns = true;
  host.answers.push_back(install());
  check_now(host, true);
  EXPECT_EQ(host.stops, 1);
  EXPECT_EQ(installed(), bundle);
  EXPECT_EQ(host.restarted, host.program);
}

TEST_F(UpdateFlow, AFailedStopKeepsTheDownloadAndSaysSo) {
  host.owns = true;
  // The context goes in front of the error, giving "tunewick service stop: exit status: 1" in the
  // message below.
  host.stop_result = tunewick::fail(tunewick::Error("exit status: 1").context("tunewick service stop"));
  host.answers.push_back(install());
  check_now(host, true);
  ASSERT_EQ(host.messages.size(), 1u);
  EXPECT_EQ(host.messages[0].text,
            std::string("Could not update: Could not stop the service: tunewick service stop: exit status: 1") + kRetry);
  EXPECT_EQ(installed(), "the running program");
  // The failed state still holds the download, unlike the empty state after a refused bundle,
  // which is why the message ends in the retry advice.
  EXPECT_EQ(host.pending().state(), Download::State::failed);
}

TEST_F(UpdateFlow, AutomaticChecksFollowTheSettings) {
  settings(R"({"check_updates": false})");
  check_now(host, false);
  // The setting is looked at before the network: a disabled automatic check does not even fetch
  // the manifest.
  EXPECT_EQ(feed.manifests, 0);
  check_now(host, true);  // asked for: the setting does not apply
  EXPECT_EQ(feed.manifests, 1);

  // The leading letters are ignored when the skipped version is compared, so "vv0.4.0" still
  // silences release 0.4.0 for automatic checks. A check the user asks for offers it all the same.
  settings(R"({"check_updates": true, "skipped_update": "vv0.4.0"})");
  host.asked.clear();
  check_now(host, false);
  EXPECT_TRUE(host.asked.empty());
  check_now(host, true);
  EXPECT_EQ(host.asked.size(), 1u);

  // This also drops the skipped version from the file; otherwise the automatic check below would
  // stay silent for that reason.
  settings(R"({"check_updates": "no"})");  // not a boolean: checks stay on
  host.asked.clear();
  check_now(host, false);
  EXPECT_EQ(host.asked.size(), 1u);
}

TEST_F(UpdateFlow, AutomaticDownloadsAskOnlyHowToInstall) {
  // The first question is left out and the download runs without touching the title. No answer is
  // queued, so the box about installing closes and the bundle stays ready.
  settings(R"({"auto_download_updates": true})");
  check_now(host, false);
  EXPECT_TRUE(host.titles.empty());
  ASSERT_EQ(host.asked.size(), 1u);
  EXPECT_EQ(host.asked[0].buttons, (std::vector<std::string>{"Restart and Install Now", "Install When I Quit"}));
  EXPECT_EQ(host.pending().state(), Download::State::ready);
  // An automatic check with a download waiting does nothing more.
  check_now(host, false);
  EXPECT_EQ(host.asked.size(), 1u);
  EXPECT_EQ(feed.manifests, 1);
}

TEST_F(UpdateFlow, AFailedAutomaticDownloadIsOnlyLogged) {
  settings(R"({"auto_download_updates": true})");
  // No route serves this path, so the manifest reads well and it is the download that fails.
  feed.publish("0.4.0", bundle, trusted->sign(bundle), "/missing");
  check_now(host, false);
  ASSERT_EQ(host.logged.size(), 1u);
  EXPECT_TRUE(host.logged[0].starts_with("Update download failed: ")) << host.logged[0];
  EXPECT_TRUE(host.messages.empty());
  EXPECT_TRUE(host.asked.empty());
}

TEST_F(UpdateFlow, SkippingSavesTheVersionAndLaterDoesNothing) {
  host.answers.push_back(host.text("update_skip"));
  check_now(host, true);
  // The skip is read back through the settings module, which shows it was saved to the file and
  // not merely remembered. The later checks are asked for, so they offer the version again.
  EXPECT_EQ(tunewick::settings::read()["skipped_update"], json::Value("0.4.0"));
  host.answers.push_back(host.text("update_later"));
  check_now(host, true);
  host.answers.push_back(std::nullopt);  // the box closed
  check_now(host, true);
  EXPECT_EQ(feed.bundles, 0);
  EXPECT_EQ(installed(), "the running program");
}

TEST_F(UpdateFlow, WithoutALengthTheTitleStays) {
  feed.publish("0.4.0", bundle, trusted->sign(bundle), "/bundle-stream");
  // Busy, with no second answer queued, leaves the bundle waiting, so its state can be checked
  // after the download.
  host.busy = true;
  host.answers.push_back(install());
  check_now(host, true);
  // The single title is the program's name being put back at the end; without a length no
  // percentage was ever set.
  EXPECT_EQ(host.titles, std::vector<std::string>{"Tunewick"});
  EXPECT_EQ(host.pending().state(), Download::State::ready);
}

TEST_F(UpdateFlow, WithoutAWindowNoTitleIsSet) {
  host.window = false;
  host.busy = true;
  host.answers.push_back(install());
  check_now(host, true);
  EXPECT_TRUE(host.titles.empty());
  EXPECT_EQ(host.pending().state(), Download::State::ready);
}

TEST_F(UpdateFlow, OneCheckAtATime) {
  host.hold_questions = true;
  // The first check runs on its own thread because its question blocks until the test releases it.
  std::thread first([&] { check_now(host, true); });
  {
    std::unique_lock lock(host.mutex);
    // Testing the condition covers both orders: the question may have been recorded before this
    // wait begins.
    host.asking.wait(lock, [&] { return !host.asked.empty(); });
  }
  // Must return at once without fetching anything. If it waited for the first check, the test
  // would hang, since the release comes further down on this same thread.
  check_now(host, true);  // while the first waits in its question box
  EXPECT_EQ(feed.manifests, 1);
  {
    std::lock_guard lock(host.mutex);
    // Changed under the mutex so that the waiting check cannot test the old value and then miss
    // the notification.
    host.hold_questions = false;
  }
  host.released.notify_all();
  first.join();
  EXPECT_EQ(host.asked.size(), 1u);
  // Holding is off and no answers are queued, so this check fetches the manifest, asks, and ends
  // as if the box were closed.
  check_now(host, true);  // the first has ended
  EXPECT_EQ(feed.manifests, 2);
}

}  // namespace
}  // namespace tunewick_desktop::update
