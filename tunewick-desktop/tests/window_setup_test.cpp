// The built-in setup page with the real program's command bridge: a first
// start on a fresh configuration walks the wizard in the window under a
// simulated 24 GiB card, downloads the product's model from a loopback hub
// and ends in the studio page; a computer without a card gets the service's
// defaults; a download stops from the page and resumes; a failed offer and a
// failed download show why, and Retry and Download carry on; a disk that
// fills during a download ends it at once with the room it lacks; a window
// closed during a download into a typed folder leaves that folder, with
// what arrived, for the next start. The test finds
// the page's buttons by their colours and presses them as a user does; it
// photographs every step.
#include <gtest/gtest.h>

#include "shared/digest.hpp"
#include "shared/json.hpp"
#include "shared/tests/small_disk.hpp"
#include "tunewick-desktop/tests/acquire_support.hpp"
#include "tunewick-desktop/tests/window_fixture.hpp"

namespace tunewick_desktop::window_test {
namespace {

using test_acquire::Hub;

constexpr std::size_t kMiB = 1024 * 1024;
// The window's areas: the page between the menu bar and the footer bar,
// and the footer bar with the navigation buttons.
constexpr int kPageTop = 90;
constexpr int kFooterTop = 760;
constexpr int kWindowBottom = 850;
// The rule above the action bar.
constexpr Rgb kRule{0x2a, 0x2a, 0x30};
// The ground of the download card's failure notice.
constexpr Rgb kAlert{0x27, 0x1d, 0x1e};

struct HubFile {
  std::string path;
  std::string content;
};

// The product model's three folders, each with its config.json.
std::vector<HubFile> product_model(std::size_t lm_bytes) {
  return {{"lm/config.json", R"({"model": "lm"})"},     {"lm/model.safetensors", std::string(lm_bytes, 'l')},
          {"dit/config.json", R"({"model": "dit"})"},   {"dit/model.safetensors", std::string(kMiB, 'd')},
          {"decoder/config.json", R"({"model": "vae"})"}, {"decoder/model.safetensors", std::string(kMiB / 2, 'c')}};
}

class SetupWindow : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    // A fresh configuration: nothing set up yet.
    fs::remove(root / "config" / "tunewick" / "settings.json");
    set("HF_ENDPOINT", hub.endpoint());
    set("TUNEWICK_MODEL_REPOSITORY", "org/models");
    set("MODELSCOPE_DOMAIN", "modelscope.localhost:1");
    for (const char* name : {"HF_TOKEN", "HF_TOKEN_PATH", "HF_HOME", "MODELSCOPE_API_TOKEN"}) unset(name);
  }
  void TearDown() override {
    WindowTest::TearDown();
    for (const auto& [name, value] : saved) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }
  void remember(const std::string& name) {
    if (saved.count(name)) return;
    const char* value = std::getenv(name.c_str());
    saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }

  // A graphics card that nvidia-smi reports, its memory simulated as 24 GiB.
  void graphics_card() {
    fs::copy_file(fs::path(SHARED_FIXTURES) / "fake_nvidia_smi.sh", root / "bin" / "nvidia-smi");
    fs::permissions(root / "bin" / "nvidia-smi", fs::perms::owner_all);
    std::ofstream(root / "gpu.csv") << "0, NVIDIA GeForce RTX 4070 Ti, 12282, 11000, 550.54.14, GPU-5e1a\n";
    set("FAKE_NVIDIA_SMI_OUTPUT", (root / "gpu.csv").string());
    set("PATH", (root / "bin").string() + ":" + std::getenv("PATH"));
    set("TUNEWICK_SIMULATE_VRAM_GIB", "24");
  }
  // Puts the files on the hub and lists them in "org/models"; a file
  // listed `wrong` is listed with a checksum its bytes do not have.
  void publish(const std::vector<HubFile>& files, const std::string& wrong = "") {
    std::string listing = "[";
    for (const HubFile& file : files) {
      hub.put(file.path, file.content);
      if (listing.size() > 1) listing += ", ";
      const std::string sum = tunewick::sha256_hex(file.path == wrong ? file.content + "x" : file.content);
      listing += test_acquire::listed(file.path, file.content.size(), sum);
    }
    hub.listing("org/models", listing + "]");
  }
  fs::path models() const { return root / "data" / "tunewick" / "models"; }

