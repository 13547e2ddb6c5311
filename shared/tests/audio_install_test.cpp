// The engine's places, the packaged entry and the check before a build runs.
#include "shared/audio_install.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <ostream>

#include "shared/digest.hpp"
#include "shared/tests/runtime_support.hpp"
#include "shared/tests/support.hpp"

namespace tunewick::audio_install {
namespace {

using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Twenty-two bytes, the same number as the default `binary_size` of `entry_text`.
const std::string kServerBytes = "#!/bin/sh\necho engine\n";

// What a place or a check gave, for a test to compare: the path, or the
// refusal in its place. A fault then fails the one comparison instead of
// reading an error as a path (or a path as an error) and ending the program.
fs::path shown(const Result<fs::path>& given) {
  return given ? *given : fs::path("refused: " + given.error().chain_text());
}
// The outermost message of a refusal, or what ran instead.
std::string refusal(const Result<fs::path>& given) {
  return given ? "runs: " + given->string() : given.error().message();
}

// Joins the JSON by hand and escapes nothing, so a url or digest holding a quote or backslash
// would break the text. The sizes go in as bare numbers, which lets a case pass one just over a
// limit.
std::string entry_text(const std::string& sha256, std::uint64_t size = 10, std::uint64_t binary_size = 22,
                       const std::string& url = "https://example.invalid/engine.gz") {
  return "{\"url\": \"" + url + "\", \"sha256\": \"" + sha256 + "\", \"size\": " + std::to_string(size) +
         ", \"binary_size\": " + std::to_string(binary_size) + "}";
}

// A user's home and a program installed by a system package beside it.
struct World {
  // Every place below is built from this folder. The methods only join paths and create nothing,
  // so a test writes the files it needs and can also ask about places that do not exist.
  TempDir dir;
  Host packaged() const { return Host{dir / "pkg/usr/bin/tunewick-desktop", dir / "home"}; }
  Host plain() const { return Host{dir / "opt/tunewick/tunewick-desktop", dir / "home"}; }
  fs::path engine() const { return dir / "home/.local/share/tunewick/audiocpp"; }
  // The `..` stays in the path on purpose of comparison: `fs::path` compares element by element,
  // so `pkg/usr/lib/...` would name the same folder and still be unequal to what the engine's code
  // returns.
  fs::path resources() const { return dir / "pkg/usr/bin/../lib/Tunewick/audiocpp"; }
};

TEST(AudioInstallPlaces, EngineFolderBelongsToAnAbsoluteHome) {
  World world;
  EXPECT_EQ(shown(directory(world.plain())), world.engine());
  // Without a home, or with one that would resolve against the working
  // folder, there is no engine folder at all.
  for (std::optional<fs::path> home : {std::optional<fs::path>(), std::optional<fs::path>("relative/home")}) {
    Host host{world.dir / "bin/x", home};
    auto folder = directory(host);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message(), "No home folder is set (HOME), so there is no audio.cpp engine folder");
    // Places inside the engine folder fall with it: `executable` refuses and `catalog_path` gives
    // nothing, so neither falls back to a path under the working folder.
    EXPECT_FALSE(executable("abc", host));
    EXPECT_FALSE(catalog_path(host));
  }
}

// HOME is added while USERPROFILE still holds a value, so the second comparison shows which one
// wins and not merely that HOME is read. With both gone the home is empty instead of an empty
// path.
TEST(AudioInstallPlaces, HomeComesFromHomeThenUserProfile) {
  testing::ScopedEnv env{{"HOME", std::nullopt}, {"USERPROFILE", "/users/me"}};
  EXPECT_EQ(Host::current().home, fs::path("/users/me"));
  env.set("HOME", "/home/me");
  EXPECT_EQ(Host::current().home, fs::path("/home/me"));
  env.set("HOME", std::nullopt);
  env.set("USERPROFILE", std::nullopt);
  EXPECT_FALSE(Host::current().home);
}

// Nothing is written here. The two hosts therefore differ in `resources` through the program's
// path alone: one under `usr/bin` has such a folder, one under `opt` has none.
TEST(AudioInstallPlaces, BuildPathsWhetherOrNotTheyExist) {
  World world;
  EXPECT_EQ(shown(executable("abc", world.plain())), world.engine() / "abc/audiocpp_server");
  EXPECT_EQ(shown(manifest_path("abc", world.plain())), world.engine() / "abc/build.json");
  EXPECT_FALSE(resources(world.plain()));
  EXPECT_EQ(resources(world.packaged()), world.resources());
}

TEST(AudioInstallPlaces, ResourcesWithoutEntryGiveNoAsset) {
  World world;
  // The answer has two layers. The outer one says whether looking went well, the inner one whether
  // there is an entry, so a package without `download.json` is a success holding nothing, not an
  // error.
  auto none = asset(world.packaged());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(catalog_path(world.packaged()));
}

TEST(AudioInstallPlaces, PinnedBuildPrefersTheManagedFolderWhenItsServerIsThere) {
  World world;
  // This digest is never compared with file contents here; it only names the folder below
  // `.managed`, so any 64 hex digits serve.
  const std::string digest(64, 'a');
  write_file(world.resources() / "download.json", entry_text(digest));
  // The folder name is written out, here and in the tests below, so a new value of `kPinnedBuild`
  // needs these literals changed too.
  const fs::path per_build = world.engine() / "97ec89001d49/audiocpp_server";
  // Asked before the managed server exists, so the lookup falls back to the per-build folder. The
  // same call after the write gives the managed path; swapping the two steps would lose the
  // fallback check.
  EXPECT_EQ(shown(executable(kPinnedBuild, world.packaged())), per_build);
  const fs::path managed = world.engine() / ".managed/97ec89001d49" / digest / "audiocpp_server";
  write_file(managed, kServerBytes);
  EXPECT_EQ(shown(executable(kPinnedBuild, world.packaged())), managed);
  EXPECT_EQ(shown(manifest_path(kPinnedBuild, world.packaged())), managed.parent_path() / "build.json");
  // With the entry present the manifest is the packaged one.
  EXPECT_EQ(catalog_path(world.packaged()), world.resources() / "build.json");
}

TEST(AudioInstallPlaces, BundleServerAndManifest) {
  World world;
  // The server lies beside the program in `MacOS`, its manifest in the sibling `Resources`,
  // reached through an unresolved `..`.
  Host bundle{world.dir / "Tunewick.app/Contents/MacOS/tunewick-desktop", world.dir / "home"};
  write_file(world.dir / "Tunewick.app/Contents/MacOS/audiocpp_server", kServerBytes);
  EXPECT_EQ(shown(executable(kPinnedBuild, bundle)), world.dir / "Tunewick.app/Contents/MacOS/audiocpp_server");
  EXPECT_EQ(shown(manifest_path(kPinnedBuild, bundle)),
            world.dir / "Tunewick.app/Contents/MacOS/../Resources/audiocpp/build.json");
  // The server in the bundle answers for the pinned build only. Another name still leads to the
  // engine folder under the home, even though nothing is installed there.
  EXPECT_EQ(shown(executable("other", bundle)), world.engine() / "other/audiocpp_server");
}

// The server file alone switches the manifest path on: nothing is given before it is written, and
// afterwards the path is returned although no `build.json` was ever created.
TEST(AudioInstallPlaces, CatalogPathFollowsAnInstalledPinnedServer) {
  World world;
  EXPECT_FALSE(catalog_path(world.plain()));
  write_file(world.engine() / "97ec89001d49/audiocpp_server", kServerBytes);
  EXPECT_EQ(catalog_path(world.plain()), world.engine() / "97ec89001d49/build.json");
}

TEST(AudioInstallPlaces, BundledEntryBecomesAnEncodedFileUrl) {
  TempDir dir;
  // The blank and the `#` are there for the encoding. Left raw in a URL, the `#` would begin a
  // fragment and cut the path off after `a b`.
  Host host{dir / "a b#c/usr/bin/tunewick-desktop", dir / "home"};
  write_file(dir / "a b#c/usr/bin/../lib/Tunewick/audiocpp/download.json",
             entry_text(std::string(64, 'b'), 10, 22, "bundled:engine.gz"));
  auto entry = asset(host);
  ASSERT_TRUE(entry) << entry.error().chain_text();
  ASSERT_TRUE(*entry);
  // `rfind` with position 0 can only match at the start, so this is a prefix test. The next check
  // looks for a substring because the temporary folder's own path comes between the two.
  EXPECT_EQ((*entry)->url.rfind("file:///", 0), 0u);
  EXPECT_NE((*entry)->url.find("/a%20b%23c/usr/bin/../lib/Tunewick/audiocpp/engine.gz"), std::string::npos)
      << (*entry)->url;
}

// `error` is compared with the outermost message alone, not with the whole chain.
struct EntryCase {
  const char* name;
  std::string text;
  std::string error;  // empty: accepted
};

class AssetRead : public ::testing::TestWithParam<EntryCase> {};

TEST_P(AssetRead, ChecksEveryField) {
  auto read = Asset::parse(GetParam().text);
  if (GetParam().error.empty()) {
    // The text after `<<` is evaluated only when the check fails, so `error()` is not called on an
    // accepted entry.
    EXPECT_TRUE(read) << read.error().chain_text();
  } else {
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), GetParam().error);
  }
}

