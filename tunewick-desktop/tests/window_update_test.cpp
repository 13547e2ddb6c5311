// Self-update of the real program from a loopback release feed. The key pair
// is made at test time, and the program under test is a copy of the built
// one whose compiled-in key is that test key: nothing at run time can hand
// the program another key, so the copy is how a test release is trusted.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include "shared/tests/http_thread.hpp"
#include "tunewick-desktop/tests/signing.hpp"
#include "tunewick-desktop/tests/window_fixture.hpp"

namespace tunewick_desktop::window_test {
namespace {

// The release feed and its bundle, on loopback.
class Feed {
 public:
  Feed() {
    server_.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      res.set_content(manifest_, "application/json");
    });
    server_.Get("/bundle", [this](const httplib::Request&, httplib::Response& res) {
      ++bundles;
      std::lock_guard lock(mutex_);
      res.set_content(bundle_, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = tunewick::test_support::listen_in_thread(server_);
  }
  ~Feed() {
    server_.stop();
    thread_.join();
  }
  std::string manifest_url() const { return fmt::format("http://127.0.0.1:{}/latest.json", port_); }
  void publish(const std::string& version, const std::string& bundle, const std::string& signature) {
    json::Value entry = json::Value::object();
    entry.set("url", fmt::format("http://127.0.0.1:{}/bundle", port_));
    entry.set("signature", signing::base64(signature));
    json::Value platforms = json::Value::object();
    platforms.set("linux-x86_64", entry);
    json::Value manifest = json::Value::object();
    manifest.set("version", version);
    manifest.set("platforms", platforms);
    std::lock_guard lock(mutex_);
    manifest_ = manifest.dump();
    bundle_ = bundle;
  }
  std::atomic<int> bundles{0};

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::string manifest_;
  std::string bundle_;
};

class SelfUpdate : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    key = std::make_unique<signing::Key>(root / "release-key");
    trust(root / "bin" / "tunewick-desktop", key->public_base64());
    original = slurp(root / "bin" / "tunewick-desktop");
    ::setenv("TUNEWICK_UPDATE_URL", feed.manifest_url().c_str(), 1);
    // Only the checks a test asks for: the daily one would ask on its own.
    settings(R"({"onboarded": true, "check_updates": false})");
    // The new program notes that it ran, with what, and ends.
    bundle = fmt::format("#!/bin/sh\necho \"restarted $*\" > '{}'\n", (root / "restarted").string()) +
             std::string(200'000, '#') + "\n";
  }
  // Puts `key` in place of the key compiled into the program file.
  static void trust(const fs::path& program, const std::string& key) {
    std::string bytes = slurp(program);
    const std::string built_in = BUILT_IN_KEY;
    ASSERT_EQ(built_in.size(), key.size());
    ASSERT_NE(bytes.find(built_in), std::string::npos) << "the program holds no compiled-in key";
    // Every copy (its debugging notes may hold one too).
    for (auto at = bytes.find(built_in); at != std::string::npos; at = bytes.find(built_in, at + key.size())) {
      bytes.replace(at, key.size(), key);
    }
    std::ofstream(program, std::ios::binary | std::ios::trunc) << bytes;
    fs::permissions(program, fs::perms::owner_all);
  }
  std::string program_file() { return slurp(root / "bin" / "tunewick-desktop"); }
  // Asks for a check from the menu, as the user does.
  void check_for_updates(Child& d) {
    ASSERT_TRUE(shows(kFakeStudio)) << d.err();
    ASSERT_TRUE(eventually([&] { return choose("check-updates"); }, 10s));
  }

  Feed feed;
  std::unique_ptr<signing::Key> key;
  std::string original;
  std::string bundle;
};

TEST_F(SelfUpdate, InstallAndRestartStartsTheVerifiedProgram) {
  feed.publish("0.4.0", bundle, key->sign(bundle));
  start_elsewhere();  // idle, and not this desktop's to stop
  Child& d = desktop();
  check_for_updates(d);
  ASSERT_TRUE(eventually([&] { return screen.message_box().has_value(); }, 30s)) << d.err();
  std::this_thread::sleep_for(500ms);
  screenshot("update-available");
  ASSERT_TRUE(answer_box("Return"));  // "Install and Restart"
  // The shell creates the file before it writes the line: wait for the line.
  ASSERT_TRUE(eventually([&] { return slurp(root / "restarted") == "restarted \n"; }, 60s))
      << slurp(root / "restarted") << d.err();
  EXPECT_EQ(d.wait(10s), 0) << d.err();
  EXPECT_TRUE(program_file() == bundle) << d.err();
  EXPECT_FALSE(called("service stop"));
}

TEST_F(SelfUpdate, AnUpdateLeftForQuittingIsInstalledOnExit) {
  feed.publish("0.4.0", bundle, key->sign(bundle));
  json::Value options = json::Value::object();
  options.set("busy", true);  // a song is being made
  fake(options);
  start_elsewhere();
  Child& d = desktop();
  check_for_updates(d);
  ASSERT_TRUE(answer_box("Return"));  // "Install and Restart"
  // Busy: the download waits; the box asks how to install.
  ASSERT_TRUE(eventually([&] { return screen.message_box().has_value(); }, 60s)) << d.err();
  std::this_thread::sleep_for(500ms);
  screenshot("update-ready-busy");
  EXPECT_TRUE(program_file() == original) << d.err();
  ASSERT_TRUE(answer_box("Escape"));  // no answer: installed when the program quits
  ASSERT_TRUE(choose("quit"));
  EXPECT_EQ(d.wait(30s), 0) << d.err();
  EXPECT_TRUE(program_file() == bundle) << d.err();
  EXPECT_FALSE(fs::exists(root / "restarted"));
  EXPECT_TRUE(answers());
}

struct RefusedCase {
  const char* name;
  bool change_a_byte;
  bool other_key;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }
class RefusedUpdate : public SelfUpdate, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedUpdate, IsNeverInstalledNotEvenOnQuit) {
  std::string served = bundle;
  if (GetParam().change_a_byte) served[150] = static_cast<char>(served[150] ^ 0x01);
  signing::Key other(root / "other-key");
  feed.publish("0.4.0", served, (GetParam().other_key ? other : *key).sign(bundle));
  start_elsewhere();
  Child& d = desktop();
  check_for_updates(d);
  ASSERT_TRUE(answer_box("Return"));  // "Install and Restart"
  ASSERT_TRUE(eventually([&] { return screen.message_box().has_value(); }, 60s)) << d.err();
  std::this_thread::sleep_for(500ms);
  screenshot(std::string("update-refused-") + GetParam().name);
  ASSERT_TRUE(answer_box("Return"));
  EXPECT_TRUE(program_file() == original) << d.err();
  ASSERT_TRUE(choose("quit"));
  EXPECT_EQ(d.wait(30s), 0) << d.err();
  EXPECT_TRUE(program_file() == original) << d.err();
  EXPECT_FALSE(fs::exists(root / "restarted"));
  EXPECT_EQ(feed.bundles, 1);
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedUpdate,
                         ::testing::Values(RefusedCase{"one_byte_changed", true, false},
                                           RefusedCase{"another_key", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The service this desktop started keeps running when the bundle is
// refused: it is verified before anything is stopped, and the box, which
// belongs to the window, says what will help.
TEST_F(SelfUpdate, ARefusedBundleNeverStopsTheServiceThisDesktopStarted) {
  std::string served = bundle;
  served[150] = static_cast<char>(served[150] ^ 0x01);
  feed.publish("0.4.0", served, key->sign(bundle));
  Child& d = desktop();
  check_for_updates(d);
  ASSERT_TRUE(called("service start"));
  ASSERT_TRUE(answer_box("Return"));  // "Install and Restart"
  ASSERT_TRUE(eventually([&] { return screen.message_box().has_value(); }, 60s)) << d.err();
  std::this_thread::sleep_for(500ms);
  screenshot("update-refused-service-kept");
  EXPECT_EQ(screen.transient_for(screen.message_box()->id), screen.main_window()->id);
  EXPECT_FALSE(called("service stop"));
  EXPECT_TRUE(answers());
  ASSERT_TRUE(answer_box("Return"));
  EXPECT_TRUE(program_file() == original) << d.err();
  EXPECT_TRUE(d.running());
  EXPECT_FALSE(called("service stop"));
}

TEST_F(SelfUpdate, TheStudioPageAsksForACheckAndHearsItIsCurrent) {
  feed.publish("0.3.2", bundle, key->sign(bundle));
  json::Value options = json::Value::object();
  options.set("script",
              "setTimeout(() => { location.href = '/__desktop/update'; }, 500);"
              "setTimeout(() => { fetch('/report?stayed=1'); }, 1500);");
  fake(options);
  Child& d = desktop();
  ASSERT_TRUE(eventually([&] { return screen.message_box().has_value(); }, 40s)) << d.err();
  std::this_thread::sleep_for(500ms);
  screenshot("update-latest");
  ASSERT_TRUE(answer_box("Return"));
  EXPECT_TRUE(eventually([&] { return requested("GET /report?stayed=1"); }));  // the page stayed
  EXPECT_EQ(feed.bundles, 0);
}

}  // namespace
}  // namespace tunewick_desktop::window_test
