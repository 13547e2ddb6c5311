// `tunewick download` run as a user runs it, against the loopback hub: what
// it reports, fetches, refuses and leaves, how it stops and resumes, and
// where a hub token may go.
#include <signal.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include "shared/tests/file_server.hpp"
#include "tunewick/tests/download_fixture.hpp"
#include "tunewick/tests/terminal_screen.hpp"

namespace tunewick::test_download {
namespace {

using test_support::eventually;
using test_support::occurrences;
using test_support::slurp;

// Case-sensitive substring search; an empty part is found in every text.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The partial files left under a folder.
std::vector<fs::path> partials(const fs::path& folder) {
  // Searches every level below the folder and knows a partial file only by its .part extension.
  std::vector<fs::path> found;
  // A folder that does not exist yet sets ec and gives an empty list instead of an exception. The
  // polling tests need this, because they start looking before the program has created its models
  // folder.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().extension() == ".part") found.push_back(it->path());
  }
  return found;
}

// Adds up the sizes of the partial files, or gives 0 when there are none or the folder is missing.
// While the child runs, this is its progress. After it has ended, it is the offset at which the
// next run should resume, provided that a single file holds the partial bytes.
std::uintmax_t partial_bytes(const fs::path& folder) {
  std::uintmax_t bytes = 0;
  for (const fs::path& part : partials(folder)) bytes += fs::file_size(part);
  return bytes;
}

TEST_F(Downloading, FetchesVerifiesReportsAndRecordsTheFolder) {
  publish_product();
  const Ran ran = run("download", {"download", "--models", models().string()});
  ASSERT_EQ(ran.code, 0) << ran.err;
  // Standard output is compared whole: it carries the result line alone, while the plan and the
  // progress go to standard error.
  EXPECT_EQ(ran.out, "Models are in " + models().string() + "\n");
  EXPECT_EQ(slurp(models() / "lm/model.safetensors"), std::string(300000, 'l'));
  EXPECT_EQ(slurp(models() / "decoder/model.safetensors"), std::string(100000, 'c'));
  EXPECT_TRUE(partials(models()).empty());
  // The fixture starts without a settings file, so this value can only have been written by the
  // program.
  EXPECT_EQ(settings()["models"], json::Value(models().string()));

  // The four published files come to 300009 + 200000 + 100000 = 600009 bytes, about 0.0006 GiB,
  // which one decimal shows as 0.0.
  EXPECT_TRUE(has(ran.err, "Source   " + hub.endpoint() + " (org/models)\nFolder   " + models().string() +
                               "\nModels   lm, dit, decoder · 0.0 GiB, 0.0 GiB still to download\n"))
      << ran.err;
  // The content {"lm": 1} is 9 characters long, hence the 9 bytes.
  EXPECT_TRUE(has(ran.err, "  lm/config.json: missing (9 bytes)\n")) << ran.err;
  // Standard error is a file here: plain lines, no cursor movement.
  EXPECT_FALSE(has(ran.err, "\x1b")) << ran.err;
  EXPECT_FALSE(has(ran.err, "\r")) << ran.err;
  // Two decimals still round 600009 bytes to 0.00 GiB, so the percentage is the part of this line
  // that shows completion.
  EXPECT_TRUE(has(ran.err, "100.0%  0.00 / 0.00 GiB")) << ran.err;
  // The automatic choice asked Hugging Face's endpoint first.
  ASSERT_FALSE(hub.seen().empty());
  EXPECT_EQ(hub.seen().front().target, "/");
}

struct DryRunCase {
  const char* name;
  bool json;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in its
// messages instead of the raw bytes of the struct. The other parameter types below do the same.
void PrintTo(const DryRunCase& c, std::ostream* os) { *os << c.name; }

// Deriving from the fixture gives each case its own root folder, hub and environment, so the cases
// do not see one another's downloads or requests.
class DryRun : public Downloading, public ::testing::WithParamInterface<DryRunCase> {};

TEST_P(DryRun, OnACompleteFolderFetchesNothingAndLeavesTheSettings) {
  publish_product();
  ASSERT_EQ(run("first", {"download", "--models", models().string()}).code, 0);
  // The first run recorded its models folder. Emptying the settings again means that a write by
  // the dry run would show up as a difference from the empty object.
  save_settings("{}");
  // The hub's records also include the first run, so the count is taken here and compared
  // afterwards. File downloads have /resolve/ in their target and the listing does not, so a dry
  // run may still ask for the listing.
  const std::size_t before = requests("/resolve/").size();
  std::vector<std::string> args = {"download", "--models", models().string(), "--dry-run"};
  if (GetParam().json) args.push_back("--json");
  const Ran ran = run("dry", args);
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(requests("/resolve/").size(), before) << "no file is fetched";
  EXPECT_EQ(settings(), json::Value::object());
  if (GetParam().json) {
    EXPECT_EQ(ran.err, "");
    auto doc = json::parse(ran.out);
    ASSERT_TRUE(doc) << ran.out;
    EXPECT_EQ((*doc)["downloaded"], json::Value(false));
    EXPECT_EQ((*doc)["remaining_bytes"], json::Value(0));
    EXPECT_EQ((*doc)["missing"], json::Value::array());
    EXPECT_EQ((*doc)["precision"], json::Value("bf16"));
    // The first line break being the last character means that there is none inside the document
    // and exactly one at its end.
    EXPECT_EQ(ran.out.find('\n'), ran.out.size() - 1) << "one compact document";
  } else {
    EXPECT_EQ(ran.out, "");
    // Rounding would hide a small remainder here: 300000 bytes still to fetch would also read 0.0
    // GiB. The check for missing lines that follows is the exact one.
    EXPECT_TRUE(has(ran.err, ", 0.0 GiB still to download\n")) << ran.err;
    EXPECT_FALSE(has(ran.err, ": missing (")) << ran.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DryRun, ::testing::Values(DryRunCase{"Text", false}, DryRunCase{"Json", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// One lm file, six dit parts and one decoder file make eight missing files. The list shows lm and
// parts 1 to 5, which leaves part 6 and the decoder file as the "2 other files".
TEST_F(Downloading, ADryRunListsSixOfEightMissingFilesAndCountsTheRest) {
  std::vector<HubFile> files = {{"lm/model.safetensors", "m"}};
  for (int i = 1; i <= 6; ++i) files.push_back({fmt::format("dit/part-{}.bin", i), std::string(10, 'x')});
  files.push_back({"decoder/model.safetensors", "d"});
  publish_product(files);
  const Ran ran = run("dry", {"download", "--models", models().string(), "--dry-run"});
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(occurrences(ran.err, ": missing ("), 6u) << ran.err;
  // Both lines are searched for as one text, which also fixes their order: lm comes before dit,
  // with nothing in between.
  EXPECT_TRUE(has(ran.err, "  lm/model.safetensors: missing (1 bytes)\n  dit/part-1.bin: missing (10 bytes)\n")) << ran.err;
  EXPECT_TRUE(has(ran.err, "  dit/part-5.bin: missing (10 bytes)\n  … and 2 other files\n")) << ran.err;
}

TEST_F(Downloading, AFileThatDoesNotMatchItsDigestIsRemovedAndNeverReportedDone) {
  publish_product();
  // The hub serves other bytes of the listed size.
  hub.put_in("org/models", "dit/model.safetensors", std::string(200000, 'X'));
  const Ran ran = run("bad", {"download", "--models", models().string()});
  EXPECT_EQ(ran.code, 1);
  // The whole line is expected: it names the file relative to the models folder and says both that
  // the file is gone and what to do next.
  EXPECT_TRUE(has(ran.err, "Error: dit/model.safetensors did not match its checksum and was removed; download it again\n"))
      << ran.err;
  EXPECT_EQ(ran.out, "") << "never reported as done";
  EXPECT_FALSE(fs::exists(models() / "dit/model.safetensors"));
  // A partial file may remain only in the lm folder. One left in dit could make the next run
  // continue from the rejected bytes.
  for (const fs::path& part : partials(models())) EXPECT_EQ(part.parent_path().filename(), "lm") << part;
  // The folder is recorded only once a download has succeeded, so after this failure the settings
  // must have no models key.
  EXPECT_TRUE(settings().find("models") == nullptr) << settings().dump();

  // Once the hub serves the right bytes, a repeat completes.
  hub.put_in("org/models", "dit/model.safetensors", std::string(200000, 'd'));
  const Ran again = run("good", {"download", "--models", models().string()});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(slurp(models() / "dit/model.safetensors"), std::string(200000, 'd'));
}

TEST_F(Downloading, ARefusedListingSaysWhichTokenToSet) {
  // The hub refuses before any listing can be read, so the repository needs no published files.
  hub.refuse_with(401);
  set("TUNEWICK_MODEL_REPOSITORY", "org/private");
  // Naming the source leaves the automatic choice out of the test, so the refusal has to be
  // reported for this hub rather than answered by trying the other one.
  const Ran ran = run("refused", {"download", "--source", "huggingface", "--models", models().string()});
  EXPECT_EQ(ran.code, 1);
  // Standard error is compared whole, so no plan or progress line may come before the refusal.
  EXPECT_EQ(ran.err, "Error: " + hub.endpoint() +
                         " did not give access to org/private (HTTP 401). The repository is private or does not exist "
                         "there; a token is needed.\nSet HF_TOKEN to a token that can read the repository, or choose "
                         "the other hub with --source.\n");
}

TEST_F(Downloading, TheAutomaticSourceTurnsToModelScopeWhenHuggingFaceIsUnreachable) {
  set("HF_ENDPOINT", "http://127.0.0.1:1");
  const Ran ran = run("auto", {"download", "--models", models().string(), "--dry-run"});
  EXPECT_EQ(ran.code, 1);
  // Both hubs point at port 1 of the loopback address here, and only the scheme tells them apart:
  // the Hugging Face endpoint was given as http, so https in the message shows that ModelScope was
  // tried. The reason after the colon is left open.
  EXPECT_TRUE(has(ran.err, "Error: Could not reach https://127.0.0.1:1: ")) << ran.err;
}

TEST_F(Downloading, AFamilyFromModelScopeIsRefusedBeforeAnyRequest) {
  const Ran ran = run("refused", {"download", "--model", "yue2", "--source", "modelscope"});
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.err,
            "Error: Orvane and YuE2 weights are available from Hugging Face. Use --source huggingface\n");
  // Not even the reachability probe may have been sent: the combination is refused from the
  // arguments alone.
  EXPECT_TRUE(hub.seen().empty());
}

struct PrecisionCase {
  const char* name;
  // Without a value the variable stays unset, as the fixture leaves it; this is a different case
  // from setting it to "0" or "1".
  std::optional<std::string> auto_config;  // TUNEWICK_AUTO_CONFIG
  std::vector<std::string> extra;
  const char* precision;
  const char* folder;
};

void PrintTo(const PrecisionCase& c, std::ostream* os) { *os << c.name; }

class Precision : public Downloading, public ::testing::WithParamInterface<PrecisionCase> {};

// The computer's plan (24 GiB: bf16) against a saved manual choice of int8.
TEST_P(Precision, FollowsTheSavedManualChoiceOnlyWithAutomaticConfiguration) {
  const PrecisionCase& c = GetParam();
  gpu();
  // A folder is published for each precision that a case can lead to, so a wrong choice shows up
  // as a wrong answer and not as a missing folder.
  publish_product({{"lm/model.safetensors", "a"}, {"lm-int8/model.safetensors", "b"}, {"lm-fp8/model.safetensors", "f"},
                   {"dit/model.safetensors", "c"}, {"decoder/model.safetensors", "d"}});
  save_settings(R"({"launch":{"mode":"manual","precision":"int8"}})");
  if (c.auto_config) set("TUNEWICK_AUTO_CONFIG", *c.auto_config);
  std::vector<std::string> args = {"download", "--models", models().string(), "--dry-run", "--json"};
  // The case's own options go last, after the arguments that the cases share.
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  const Ran ran = run("dry", args);
  ASSERT_EQ(ran.code, 0) << ran.err;
  auto doc = json::parse(ran.out);
  ASSERT_TRUE(doc) << ran.out;
  EXPECT_EQ((*doc)["precision"], json::Value(std::string(c.precision)));
  // as_array gives a pointer, so the next line tests it before looking at the first folder.
  const json::Array* folders = (*doc)["folders"].as_array();
  ASSERT_TRUE(folders && !folders->empty()) << ran.out;
  // The language model's folder comes first in the list and is the one whose name depends on the
  // precision.
  EXPECT_EQ(folders->front(), json::Value(std::string(c.folder))) << ran.out;
}

// The saved choice is int8 and the computer's plan gives bf16, so the result shows which of them
// was followed. With "0" the saved choice is ignored and bf16 comes out; unset or "1" gives int8.
// The last case asks for fp8, which neither of the two would give, so it can only come from the
// command line.
INSTANTIATE_TEST_SUITE_P(
    Table, Precision,
    ::testing::Values(PrecisionCase{"SavedManualChoice", std::nullopt, {}, "int8", "lm-int8"},
                      PrecisionCase{"AutomaticConfigurationOff", "0", {}, "bf16", "lm"},
                      PrecisionCase{"AnythingButZeroLeavesItOn", "1", {}, "int8", "lm-int8"},
                      PrecisionCase{"TheCommandLineWins", std::nullopt, {"--precision", "fp8"}, "fp8", "lm-fp8"}),
    [](const auto& info) { return std::string(info.param.name); });

// Ctrl-C (SIGINT) during the product model's download: exit 130 with no
// error line, what arrived kept, and the next run asks only for the rest.
TEST_F(Downloading, AnInterruptedDownloadEndsWith130AndResumes) {
  // 4 MiB sent at a slowed pace leaves time to interrupt the transfer midway. The other two files
  // are one byte each, so that the partial bytes counted later belong to lm.
  publish_product({{"lm/model.safetensors", std::string(4 << 20, 'l')}, {"dit/model.safetensors", "d"},
                   {"decoder/model.safetensors", "c"}});
  hub.pace(20ms);
  auto child = start("first", {"download", "--models", models().string()});
  // Waits until more than 262144 bytes are on the disk, so that the signal arrives in the middle
  // of the file and there is something to resume.
  ASSERT_TRUE(eventually([&] { return partial_bytes(models()) > (256u << 10); }, 60s)) << child->err();
  child->signal(SIGINT);
  // 130 is the shell convention for an end by SIGINT: 128 plus signal number 2.
  ASSERT_EQ(child->wait(), 130) << child->err();
  EXPECT_FALSE(has(child->err(), "Error")) << child->err();
  EXPECT_EQ(child->out(), "");
  // Measured only after the child has ended, since more bytes may arrive between the poll above
  // and its exit.
  const std::uintmax_t kept = partial_bytes(models());
  ASSERT_GT(kept, 0u);

  hub.pace(0ms);
  const Ran again = run("again", {"download", "--models", models().string()});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(slurp(models() / "lm/model.safetensors"), std::string(4 << 20, 'l'));
  // The hub's records span both runs, so the last request for this file is the one made by the
  // repeat.
  const auto asked = requests("lm/model.safetensors");
  ASSERT_FALSE(asked.empty());
  // If 300000 bytes were kept, the repeat must ask for "bytes=300000-", an open range up to the
  // end of the file. A full fetch would also leave the right content, so only this check proves
  // the resume.
  EXPECT_EQ(asked.back().range, fmt::format("bytes={}-", kept));
}

// The Hugging Face listing's request of the product repository.
const std::string kListingTarget = "/api/models/org/models/tree/main?recursive=true";

// Files the hub lists as empty, or without a checksum: an empty file lands
// with the rest, and the summary names every file that only its size
// vouched for, in text and in JSON.
struct ListedCase {
  const char* name;
  std::string entry;                    // the listing's entry for the extra file
  std::string path;                     // its path
  std::string content;                  // what the hub serves for it
  std::vector<std::string> unverified;  // named in the summary
};

void PrintTo(const ListedCase& c, std::ostream* os) { *os << c.name; }

class Listed : public Downloading, public ::testing::WithParamInterface<ListedCase> {};

TEST_P(Listed, FilesLandAndTheSummarySaysWhatOnlyItsSizeVouchesFor) {
  const ListedCase& c = GetParam();
  const std::string weights(3000, 'l');
  hub.put_in("org/models", "lm/model.safetensors", weights);
  hub.put_in("org/models", c.path, c.content);
  // The listing is written by hand so that the case's entry can leave out the lfs part, which
  // carries the checksum. The entry is pasted in as the second element after the weights, which do
  // have one.
  hub.listing("org/models", R"([{"type": "file", "path": "lm/model.safetensors", "size": 3000, "lfs": {"oid": ")" +
                                sha256_hex(weights) + R"(", "size": 3000}}, )" + c.entry + "]");
  // Built once and compared with the dry run and with the final run, because the list must not
  // depend on whether anything is still to be fetched.
  json::Value unverified = json::Value::array();
  for (const std::string& path : c.unverified) unverified.push_back(path);

