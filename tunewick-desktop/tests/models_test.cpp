// The download manager: requests, resolution, failures and the status a
// download moves through, with real downloads from a loopback hub.
#include "tunewick-desktop/models.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "shared/settings.hpp"
#include "shared/tests/small_disk.hpp"
#include "shared/tests/support.hpp"
#include "tunewick-desktop/download_folder.hpp"
#include "tunewick-desktop/writable.hpp"
#include "tunewick-desktop/tests/acquire_desk.hpp"

namespace tunewick_desktop::models {
namespace {

using namespace test_acquire;
using tunewick::Error;
using tunewick::json::Value;
using tunewick::test_support::eventually;
using tunewick::test_support::js;

// The error is the whole message and is compared for equality, so a change of wording in the
// reader shows up here.
struct RequestCase {
  const char* name;
  std::string text;
  std::string error;
};

class RequestParse : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestParse, RefusesWithTheReadersWords) {
  auto parsed = Request::parse(GetParam().text);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), GetParam().error);
}

// The fields a request needs besides its path, kept without braces so that a case can join them to
// the one field it gets wrong.
const std::string kRequired = R"("source": "auto", "sheetsage2": false, "addons_only": true)";

// The message names the offending value and not its container: for "audiocpp": [1] it speaks of
// the integer `1`, not of the list.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestParse,
    ::testing::Values(RequestCase{"missing_path", "{" + kRequired + "}", "missing field `path`"},
                      RequestCase{"duplicate", R"({"path": "a", "path": "b", )" + kRequired + "}", "duplicate field `path`"},
                      RequestCase{"wrong_type", R"({"path": 5, )" + kRequired + "}",
                                  "invalid type: integer `5`, expected a string"},
                      RequestCase{"ids_not_texts", R"({"path": "", "audiocpp": [1], )" + kRequired + "}",
                                  "invalid type: integer `1`, expected a string"},
                      RequestCase{"not_an_object", "[]", "invalid type: sequence, expected struct Request"}),
    [](const auto& info) { return std::string(info.param.name); });

// A null counts as an absent option. The path keeps its spaces at this stage; parsing does not
// trim it.
TEST(RequestParse, AcceptsNullsAndIgnoresUnknownKeys) {
  auto parsed = Request::parse(R"({"path": " /m ", "precision": null, "token": null, "orv_vae": null, "extra": 1, )" +
                               kRequired + "}");
  ASSERT_TRUE(parsed) << parsed.error().chain_text();
  EXPECT_EQ(parsed->path, " /m ");
  EXPECT_FALSE(parsed->token);
  EXPECT_TRUE(parsed->addons_only);
}

// The expected text is the complete JSON, so the order of the keys, the nulls and the absence of
// further fields are all checked.
struct FailureCase {
  const char* name;
  Error error;
  std::string expected;
};

// The status is 401 whatever the token flag says, so the flag alone separates "private" from
// "forbidden" in the cases below.
Error refusal(std::string endpoint, bool token) {
  tunewick::fetch::Refused detail;
  detail.endpoint = std::move(endpoint);
  detail.repository = "org/models";
  detail.status = 401;
  detail.token = token;
  return tunewick::fetch::refused(std::move(detail));
}

// The context wraps the typed error, so the classification has to find the type beneath it while
// the message keeps the "Listing: " prefix.
Error no_answer(std::string endpoint) {
  tunewick::fetch::Unreachable detail;
  detail.endpoint = std::move(endpoint);
  detail.reason = "Couldn't connect to server";
  return tunewick::fetch::unreachable(std::move(detail)).context("Listing");
}

// Both sizes are in bytes. The message rounds them to GiB, while the status keeps them exact.
Error no_room(std::string folder, std::uint64_t needed, std::uint64_t free) {
  tunewick::fetch::NoRoom detail;
  detail.folder = std::move(folder);
  detail.needed = needed;
  detail.free = free;
  return tunewick::fetch::no_room(std::move(detail)).context("Downloading");
}