// A well-formed digest for the cases that are about another field, so that only the field under
// test can cause the refusal.
const std::string kDigest(64, 'c');

// Both limits are inclusive: 536870912 (512 MiB) and 1073741824 (1 GiB) pass, one byte more is
// refused, and so is a download size of 0. Wrong values share one message, while faults of
// structure name the field or type. Structure comes first: `wrong_type` also has the bad digest
// `x`, and `duplicate` lacks three fields, yet each reports its own fault.
INSTANTIATE_TEST_SUITE_P(
    Entries, AssetRead,
    ::testing::Values(
        EntryCase{"valid", entry_text(kDigest), ""},
        EntryCase{"upper_case_digest", entry_text(std::string(64, 'C')), ""},
        EntryCase{"largest_sizes", entry_text(kDigest, 536870912, 1073741824), ""},
        EntryCase{"size_zero", entry_text(kDigest, 0), "Invalid audio.cpp engine manifest"},
        EntryCase{"size_over", entry_text(kDigest, 536870913), "Invalid audio.cpp engine manifest"},
        EntryCase{"binary_over", entry_text(kDigest, 10, 1073741825), "Invalid audio.cpp engine manifest"},
        EntryCase{"short_digest", entry_text(std::string(63, 'c')), "Invalid audio.cpp engine manifest"},
        EntryCase{"not_hex", entry_text(std::string(63, 'c') + "g"), "Invalid audio.cpp engine manifest"},
        EntryCase{"missing_url", R"({"sha256": "x", "size": 1, "binary_size": 1})", "missing field `url`"},
        EntryCase{"duplicate", R"({"url": "a", "url": "b"})", "duplicate field `url`"},
        EntryCase{"wrong_type", R"({"url": 5, "sha256": "x", "size": 1, "binary_size": 1})",
                  "invalid type: integer `5`, expected a string"},
        EntryCase{"negative_size", R"({"url": "a", "sha256": "x", "size": -1, "binary_size": 1})",
                  "invalid type: integer `-1`, expected u64"},
        EntryCase{"not_an_object", "[1]", "invalid type: sequence, expected struct Asset"}),
    [](const auto& info) { return std::string(info.param.name); });