  const Ran dry = run("dry", {"download", "--models", models().string(), "--dry-run", "--json"});
  ASSERT_EQ(dry.code, 0) << dry.err;
  auto planned = json::parse(dry.out);
  ASSERT_TRUE(planned) << dry.out;
  EXPECT_EQ((*planned)["unverified"], unverified) << dry.out;

  const Ran ran = run("download", {"download", "--models", models().string()});
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(slurp(models() / "lm/model.safetensors"), weights);
  // Checked apart from the content: for an empty file, matching text alone would not show that the
  // file is there.
  EXPECT_TRUE(fs::is_regular_file(models() / c.path));
  EXPECT_EQ(slurp(models() / c.path), c.content);
  std::string summary = "Models are in " + models().string() + "\n";
  // Only the first path is used, which is enough because no case names more than one.
  if (!c.unverified.empty()) summary += "The hub lists no checksum for " + c.unverified[0] + ": taken on size alone\n";
  EXPECT_EQ(ran.out, summary);

  // The folder is complete now. An empty file, or one without a checksum, must count as present
  // and not be listed as missing again, while the unverified list is still reported.
  const Ran again = run("again", {"download", "--models", models().string(), "--json"});
  ASSERT_EQ(again.code, 0) << again.err;
  auto done = json::parse(again.out);
  ASSERT_TRUE(done) << again.out;
  EXPECT_EQ((*done)["missing"], json::Value::array()) << again.out;
  EXPECT_EQ((*done)["remaining_bytes"], json::Value(0)) << again.out;
  EXPECT_EQ((*done)["unverified"], unverified) << again.out;
}

// The first two cases differ only in the checksum: with the digest of empty content the file is
// verified, without it the file is named in the summary. The third lists 9 bytes, the exact length
// of {"lm": 1}.
INSTANTIATE_TEST_SUITE_P(
    Table, Listed,
    ::testing::Values(
        ListedCase{"AnEmptyFileWithItsChecksum",
                   R"({"type": "file", "path": "lm/empty.txt", "size": 0, "lfs": {"oid": ")" + sha256_hex("") +
                       R"(", "size": 0}})",
                   "lm/empty.txt", "", {}},
        ListedCase{"AnEmptyFileWithoutAChecksum", R"({"type": "file", "path": "lm/empty.txt", "size": 0})", "lm/empty.txt",
                   "", {"lm/empty.txt"}},
        ListedCase{"AFileWithoutAChecksum", R"({"type": "file", "path": "lm/config.json", "size": 9})", "lm/config.json",
                   "{\"lm\": 1}", {"lm/config.json"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A file the hub sends on to a host that refuses: the download ends at once
// saying so, rather than retrying an unreachable hub for twenty seconds.
TEST_F(Downloading, ARedirectToAHostThatFailsEndsAtOnceSayingWhere) {
  testing::FileServer hostile;
  set("HF_ENDPOINT", hostile.endpoint());
  // Size and digest both fit the content "abc", so the redirect is the only thing that can make
  // this download fail.
  hostile.put(kListingTarget, R"([{"type": "file", "path": "lm/model.safetensors", "size": 3, "lfs": {"oid": ")" +
                                  sha256_hex("abc") + R"(", "size": 3}}])");
  hostile.put("lm/model.safetensors", "abc", {testing::FileServer::redirect("http://127.0.0.2:9/blob?signature=s3cr3t")});
  const auto begun = std::chrono::steady_clock::now();
  const Ran ran = run("redirected", {"download", "--source", "huggingface", "--models", models().string()});
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_EQ(ran.code, 1);
  // The message gives only the scheme, host and port of the new address. Its path and query stay
  // out, because a signed address can carry a credential there.
  EXPECT_TRUE(has(ran.err, "Error: " + hostile.endpoint() + " sent the request on to http://127.0.0.2:9, which failed: "))
      << ran.err;
  // This is the wording for a hub that cannot be reached, which would point the user at the wrong
  // host.
  EXPECT_FALSE(has(ran.err, "Could not reach")) << ran.err;
  EXPECT_FALSE(has(ran.err, "s3cr3t")) << ran.err;
  // Ten seconds is half of the twenty that the retries would take, which leaves room for a slow
  // machine and still tells the two apart.
  EXPECT_LT(took, 10s);
  std::size_t asked = 0;
  // Each comparison adds 0 or 1, so this counts the requests for the weights file.
  for (const auto& seen : hostile.seen()) asked += seen.path == "lm/model.safetensors";
  EXPECT_EQ(asked, 1u) << "no retry";
}