// The folder travels apart from the words because they can differ: the case below names /mnt/ro in
// its message and /mnt/ro/models as the folder.
Error closed(std::string folder, std::string words) {
  writable::Unwritable detail;
  detail.folder = std::move(folder);
  return Error::typed(std::move(detail), std::move(words));
}

class Failure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(Failure, ClassifiesByTypeAndEndpoint) { EXPECT_EQ(failure(GetParam().error).dump(), GetParam().expected); }

// In space_measured, 2254857830 bytes are 2.1 GiB and 322122547 bytes are 0.3 GiB. A quota error
// from the system is also "space", but nothing was measured, so its room is null. The source is
// filled only where the error carries a hub's endpoint.
INSTANTIATE_TEST_SUITE_P(
    Cases, Failure,
    ::testing::Values(
        FailureCase{"private", refusal("https://huggingface.co", false),
                    R"({"kind":"private","source":"huggingface","message":"https://huggingface.co did not give access to org/models (HTTP 401). The repository is private or does not exist there; a token is needed."})"},
        FailureCase{"forbidden_modelscope", refusal("https://www.modelscope.cn", true),
                    R"({"kind":"forbidden","source":"modelscope","message":"https://www.modelscope.cn did not give access to org/models (HTTP 401). The token may not be allowed to read this repository."})"},
        FailureCase{"unreachable_wrapped", no_answer("https://www.modelscope.cn"),
                    R"({"kind":"unreachable","source":"modelscope","message":"Listing: Could not reach https://www.modelscope.cn: Couldn't connect to server"})"},
        FailureCase{"other", Error("disk full").context("Writing"),
                    R"({"kind":"other","source":null,"message":"Writing: disk full"})"},
        FailureCase{"space_measured", no_room("/home/me/models", 2254857830, 322122547),
                    R"({"kind":"space","source":null,"message":"Downloading: /home/me/models has 0.3 GiB free and the models need 2.1 GiB more","room":{"folder":"/home/me/models","needed":2254857830,"free":322122547}})"},
        FailureCase{"space_unmeasured", Error::system(EDQUOT).context("Cannot write /m/x.part"),
                    R"({"kind":"space","source":null,"message":"Cannot write /m/x.part: Disk quota exceeded","room":null})"},
        FailureCase{"unwritable", closed("/mnt/ro/models", "No file can be made in /mnt/ro: Read-only file system"),
                    R"({"kind":"unwritable","source":null,"message":"No file can be made in /mnt/ro: Read-only file system","folder":"/mnt/ro/models"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// The base class is built before the downloads member, so the context is ready when the manager is
// created from it. Tests that need another context change a copy and create a new manager from
// that.
class Downloading : public Desk {
 protected:
  std::shared_ptr<Downloads> downloads = Downloads::create(context);

  // Read as JSON so that tests see the field names and nulls a reader of the status gets.
  Value status() { return *downloads->status().to_json(); }
  // Starts and waits for the end; the final status.
  Value run(const Request& request) {
    // The start returns while the transfer goes on, so the end is found by polling. The 60 seconds
    // are only a limit: if they pass, the failure is recorded and the unfinished status is
    // returned.
    downloads->start(request);
    EXPECT_TRUE(eventually([&] { return !downloads->status().running; }, std::chrono::seconds(60)));
    return status();
  }
  // Collects the header of each request whose target contains the part, in the order the hub lists
  // them. An empty entry means the request carried no authorization. Requests of earlier runs in
  // the same test are included, which is why callers pick front() or back().
  std::vector<std::string> authorizations(const std::string& part) {
    std::vector<std::string> found;
    for (const auto& seen : hub.seen()) {
      if (seen.target.find(part) != std::string::npos) found.push_back(seen.authorization);
    }
    return found;
  }
};

TEST_F(Downloading, StartsIdleAndEndsDoneWithTheFilesInPlace) {
  // The whole idle status is pinned here, so a new or renamed field has to be entered in this text
  // too.
  EXPECT_EQ(status().dump(),
            R"({"running":false,"done":false,"stopped":false,"error":null,"path":null,"progress":{"file":"","checking":false,"files_done":0,"files":0,"bytes_done":0,"bytes":0,"retries":0},"installing":null})");
  Value end = run(request());
  EXPECT_EQ(end["done"], Value(true)) << end.dump();
  EXPECT_EQ(end["error"], Value());
  // The request's folder is reported as the path once resolution has succeeded; the next test
  // shows it stays null otherwise.
  EXPECT_EQ(end["path"], Value(world.models().string()));
  EXPECT_EQ(end["progress"]["files_done"], Value(3));
  EXPECT_EQ(read_file(world.models() / "dit/model.bin"), std::string(2000, 'd'));
  EXPECT_FALSE(fs::exists(world.models() / "unused"));
}

TEST_F(Downloading, AFailedResolutionLeavesNoPath) {
  // A language model without a DiT cannot be resolved, so the download ends before it has a folder
  // to report.
  Value end = run(request(R"(, "orv_lm": "4B")"));
  EXPECT_EQ(end["error"].dump(), R"({"kind":"other","source":null,"message":"Select both an Orvane LM and DiT"})");
  EXPECT_EQ(end["path"], Value());
  EXPECT_EQ(end["done"], Value(false));
  EXPECT_EQ(end["running"], Value(false));
}

TEST_F(Downloading, AFolderWithoutRoomEndsAsSpaceWithTheFolderAndItsNumbers) {
  // The models folder becomes a file system of 1 MiB, too small for the 3 MiB file published
  // below.
  tunewick::testing::SmallDisk disk(world.models(), "1m");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  publish({{"lm/model.bin", std::string(3 << 20, 'l')}, {"dit/model.bin", std::string(2000, 'd')},
           {"decoder/model.bin", std::string(1000, 'c')}});
  Value end = run(request());
  Value error = end["error"];
  EXPECT_EQ(error["kind"], Value("space")) << end.dump();
  EXPECT_EQ(error["source"], Value());
  EXPECT_EQ(error["room"]["folder"], Value(world.models().string()));
  // The need is the sum over all three files: 3145728 + 2000 + 1000 = 3148728 bytes.
  EXPECT_EQ(error["room"]["needed"], Value((3 << 20) + 3000));
  // A missing number turns into the largest possible value and so fails the limit. The folder can
  // have at most the 1 MiB it was made with.
  EXPECT_LE(error["room"]["free"].as_u64().value_or(~0ull), 1ull << 20) << end.dump();
  EXPECT_EQ(end["done"], Value(false));
  // The room is compared with the need before the first transfer, so a download that cannot fit
  // costs no traffic.
  EXPECT_TRUE(authorizations("model.bin").empty()) << "no file was fetched";
}

TEST_F(Downloading, ARefusedListingIsPrivateWithoutTokenAndForbiddenWithOne) {
  hub.listing("org/models", "");
  env.set("TUNEWICK_MODEL_REPOSITORY", "org/secret");
  // The hub refuses both runs with the same status, so the different kinds can only come from the
  // token in the second request.
  hub.refuse_with(401);
  EXPECT_EQ(run(request())["error"]["kind"], Value("private"));
  Value forbidden = run(request(R"(, "token": "hf-secret-1")"));
  EXPECT_EQ(forbidden["error"]["kind"], Value("forbidden"));
  EXPECT_EQ(forbidden["error"]["source"], Value("huggingface"));
  // The token went to the hub it was given for and nowhere into the status.
  EXPECT_EQ(authorizations("/tree/").back(), "Bearer hf-secret-1");
  // The search covers the whole status, messages included, and not just the fields likely to hold
  // a token.
  EXPECT_EQ(forbidden.dump().find("hf-secret-1"), std::string::npos);
}

TEST_F(Downloading, TheAutomaticChoiceProbesWithoutTheToken) {
  Value end = run(request(R"(, "source": "HuggingFace", "token": "hf-secret-2")"));
  EXPECT_EQ(end["done"], Value(true)) << end.dump();
  auto probes = authorizations("/tree/");
  ASSERT_FALSE(probes.empty());
  EXPECT_EQ(probes.front(), "Bearer hf-secret-2");
  // The flag keeps the loop from passing merely because no probe was sent. A request for "/" is
  // the probe, and it must go out bare even though the listing carries the token.
  bool probed = false;
  for (const auto& seen : hub.seen()) {
    if (seen.target == "/") {
      probed = true;
      EXPECT_EQ(seen.authorization, "");
    }
  }
  EXPECT_TRUE(probed);
  // Without Hugging Face the automatic choice is ModelScope, with the token.
  env.set("HF_ENDPOINT", "http://127.0.0.1:1");
  Value elsewhere = run(request(R"(, "source": "auto", "token": "ms-secret")"));
  // ModelScope does not answer here either, so the run fails, and the source named in the error is
  // what reveals which hub was chosen.
  EXPECT_EQ(elsewhere["error"]["kind"], Value("unreachable"));
  EXPECT_EQ(elsewhere["error"]["source"], Value("modelscope"));
  EXPECT_EQ(elsewhere.dump().find("ms-secret"), std::string::npos);
}

TEST_F(Downloading, AModelScopeTokenNeverReachesHuggingFace) {
  const std::string tts = "tts weights";
  // The weights come from huggingface.co although the request below names ModelScope as its
  // source, so the token belongs to a different host than the file. The size 11 is the length of
  // "tts weights" and must change with it, as the hash does by itself.
  const std::string catalogue = R"({"supertonic": {"recipe": {"family": "supertonic", "kind": "tts", "backend": "cpu"},
      "url": "https://huggingface.co/org/gguf/resolve/)" + std::string(40, 'a') + R"(/st.gguf", "sha256": ")" +
                                tunewick::sha256_hex(tts) + R"(", "size": 11}})";
  write_file(world.target() / "audiocpp_server", world.server);
  write_file(world.target() / "build.json", manifest("supertonic"));
  hub.put("st.gguf", tts);
  // The catalogue of ready-made models is part of the context, so the change needs a new manager.
  Context with_models = context;
  with_models.audio.ready_made = catalogue;
  downloads = Downloads::create(with_models);
  Value end = run(request(R"(, "source": "modelscope", "addons_only": true, "token": "ms-secret", "audiocpp": ["supertonic"])"));
  EXPECT_EQ(end["done"], Value(true)) << end.dump();
  EXPECT_EQ(read_file(world.models() / "audio.cpp/st.gguf"), tts);
  // The dot in the file name arrives percent-encoded, so a search for "st.gguf" would find
  // nothing.
  auto sent = authorizations("st%2Egguf");
  // Without this the loop below would pass on an empty list and prove nothing.
  ASSERT_FALSE(sent.empty());
  for (const std::string& header : sent) EXPECT_EQ(header, "");
  EXPECT_TRUE(authorizations("/tree/").empty());  // nothing listed with addons_only
}

// What the set-up cannot vouch for stays in view once it is done: the
// packages SheetSage2's own requirements leave unpinned.
TEST_F(Downloading, AnAddOnSetUpEndsWithTheNoteOnItsUnpinnedRequirements) {
  // Two lines are pinned with "==". The bare names torch and torchaudio are not, and
  // "mir_eval>=0.7" sets only a lower bound, so these three are the ones the final note lists.
  const std::string requirements = "torch\ntorchaudio\ntransformers==4.46.3\nmir_eval>=0.7\npretty_midi==0.2.10\n";
  hub.put_in("o/sheetsage2", "requirements.txt", requirements);
  hub.put_in("o/mert", "config.json", "{}");
  // Two entries share one id, so a single add-on is fetched from two repositories into two
  // directories. The sizes and hashes describe exactly what the hub serves above; "{}" has the
  // size 2.
  addons = tunewick::addons::parse_catalogue(
               R"([{"id":"sheetsage2","repository":"o/sheetsage2","revision":")" + std::string(40, 'a') +
               R"(","directory":"sheetsage2/SheetSage2","files":[{"path":"requirements.txt","size":)" +
               std::to_string(requirements.size()) + R"(,"sha256":")" + tunewick::sha256_hex(requirements) +
               R"("}]},{"id":"sheetsage2","repository":"o/mert","revision":")" + std::string(40, 'a') +
               R"(","directory":"sheetsage2/MERT-v2-FullSong","files":[{"path":"config.json","size":2,"sha256":")" +
               tunewick::sha256_hex("{}") + R"("}]}])")
               .value();
  env.set("TUNEWICK_UV", FAKE_UV);
  env.set("TUNEWICK_RUNTIME_DIR", (world.dir / "runtime").string());
  env.set("UV_TORCH_BACKEND", std::nullopt);
  Value end = run(request(R"(, "addons_only": true, "sheetsage2": true)"));
  ASSERT_EQ(end["done"], Value(true)) << end.dump();
  EXPECT_EQ(read_file(world.models() / "sheetsage2/ready"), "ready");
  // This field is null while idle and otherwise speaks of a set-up under way. Here it must outlast
  // the end of the download, since the note is meant for reading afterwards.
  EXPECT_EQ(end["installing"],
            Value("SheetSage2's requirements leave torch, torchaudio, mir_eval unpinned: uv installed the versions the "
                  "package index offered, so that code is trusted as the index serves it."));
}

