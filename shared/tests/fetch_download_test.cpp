// Verified resumable downloads against a local host that misbehaves on
// purpose, with real files and locks held by a second process.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shared/command.hpp"
#include "shared/digest.hpp"
#include "shared/fetch.hpp"
#include "shared/tests/file_server.hpp"
#include "shared/tests/listed_file.hpp"
#include "shared/tests/runtime_support.hpp"
#include "shared/tests/small_disk.hpp"

namespace tunewick::fetch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FileServer;
using testing::listed;
using testing::pattern;
using testing::SmallDisk;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Short enough that retries and stalls take milliseconds.
const Timing kFast{std::chrono::milliseconds(400), std::chrono::milliseconds(30), std::chrono::milliseconds(10)};

// All tests use the same repository name, which shows up again in the expected text for a refused
// request.
Hub hub_of(const FileServer& server) {
  Hub hub;
  hub.endpoint = server.endpoint();
  hub.repository = "org/models";
  return hub;
}

// What one download call returned, together with the progress it reported on the way.
struct Outcome {
  Result<Downloaded> result;
  std::vector<Progress> reports;
  // Each retry count as it is first reported.
  std::vector<std::uint32_t> retries() const {
    // A count is taken when it differs from the report before it, and a zero in between starts
    // afresh. Reports of 0, 1, 1, 0, 1 therefore give 1, 1: two separate first retries.
    std::vector<std::uint32_t> out;
    std::uint32_t last = 0;
    for (const Progress& p : reports) {
      if (p.retries > 0 && p.retries != last) out.push_back(p.retries);
      last = p.retries;
    }
    return out;
  }
};

Outcome run(const Hub& hub, const std::vector<RemoteFile>& files, const fs::path& models, const std::atomic<bool>& stop,
        const Timing& timing = kFast) {
  // The result starts as an empty success only because it needs some value; the call replaces it.
  // The object must exist before the call, since the callback appends to its reports.
  Outcome r{Downloaded{}, {}};
  r.result = download(hub, files, models, stop, [&](const Progress& p) { r.reports.push_back(p); }, timing);
  return r;
}

Outcome run(const Hub& hub, const std::vector<RemoteFile>& files, const fs::path& models) {
  // Never set, so the call ends by its own outcome and not by a stop.
  const std::atomic<bool> never{false};
  return run(hub, files, models, never);
}

// One entry per request the host saw, in order; an empty string is a request without a Range
// header. The length of the list is thus the number of requests.
std::vector<std::string> ranges(FileServer& server) {
  std::vector<std::string> out;
  for (const auto& s : server.seen()) out.push_back(s.range);
  return out;
}

// A lock of `models` held by a second process until this object goes.
class HeldElsewhere {
 public:
  // Returns only when the second process has said that it holds the lock, or has failed to. A
  // constructor cannot use the ASSERT macros, so a failure is recorded without ending the test,
  // and the tests check held() themselves before going on.
  HeldElsewhere(const fs::path& models, const char* what) {
    runtime::Command command;
    command.program = LEASE_HOLDER;
    command.arg(models.string()).arg(what);
    runtime::Stdio stdio;
    stdio.in = runtime::Stream::pipe;
    stdio.out = runtime::Stream::pipe;
    auto child = runtime::spawn(command, stdio);
    if (!child) {
      ADD_FAILURE() << child.error().chain_text();
      return;
    }
    child_ = *child;
    std::string line;
    pollfd p{child_.out, POLLIN, 0};
    char c;
    // Reads single bytes up to the first newline. The ten seconds apply to each byte; a timeout,
    // an error or the end of the output leaves the loop, and the incomplete line then fails the
    // comparison below.
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10'000) > 0 && ::read(child_.out, &c, 1) == 1) {
      line.push_back(c);
    }
    held_ = line == "held\n";
    EXPECT_TRUE(held_) << "the second process said: " << line;
  }
  // Closes both pipes and waits for the process to end, so that its lock is gone before the
  // statement after the scope runs. Nothing is to be done when no process was started.
  ~HeldElsewhere() {
    if (child_.pid < 0) return;
    ::close(child_.in);
    ::close(child_.out);
    (void)runtime::wait(child_.pid);
  }
  bool held() const { return held_; }

 private:
  runtime::Child child_;
  bool held_ = false;
};