class AssetVerify : public ::testing::Test {
 protected:
  // `size` stays 1 although the server files checked are 22 bytes or more: `verify` holds a file
  // to `binary_size` and `sha256` only.
  Asset entry(const std::string& digest, std::uint64_t size) {
    Asset a;
    a.url = "https://example.invalid/x";
    a.sha256 = digest;
    a.size = 1;
    a.binary_size = size;
    return a;
  }
  TempDir dir;
};

TEST_F(AssetVerify, SizeFirstThenDigestOfEitherCase) {
  const fs::path server = dir / "audiocpp_server";
  write_file(server, kServerBytes);
  const std::string digest = sha256_hex(kServerBytes);
  EXPECT_TRUE(entry(digest, kServerBytes.size()).verify(server));
  std::string upper = digest;
  // `std::toupper` is defined only for values of an unsigned char (and EOF), hence the inner cast.
  // Digits pass through unchanged.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(entry(upper, kServerBytes.size()).verify(server));

  // One byte longer is refused on its size, whatever the digest says.
  write_file(server, kServerBytes + "x");
  // The digest is the right one for these 23 bytes and the entry asks for 22, so only the size can
  // refuse. The next check turns that round: 23 matches and the digest is that of the shorter
  // file.
  auto longer = entry(sha256_hex(kServerBytes + "x"), kServerBytes.size()).verify(server);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().message(), "Wrong audio.cpp engine size");
  auto changed = entry(digest, kServerBytes.size() + 1).verify(server);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "audio.cpp engine checksum mismatch");
  EXPECT_FALSE(entry(digest, 3).verify(dir / "missing"));
}