TEST_F(Downloading, AStopEndsStoppedAndTheNextStartContinues) {
  // At 20 milliseconds of pacing, 3 MiB last long enough for the stop to land in the middle of the
  // file.
  const std::string big(3 << 20, 'b');
  publish({{"lm/model.bin", big}, {"dit/model.bin", "d"}, {"decoder/model.bin", "c"}});
  hub.pace(std::chrono::milliseconds(20));
  downloads->start(request());
  // Waiting for bytes alone is not enough, because a file being checked can move the progress too.
  // The stop has to fall within a transfer to leave something to continue.
  ASSERT_TRUE(eventually([&] { return downloads->status().progress.bytes_done > 0 && !downloads->status().progress.checking; },
                         std::chrono::seconds(30)));
  // A second start while one runs changes nothing.
  downloads->start(request(R"(, "orv_lm": "4B")"));
  // The second request could not even be resolved, so had it been taken up, the running download
  // would have been replaced by an error.
  EXPECT_TRUE(downloads->status().running);
  // Cancelling only asks for the end; the worker notices it later, so the status is read after
  // running has turned false.
  downloads->cancel();
  ASSERT_TRUE(eventually([&] { return !downloads->status().running; }, std::chrono::seconds(30)));
  Value stopped = status();
  EXPECT_EQ(stopped["stopped"], Value(true));
  EXPECT_EQ(stopped["error"], Value());
  EXPECT_EQ(stopped["done"], Value(false));
  const auto reached = stopped["progress"]["bytes_done"].as_u64();

  hub.pace(std::chrono::milliseconds(0));
  Value done = run(request());
  EXPECT_EQ(done["done"], Value(true)) << done.dump();
  // A new start clears the mark of the earlier stop.
  EXPECT_EQ(done["stopped"], Value(false));
  EXPECT_EQ(read_file(world.models() / "lm/model.bin"), big);
  // Keeps the last range asked for the large file. Its first request had none, so a range shows
  // that the second run resumed.
  std::string range;
  for (const auto& seen : hub.seen()) {
    if (seen.target.find("lm/model") != std::string::npos && !seen.range.empty()) range = seen.range;
  }
  ASSERT_FALSE(range.empty());
  // The first six characters are "bytes=". From "bytes=1048576-" the rest is "1048576-", and
  // stoull stops at the dash.
  EXPECT_GT(std::stoull(range.substr(6)), 0u);
  // Resuming a little earlier than the status had counted is harmless, but a start beyond it would
  // leave a gap in the file.
  EXPECT_LE(std::stoull(range.substr(6)), *reached);
}