// A hub that stalls or trickles: wherever the command waits on it, Ctrl-C
// ends it within a second, with 130 and no error line.
struct StallCase {
  const char* name;
  const char* source;
  std::string target;  // the request that stalls: a listing, a file or the probe
  // Applied only to the request named by target; the others are served normally so that the
  // command gets as far as the stall.
  testing::FileServer::Step step;
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class Stalled : public Downloading, public ::testing::WithParamInterface<StallCase> {};

TEST_P(Stalled, CtrlCEndsTheWaitWithinASecond) {
  const StallCase& c = GetParam();
  testing::FileServer hostile;
  set("HF_ENDPOINT", hostile.endpoint());
  const std::string weights(1000, 'l');
  // Everything a complete download would ask for, with sizes and digests that fit, so that the
  // stall is the only obstacle. The "/" entry answers the reachability probe.
  const std::map<std::string, std::string> served = {
      {kListingTarget, R"([{"type": "file", "path": "lm/model.safetensors", "size": 1000, "lfs": {"oid": ")" +
                           sha256_hex(weights) + R"(", "size": 1000}}, {"type": "file", "path": "dit/model.safetensors",)"
                           R"( "size": 1, "lfs": {"oid": ")" + sha256_hex("d") + R"(", "size": 1}}])"},
      {"lm/model.safetensors", weights},
      {"dit/model.safetensors", "d"},
      {"/", "hub"}};
  for (const auto& [target, content] : served) {
    // The empty vector is spelled out with its type because both branches of the conditional must
    // agree; it means that no special step is taken for that target.
    hostile.put(target, content, target == c.target ? std::vector{c.step} : std::vector<testing::FileServer::Step>{});
  }
  auto child = start("stalled", {"download", "--source", c.source, "--models", models().string()});
  // Waits until the server has received the request that stalls. A signal sent earlier would
  // interrupt some other stage and the case would prove nothing about this one.
  ASSERT_TRUE(eventually([&] {
    for (const auto& seen : hostile.seen()) {
      if (seen.path == c.target) return true;
    }
    return false;
  }, 60s)) << child->err();
  std::this_thread::sleep_for(500ms);  // well inside the wait
  // If the command had already given up by itself, the exit below would not be an answer to
  // Ctrl-C.
  ASSERT_TRUE(child->running()) << child->err();
  const auto interrupted_at = std::chrono::steady_clock::now();
  child->signal(SIGINT);
  const std::optional<int> code = child->wait(60s);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - interrupted_at).count();
  // Comes before the assertions because a failing ASSERT returns from the test at once, and the
  // stalled request should be let go in either case.
  hostile.release();
  // Stores the time in the test report in whole milliseconds: 0.25 s becomes 250.
  RecordProperty("ctrl_c_to_exit_ms", static_cast<int>(took * 1000));
  std::cout << c.name << ": Ctrl-C to exit " << took << " s\n";
  ASSERT_EQ(code, 130) << child->err();
  EXPECT_LT(took, 2.0) << "a second, with room for a loaded machine";
  EXPECT_FALSE(has(child->err(), "Error")) << child->err();
  EXPECT_EQ(child->out(), "");
}