  // Where a button of `colour` in the area stands still (the page may be
  // scrolling or redrawing): two looks 300 ms apart agree. With `to_end`
  // the page is first scrolled to its end, since its content grows as
  // answers arrive.
  std::optional<std::pair<int, int>> button(const Rgb& colour, int top, int bottom, bool to_end) {
    if (to_end) screen.scroll(640, 400, 20);
    std::this_thread::sleep_for(300ms);
    auto first = screen.patch(colour, 0, top, 1280, bottom - top);
    if (!first) return std::nullopt;
    std::this_thread::sleep_for(300ms);
    auto second = screen.patch(colour, 0, top, 1280, bottom - top);
    return second == first ? second : std::nullopt;
  }
  // Waits for that button and clicks it.
  bool press(const Rgb& colour, int top, int bottom, bool to_end, const char* what, std::chrono::milliseconds limit = 30s) {
    std::optional<std::pair<int, int>> at;
    if (!eventually([&] { return (at = button(colour, top, bottom, to_end)).has_value(); }, limit)) {
      ADD_FAILURE() << "no " << what << " button";
      return false;
    }
    screen.click(at->first, at->second);
    return true;
  }
  bool press_footer(const Rgb& colour, const char* what) { return press(colour, kFooterTop, kWindowBottom, false, what); }
  // The primary button of the page's content (Download or Retry).
  bool press_in_page(const char* what, std::chrono::milliseconds limit = 30s) {
    return press(kPrimary, kPageTop, kFooterTop, true, what, limit);
  }
  bool primary_in_page(std::chrono::milliseconds limit) {
    return eventually([&] { return button(kPrimary, kPageTop, kFooterTop, true).has_value(); }, limit);
  }
  bool start_enabled(std::chrono::milliseconds limit) {
    return eventually([&] { return button(kStart, kFooterTop, kWindowBottom, false).has_value(); }, limit);
  }
  // A desktop on a computer with a graphics card downloading an 8 MiB product
  // model slowly from the setup page; returns once 2 MiB of it have arrived,
  // so that the test acts while the transfer runs.
  void start_a_slow_download() {
    graphics_card();
    publish(product_model(8 * kMiB));
    hub.pace(60ms);
    Child& d = desktop();
    ASSERT_TRUE(shows(kSetupPage)) << d.err();
    ASSERT_TRUE(press_footer(kPrimary, "Continue"));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(press_footer(kPrimary, "Continue"));
    ASSERT_TRUE(press_in_page("Download")) << d.err();
    ASSERT_TRUE(eventually([&] { return hub.sent() > 2 * kMiB; }, 30s)) << d.err();
  }
  // Gives the page a moment to draw what changed, then photographs it.
  void photograph(const std::string& name) {
    std::this_thread::sleep_for(800ms);
    screenshot(name);
  }
  json::Value settings_file() {
    auto parsed = json::parse(slurp(root / "config" / "tunewick" / "settings.json"));
    return parsed ? *parsed : json::Value();
  }
  bool model_complete(const fs::path& folder) {
    for (const char* file : {"lm/model.safetensors", "dit/model.safetensors", "decoder/model.safetensors"}) {
      std::error_code ec;
      if (!fs::is_regular_file(folder / file, ec)) return false;
    }
    return true;
  }
  bool model_complete() { return model_complete(models()); }

  // The hub's requests, one line each, for failure messages.
  std::string requests_seen() {
    std::string out;
    for (const auto& r : hub.seen()) out += r.target + " [" + r.range + "]\n";
    return out;
  }
  bool fetched(const std::string& path) {
    for (const auto& r : hub.seen()) {
      if (r.target.ends_with("/" + path)) return true;
    }
    return false;
  }
  // The bytes of the partial files in a folder.
  std::uintmax_t partial_bytes(const fs::path& folder) {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      if (entry.path().extension() == ".part") total += entry.file_size();
    }
    return total;
  }

  Hub hub;
  std::map<std::string, std::optional<std::string>> saved;
};