// The folder a download goes into is noted before its transfer ends, so a
// program that ends in the middle (its window closed) leaves it for the next
// start; the latest download's folder is the one noted.
TEST_F(Downloading, NotesItsFolderBeforeTheTransferEnds) {
  publish({{"lm/model.bin", std::string(3 << 20, 'b')}, {"dit/model.bin", "d"}, {"decoder/model.bin", "c"}});
  hub.pace(std::chrono::milliseconds(20));
  // Nothing is noted beforehand, so the folder found later must come from this download.
  EXPECT_EQ(download_folder::recalled(), std::nullopt);
  const fs::path typed = world.dir / "typed models";
  // Dumping the path as a JSON value adds the quotes and any escapes, so it can be pasted into the
  // request.
  downloads->start(request(R"(, "path": )" + Value(typed.string()).dump()));
  ASSERT_TRUE(eventually([&] { return downloads->status().progress.bytes_done > 0; }, std::chrono::seconds(30)));
  // Read before the folder is looked up, this shows that the note was not left to the end of the
  // transfer.
  EXPECT_TRUE(downloads->status().running);
  EXPECT_EQ(download_folder::recalled(), typed.string());
  downloads->cancel();
  ASSERT_TRUE(eventually([&] { return !downloads->status().running; }, std::chrono::seconds(30)));
  EXPECT_EQ(download_folder::recalled(), typed.string()) << "a stopped download keeps its folder noted";

  hub.pace(std::chrono::milliseconds(0));
  EXPECT_EQ(run(request())["done"], Value(true));
  // The note holds one folder, and the later download has replaced "typed models" with its own.
  EXPECT_EQ(download_folder::recalled(), world.models().string());
}