// Only the probe case uses the automatic source, which asks for "/" before the listing. The other
// cases name the hub, and the file case passes through a normal listing first.
INSTANTIATE_TEST_SUITE_P(
    Table, Stalled,
    ::testing::Values(StallCase{"ListingByteByByte", "huggingface", kListingTarget,
                                testing::FileServer::trickle(std::chrono::milliseconds(200))},
                      StallCase{"ListingWithNoHead", "huggingface", kListingTarget, testing::FileServer::silent()},
                      StallCase{"FileWithNoHead", "huggingface", "lm/model.safetensors", testing::FileServer::silent()},
                      StallCase{"ProbeWithNoHead", "auto", "/", testing::FileServer::silent()}),
    [](const auto& info) { return std::string(info.param.name); });

// The same Ctrl-C on a catalogue component is the downloader's own
// cancellation, reported with the component it stopped in.
TEST_F(Downloading, AnInterruptedComponentEndsWithItsCancellation) {
  // Two entries share the id yue2 but come from different repositories, and the second folder lies
  // inside the first. The large file belongs to the first, so the interruption falls in o/yue2,
  // the name expected in the error.
  catalogue({{"yue2", "o/yue2", "yue2", {{"model.safetensors", std::string(4 << 20, 'y')}}},
             {"yue2", "o/yue2-vae", "yue2/vae", {{"config.json", "{}"}}}});
  hub.pace(20ms);
  auto child = start("stopped", {"download", "--model", "yue2", "--models", models().string()});
  // A single byte is enough here, since this test does not check where a repeat would resume.
  ASSERT_TRUE(eventually([&] { return partial_bytes(models()) > 0; }, 60s)) << child->err();
  child->signal(SIGINT);
  // Exit code 1, unlike the 130 of the product download: here the stop is reported as an error of
  // the component.
  ASSERT_EQ(child->wait(), 1) << child->err();
  EXPECT_TRUE(has(child->err(),
                  "Error: Preparing o/yue2: The download was stopped; what arrived is kept and will be continued\n"))
      << child->err();
  // Plain lines name each file once, when its download begins.
  EXPECT_EQ(occurrences(child->err(), "yue2/model.safetensors\n"), 1u) << child->err();
}

