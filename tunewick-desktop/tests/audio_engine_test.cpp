// The pinned engine's install: from the packaged file, over HTTPS, into the
// target or the alternate folder, and every way it refuses.
#include "tunewick-desktop/audio_engine.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tunewick-desktop/tests/acquire_support.hpp"

namespace tunewick_desktop::audio_engine {
namespace {

using namespace test_acquire;
using tunewick::audio_install::Asset;

// Finds what an unfinished install could leave at any depth: names starting with .install- or
// .tmp, and anything called "previous". A folder that does not exist gives an empty list, because
// the iterator is built with an error code instead of throwing.
std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(".install-", 0) == 0 || name.rfind(".tmp", 0) == 0 || name == "previous") names.push_back(name);
  }
  return names;
}

class AudioEngine : public ::testing::Test {
 protected:
  // Runs install with the fixture's cancel flag and stores each progress report in order of
  // arrival, so tests can look at the first and the last one.
  tunewick::Status install_now(const Asset& asset, const tunewick::audio_install::Host& host,
                               const Transport& transport = {}) {
    return install(asset, cancel, [this](const tunewick::fetch::Progress& p) { reports.push_back(p); }, host,
                   transport);
  }
  EngineWorld world;
  std::atomic<bool> cancel{false};
  std::vector<tunewick::fetch::Progress> reports;
};

TEST_F(AudioEngine, InstallsTheBundledEngineIntoTheTargetFolder) {
  Asset asset = world.describe();
  // Two levels: the outer one says whether the check worked, the inner one whether an engine waits
  // to be installed. Hence the double dereference when the asset is handed to install_now.
  auto waiting = pending(world.host());
  ASSERT_TRUE(waiting && *waiting);
  EXPECT_FALSE(ready(world.host()));

  ASSERT_TRUE(install_now(**waiting, world.host()));
  EXPECT_TRUE(complete(world.target(), asset));
  EXPECT_EQ(read_file(world.target() / "audiocpp_server"), world.server);
  EXPECT_TRUE(fs::is_regular_file(world.target() / "NOTICES.audio.cpp"));
  EXPECT_FALSE(fs::exists(world.target() / "model_specs/readme.txt"));
  struct stat st {};
  ASSERT_EQ(::stat((world.target() / "audiocpp_server").c_str(), &st), 0);
  // The mask drops the file type bits. What remains must be 0700: the owner may run the server,
  // and group and others have no access.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(ready(world.host()));
  EXPECT_FALSE(*pending(world.host()));
  EXPECT_TRUE(leftovers(world.engine()).empty());

  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front().file, "audio.cpp · 97ec89001d49");
  EXPECT_EQ(reports.front().bytes, asset.size);
  EXPECT_FALSE(reports.front().checking);
  EXPECT_TRUE(reports.back().checking);
  // The progress counts packed bytes, so it ends at asset.size and not at the size of the unpacked
  // server. The last report has the checking flag set, the first has not.
  EXPECT_EQ(reports.back().bytes_done, asset.size);
  EXPECT_EQ(reports.back().files, 1u);
}

TEST_F(AudioEngine, AnInstalledServerChangedLaterIsPendingAgainAndRefusedToRun) {
  Asset asset = world.describe();
  ASSERT_TRUE(install_now(asset, world.host()));
  ASSERT_TRUE(tunewick::audio_install::runnable("97ec89001d49", world.host()));
  EXPECT_TRUE(ready(world.bare()));
  // As long as the real server, and made executable again below, so neither size nor mode gives
  // the change away; the checksum has to.
  write_file(world.target() / "audiocpp_server", std::string(world.server.size(), '#'));
  ::chmod((world.target() / "audiocpp_server").c_str(), 0700);
  EXPECT_TRUE(*pending(world.host()));
  EXPECT_FALSE(ready(world.host()));
  auto refused = tunewick::audio_install::runnable("97ec89001d49", world.host());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain_text(), "Install the pinned audio.cpp engine in Setup: audio.cpp engine checksum mismatch");
  // Without the package's entry, the install record still refuses it, and
  // nothing calls it ready.
  EXPECT_FALSE(ready(world.bare()));
  auto unpackaged = tunewick::audio_install::runnable("97ec89001d49", world.bare());
  ASSERT_FALSE(unpackaged);
  EXPECT_EQ(unpackaged.error().chain_text(), "audio.cpp engine checksum mismatch");
}