// A stop that finds nothing running must not be remembered, or the start after it would end at
// once as stopped.
TEST_F(Downloading, AStopWithNothingRunningChangesNothing) {
  downloads->cancel();
  EXPECT_EQ(status()["running"], Value(false));
  EXPECT_EQ(status()["stopped"], Value(false));
  EXPECT_EQ(run(request())["done"], Value(true));
}

TEST_F(Downloading, AWorkerThatCannotStartEndsTheDownload) {
  Context refusing = context;
  // This is the exception std::thread throws when the system has no thread to give. It must not
  // leave the status stuck at running, where the next start would be ignored.
  refusing.spawn = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  downloads = Downloads::create(refusing);
  downloads->start(request());
  // No waiting is needed, because the failure happens inside start() itself.
  Value end = status();
  EXPECT_EQ(end["running"], Value(false));
  EXPECT_EQ(end["error"]["kind"], Value("other"));
  // A result of 0 from rfind with position 0 means "begins with". The system's own words follow
  // and are not compared.
  EXPECT_EQ(end["error"]["message"].as_string()->rfind("Could not start the download: ", 0), 0u) << end.dump();
}

TEST_F(Downloading, ABlankFolderMeansTheDefaultOne) {
  auto spaces = Request::parse(R"({"path": "   ", "source": "huggingface", "sheetsage2": false, "addons_only": false})");
  Value end = run(*spaces);
  // The status reports the folder really used, not the blank text of the request, and the file
  // check confirms that the models went there.
  EXPECT_EQ(end["path"], Value((world.dir / "data/tunewick/models").string()));
  EXPECT_TRUE(fs::is_regular_file(world.dir / "data/tunewick/models/lm/model.bin"));
}