// --- attempts against a misbehaving host -----------------------------------------

struct AttemptCase {
  std::string name;
  // One step for each request, in order. Requests beyond the last step are answered normally,
  // which is how a cut transfer can be completed.
  std::vector<FileServer::Step> script;
  std::optional<std::string> partial_before;  // content of the partial file before the call
  std::optional<std::string> served;          // what the host sends instead of the listed file
  // After a cut at 400 bytes the next request must be "bytes=400-". An empty list means that no
  // request may be made at all.
  std::vector<std::string> ranges;            // Range header of every request, in order
  // New bytes reset the count. Three breaks after 300 new bytes each give 1, 1, 1, while five
  // answers without a byte give 1, 2, 3, 4 and then the error, since the fifth failure in a row is
  // not retried.
  std::vector<std::uint32_t> retries;         // non-zero retry counts reported, in order
  std::string error = {};                     // empty: success; "{}" stands for the endpoint
  // True where the bytes may still be of use or were not judged by digest; a file that failed its
  // checksum must be gone, or the next call would continue from bad bytes.
  bool partial_after = false;                 // whether a partial file is left
  std::optional<std::string> sha256 = {};     // the listing's digest instead of the content's own
};

void PrintTo(const AttemptCase& c, std::ostream* os) { *os << c.name; }

class Attempts : public ::testing::TestWithParam<AttemptCase> {};

// 1000 bytes, the total that the ranges and messages in the cases below count against.
const std::string kContent = pattern(1000);

// The content's SHA-256 with one hexadecimal digit changed: every other digit
// matches, so only a comparison of the whole digest refuses it.
std::string digest_changed_at(std::size_t at) {
  std::string digest = sha256_hex(kContent);
  // Swaps to another hexadecimal digit in every case: '0' becomes '1' and anything else becomes
  // '0', so the result is well formed but never equal.
  digest[at] = digest[at] == '0' ? '1' : '0';
  return digest;
}

TEST_P(Attempts, EndAsTheHostDecides) {
  const AttemptCase& c = GetParam();
  FileServer server;
  TempDir dir;
  const fs::path models = dir / "models";
  // The listing describes kContent even when the host is told to send something else; that
  // difference is what the checksum cases test.
  RemoteFile file = listed("w/f.bin", kContent);
  if (c.sha256) file.sha256 = *c.sha256;
  server.put(file.path, c.served.value_or(kContent), c.script);
  const fs::path target = models / "w/f.bin";
  // Worked out after the digest is replaced, from the same entry that download receives, so that
  // both agree on the name of the partial file.
  const fs::path part = partial(target, file);
  if (c.partial_before) write_file(part, *c.partial_before);

  Outcome r = run(hub_of(server), {file}, models);
  server.release();

  EXPECT_EQ(ranges(server), c.ranges);
  EXPECT_EQ(r.retries(), c.retries);
  if (c.error.empty()) {
    ASSERT_TRUE(r.result) << r.result.error().chain_text();
    EXPECT_EQ(read_file(target), kContent);
  } else {
    ASSERT_FALSE(r.result);
    std::string expected = c.error;
    // The endpoint belongs to the server started in this test, so the cases cannot spell it out.
    // Only the first placeholder is replaced.
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, server.endpoint());
    EXPECT_EQ(r.result.error().chain_text(), expected);
    // Whatever went wrong, nothing may appear under the final name.
    EXPECT_FALSE(fs::exists(target));
  }
  EXPECT_EQ(fs::exists(part), c.partial_after);
}

using Step = FileServer;