struct WalkCase {
  const char* name;
  const char* settings;  // nullptr: none at all
};
void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }
class FirstStart : public SetupWindow, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(FirstStart, WalksFromTheComputerToTheStudioPage) {
  const std::string shot = std::string("walk-") + GetParam().name;
  if (GetParam().settings) settings(GetParam().settings);
  graphics_card();
  publish(product_model(6 * kMiB));
  hub.pace(40ms);
  json::Value options = json::Value::object();
  options.set("delay", 3);  // long enough to see the start
  options.set("lines", 3);
  fake(options);
  Child& d = desktop();
  ASSERT_TRUE(shows(kSetupPage)) << d.err();
  ASSERT_TRUE(eventually([&] { return screen.patch(kPrimary, 0, kFooterTop, 1280, kWindowBottom - kFooterTop).has_value(); }))
      << d.err();
  photograph(shot + "-1-computer");
  EXPECT_FALSE(called("service start")) << "a first start waits for the wizard";
  ASSERT_TRUE(press_footer(kPrimary, "Continue"));
  photograph(shot + "-2-configuration");
  ASSERT_TRUE(press_footer(kPrimary, "Continue"));
  // The model step asks what there is to download; its card offers it.
  ASSERT_TRUE(primary_in_page(30s)) << d.err();
  photograph(shot + "-3-models");
  ASSERT_TRUE(press_in_page("Download"));
  ASSERT_TRUE(eventually([&] { return hub.sent() > 2 * kMiB; }, 30s)) << d.err();
  screen.scroll(640, 400, 20);
  photograph(shot + "-4-progress");
  ASSERT_TRUE(eventually([&] { return model_complete(); }, 60s)) << d.err();
  // Start takes its colour once the folder holds the model.
  ASSERT_TRUE(start_enabled(30s)) << d.err();
  photograph(shot + "-5-ready");
  ASSERT_TRUE(press_footer(kStart, "Start"));
  ASSERT_TRUE(eventually([&] { return called("service start"); }, 30s)) << d.err();
  photograph(shot + "-6-launch");
  ASSERT_TRUE(shows(kFakeStudio)) << d.err();
  photograph(shot + "-7-studio");

  // The choices are saved: the default folder the download went to, and the
  // recommendation as it is.
  json::Value saved = settings_file();
  EXPECT_EQ(saved["onboarded"], json::Value(true)) << saved.dump();
  EXPECT_EQ(saved["models"], json::Value(models().string())) << saved.dump();
  EXPECT_EQ(saved["launch"]["mode"], json::Value("auto")) << saved.dump();
  EXPECT_EQ(saved["launch"]["model"], json::Value("brevix")) << saved.dump();
  EXPECT_TRUE(saved["launch"].find("precision") == nullptr) << saved.dump();
  // The language picked here goes to the studio page; without one, the
  // studio page keeps its own.
  EXPECT_TRUE(requested(GetParam().settings ? "GET /?client=desktop&save_inputs=1&lang=zh" : "GET /?client=desktop&save_inputs=1"))
      << slurp(root / "requests");
  auto calls = lines_of("calls");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "service start " + address()), 1);
}

INSTANTIATE_TEST_SUITE_P(Table, FirstStart,
                         ::testing::Values(WalkCase{"english", nullptr},
                                           WalkCase{"chinese", R"({"interface_language": "zh"})"}),
                         [](const auto& info) { return std::string(info.param.name); });


TEST_F(SetupWindow, WithoutAGraphicsCardTheServiceDefaultsApply) {
  publish(product_model(kMiB));
  Child& d = desktop();
  ASSERT_TRUE(shows(kSetupPage)) << d.err();
  ASSERT_TRUE(eventually([&] { return screen.patch(kPrimary, 0, kFooterTop, 1280, kWindowBottom - kFooterTop).has_value(); }))
      << d.err();
  photograph("no-card-1-computer");
  ASSERT_TRUE(press_footer(kPrimary, "Continue"));
  photograph("no-card-2-configuration");
  ASSERT_TRUE(press_footer(kPrimary, "Continue"));
  ASSERT_TRUE(primary_in_page(30s)) << d.err();
  photograph("no-card-3-models");
  // Without a plan no precision is asked for: the hub's full-precision
  // folders are what is offered.
  ASSERT_TRUE(press_in_page("Download"));
  ASSERT_TRUE(eventually([&] { return model_complete(); }, 60s)) << d.err();
}