TEST_F(Downloading, AComponentDownloadFetchesTheCatalogueAndLeavesTheSettings) {
  // Replaces the empty catalogue written by SetUp and publishes the files of its four entries.
  catalogue(orvane_entries("sft"));
  const Ran ran = run("orvane", {"download", "--model", "orvane-1.5", "--orv-dit", "sft", "--models", models().string(),
                                 "--json"});
  ASSERT_EQ(ran.code, 0) << ran.err;
  // The JSON is compared as text, so the order of the keys counts too. The four small files have
  // 12, 14, 19 and 14 bytes, which with the 200000 bytes of weights gives 200059. Four entries
  // give only three folders because the encoder and the VAE share orv15.
  EXPECT_EQ(ran.out, R"({"models":")" + models().string() +
                         R"(","source":"huggingface","model":"orvane-1.5","folders":["orv15/orvane-5Hz-lm-4B","orv15",)"
                         R"("orv15/orvane-v15-sft"],"bytes":200059,"remaining_bytes":0,"downloaded":true,"orv_lm":"4B",)"
                         R"("orv_dit":["sft"],"orv_vae":"official"})"
                         "\n");
  EXPECT_EQ(ran.err, "") << "--json is quiet";
  EXPECT_EQ(slurp(models() / "orv15/orvane-v15-sft/config.json"), "{\"dit\": \"sft\"}");
  EXPECT_EQ(slurp(models() / "orv15/vae/config.json"), "{\"vae\": \"official\"}");
  // SetUp writes no settings file, so its absence shows that a component download, unlike a
  // product download, records nothing.
  EXPECT_FALSE(fs::exists(settings_file()));
}