struct Refusal {
  const char* name;
  // Gets both world and asset, so a case can alter the packaged file, its description, or the two
  // together.
  std::function<void(EngineWorld&, Asset&)> change;
  std::string message;
};

class AudioEngineRefuses : public AudioEngine, public ::testing::WithParamInterface<Refusal> {};

TEST_P(AudioEngineRefuses, LeavingNothingBehind) {
  Asset asset = world.describe();
  // Runs after describe, so the asset still describes the original file unless the case adjusts it
  // as well.
  GetParam().change(world, asset);
  auto result = install_now(asset, world.host());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), GetParam().message) << result.error().chain_text();
  EXPECT_FALSE(fs::exists(world.target()));
  EXPECT_TRUE(leftovers(world.engine()).empty());
}

fs::path engine_gz(EngineWorld& world) { return world.resources() / "engine.gz"; }

// The refusals follow the stages of an install: location, packed size, unpacking, unpacked size,
// checksum. To reach a late stage, a case must satisfy the earlier ones, so those that swap the
// file also correct a.size. The size check is exact in both directions: one byte appended to the
// file and one byte added to the expected size fail with the same message.
INSTANTIATE_TEST_SUITE_P(
    Cases, AudioEngineRefuses,
    ::testing::Values(
        Refusal{"body_one_byte_longer",
                [](EngineWorld& w, Asset&) { write_file(engine_gz(w), read_file(engine_gz(w)) + "x"); },
                "Incorrect audio.cpp download size"},
        Refusal{"body_shorter", [](EngineWorld&, Asset& a) { a.size += 1; }, "Incorrect audio.cpp download size"},
        Refusal{"unpacks_larger", [](EngineWorld&, Asset& a) { a.binary_size -= 1; }, "Wrong audio.cpp engine size"},
        Refusal{"tampered_engine",
                [](EngineWorld& w, Asset& a) {
                  // Valid gzip that unpacks to the expected length, which leaves the checksum as
                  // the one thing that differs.
                  std::string other = gzip(std::string(w.server.size(), '!'));
                  write_file(engine_gz(w), other);
                  a.size = other.size();
                },
                "audio.cpp engine checksum mismatch"},
        Refusal{"not_gzip",
                [](EngineWorld& w, Asset& a) {
                  // The raw server with its matching size: the size check passes, and the failure
                  // comes from unpacking.
                  write_file(engine_gz(w), w.server);
                  a.size = w.server.size();
                },
                "Cannot unpack the audio.cpp engine"},
        Refusal{"plain_http", [](EngineWorld&, Asset& a) { a.url = "http://127.0.0.1:9/engine.gz"; },
                "Expected HTTPS for audio.cpp"},
        Refusal{"file_url_of_another_host",
                [](EngineWorld& w, Asset& a) { a.url = "file://elsewhere" + engine_gz(w).string(); },
                "Invalid local engine location"},
        Refusal{"file_url_without_path", [](EngineWorld&, Asset& a) { a.url = "file://localhost"; },
                "Invalid local engine location"},
        Refusal{"missing_local_file", [](EngineWorld& w, Asset& a) { a.url = "file://" + (w.dir / "none.gz").string(); },
                "Local audio.cpp trial package is missing"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AudioEngine, FileUrlsWithoutHostOrWithLocalhostReadFromDisk) {
  for (std::string host : {"", "localhost"}) {
    // A fresh world for each pass, because an engine installed by the first pass would already be
    // complete in the second.
    EngineWorld w;
    Asset asset = w.describe();
    asset.url = "file://" + host + (w.resources() / "engine.gz").string();
    ASSERT_TRUE(install(asset, cancel, nullptr, w.host())) << host;
    EXPECT_TRUE(complete(w.target(), asset));
  }
}

TEST_F(AudioEngine, AnIncompleteTargetStaysAndTheEngineGoesAside) {
  Asset asset = world.describe();
  // A target folder with just a server file is not a complete install, but it may belong to
  // someone. Install leaves it alone and uses the alternate folder, and executable then finds the
  // engine there.
  write_file(world.target() / "audiocpp_server", "somebody's own");
  ASSERT_TRUE(install_now(asset, world.host()));
  EXPECT_EQ(read_file(world.target() / "audiocpp_server"), "somebody's own");
  const fs::path alternate = asset.alternate(world.engine());
  EXPECT_TRUE(complete(alternate, asset));
  EXPECT_EQ(*tunewick::audio_install::executable("97ec89001d49", world.host()), alternate / "audiocpp_server");
  EXPECT_TRUE(ready(world.host()));
}

TEST_F(AudioEngine, ASecondInstallReplacesAnIncompleteAlternateFolder) {
  Asset asset = world.describe();
  write_file(world.target() / "audiocpp_server", "somebody's own");
  const fs::path alternate = asset.alternate(world.engine());
  // Unlike the target, the alternate folder belongs to the engine, so incomplete content there is
  // replaced. The check for leftovers also covers a folder named "previous".
  write_file(alternate / "build.json", "{}");
  ASSERT_TRUE(install_now(asset, world.host()));
  EXPECT_TRUE(complete(alternate, asset));
  EXPECT_TRUE(leftovers(world.engine()).empty());
}

TEST_F(AudioEngine, ALinkedAlternateFolderIsNeverWrittenThrough) {
  Asset asset = world.describe();
  write_file(world.target() / "audiocpp_server", "somebody's own");
  const fs::path alternate = asset.alternate(world.engine());
  fs::create_directories(alternate.parent_path());
  fs::create_directories(world.dir / "elsewhere");
  // The target is occupied, so install must turn to the alternate folder, which is a link here. It
  // fails instead of following it, and clears its own working folder.
  fs::create_directory_symlink(world.dir / "elsewhere", alternate);
  auto result = install_now(asset, world.host());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Engine directory changed");
  EXPECT_TRUE(fs::is_empty(world.dir / "elsewhere"));
  EXPECT_TRUE(leftovers(world.engine()).empty());
}

TEST_F(AudioEngine, CancellingDuringTheDownloadLeavesNoInstallFolder) {
  Asset asset = world.describe();
  auto result = install(asset, cancel, [this](const tunewick::fetch::Progress& p) {
    // Waits for the first bytes, so the flag is raised in the middle of the download and not
    // before it starts. The error is then recognised by its type in the chain, not by its text.
    if (p.bytes_done > 0) cancel = true;
  }, world.host());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().find<tunewick::fetch::Cancelled>());
  EXPECT_FALSE(fs::exists(world.target()));
  EXPECT_TRUE(leftovers(world.engine()).empty());
}

TEST_F(AudioEngine, WithoutResourcesNothingIsPendingAndATargetServerIsReady) {
  EXPECT_FALSE(*pending(world.bare()));
  EXPECT_FALSE(ready(world.bare()));
  EXPECT_FALSE(tunewick::audio_install::catalog_path(world.bare()));
  auto missing = install_now(Asset{}, world.bare());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Missing audio.cpp catalog");
  // With no packaged description to compare against and no install record, the presence of the
  // server is enough for ready. The catalogue path then falls back to build.json in the target
  // folder, although this test never writes that file.
  write_file(world.target() / "audiocpp_server", world.server);
  EXPECT_TRUE(ready(world.bare()));
  EXPECT_EQ(tunewick::audio_install::catalog_path(world.bare()), world.target() / "build.json");
}

TEST_F(AudioEngine, DownloadsOverHttpsWithIdentityEncoding) {
  TlsHost tls(world.dir.path());
  ASSERT_TRUE(tls.ok());
  Asset asset = world.describe();
  // Just the address changes. Size and checksum still describe the packaged file, which the local
  // TLS host serves unchanged.
  asset.url = tls.url();
  Transport trusted;
  trusted.ca_file = tls.certificate();

  tls.answer(404, "gone");
  auto refused = install_now(asset, world.host(), trusted);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Incomplete audio.cpp download");

  tls.answer(200, read_file(world.resources() / "engine.gz"));
  // Tried before the trusted install, while the target is still missing, so the refused
  // certificate is really put to the test.
  auto untrusted = install_now(asset, world.host());
  EXPECT_FALSE(untrusted);  // a certificate nobody vouches for
  ASSERT_TRUE(install_now(asset, world.host(), trusted));
  EXPECT_TRUE(complete(world.target(), asset));
  ASSERT_FALSE(tls.encodings().empty());
  // Asking for identity keeps the server from compressing the body in transit, which would upset
  // the exact byte count compared with asset.size.
  EXPECT_EQ(tls.encodings().back(), "identity");
}

}  // namespace
}  // namespace tunewick_desktop::audio_engine