// A partial file of 1200 bytes is longer than the 1000 listed and is dropped, so the request has
// no range; one of exactly 1000 is only checked. In RangeAnsweredWith200 the 700 bytes on disk
// come from another pattern, so appending to them would fail the checksum: success shows that the
// file was begun again. The spare steps at the end of the two cases with five requests would show
// a sixth as an extra range.
INSTANTIATE_TEST_SUITE_P(
    Host, Attempts,
    ::testing::Values(
        AttemptCase{"CutEarlyResumesWhereItStopped", {Step::cut(400)}, {}, {}, {"", "bytes=400-"}, {1}},
        AttemptCase{"StallResumesWhereItStopped", {Step::stall(250)}, {}, {}, {"", "bytes=250-"}, {1}},
        AttemptCase{"PartialIsContinued", {}, kContent.substr(0, 600), {}, {"bytes=600-"}, {}},
        AttemptCase{"RangeAnsweredWith200RestartsTheFile", {Step::ignore_range()}, pattern(700, 3), {}, {"bytes=700-"}, {}},
        AttemptCase{"CompletePartialIsOnlyVerified", {}, kContent, {}, {}, {}},
        AttemptCase{"TooLongPartialRestartsWithoutRange", {}, pattern(1200), {}, {""}, {}},
        AttemptCase{"ProgressKeepsTheCountAtOne",
                    {Step::cut(300), Step::end_early(300), Step::cut(300)},
                    {},
                    {},
                    {"", "bytes=300-", "bytes=600-", "bytes=900-"},
                    {1, 1, 1}},
        AttemptCase{"FiveAttemptsWithoutABytesEndTheCall",
                    {Step::end_early(0), Step::end_early(0), Step::end_early(0), Step::end_early(0),
                     Step::end_early(0), Step::normal()},
                    {},
                    {},
                    {"", "", "", "", ""},
                    {1, 2, 3, 4},
                    "w/f.bin stopped at 0 of 1000 bytes",
                    true},
        AttemptCase{"PartialSurvivesTheLastAttempt",
                    {Step::cut(500), Step::cut(0), Step::cut(0), Step::cut(0), Step::cut(0), Step::cut(0)},
                    {},
                    {},
                    {"", "bytes=500-", "bytes=500-", "bytes=500-", "bytes=500-"},
                    {1, 2, 3, 4},
                    "Downloading w/f.bin: transfer closed with 500 bytes remaining to read",
                    true},
        AttemptCase{"WrongBytesRemoveThePartialFile",
                    {},
                    {},
                    pattern(1000, 5),
                    {""},
                    {},
                    "w/f.bin did not match its checksum and was removed; download it again"},
        AttemptCase{"WrongTailRemovesThePartialFile",
                    {},
                    pattern(1000, 5).substr(0, 100),
                    {},
                    {"bytes=100-"},
                    {},
                    "w/f.bin did not match its checksum and was removed; download it again"},
        AttemptCase{"ADigestDifferingInItsLastDigitRemovesThePartialFile", {}, {}, {}, {""}, {},
                    "w/f.bin did not match its checksum and was removed; download it again", false,
                    digest_changed_at(63)},
        AttemptCase{"ADigestDifferingInItsFirstDigitRemovesThePartialFile", {}, {}, {}, {""}, {},
                    "w/f.bin did not match its checksum and was removed; download it again", false,
                    digest_changed_at(0)},
        AttemptCase{"MoreBytesThanListedIsFinal", {}, {}, kContent + "0123456789", {""}, {},
                    "w/f.bin arrived with 1010 of 1000 bytes", true},
        AttemptCase{"RefusalIsFinal",
                    {Step::status(404)},
                    {},
                    {},
                    {""},
                    {},
                    "{} did not give access to org/models (HTTP 404). The repository is private or does not exist there; a "
                    "token is needed."},
        AttemptCase{"OtherStatusIsFinal", {Step::status(500)}, {}, {}, {""}, {}, "{} answered HTTP 500"}),
    [](const auto& info) { return info.param.name; });

// Nothing is expected to listen on port 9, so connecting fails each time. Four retries after the
// first attempt make five, and the error carries the Unreachable type for callers that tell it
// from an answer by the host.
TEST(Download, AClosedPortIsRetriedThenReported) {
  TempDir dir;
  Hub hub;
  hub.endpoint = "http://127.0.0.1:9";
  hub.repository = "org/models";
  Outcome r = run(hub, {listed("f.bin", "abc")}, dir / "models");
  ASSERT_FALSE(r.result);
  EXPECT_NE(r.result.error().find<Unreachable>(), nullptr);
  EXPECT_EQ(r.retries(), (std::vector<std::uint32_t>{1, 2, 3, 4}));
}

