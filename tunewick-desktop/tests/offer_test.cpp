// The download offer: exactly what is missing, its bytes, the free space,
// and a refusal when it does not fit or the folder cannot take a file.
#include "tunewick-desktop/offer.hpp"

#include <gtest/gtest.h>

#include "shared/tests/support.hpp"
#include "tunewick-desktop/tests/acquire_desk.hpp"

namespace tunewick_desktop::models {
namespace {

using namespace test_acquire;
using tunewick::json::Value;
using tunewick::test_support::js;

// Each test arranges files, the hub's listing or the context, then asks for an offer and compares
// its JSON. ask() and the helpers share one context, so whatever a test changes there must be set
// before it asks.
class Offer : public Desk {
 protected:
  // For offers that must succeed; tests of a refusal call offer() themselves to read its error.
  // EXPECT is used because ASSERT cannot return from a function with a result. After a failure the
  // caller gets a null value, so its own comparisons fail too instead of dereferencing an error.
  Value ask(const Request& request) {
    auto answer = offer(request, context);
    EXPECT_TRUE(answer) << answer.error().chain_text();
    return answer ? *answer : Value();
  }
  // The path is relative to the models folder. The length of the content matters, as the offers
  // count bytes.
  void place(const std::string& path, const std::string& content) { write_file(world.models() / path, content); }
  // The ready-made "supertonic" on an engine installed in its target folder.
  void with_ready_model(const std::string& content) {
    // The server binary and its manifest together make the engine count as installed, which leaves
    // the model as the only thing an offer can still want.
    write_file(world.target() / "audiocpp_server", world.server);
    write_file(world.target() / "build.json", manifest("supertonic"));
    // The digest and size are taken from the content, so a file later placed with the same content
    // is accepted as the finished download. The file's name comes from the end of the URL:
    // st.gguf.
    context.audio.ready_made = R"({"supertonic": {"recipe": {"family": "supertonic", "kind": "tts", "backend": "cpu"},
      "url": "https://huggingface.co/org/gguf/resolve/)" + std::string(40, 'a') + R"(/st.gguf", "sha256": ")" +
                               tunewick::sha256_hex(content) + R"(", "size": )" + std::to_string(content.size()) + "}}";
  }
};

TEST_F(Offer, ListsExactlyTheMissingFoldersAndTheirBytes) {
  // At its full 2000 bytes this folder is complete, so it must be absent from the list of folders
  // while its size still counts in "bytes".
  place("dit/model.bin", std::string(2000, 'd'));
  // Half of the language model arrived before a stop.
  place("lm/model.bin." + tunewick::sha256_hex(std::string(3000, 'l')) + ".part", std::string(1200, 'l'));
  Value answer = ask(request());
  EXPECT_EQ(answer["folders"], js(R"(["lm", "decoder"])"));
  // The partial file is named after the digest of the whole 3000-byte file, not of the 1200 bytes
  // in it, and those bytes are credited: 3000 - 1200 leaves 1800, plus 1000 for the untouched
  // decoder makes 2800.
  EXPECT_EQ(answer["remaining_bytes"], Value(1800 + 1000));
  EXPECT_EQ(answer["bytes"], Value(6000));
  EXPECT_EQ(answer["source"], Value("huggingface"));
  EXPECT_EQ(answer["repository"], Value("org/models"));
  EXPECT_EQ(answer["path"], Value(world.models().string()));
  EXPECT_EQ(answer["unknown_size"], Value(false));
  // The keys are compared as a list, so their order is checked as well as their presence. A new
  // key in the offer must be added here at its place.
  std::vector<std::string> keys;
  for (const auto& [key, value] : *answer.as_object()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "repository", "path", "folders", "unknown_size", "needs_install",
                                            "bytes", "remaining_bytes"}));
}

TEST_F(Offer, EverythingInPlaceStillCountsTheWholeRequest) {
  place("lm/model.bin", std::string(3000, 'l'));
  place("dit/model.bin", std::string(2000, 'd'));
  place("decoder/model.bin", std::string(1000, 'c'));
  Value answer = ask(request());
  EXPECT_EQ(answer["folders"], js("[]"));
  EXPECT_EQ(answer["remaining_bytes"], Value(0));
  // "bytes" is the size of the request, whatever is on the disk: 3000 + 2000 + 1000. Only
  // "remaining_bytes" falls to 0.
  EXPECT_EQ(answer["bytes"], Value(6000));
  EXPECT_EQ(answer["needs_install"], Value(false));
}

TEST_F(Offer, NothingSelectedOffersNothing) {
  // "addons_only" leaves out the hub's folders and no add-on is named, so the selection is empty.
  // The answer then says "huggingface" although the request asked for modelscope.
  Value answer = ask(request(R"(, "addons_only": true, "source": "modelscope")"));
  EXPECT_EQ(answer["folders"], js("[]"));
  EXPECT_EQ(answer["bytes"], Value(0));
  EXPECT_EQ(answer["remaining_bytes"], Value(0));
  EXPECT_EQ(answer["unknown_size"], Value(false));
  EXPECT_EQ(answer["needs_install"], Value(false));
  EXPECT_EQ(answer["source"], Value("huggingface"));
  // An empty selection must not cost a file listing. Other requests to the hub would not fail this
  // check.
  for (const auto& seen : hub.seen()) EXPECT_EQ(seen.target.find("/tree/"), std::string::npos);
}