// One folder goes through every outcome in turn, each step overwriting the server or its record,
// so the order of the steps matters: a later check relies on the files left by the one before.
TEST(AudioInstallRunnable, AServerChangedAfterItsInstallNeverRuns) {
  World world;
  const fs::path folder = world.engine() / "mybuild";
  write_file(folder / "audiocpp_server", kServerBytes);
  Asset installed;
  installed.sha256 = sha256_hex(kServerBytes);
  // The record holds the digest in upper case, so the first `runnable` also shows that the
  // comparison with the computed digest ignores case.
  for (char& c : installed.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  installed.binary_size = kServerBytes.size();
  ASSERT_TRUE(write_record(folder, installed));
  EXPECT_EQ(shown(runnable("mybuild", world.plain())), folder / "audiocpp_server");

  // Same length as the recorded server, so the size check passes and only the digest can tell the
  // files apart.
  write_file(folder / "audiocpp_server", std::string(kServerBytes.size(), 'x'));
  auto swapped = runnable("mybuild", world.plain());
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message(), "audio.cpp engine checksum mismatch");
  write_file(folder / "audiocpp_server", kServerBytes + "more");
  EXPECT_EQ(refusal(runnable("mybuild", world.plain())), "Wrong audio.cpp engine size");

  // A number where the digest's text belongs. A damaged record refuses the server instead of
  // counting as no record, which would let it run unchecked. The server still has the wrong size
  // here, yet the record is what gets reported.
  write_file(folder / "install.json", "{\"sha256\": 1}");
  EXPECT_EQ(refusal(runnable("mybuild", world.plain())),
            "audio.cpp engine mybuild has an unreadable install record");
  EXPECT_EQ(refusal(runnable("absent", world.plain())),
            "Missing audio.cpp server. Install build absent or select another installed build");
}