TEST_F(Downloading, TheEngineInstallsFirstWhenAReadyMadeModelNeedsIt) {
  const std::string tts = "tts weights";
  world.describe("supertonic");
  Context packaged = context;
  packaged.audio.host = world.host();
  // This entry has a fixed size and a hash of the same weights the hub will serve later, so the
  // second run can complete without touching the catalogue.
  packaged.audio.ready_made = R"({"supertonic": {"recipe": {"family": "supertonic", "kind": "tts", "backend": "cpu"},
      "url": "https://huggingface.co/org/gguf/resolve/)" + std::string(40, 'a') + R"(/st.gguf", "sha256": ")" +
                              tunewick::sha256_hex(tts) + R"(", "size": 11}})";
  downloads = Downloads::create(packaged);
  // The model is not on the hub yet: the download fails at it, after the
  // engine, which comes first, is in place.
  Value failed = run(request(R"(, "addons_only": true, "audiocpp": ["supertonic"])"));
  // A file the hub does not have, asked for without a token, is reported as "private", whose
  // message covers both possibilities.
  EXPECT_EQ(failed["error"]["kind"], Value("private")) << failed.dump();
  // The engine stays installed although the download as a whole failed, so a retry finds it in
  // place.
  EXPECT_TRUE(audio_engine::ready(world.host()));
  // The model's description is written only after its weights have arrived; otherwise a model that
  // cannot be loaded would appear to be there.
  EXPECT_FALSE(fs::exists(world.models() / "audio.cpp/supertonic.json"));

  hub.put("st.gguf", tts);
  Value done = run(request(R"(, "addons_only": true, "audiocpp": ["supertonic"])"));
  EXPECT_EQ(done["done"], Value(true)) << done.dump();
  // The model's file is the last one shown, which fits the engine having been dealt with before
  // it.
  EXPECT_EQ(done["progress"]["file"], Value("st.gguf"));
  EXPECT_TRUE(fs::is_regular_file(world.models() / "audio.cpp/supertonic.json"));
}