TEST_F(Offer, APendingEngineComesAfterTheHubFoldersAndAddOns) {
  addons = *tunewick::addons::parse_catalogue(R"([{"id": "yue2", "repository": "org/yue", "revision": "r",
      "directory": "yue2", "files": [{"path": "w.bin", "size": 500, "sha256": ")" + std::string(64, '0') + R"("}]}])");
  // The engine archive's size is known only at run time, so the expected sums use asset.size. No
  // engine is written to the target folder here, which is what makes it pending.
  tunewick::audio_install::Asset asset = world.describe("supertonic");
  context.audio.host = world.host();
  context.audio.ready_made = R"({"supertonic": {"recipe": {"family": "supertonic", "kind": "tts", "backend": "cpu"},
      "url": "https://huggingface.co/org/gguf/resolve/)" + std::string(40, 'a') + R"(/st.gguf", "sha256": ")" +
                             std::string(64, '1') + R"(", "size": 70}})";
  Value answer = ask(request(R"(, "yue2": true, "audiocpp": ["supertonic"])"));
  // The order is part of the check: hub folders, add-on, engine, then the model that runs on that
  // engine. Nothing is on the disk, so both byte counts are the full sum, 6000 + 500 + the engine
  // + 70.
  EXPECT_EQ(answer["folders"], js(R"(["lm", "dit", "decoder", "yue2", "audio.cpp", "supertonic"])"));
  EXPECT_EQ(answer["remaining_bytes"], Value(static_cast<unsigned long long>(6000 + 500 + asset.size + 70)));
  EXPECT_EQ(answer["bytes"], Value(static_cast<unsigned long long>(6000 + 500 + asset.size + 70)));
  EXPECT_EQ(answer["needs_install"], Value(true));
}

TEST_F(Offer, AReadyModelWhoseRecipeIsMissingNeedsOnlyAnInstall) {
  const std::string tts = "tts weights";
  with_ready_model(tts);
  // The weights are complete, so no folder is listed and nothing remains, while "bytes" still
  // reports their 11 bytes. The engine folder has no recipe for the model, and that alone sets
  // "needs_install".
  place("audio.cpp/st.gguf", tts);
  Value answer = ask(request(R"(, "addons_only": true, "audiocpp": ["supertonic"])"));
  EXPECT_EQ(answer["folders"], js("[]"));
  EXPECT_EQ(answer["remaining_bytes"], Value(0));
  EXPECT_EQ(answer["bytes"], Value(static_cast<unsigned long long>(tts.size())));
  EXPECT_EQ(answer["needs_install"], Value(true));
}

TEST_F(Offer, AnUnindexedPackageHasAnUnknownSize) {
  write_file(world.target() / "audiocpp_server", world.server);
  Value spec = js(R"({"family": "ttsfam", "tasks": ["tts"], "package_defaults": {"download": {"repo": "else/where", "kind": "huggingface_snapshot"}},
                      "packages": [{"id": "p", "target_directory": "p", "files": ["p.gguf"]}]})");
  // The empty index leaves the package without a known size. "unknown_size" must then be true,
  // because the two byte counts stay at 0 and would otherwise read as nothing to download.
  audio_catalog::add_package(packages, spec, (*spec["packages"].as_array())[0], "cuda", audio_catalog::Index{});
  Value answer = ask(request(R"(, "addons_only": true, "audiocpp": ["cpp-tts-p"])"));
  EXPECT_EQ(answer["folders"], js(R"(["cpp-tts-p"])"));
  EXPECT_EQ(answer["unknown_size"], Value(true));
  EXPECT_EQ(answer["needs_install"], Value(true));
  EXPECT_EQ(answer["bytes"], Value(0));
  EXPECT_EQ(answer["remaining_bytes"], Value(0));
}

TEST_F(Offer, ASelectionThatDoesNotFitIsRefused) {
  // It has to exceed the free space of whatever disk runs the test. The size appears only in the
  // listing; no such file is made.
  const std::uint64_t huge = 1ull << 52;  // 4 PiB
  hub.listing("org/models", "[" + listed("lm/model.bin", huge, std::string(64, '2')) + ", " +
                                listed("dit/model.bin", 1, std::string(64, '3')) + ", " +
                                listed("decoder/model.bin", 1, std::string(64, '4')) + "]");
  // Called directly, since ask() would count the expected refusal as a test failure.
  auto answer = offer(request(), context);
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().message().find(" GiB free and the models need "), std::string::npos)
      << answer.error().message();
  // The page tells a folder without room apart and shows its numbers.
  Value told = failure(answer.error());
  EXPECT_EQ(told["kind"], Value("space")) << told.dump();
  EXPECT_EQ(told["room"]["folder"], Value(world.models().string()));
  // The other two files are one byte each, so the need is huge + 2: the whole selection is weighed
  // against the free space, not its largest file.
  EXPECT_EQ(told["room"]["needed"], Value(static_cast<unsigned long long>(huge + 2)));
  // A refusal must leave no trace, not even an empty models folder.
  EXPECT_FALSE(fs::exists(world.models()));
}