// Without `install.json` there is nothing to compare the bytes with, so `runnable` lets the server
// through as it stands.
TEST(AudioInstallRunnable, AServerWithoutARecordIsTheUsersOwnAndRuns) {
  World world;
  const fs::path folder = world.engine() / "byhand";
  write_file(folder / "audiocpp_server", kServerBytes);
  auto own = runnable("byhand", world.plain());
  ASSERT_TRUE(own) << own.error().chain_text();
  EXPECT_EQ(*own, folder / "audiocpp_server");
  // So does the pinned build placed by hand where no packaged entry describes it.
  write_file(world.engine() / "97ec89001d49/audiocpp_server", kServerBytes);
  auto pinned = runnable(kPinnedBuild, world.plain());
  ASSERT_TRUE(pinned) << pinned.error().chain_text();
  // With a packaged entry the pinned build is held to it, record or none.
  write_file(world.resources() / "download.json", entry_text(sha256_hex("other"), 10, kServerBytes.size()));
  // Both hosts share one home, so the packaged one finds the very server the plain one has just
  // accepted. The entry gives its correct size, which leaves the digest as the only reason to
  // refuse.
  auto held = runnable(kPinnedBuild, world.packaged());
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().chain_text(), "Install the pinned audio.cpp engine in Setup: audio.cpp engine checksum mismatch");
}

TEST(AudioInstallRunnable, PinnedServerIsCheckedAgainstThePackagedEntry) {
  World world;
  // Right size, wrong digest. Rewriting the entry further down, with the server untouched, turns
  // the refusal into a pass.
  write_file(world.resources() / "download.json", entry_text(sha256_hex("other"), 10, kServerBytes.size()));
  write_file(world.engine() / "97ec89001d49/audiocpp_server", kServerBytes);
  auto refused = runnable(kPinnedBuild, world.packaged());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain_text(), "Install the pinned audio.cpp engine in Setup: audio.cpp engine checksum mismatch");
  // The entry stands for a record: the server it describes runs without one.
  write_file(world.resources() / "download.json", entry_text(sha256_hex(kServerBytes), 10, kServerBytes.size()));
  EXPECT_EQ(shown(runnable(kPinnedBuild, world.packaged())), world.engine() / "97ec89001d49/audiocpp_server");
  // A missing server is described by the entry's check, which cannot open it.
  fs::remove(world.engine() / "97ec89001d49/audiocpp_server");
  auto missing = runnable(kPinnedBuild, world.packaged());
  ASSERT_FALSE(missing);
  // `message()` gives only the outermost text, the advice to the user. The cause below it is kept:
  // ENOENT can still be read through the added messages, and the chain has three links.
  EXPECT_EQ(missing.error().message(), "Install the pinned audio.cpp engine in Setup");
  EXPECT_EQ(missing.error().system_code(), ENOENT);
  EXPECT_EQ(missing.error().chain().size(), 3u) << missing.error().chain_text();
}

// ---- the digests that listings keep ------------------------------------------

// A server far larger than every other file a check reads, so that the
// bytes read tell whether it was hashed.
constexpr std::size_t kLarge = std::size_t{4} << 20;

// Moves the time by ten whole seconds, so the change shows even where a file system keeps coarse
// times; the access time is put back as it was. A failed `ASSERT` leaves only this function, and
// the calling test goes on.
void shift_modification_time(const fs::path& file) {
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec += 10;
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

struct Change {
  const char* name;
  // Runs once, after the listing has already kept a digest. `bytes` is the content the server had
  // at that point.
  std::function<void(const fs::path& server, const std::string& bytes)> make;
  bool hashed;  // the listing after it hashes the server again
  std::string refusal;  // empty: it runs
};
// GoogleTest finds this by argument type, so it has to stay in the namespace of `Change`. It makes
// a failed case show its name instead of the raw bytes of the struct.
void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }
class AudioInstallListing : public ::testing::TestWithParam<Change> {};