// The page is the window at its first size and at the screen's full height:
// its ground reaches the window's bottom edge (nothing black below the
// action bar), and the download card scrolls to above the bar.
TEST_F(SetupWindow, ThePageFillsTheWindowAtEverySize) {
  graphics_card();
  publish(product_model(kMiB));
  Child& d = desktop();
  ASSERT_TRUE(shows(kSetupPage)) << d.err();
  ASSERT_TRUE(press_footer(kPrimary, "Continue"));
  ASSERT_TRUE(press_footer(kPrimary, "Continue"));
  ASSERT_TRUE(primary_in_page(30s)) << d.err();
  const auto window = screen.main_window();
  ASSERT_TRUE(window);
  for (const int height : {kWindowBottom, 1024}) {
    screen.resize(window->id, 1280, height);
    // The action bar's top rule lies just above the window's bottom edge,
    // whatever the height: the page's ground alone (it paints the whole
    // window) would not show a page that stops short.
    int rule = -1;
    const auto bar_at_bottom = [&] {
      rule = -1;
      for (int y = height - 1; y > height - 200 && rule < 0; --y) {
        if (screen.pixel(20, y) == kRule) rule = y;
      }
      return rule >= height - 100 && rule <= height - 50;
    };
    EXPECT_TRUE(eventually(bar_at_bottom, 10s)) << "at 1280x" << height << " the bar's rule is at " << rule;
    // Scrolled to its end, the card's Download button stands above the bar.
    std::optional<std::pair<int, int>> at;
    EXPECT_TRUE(eventually([&] { return (at = button(kPrimary, kPageTop, height - 90, true)).has_value(); }, 10s))
        << "at 1280x" << height;
    photograph(fmt::format("fill-{}", height));
  }
}

TEST_F(SetupWindow, ADownloadStoppedFromThePageResumesWhereItStopped) {
  ASSERT_NO_FATAL_FAILURE(start_a_slow_download());
  Child& d = *children.back();
  // Stop took the focus of the Download button it replaced.
  screen.press(screen.main_window()->id, "Return");
  std::uint64_t last = 0;
  ASSERT_TRUE(eventually(
      [&] {
        const std::uint64_t now = hub.sent();
        const bool still = now == last;
        last = now;
        std::this_thread::sleep_for(700ms);
        return still && hub.sent() == now;
      },
      30s))
      << "the transfer did not stop";
  EXPECT_FALSE(model_complete());
  // The offer of what is still missing comes back, its Download focused.
  ASSERT_TRUE(primary_in_page(30s)) << d.err();
  photograph("stop-1-stopped");
  const std::size_t before = hub.seen().size();
  screen.press(screen.main_window()->id, "Return");
  ASSERT_TRUE(eventually([&] { return model_complete(); }, 60s)) << d.err();
  photograph("stop-2-resumed");
  // The resumed transfer asked only for the rest of the file it stopped in.
  bool ranged = false;
  auto seen = hub.seen();
  for (std::size_t i = before; i < seen.size(); ++i) {
    ranged |= seen[i].target.find("lm/model%2Esafetensors") != std::string::npos && seen[i].range.starts_with("bytes=") &&
              !seen[i].range.starts_with("bytes=0-");
  }
  EXPECT_TRUE(ranged) << "no ranged request resumed the language model\n" << requests_seen();
}

