// A models folder as the downloader finds it: the digest check of a file as
// it lies, partial-file names, estimates of what is left and their kept
// verdicts, on real files.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "shared/digest.hpp"
#include "shared/fetch.hpp"
#include "shared/tests/listed_file.hpp"
#include "shared/tests/runtime_support.hpp"

namespace tunewick::fetch {
namespace {

namespace fs = std::filesystem;
using testing::listed;
using testing::pattern;
using testing::TempDir;
using testing::write_file;

// Folds the three outcomes of a check into one string, so a single comparison tells a wrong digest
// from a failed check, and a failure prints its whole error chain.
std::string verdict(const Result<bool>& r) {
  if (!r) return "error: " + r.error().chain_text();
  return *r ? "match" : "no match";
}

TEST(FileCheck, DigestsOfBothKinds) {
  TempDir dir;
  write_file(dir / "hello", "hello\n");
  const std::atomic<bool> never{false};
  auto nothing = [](std::uint64_t) {};
  // The blob id git itself gives "hello\n".
  RemoteFile by_oid{"hello", 6, std::nullopt, "ce013625030ba8dba906f756967f9e9ca394464a"};
  EXPECT_EQ(verdict(by_oid.check_with_progress(dir / "hello", never, nothing)), "match");
  RemoteFile by_sha = listed("hello", "hello\n");
  EXPECT_EQ(verdict(by_sha.check_with_progress(dir / "hello", never, nothing)), "match");
  // One letter differs and the length stays 6, so only the digest can turn this into "no match".
  by_sha.sha256 = sha256_hex("hellp\n");
  EXPECT_EQ(verdict(by_sha.check_with_progress(dir / "hello", never, nothing)), "no match");
  by_sha.size = 7;
  EXPECT_EQ(verdict(by_sha.check_with_progress(dir / "hello", never, nothing)), "no match");
  // An absent file is an ordinary "no match"; if the check returned an error here, verdict would
  // give a string starting with "error: ".
  EXPECT_EQ(verdict(by_sha.check_with_progress(dir / "absent", never, nothing)), "no match");
  // The flag is up before the call, so even a file that matched above must end in an error
  // carrying Cancelled, not in a verdict.
  const std::atomic<bool> stopped{true};
  auto cancelled = by_oid.check_with_progress(dir / "hello", stopped, nothing);
  ASSERT_FALSE(cancelled);
  EXPECT_NE(cancelled.error().find<Cancelled>(), nullptr);
}

TEST(FileCheck, ReportsEvery32MiB) {
  TempDir dir;
  // Two full steps of 32 MiB and a tail of 5 bytes. The tail is digested, or the verdict would not
  // match, but it is too short for a report of its own.
  const std::string content((64u << 20) + 5, 'z');
  write_file(dir / "big", content);
  std::vector<std::uint64_t> seen;
  const std::atomic<bool> never{false};
  // The callback gets the running total, not the bytes since the last report, hence 32 MiB and
  // then 64 MiB.
  auto ok = listed("big", content).check_with_progress(dir / "big", never, [&](std::uint64_t n) { seen.push_back(n); });
  EXPECT_EQ(verdict(ok), "match");
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{32u << 20, 64u << 20}));
}

TEST(Partial, CarriesAUsableDigestOnly) {
  const fs::path target = "/m/lm/model.safetensors";
  // Lengths of a sha256 and of a git blob id in hex. The capital B shows that upper-case digits
  // are accepted and go into the name unchanged.
  std::string sha(64, 'a'), oid(40, 'B');
  EXPECT_EQ(partial(target, {"x", 1, sha, oid}), "/m/lm/model.safetensors." + sha + ".part");
  EXPECT_EQ(partial(target, {"x", 1, std::nullopt, oid}), "/m/lm/model.safetensors." + oid + ".part");
  EXPECT_EQ(partial(target, {"x", 1, "abc", oid}), "/m/lm/model.safetensors.part") << "a malformed sha256 is not replaced";
  // The length is right, but "g" is no hex digit, so the name carries no digest.
  EXPECT_EQ(partial(target, {"x", 1, std::string(63, 'a') + "g", std::nullopt}), "/m/lm/model.safetensors.part");
}