// The hub answered with a redirect to a host that refuses: the request was
// answered, so no retry of it helps, and the call ends at once saying where
// the request was sent.
TEST(Download, ARedirectThatFailsElsewhereIsFinal) {
  FileServer server;
  TempDir dir;
  RemoteFile file = listed("w/f.bin", kContent);
  // Another loopback address than the server's own, so the failure happens at the second host and
  // the message has to name both.
  server.put(file.path, kContent, {FileServer::redirect("http://127.0.0.2:9/blob")});
  Outcome r = run(hub_of(server), {file}, dir / "models");
  ASSERT_FALSE(r.result);
  EXPECT_NE(r.result.error().find<Redirected>(), nullptr) << r.result.error().chain_text();
  EXPECT_EQ(r.result.error().chain_text().rfind(server.endpoint() + " sent the request on to http://127.0.0.2:9, which failed: ", 0),
            0u)
      << r.result.error().chain_text();
  // An unreachable host would be retried four times; here the single request without a range shows
  // that the redirect ended the call.
  EXPECT_TRUE(r.retries().empty());
  EXPECT_EQ(ranges(server), (std::vector<std::string>{""}));
}

// A file listed as empty has no body to fetch, yet it is a file: it is
// checked against its digest (when one is listed) and lands with the rest.
struct EmptyCase {
  std::string name;
  std::optional<std::string> sha256;
  std::optional<std::string> git_oid;
  // Paths that were accepted without a digest to check them against; the call succeeds but names
  // them.
  std::vector<std::string> unverified;
  std::string error = {};  // empty: success
};

void PrintTo(const EmptyCase& c, std::ostream* os) { *os << c.name; }

class EmptyFiles : public ::testing::TestWithParam<EmptyCase> {};

TEST_P(EmptyFiles, AreCheckedAndLandWithTheRest) {
  const EmptyCase& c = GetParam();
  FileServer server;
  TempDir dir;
  const fs::path models = dir / "models";
  // The fields are path, size, SHA-256 and git object id; either digest may be absent.
  RemoteFile empty{"lm/empty.txt", 0, c.sha256, c.git_oid};
  RemoteFile weights = listed("lm/model.safetensors", pattern(500));
  server.put(weights.path, pattern(500));

  // The weights come first and are fetched in full before the empty file is judged. If that one
  // fails, the finished weights must still not be moved in.
  Outcome r = run(hub_of(server), {weights, empty}, models);
  EXPECT_EQ(ranges(server), (std::vector<std::string>{""})) << "nothing is asked for an empty file";
  if (!c.error.empty()) {
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().chain_text(), c.error);
    EXPECT_FALSE(fs::exists(models / empty.path));
    EXPECT_FALSE(fs::exists(models / weights.path)) << "nothing moves in while a file fails";
    return;
  }
  ASSERT_TRUE(r.result) << r.result.error().chain_text();
  EXPECT_TRUE(fs::is_regular_file(models / empty.path));
  EXPECT_EQ(fs::file_size(models / empty.path), 0u);
  EXPECT_EQ(read_file(models / weights.path), pattern(500));
  EXPECT_FALSE(fs::exists(partial(models / empty.path, empty)));
  EXPECT_EQ(r.result->unverified, c.unverified);
  // The files in place must also satisfy the separate check for what is missing, including the one
  // of zero bytes.
  EXPECT_TRUE(missing_files(models, {weights, empty}).empty());

  Outcome again = run(hub_of(server), {weights, empty}, models);
  ASSERT_TRUE(again.result) << again.result.error().chain_text();
  // The server's list goes on from the first call, so a total of one means that the repeat asked
  // for nothing.
  EXPECT_EQ(server.seen().size(), 1u) << "a repeat finds both present";
}

// A digest of either kind is enough to count as verified. With neither, the file still lands but
// its path is reported, and a digest of other content is refused as it would be for a file with
// bytes.
INSTANTIATE_TEST_SUITE_P(
    Listed, EmptyFiles,
    ::testing::Values(EmptyCase{"WithTheEmptyContentsSha256", sha256_hex(""), std::nullopt, {}},
                      // What git itself gives an empty file.
                      EmptyCase{"WithTheEmptyBlobId", std::nullopt, "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391", {}},
                      EmptyCase{"WithoutADigest", std::nullopt, std::nullopt, {"lm/empty.txt"}},
                      EmptyCase{"WithTheDigestOfSomethingElse", sha256_hex("x"), std::nullopt, {},
                                "lm/empty.txt did not match its checksum and was removed; download it again"}),
    [](const auto& info) { return info.param.name; });

// --- the service's lease -------------------------------------------------------