TEST_F(SetupWindow, AFailedOfferAndAFailedDownloadSayWhyAndCarryOn) {
  graphics_card();
  // Nothing is listed yet: the hub refuses, and the page offers Retry.
  Child& d = desktop();
  ASSERT_TRUE(shows(kSetupPage)) << d.err();
  ASSERT_TRUE(press_footer(kPrimary, "Continue"));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(press_footer(kPrimary, "Continue"));
  ASSERT_TRUE(primary_in_page(30s)) << d.err();
  photograph("fail-1-offer-refused");

  // The listing appears, with one file whose bytes do not match it.
  publish(product_model(2 * kMiB), "dit/model.safetensors");
  const std::size_t asked = hub.seen().size();
  ASSERT_TRUE(press_in_page("Retry"));
  ASSERT_TRUE(eventually([&] { return hub.seen().size() > asked; }, 30s)) << "Retry asked nothing";
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(press_in_page("Download")) << d.err();
  // The DiT's bytes do not match its listing: the download fails there, and
  // the card offers Download again beside the failure.
  ASSERT_TRUE(eventually([&] { return fetched("dit/model%2Esafetensors"); }, 60s)) << requests_seen();
  ASSERT_TRUE(primary_in_page(30s)) << d.err();
  photograph("fail-2-download-failed");
  // Nothing is put in place before every file is verified; what arrived is
  // kept beside its place.
  EXPECT_FALSE(model_complete());
  EXPECT_EQ(partial_bytes(models() / "lm"), 2 * kMiB + std::string(R"({"model": "lm"})").size());

  publish(product_model(2 * kMiB));
  const std::size_t before = hub.seen().size();
  ASSERT_TRUE(press_in_page("Download")) << d.err();
  ASSERT_TRUE(eventually([&] { return model_complete(); }, 60s)) << d.err() << requests_seen();
  // Download continued it: the language model was not fetched again from
  // its start.
  auto seen = hub.seen();
  for (std::size_t i = before; i < seen.size(); ++i) {
    EXPECT_FALSE(seen[i].target.find("lm/model%2Esafetensors") != std::string::npos && seen[i].range.empty()) << requests_seen();
  }
  ASSERT_TRUE(start_enabled(30s)) << d.err();
  photograph("fail-3-completed");
}

TEST_F(SetupWindow, ADiskThatFillsDuringADownloadEndsItWithoutRetriesAndKeepsWhatArrived) {
  tunewick::testing::SmallDisk disk(models(), "16m");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  ASSERT_NO_FATAL_FAILURE(start_a_slow_download());
  Child& d = *children.back();
  // The room the offer saw is gone while the transfer runs.
  disk.fill();
  // The card comes back at once (Check the room again), not after retries.
  ASSERT_TRUE(primary_in_page(30s)) << d.err();
  photograph("full-disk-1-download-ended");
  std::size_t language_model = 0;
  for (const auto& r : hub.seen()) language_model += r.target.find("lm/model%2Esafetensors") != std::string::npos;
  EXPECT_EQ(language_model, 1u) << "a full disk is not retried\n" << requests_seen();
  EXPECT_FALSE(model_complete());
  const std::uintmax_t kept = partial_bytes(models() / "lm");
  EXPECT_GT(kept, 2 * kMiB) << "what arrived is kept";

  // Once there is room again, checking again offers the rest, and Download
  // continues from what arrived.
  disk.empty();
  ASSERT_TRUE(press_in_page("Check the room again"));
  std::this_thread::sleep_for(1s);
  const std::size_t before = hub.seen().size();
  ASSERT_TRUE(press_in_page("Download")) << d.err();
  ASSERT_TRUE(eventually([&] { return model_complete(); }, 90s)) << d.err() << requests_seen();
  auto seen = hub.seen();
  bool ranged = false;
  for (std::size_t i = before; i < seen.size(); ++i) {
    ranged |= seen[i].target.find("lm/model%2Esafetensors") != std::string::npos && seen[i].range.starts_with("bytes=") &&
              !seen[i].range.starts_with("bytes=0-");
  }
  EXPECT_TRUE(ranged) << requests_seen();
  photograph("full-disk-2-completed");
}