TEST_F(Offer, AFailedResolutionIsTheOffersFailure) {
  hub.listing("org/models", "");
  // The repository is taken from the environment here, not from the request. The hub's refusal
  // must come out of offer() with its own kind, "forbidden", so the page can tell it from a lack
  // of space.
  env.set("TUNEWICK_MODEL_REPOSITORY", "org/secret");
  auto answer = offer(request(R"(, "token": "t0k3n")"), context);
  ASSERT_FALSE(answer);
  EXPECT_EQ(failure(answer.error())["kind"], Value("forbidden"));
}

// Paths come in the directory's own order, unsorted, so the list suits comparing one folder before
// and after, not a written-out expectation. A folder that cannot be opened gives an empty list
// instead of an exception. Only names are gathered, so changed contents would go unseen.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) found.push_back(entry.path().string());
  return found;
}

struct UnwritableCase {
  const char* name;
  const char* models;   // the models folder, under the test's own folder
  const char* sealed;   // a read-only disk there, or nullptr
  const char* because;  // the system's words in the message
};
void PrintTo(const UnwritableCase& c, std::ostream* os) { *os << c.name; }

// Offer is already a test fixture, so the parameter comes through WithParamInterface;
// TestWithParam would bring in a second testing::Test base.
class UnwritableFolder : public Offer, public ::testing::WithParamInterface<UnwritableCase> {};

// A folder that cannot take a file is told before anything is fetched: by
// its own kind, naming the folder as the request did, with nothing written.
TEST_P(UnwritableFolder, IsRefusedBeforeTheDownloadWithNothingWritten) {
  const UnwritableCase& c = GetParam();
  // Filled only for rows that name a sealed folder. Where mounting is not possible those rows are
  // skipped, while the row that puts a folder under a plain file still runs.
  std::optional<ReadOnlyDisk> disk;
  if (c.sealed) {
    disk.emplace(world.dir / c.sealed);
    if (!disk->seal()) GTEST_SKIP() << "mounting a tmpfs needs root";
  }
  // Written before the listing below is taken, or it would show up as something the offer had
  // made.
  write_file(world.dir / "a-file", "not a folder");
  const fs::path models = world.dir / c.models;
  const std::vector<std::string> before = entries(world.dir.path());
  // dump() turns the path into a quoted and escaped JSON string, so it can be joined into the
  // request text.
  auto answer = offer(request(R"(, "path": )" + Value(models.string()).dump()), context);
  ASSERT_FALSE(answer) << answer->dump();
  Value told = failure(answer.error());
  EXPECT_EQ(told["kind"], Value("unwritable")) << told.dump();
  // Null, because the fault lies with the folder and not with a download source.
  EXPECT_EQ(told["source"], Value());
  EXPECT_EQ(told["folder"], Value(models.string()));
  EXPECT_NE(told["message"].as_string()->find(c.because), std::string::npos) << told.dump();
  EXPECT_EQ(entries(world.dir.path()), before);
}

// In the second row neither "new" nor "models" exists, so the fault is found at an ancestor, "ro",
// yet the message must still name the full folder asked for. In the third an ancestor is a regular
// file, which the system reports as "Not a directory".
INSTANTIATE_TEST_SUITE_P(
    Table, UnwritableFolder,
    ::testing::Values(UnwritableCase{"a_read_only_disk", "models", "models", "Read-only file system"},
                      UnwritableCase{"a_folder_to_make_on_a_read_only_disk", "ro/new/models", "ro", "Read-only file system"},
                      UnwritableCase{"a_folder_to_make_under_a_file", "a-file/models", nullptr, "Not a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

// A read-only folder that already holds everything needs nothing written:
// it is offered as complete, not refused.
TEST_F(Offer, AReadOnlyFolderWithEverythingInPlaceIsComplete) {
  // The order matters: mount, fill while the disk is still writable, then seal. Once the mount has
  // worked a failed seal is a real failure, so it is asserted and not skipped.
  ReadOnlyDisk disk(world.models());
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  place("lm/model.bin", std::string(3000, 'l'));
  place("dit/model.bin", std::string(2000, 'd'));
  place("decoder/model.bin", std::string(1000, 'c'));
  ASSERT_TRUE(disk.seal());
  Value answer = ask(request());
  EXPECT_EQ(answer["folders"], js("[]"));
  EXPECT_EQ(answer["remaining_bytes"], Value(0));
  EXPECT_EQ(answer["needs_install"], Value(false));
}

}  // namespace
}  // namespace tunewick_desktop::models