TEST(Download, UnderARunningServiceTheUpdateWaitsAndARepeatActivatesIt) {
  // A download has two stages: fetching and verifying, which may run beside a service, and moving
  // the files in, which may not. The first call gets through the first stage only, and the second
  // call finishes the work.
  FileServer server;
  TempDir dir;
  const fs::path models = dir / "models";
  RemoteFile a = listed("lm/model.safetensors", pattern(3000, 1));
  RemoteFile b = listed("lm/config.json", pattern(40, 2));
  server.put(a.path, pattern(3000, 1));
  server.put(b.path, pattern(40, 2));
  // These 11 bytes do not match the listed size of 3000, so the file counts as outdated and is
  // fetched again.
  write_file(models / "lm/model.safetensors", "old weights");
  {
    // Lives in a block of its own, so that the lock is released before the download is repeated.
    HeldElsewhere service(models, "lease");
    ASSERT_TRUE(service.held());
    Outcome r = run(hub_of(server), {a, b}, models);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().chain_text(),
              "The verified model update is ready. Stop the running service and repeat the download to activate it");
    EXPECT_EQ(read_file(models / "lm/model.safetensors"), "old weights") << "nothing is replaced under a service";
    EXPECT_FALSE(fs::exists(models / "lm/config.json"));
    // One request for each file: both were fetched in full although neither could be activated.
    EXPECT_EQ(server.seen().size(), 2u);
  }
  Outcome again = run(hub_of(server), {a, b}, models);
  ASSERT_TRUE(again.result) << again.result.error().chain_text();
  EXPECT_EQ(server.seen().size(), 2u) << "the verified files are not fetched again";
  EXPECT_EQ(read_file(models / "lm/model.safetensors"), pattern(3000, 1));
  EXPECT_EQ(read_file(models / "lm/config.json"), pattern(40, 2));
  // Activation leaves no partial file behind.
  EXPECT_FALSE(fs::exists(partial(models / "lm/config.json", b)));
}

TEST(Download, FilesAlreadyPresentNeedNoRequestAndNoModelsLock) {
  FileServer server;
  TempDir dir;
  const fs::path models = dir / "models";
  RemoteFile verified = listed("dit/model.safetensors", "weights");
  // The size must equal the 4 bytes written below, because without a digest it is the only thing
  // that can be compared.
  RemoteFile sized{"dit/config.json", 4, std::nullopt, std::nullopt};  // no digest listed
  write_file(models / verified.path, "weights");
  write_file(models / sized.path, "{ }\n");
  // A running service would block an activation, so success here shows that the call did not try
  // one when there was nothing to move.
  HeldElsewhere service(models, "lease");
  ASSERT_TRUE(service.held());

  Outcome r = run(hub_of(server), {verified, sized}, models);
  ASSERT_TRUE(r.result) << r.result.error().chain_text();
  EXPECT_TRUE(server.seen().empty());
  EXPECT_EQ(r.result->unverified, (std::vector<std::string>{"dit/config.json"}))
      << "a file the hub lists without a digest is taken on its size alone, and said so";
  ASSERT_FALSE(r.reports.empty());
  // The total covers only what has to be read again for its digest: one file of 7 bytes, the
  // length of "weights". The file without a digest is not counted, so files is 1 and not 2.
  EXPECT_EQ(r.reports.front().to_json().dump(),
            R"({"file":"dit/model.safetensors","checking":true,"files_done":0,"files":1,"bytes_done":0,"bytes":7,"retries":0})");
}

TEST(Download, ASecondDownloadIntoTheFolderIsRefused) {
  FileServer server;
  TempDir dir;
  const fs::path models = dir / "models";
  // The folder has to exist before the second process can take a lock in it.
  fs::create_directories(models);
  // This is the lock between downloaders, not the lease of a service. It is refused at the start,
  // before any request, whereas a lease only holds up the activation.
  HeldElsewhere other(models, "download");
  ASSERT_TRUE(other.held());
  Outcome r = run(hub_of(server), {listed("f.bin", "x")}, models);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().chain_text(), "Another model download is using this folder");
  EXPECT_TRUE(server.seen().empty());
}