TEST_P(AudioInstallListing, HashesAgainOnlyAServerChangedSinceItsLastWholeHash) {
  World world;
  const fs::path server = world.engine() / "big" / "audiocpp_server";
  std::string bytes(kLarge, '\0');
  // A pattern that repeats only every 251 bytes, because 7 and 251 share no factor: index 35 gives
  // 245, index 36 gives 252 % 251 = 1.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  write_file(server, bytes, true);
  Asset installed;
  installed.sha256 = sha256_hex(bytes);
  installed.binary_size = bytes.size();
  ASSERT_TRUE(write_record(server.parent_path(), installed));
  // Returns a function for `bytes_read_by` to call. `how` is copied into it because the parameter
  // is gone once the outer lambda returns; `world` and `server` outlive both and are taken by
  // reference.
  auto check = [&](Check how) { return [&, how] { EXPECT_EQ(shown(runnable("big", world.plain(), how)), server); }; };

  // A listing takes the digest of the last whole hash; a check before a
  // start hashes the whole file every time.
  EXPECT_GE(test_support::bytes_read_by(check(Check::listing)), kLarge);
  // Under 1 MiB of reading: room for the record and other small files, far too little for a hash
  // of the 4 MiB server.
  EXPECT_LT(test_support::bytes_read_by(check(Check::listing)), kLarge / 4);
  EXPECT_GE(test_support::bytes_read_by(check(Check::full)), kLarge);
  EXPECT_LT(test_support::bytes_read_by(check(Check::listing)), kLarge / 4);

  const Change& c = GetParam();
  c.make(server, bytes);
  Result<fs::path> listed = fs::path();
  // `bytes_read_by` hands back only the count, so the lambda stores the answer in `listed`, which
  // needs some value beforehand.
  const std::uint64_t read = test_support::bytes_read_by([&] { listed = runnable("big", world.plain(), Check::listing); });
  // Compares two truths, so the case fails both when a changed server is not hashed and when an
  // unchanged one is hashed needlessly.
  EXPECT_EQ(read >= kLarge, c.hashed) << read << " bytes read";
  EXPECT_EQ(refusal(listed), c.refusal.empty() ? "runs: " + server.string() : c.refusal);
  // What it found stands for the next listing, refusal or not.
  EXPECT_LT(test_support::bytes_read_by([&] { EXPECT_EQ(refusal(runnable("big", world.plain(), Check::listing)), refusal(listed)); }),
            kLarge / 4);
}

// A case with `hashed` true may still run: `touched` and `replaced_by_a_copy` hold the old bytes,
// so the new hash agrees with the record. `grown` is refused without a hash, since its size
// already differs from the recorded one.
INSTANTIATE_TEST_SUITE_P(
    Changes, AudioInstallListing,
    ::testing::Values(
        Change{"unchanged", [](const fs::path&, const std::string&) {}, false, ""},
        Change{"rewritten_in_place",
               [](const fs::path& server, const std::string& bytes) {
                 // Opening for reading and writing does not truncate, so the file and its length
                 // stay and only the bytes change. The unnamed stream closes at the end of this
                 // statement, before the time is shifted; a later flush would set the time anew.
                 std::fstream(server, std::ios::in | std::ios::out | std::ios::binary) << std::string(bytes.size(), 'x');
                 shift_modification_time(server);
               },
               true, "audio.cpp engine checksum mismatch"},
        Change{"touched",
               [](const fs::path& server, const std::string&) { shift_modification_time(server); }, true, ""},
        Change{"replaced_by_a_copy",
               [](const fs::path& server, const std::string& bytes) {
                 // The same bytes in a different file: the rename puts the copy in the server's
                 // place under the old name.
                 write_file(server.parent_path() / "copy", bytes, true);
                 fs::rename(server.parent_path() / "copy", server);
               },
               true, ""},
        Change{"grown",
               [](const fs::path& server, const std::string&) {
                 std::ofstream(server, std::ios::app | std::ios::binary) << "x";
               },
               false, "Wrong audio.cpp engine size"},
        // The digest is kept, not the verdict: a record of other bytes
        // refuses the same file without hashing it again.
        Change{"record_of_other_bytes",
               [](const fs::path& server, const std::string& bytes) {
                 Asset other;
                 other.sha256 = sha256_hex(std::string(bytes.size(), 'y'));
                 other.binary_size = bytes.size();
                 ASSERT_TRUE(write_record(server.parent_path(), other));
               },
               false, "audio.cpp engine checksum mismatch"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tunewick::audio_install
