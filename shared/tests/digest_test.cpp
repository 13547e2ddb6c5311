// Digests in one piece, in pieces and of open files, against known values.
#include "shared/digest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/fd.hpp"
#include "shared/tests/runtime_support.hpp"

namespace tunewick {
namespace {

using testing::TempDir;
using testing::write_file;

// SHA-256 of no bytes at all.
constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(Digest, PiecesDigestAsTheirConcatenation) {
  EXPECT_EQ(sha256_hex(""), kEmptySha256);
  Digest whole;
  whole.update("hello\n");
  Digest pieces;
  pieces.update("hel");
  // An empty piece in the middle must leave the state as it was.
  pieces.update("");
  pieces.update("lo\n");
  const std::string expected = sha256_hex("hello\n");
  EXPECT_EQ(whole.finish_hex(), expected);
  EXPECT_EQ(pieces.finish_hex(), expected);
}

TEST(Digest, Sha1OfAGitBlob) {
  // The blob id git itself gives "hello\n": its header, NUL byte included.
  Digest digest(Digest::Kind::sha1);
  ASSERT_TRUE(digest.started());
  // The length is given because a `string_view` made from the bare literal would stop before the
  // NUL: `blob 6` is six bytes, the NUL the seventh. The 6 in the text is the length of `hello\n`.
  digest.update(std::string_view("blob 6\0", 7));
  digest.update("hello\n");
  EXPECT_EQ(digest.finish_hex(), "ce013625030ba8dba906f756967f9e9ca394464a");
}

TEST(Digest, AFileIsReadInWholeBlocksToItsEnd) {
  TempDir dir;
  // Two blocks of 1 MiB and three bytes over, so the last read is a short one. The callback gets
  // the running total, not the size of each block.
  const std::string content((2u << 20) + 3, 'q');
  write_file(dir / "f", content);
  Fd in(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(in.get(), 0);
  std::vector<std::uint64_t> seen;
  Digest digest;
  EXPECT_EQ(digest.update_file(in.get(), [&](std::uint64_t total) {
    seen.push_back(total);
    return true;
  }), 0);
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1u << 20, 2u << 20, (2u << 20) + 3}));
  EXPECT_EQ(digest.finish_hex(), sha256_hex(content));
}

TEST(Digest, AFalseAnswerStopsTheFileAndAFailedReadGivesItsErrno) {
  TempDir dir;
  write_file(dir / "f", std::string((3u << 20), 'q'));
  Fd in(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  int blocks = 0;
  Digest stopped;
  // True after the first block, false after the second, so the third is not reported and the
  // result is -1, which no errno equals.
  EXPECT_EQ(stopped.update_file(in.get(), [&](std::uint64_t) { return ++blocks < 2; }), -1);
  EXPECT_EQ(blocks, 2);
  // A descriptor open only for writing makes the read itself fail, with EBADF.
  Fd written(::open((dir / "f").c_str(), O_WRONLY | O_CLOEXEC));
  Digest refused;
  EXPECT_EQ(refused.update_file(written.get()), EBADF);
}

TEST(Hex, LowerCaseAndItsCheck) {
  // Zero must keep both its digits, and 0x9f and 0xa0 sit on either side of the step from digit to
  // letter.
  const unsigned char bytes[] = {0x00, 0x9f, 0xa0, 0xff};
  EXPECT_EQ(hex(bytes, sizeof bytes), "009fa0ff");
  EXPECT_TRUE(is_hex("009fA0FF", 8));
  EXPECT_FALSE(is_hex("009fa0f", 8));
  EXPECT_FALSE(is_hex("009fa0fg", 8));
  EXPECT_TRUE(is_hex(kEmptySha256, 64));
}

}  // namespace
}  // namespace tunewick