// A window closed during a download into a folder that was typed, never
// saved, ends the program in the middle of it. The next start's model step
// offers that folder again with what arrived, and Download continues it
// there: nothing is fetched again from its start, nothing goes into the
// default folder. (The first run's page is the probe page, which asks for
// the download as the setup page does for a typed folder.)
TEST_F(SetupWindow, AWindowClosedDuringADownloadLeavesItsFolderForTheNextStart) {
  graphics_card();
  publish(product_model(8 * kMiB));
  hub.pace(60ms);
  const fs::path typed = root / "typed models";
  json::Value request = json::Value::object();
  request.set("path", typed.string());
  request.set("source", "huggingface");
  request.set("sheetsage2", false);
  request.set("addons_only", false);
  json::Value args = json::Value::object();
  args.set("request", std::move(request));
  set("PROBE_CALLS", json::Value(json::Array{json::Value(json::Array{json::Value("download_models"), std::move(args)})}).dump());
  set("PROBE_REPORT", "http://127.0.0.1:9");
  fs::copy_file(BRIDGE_PROBE, root / "bin" / "tunewick-desktop", fs::copy_options::overwrite_existing);
  Child& first = desktop("first");
  ASSERT_TRUE(eventually([&] { return hub.sent() > 2 * kMiB; }, 60s)) << first.err();
  ASSERT_TRUE(main_viewable(true)) << first.err();
  screen.close(screen.main_window()->id);
  ASSERT_TRUE(first.wait(60s)) << "closing the window ends the program\n" << first.err();
  ASSERT_FALSE(model_complete(typed));
  const std::uintmax_t arrived = partial_bytes(typed / "lm");
  ASSERT_GT(arrived, 0u) << "what arrived is kept";

  fs::copy_file(DESKTOP_PROGRAM, root / "bin" / "tunewick-desktop", fs::copy_options::overwrite_existing);
  hub.pace(0ms);
  const std::size_t before = hub.seen().size();
  Child& d = desktop("second");
  ASSERT_TRUE(shows(kSetupPage)) << d.err();
  ASSERT_TRUE(press_footer(kPrimary, "Continue"));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(press_footer(kPrimary, "Continue"));
  ASSERT_TRUE(primary_in_page(30s)) << d.err();
  photograph("typed-folder-1-offered-again");
  ASSERT_TRUE(press_in_page("Download")) << d.err();
  ASSERT_TRUE(eventually([&] { return model_complete(typed) || model_complete(models()); }, 90s))
      << d.err() << requests_seen();
  photograph("typed-folder-2-completed");
  EXPECT_TRUE(model_complete(typed));
  EXPECT_FALSE(fs::exists(models())) << "nothing went into the default folder";
  auto seen = hub.seen();
  bool ranged = false;
  for (std::size_t i = before; i < seen.size(); ++i) {
    const bool language_model = seen[i].target.find("lm/model%2Esafetensors") != std::string::npos;
    EXPECT_FALSE(language_model && seen[i].range.empty()) << "fetched again from its start\n" << requests_seen();
    ranged |= language_model && seen[i].range.starts_with("bytes=") && !seen[i].range.starts_with("bytes=0-");
  }
  EXPECT_TRUE(ranged) << requests_seen();
}

// A models folder on a read-only disk: the model step says so before
// anything is fetched, and offers no Download (its primary button), only
// another folder.
TEST_F(SetupWindow, AModelsFolderThatCannotBeWrittenIsToldBeforeTheDownload) {
  // Room enough for the model, so that only the writing stands in the way.
  test_acquire::ReadOnlyDisk disk(models(), "16m");
  if (!disk.seal()) GTEST_SKIP() << "mounting a tmpfs needs root";
  graphics_card();
  publish(product_model(kMiB));
  Child& d = desktop();
  ASSERT_TRUE(shows(kSetupPage)) << d.err();
  ASSERT_TRUE(press_footer(kPrimary, "Continue"));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(press_footer(kPrimary, "Continue"));
  // The offer lists the hub's folders, then finds that nothing can be
  // written: the card's failure shows in its alarm colour.
  ASSERT_TRUE(eventually([&] { return requests_seen().find("/tree/") != std::string::npos; }, 30s)) << d.err();
  ASSERT_TRUE(eventually(
      [&] {
        screen.scroll(640, 400, 20);
        return screen.patch(kAlert, 0, kPageTop, 1280, kFooterTop - kPageTop, 2000).has_value();
      },
      30s))
      << d.err();
  photograph("read-only-folder");
  EXPECT_FALSE(button(kPrimary, kPageTop, kFooterTop, true)) << "Download is offered";
  for (const auto& r : hub.seen()) EXPECT_EQ(r.target.find("model%2Esafetensors"), std::string::npos) << r.target;
}

}  // namespace
}  // namespace tunewick_desktop::window_test