// Every output, the settings file and the hub's records, searched for the
// two tokens: each reaches its own hub only, and nothing shows either.
TEST_F(Downloading, AHubTokenGoesOnlyToItsOwnHubAndIsNeverShown) {
  // The two tokens differ, so a leak can be traced to the one that leaked.
  const std::string hf = "hf_secret_token_4f1d9a";
  const std::string ms = "ms_secret_token_77c2e0";
  set("HF_TOKEN", hf);
  set("MODELSCOPE_API_TOKEN", ms);
  publish_product();
  // Wrong bytes of the right size make the first two product runs fail, so that error messages are
  // searched for the tokens as well as normal output.
  hub.put_in("org/models", "dit/model.safetensors", std::string(200000, 'X'));
  catalogue({{"yue2", "o/yue2", "yue2", {{"model.safetensors", "yue"}}}});
  // "bad" is as long as the catalogued "yue", so the size fits and only the digest rejects it.
  hub.put_in("o/yue2", "model.safetensors", "bad");
  // A braced list is evaluated from left to right, so the runs happen in this order and runs[2] is
  // the family download checked below.
  std::vector<Ran> runs = {
      run("product", {"download", "--models", models().string()}),
      run("again", {"download", "--models", models().string(), "--json"}),
      run("family", {"download", "--model", "yue2", "--models", models().string()}),
      run("modelscope", {"download", "--source", "modelscope", "--models", models().string()}),
  };
  // The last run has to succeed, because only a successful product download writes the settings
  // file that is searched below.
  hub.put_in("org/models", "dit/model.safetensors", std::string(200000, 'd'));
  runs.push_back(run("done", {"download", "--models", models().string()}));
  EXPECT_EQ(runs.back().code, 0) << runs.back().err;
  EXPECT_TRUE(has(runs[2].err, "Error: Preparing o/yue2: ")) << runs[2].err;
  for (const Ran& ran : runs) {
    for (const std::string& token : {hf, ms}) {
      EXPECT_FALSE(has(ran.out, token)) << ran.out;
      EXPECT_FALSE(has(ran.err, token)) << ran.err;
    }
  }
  EXPECT_FALSE(has(slurp(settings_file()), hf));
  std::size_t authorised = 0;
  for (const auto& seen : hub.seen()) {
    if (seen.target == "/") {
      EXPECT_EQ(seen.authorization, "") << "the reachability probe carries no token";
    } else {
      // Comparing the whole header also shows that the ModelScope token never came to this hub.
      EXPECT_EQ(seen.authorization, "Bearer " + hf) << seen.target;
      ++authorised;
    }
  }
  // Makes sure that the loop above really saw authorised requests; with none recorded it would
  // pass without checking anything.
  EXPECT_GT(authorised, 4u);
}