TEST_F(Downloading, TheSavedSeparateBuildKeepsThePendingEngineUninstalled) {
  const std::string tts = "tts weights";
  world.describe("supertonic", {{"supertonic", R"({"family": "supertonic", "tasks": ["tts"],
      "package_defaults": {"download": {"repo": "org/gguf", "kind": "huggingface_snapshot"}},
      "packages": [{"id": "supertonic_3_q8_0", "target_directory": "st", "files": ["st.gguf"]}]})"}});
  // A second build named "mine" lies beside the packaged engine, and the settings below select it
  // by that name as audiocpp_version.
  write_file(world.engine() / "mine/audiocpp_server", world.server);
  write_file(world.engine() / "mine/build.json", manifest("supertonic", "cpu"));
  ASSERT_TRUE(tunewick::settings::merge(js(R"({"launch": {"model": "audiocpp", "audiocpp": "supertonic", "audiocpp_version": "mine"}})")));
  auto loaded = audio_catalog::load(world.resources() / "build.json", audio_catalog::Index{});
  ASSERT_TRUE(loaded);
  // The packages are read again because the describe() call above has changed the build
  // description.
  packages = *loaded;
  hub.put("st.gguf", tts);
  Context packaged = context;
  packaged.audio.host = world.host();
  packaged.audio.ready_made = R"({"supertonic": {"recipe": {"family": "supertonic", "kind": "tts", "backend": "cpu"},
      "url": "https://huggingface.co/org/gguf/resolve/)" + std::string(40, 'a') + R"(/st.gguf", "sha256": ")" +
                              tunewick::sha256_hex(tts) + R"(", "size": 11}})";
  // Resolves the request without downloading, so the decision to keep the engine can be checked
  // apart from its effect.
  auto resolved = wanted(request(R"(, "addons_only": true, "audiocpp": ["supertonic"])"), packaged);
  ASSERT_TRUE(resolved) << resolved.error().chain_text();
  EXPECT_TRUE(resolved->keep_engine);
  downloads = Downloads::create(packaged);
  EXPECT_EQ(run(request(R"(, "addons_only": true, "audiocpp": ["supertonic"])"))["done"], Value(true));
  // The same request installs the engine in the test before. Here the saved build serves the
  // model, so the download finishes and the packaged engine is still waiting to be installed.
  EXPECT_TRUE(*audio_engine::pending(world.host()));
}

}  // namespace
}  // namespace tunewick_desktop::models