// For the two optional contents, no value means the file is not created, while an empty string
// creates an empty file.
struct EstimateCase {
  std::string name;
  std::optional<std::string> target;   // content on disk
  std::optional<std::string> partial;  // partial file content
  bool quick;
  std::uint64_t size;                  // listed size; the digest is of pattern(size)
  std::uint64_t bytes;
  std::string reason;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its
// contents, which reach 16 MiB.
void PrintTo(const EstimateCase& c, std::ostream* os) { *os << c.name; }

class Estimates : public ::testing::TestWithParam<EstimateCase> {};

TEST_P(Estimates, SayWhatIsLeft) {
  const EstimateCase& c = GetParam();
  TempDir dir;
  RemoteFile file = listed("lm/w.bin", pattern(c.size));
  file.size = c.size;
  if (c.target) write_file(dir / file.path, *c.target);
  // The name comes from partial() with the same RemoteFile, digest included, so that estimate_file
  // finds this file as the one it would continue.
  if (c.partial) write_file(partial(dir / file.path, file), *c.partial);
  Estimate e = estimate_file(dir.path(), file, c.quick);
  EXPECT_EQ(e.bytes, c.bytes);
  EXPECT_EQ(e.reason, c.reason);
}

// Big enough for a quick estimate to go by size alone; a file of 10 bytes is still digested in
// quick mode.
constexpr std::uint64_t kBig = 16u << 20;

// A partial file is subtracted from the listed size: 10 listed and 4 there leave 6, even beside a
// wrong target. With 14 there the result stops at 0, where a plain unsigned subtraction would wrap
// round. The second argument of pattern changes the bytes but not the length, so those cases can
// only fail on content.
INSTANTIATE_TEST_SUITE_P(
    Files, Estimates,
    ::testing::Values(EstimateCase{"Missing", {}, {}, false, 10, 10, "missing"},
                      EstimateCase{"Present", pattern(10), {}, false, 10, 0, "present"},
                      EstimateCase{"WrongContent", pattern(10, 1), {}, false, 10, 10, "different size or checksum"},
                      EstimateCase{"WrongSize", pattern(9), {}, false, 10, 10, "different size or checksum"},
                      EstimateCase{"Incomplete", {}, pattern(4), false, 10, 6, "incomplete download"},
                      EstimateCase{"PartialBesideWrongTarget", pattern(9), pattern(4), false, 10, 6, "incomplete download"},
                      EstimateCase{"OverlongPartial", {}, pattern(14), false, 10, 0, "incomplete download"},
                      EstimateCase{"EmptyPartialIsNone", {}, "", false, 10, 10, "missing"},
                      EstimateCase{"QuickTakesABigFileBySize", pattern(kBig, 1), {}, true, kBig, 0, "present"},
                      EstimateCase{"QuickChecksASmallFile", pattern(10, 1), {}, true, 10, 10, "different size or checksum"},
                      EstimateCase{"FullChecksABigFile", pattern(kBig, 1), {}, false, kBig, kBig,
                                   "different size or checksum"}),
    [](const auto& info) { return info.param.name; });

// The three estimates build on each other: the first leaves the verdict that the second reuses and
// the third must drop.
TEST(Estimate, AKeptVerdictHoldsOnlyWhileTheFileIsUnchanged) {
  TempDir dir;
  RemoteFile file = listed("w.bin", pattern(10));
  write_file(dir / "w.bin", pattern(10));
  ASSERT_EQ(estimate_file(dir.path(), file, false).reason, "present");

  // The times have to be taken before the rewrite below, which changes them.
  struct stat before {};
  ::stat((dir / "w.bin").c_str(), &before);
  write_file(dir / "w.bin", pattern(10, 4));
  // Same size and modification time as the checked file: the kept verdict
  // is used without reading the file again.
  timespec times[2] = {before.st_atim, before.st_mtim};
  ::utimensat(AT_FDCWD, (dir / "w.bin").c_str(), times, 0);
  // The content is wrong by now, so "present" can only come from the kept verdict.
  EXPECT_EQ(estimate_file(dir.path(), file, false).reason, "present");

  // Index 1 is the modification time. A whole second is a step that file systems with coarse
  // timestamps record too.
  times[1].tv_sec += 1;
  ::utimensat(AT_FDCWD, (dir / "w.bin").c_str(), times, 0);
  EXPECT_EQ(estimate_file(dir.path(), file, false).reason, "different size or checksum");
}

TEST(MissingFiles, KeepOnlyWhatHasBytesToFetch) {
  TempDir dir;
  RemoteFile present = listed("a", "aaa");
  // Listed with size 0 and not on disk: it has no bytes to fetch, so it is left out although it is
  // absent.
  RemoteFile empty{"empty", 0, sha256_hex(""), std::nullopt};
  RemoteFile absent = listed("b", "bbbb");
  write_file(dir / "a", "aaa");
  auto missing = missing_files(dir.path(), {present, empty, absent});
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].to_json().dump(), R"({"path":"b","bytes":4,"reason":"missing"})");
}

}  // namespace
}  // namespace tunewick::fetch