// A disk that fills up while a file arrives: the download ends with what to
// do about it, and a repeat once there is room continues from the bytes on
// the disk.
TEST_F(Downloading, AFullDiskEndsTheDownloadAndARepeatWithRoomCompletes) {
  const fs::path disk = root / "disk";
  fs::create_directories(disk);
  // Six MiB holds the 3 MiB model with room to spare, so the disk fills up only when the test
  // fills it. Mounting needs privileges, and without them the test is skipped rather than failed.
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=6m") != 0) {
    GTEST_SKIP() << "a small file system needs the right to mount one: " << std::strerror(errno);
  }
  // The destructor runs on every way out of the test body, failed assertions included, and before
  // TearDown deletes the root folder that holds the mount point. The child is declared later and
  // so is destroyed first. MNT_DETACH lets the unmount go through even while something still has a
  // file open there.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  const fs::path folder = disk / "models";
  publish_product({{"lm/model.safetensors", std::string(3 << 20, 'l')}, {"dit/model.safetensors", "d"},
                   {"decoder/model.safetensors", "c"}});
  hub.pace(20ms);
  auto child = start("full", {"download", "--models", folder.string()});
  ASSERT_TRUE(eventually([&] { return partial_bytes(folder) > (256u << 10); }, 60s)) << child->err();
  {
    // Everything the disk has left.
    std::ofstream filler(disk / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    // Runs until a write fails, which is how the full disk shows itself.
    while (filler.write(block.data(), block.size())) {
    }
  }
  // The child is still receiving the paced file at this point, so its own next writes meet the
  // full disk.
  ASSERT_EQ(child->wait(), 1) << child->err();
  EXPECT_TRUE(has(child->err(), "Error: The disk of " + folder.string() +
                                    " is full; free some space and repeat the download, which continues from what "
                                    "arrived: Cannot write "))
      << child->err();
  // The system's own reason must follow the advice, so that the cause is not hidden.
  EXPECT_TRUE(has(child->err(), "No space left on device")) << child->err();
  EXPECT_EQ(child->out(), "");
  const std::uintmax_t kept = partial_bytes(folder);
  ASSERT_GT(kept, 0u);

  // Deleting the filler gives back the room that the rest of the 3 MiB file needs.
  fs::remove(disk / "filler");
  hub.pace(0ms);
  const Ran again = run("room", {"download", "--models", folder.string()});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(slurp(folder / "lm/model.safetensors"), std::string(3 << 20, 'l'));
  // As after Ctrl-C, the last request must start at exactly the number of bytes kept on the disk.
  EXPECT_EQ(requests("lm/model.safetensors").back().range, fmt::format("bytes={}-", kept));
}