TEST(Download, TheStopFlagKeepsWhatArrivedForTheNextCall) {
  FileServer server;
  TempDir dir;
  const fs::path models = dir / "models";
  RemoteFile file = listed("f.bin", kContent);
  // The host sends 300 bytes and then falls silent, so the call is waiting on an idle connection
  // when the flag has to be noticed.
  server.put(file.path, kContent, {Step::stall(300)});
  std::atomic<bool> stop{false};
  Timing patient = kFast;
  // A minute is far longer than the test needs. With the short stall limit the call could give up
  // on the connection and retry before the stop was seen.
  patient.stall = std::chrono::milliseconds(60'000);
  // Written by the other thread and read only after the join, so it needs no lock.
  Result<Downloaded> result = Downloaded{};
  std::thread downloading([&] {
    // The flag is set from within the progress callback, once the 300 bytes that the host will
    // send are reported.
    result = download(hub_of(server), {file}, models, stop, [&](const Progress& p) {
      if (p.bytes_done >= 300) stop = true;
    }, patient);
  });
  downloading.join();
  server.release();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find<Cancelled>(), nullptr);
  EXPECT_EQ(result.error().chain_text(), "The download was stopped; what arrived is kept and will be continued");
  EXPECT_EQ(fs::file_size(partial(models / "f.bin", file)), 300u);

  Outcome resumed = run(hub_of(server), {file}, models);
  ASSERT_TRUE(resumed.result) << resumed.result.error().chain_text();
  // The second call asks for the rest from byte 300, so the stopped call lost nothing.
  EXPECT_EQ(ranges(server), (std::vector<std::string>{"", "bytes=300-"}));
  EXPECT_EQ(read_file(models / "f.bin"), kContent);
}

// --- checks before anything is fetched -------------------------------------------

class UnusableNames : public ::testing::TestWithParam<std::string> {};

// The good file comes first in the list and could be served, so an empty request log shows that
// the names are checked as a whole before the first transfer.
TEST_P(UnusableNames, EndTheCallBeforeAnyRequest) {
  FileServer server;
  TempDir dir;
  RemoteFile good = listed("good.bin", "abc");
  server.put(good.path, "abc");
  RemoteFile bad{GetParam(), 3, std::nullopt, std::nullopt};
  Outcome r = run(hub_of(server), {good, bad}, dir / "models");
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().chain_text(), "The hub lists a file with an unusable name: " + GetParam());
  EXPECT_TRUE(server.seen().empty());
  // The estimate does not fail on such a name but gives it a reason.
  EXPECT_EQ(estimate_file(dir / "models", bad, false).reason, "unusable path");
}

// Refused are a step to the parent folder, empty and "." parts, a colon, a backslash, an empty
// name and a trailing slash.
INSTANTIATE_TEST_SUITE_P(Paths, UnusableNames,
                         ::testing::Values("../x", "a//b", "c:x", "a\\b", "a/./b", "", "lm/"),
                         [](const auto& info) {
                           std::string name;
                           // Test names may hold only letters, digits and underscores. The cast is
                           // needed because isalnum is undefined for negative values.
                           for (char c : info.param) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           // The index keeps names apart that could become equal once their signs
                           // are replaced: "a//b" turns into p1_a__b, and the empty path into p5_.
                           return "p" + std::to_string(info.index) + "_" + name;
                         });