// On a terminal: a bar per file and a total, drawn in place; Ctrl-C leaves
// the last drawing and no error, and the next run resumes.
TEST_F(Downloading, DrawsBarsOnATerminalAndStopsOnCtrlC) {
  // Eight MiB at 40 ms keeps the bars on the screen long enough to be read and then interrupted.
  publish_product({{"lm/model.safetensors", std::string(8 << 20, 'l')}, {"dit/model.safetensors", std::string(9000, 'd')},
                   {"decoder/model.safetensors", "c"}});
  hub.pace(40ms);
  // The shell waits out the program's own answer to Ctrl-C, then says how
  // it ended.
  std::string command = "trap true INT; env -i TERM=xterm-256color";
  // env -i starts from an empty environment, so the fixture's list of variables to unset is not
  // needed here. Each name=value pair is quoted as a whole because the command line passes through
  // a shell.
  for (const auto& [name, value] : env) command += " " + test_cli::quoted(name + "=" + value);
  command += " " + test_cli::quoted(TUNEWICK_PROGRAM) + " download --models " + test_cli::quoted(models().string());
  test_cli::TerminalScreen screen(root, 100, 20, command);
  ASSERT_TRUE(screen.started());
  // Kept outside the lambda so that a failed wait can print the last screen it saw.
  std::string shown;
  ASSERT_TRUE(eventually([&] {
    shown = screen.text();
    return has(shown, "lm/model.safetensors") && has(shown, "[█") && has(shown, "Total");
  }, 60s)) << shown;
  EXPECT_TRUE(has(shown, "dit/model.safetensors")) << shown;
  EXPECT_TRUE(has(shown, "decoder/model.safetensors")) << shown;
  EXPECT_TRUE(has(shown, "MiB/s")) << shown;
  EXPECT_TRUE(has(shown, " left")) << shown;
  // Progress that was appended instead of redrawn would leave several totals on the screen.
  EXPECT_EQ(occurrences(shown, "Total"), 1u) << "redrawn in place:\n" << shown;

  // Typed as a key, so the terminal sends SIGINT to the shell as well as to the program. The
  // shell's trap keeps it alive to print the exit code.
  screen.keys("C-c");
  ASSERT_TRUE(eventually([&] { return has(shown = screen.text(), "EXIT="); }, 60s)) << shown;
  EXPECT_TRUE(has(shown, "EXIT=130")) << shown;
  EXPECT_FALSE(has(shown, "Error")) << shown;
  EXPECT_EQ(occurrences(shown, "Total"), 1u) << shown;
  // EXIT= is already on the screen, so the program has ended and the partial file no longer grows.
  const std::uintmax_t kept = partial_bytes(models());
  ASSERT_GT(kept, 0u);

  hub.pace(0ms);
  const Ran again = run("again", {"download", "--models", models().string()});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(requests("lm/model.safetensors").back().range, fmt::format("bytes={}-", kept));
}

}  // namespace
}  // namespace tunewick::test_download