TEST(Download, TooLittleSpaceIsSaidBeforeFetching) {
  FileServer server;
  TempDir dir;
  const fs::path models = dir / "models";
  // 2^62 bytes are more than a disk has free. Divided by 2^30 they make 2^32, the 4294967296.0 GiB
  // of the message.
  RemoteFile huge{"huge.bin", 1ull << 62, std::string(64, 'a'), std::nullopt};
  Outcome r = run(hub_of(server), {huge}, models);
  ASSERT_FALSE(r.result);
  // The folder's path is escaped first, since a dot or another special character in it would
  // otherwise act as a pattern. The free space differs between machines, so only its form is
  // matched.
  std::regex expected(std::regex_replace(models.string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                      R"( has \d+\.\d GiB free and the models need 4294967296\.0 GiB more)");
  EXPECT_TRUE(std::regex_match(r.result.error().chain_text(), expected)) << r.result.error().chain_text();
  EXPECT_TRUE(server.seen().empty());
  // The caller tells the room apart from any other failure, with its numbers.
  const auto* room = r.result.error().find<NoRoom>();
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(room->folder, models.string());
  EXPECT_EQ(room->needed, 1ull << 62);
}

TEST(Download, AWriteThatFailsForRoomEndsAtOnceKeepingWhatArrived) {
  FileServer server;
  TempDir dir;
  // Without the mount the files would land on the ordinary disk, which the test must not fill.
  SmallDisk disk(dir / "disk", "8m");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  const fs::path models = dir / "disk" / "models";
  // 3 MiB fit on the 8 MiB disk, so the check before the transfer passes and the failure can only
  // come while writing.
  const std::string content = pattern(3 << 20, 5);
  RemoteFile file = listed("dit/model.bin", content);
  server.put(file.path, content);

  // The disk fills up as soon as the first bytes are written: the room that
  // the check before the transfer saw is gone while the transfer runs.
  const std::atomic<bool> never{false};
  Outcome r{Downloaded{}, {}};
  bool filled = false;
  r.result = download(hub_of(server), {file}, models, never, [&](const Progress& p) {
    r.reports.push_back(p);
    // Waits for the first bytes of the transfer itself, so that there is something to keep, and
    // fills the disk only once.
    if (!filled && !p.checking && p.bytes_done > 0) {
      disk.fill();
      filled = true;
    }
  }, kFast);

  ASSERT_FALSE(r.result);
  const Error& error = r.result.error();
  EXPECT_EQ(error.kind(), ErrorKind::no_space) << error.chain_text();
  const auto* room = error.find<NoRoom>();
  ASSERT_NE(room, nullptr) << error.chain_text();
  const fs::path part = partial(models / "dit" / "model.bin", file);
  auto kept = fs::file_size(part);
  EXPECT_GT(kept, 0u) << "what arrived is kept";
  EXPECT_LT(kept, content.size());
  EXPECT_EQ(room->folder, models.string());
  // The need is what is still to come and not the whole file: with 1 MiB kept it would be 2 MiB.
  EXPECT_EQ(room->needed, content.size() - kept);
  // The bound is 65536 bytes and not zero, which allows for a small rest that the disk still
  // reports as free.
  EXPECT_LT(room->free, 64u << 10);
  EXPECT_EQ(error.chain_text(), "Cannot write " + part.string() + ": No space left on device");
  // No retry, and no second request: a full disk is not a network stall.
  EXPECT_TRUE(r.retries().empty());
  EXPECT_EQ(server.seen().size(), 1u);

  // Once there is room again, the next download continues from what arrived.
  disk.empty();
  Outcome again = run(hub_of(server), {file}, models);
  ASSERT_TRUE(again.result) << again.result.error().chain_text();
  EXPECT_EQ(read_file(models / "dit" / "model.bin"), content);
  // The continued request starts exactly at the size the partial file had after the failure.
  EXPECT_EQ(ranges(server).back(), fmt::format("bytes={}-", kept));
}

// --- the lease itself ------------------------------------------------------------

TEST(Lease, SharedWithOthersButNotWithAnActivation) {
  TempDir dir;
  // A folder that does not exist is no error: the call succeeds but holds no lease, so the result
  // and the value in it have to be tested separately.
  auto none = model_read_lease(dir / "absent");
  ASSERT_TRUE(none) << none.error().chain_text();
  EXPECT_FALSE(*none);

  {
    HeldElsewhere another_service(dir.path(), "lease");
    ASSERT_TRUE(another_service.held());
    // Taken while another process holds one, which shows that readers share the lock. Both end
    // with this block; the activation below could not start while either was held.
    auto mine = model_read_lease(dir.path());
    ASSERT_TRUE(mine && *mine);
  }
  HeldElsewhere activation(dir.path(), "activate");
  ASSERT_TRUE(activation.held());
  auto refused = model_read_lease(dir.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain_text(), "The model downloader is activating an update");
}

TEST(Lease, AFolderThatCannotBeWrittenIsLeasedReadOnly) {
  // Root can open the file for writing in spite of its mode, so the read-only path would not be
  // taken.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempDir dir;
  write_file(dir / ".tunewick-models.lock", "");
  ::chmod((dir / ".tunewick-models.lock").c_str(), 0444);
  // The lock file can only be opened for reading now, and that must be enough for a shared lease.
  auto lease = model_read_lease(dir.path());
  ASSERT_TRUE(lease) << lease.error().chain_text();
  EXPECT_TRUE(*lease);
}

}  // namespace
}  // namespace tunewick::fetch
