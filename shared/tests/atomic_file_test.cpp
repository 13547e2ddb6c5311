/*
 * Checks that write_atomic() either replaces a file whole or reports an error, and that it leaves
 * no temporary file beside the target. Failures come from a read-only folder, from a folder
 * standing where the target should be, and from a replaced flush function that fails for one type
 * of file. The fixture gives each test its own folder and lists the names in it, which is how a
 * leftover would show. A last test checks the random names used for such folders.
 */
#include "shared/atomic_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tunewick {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("atomic-" + random_hex32());
    fs::create_directories(dir);
  }
  void TearDown() override {
    // A test may have taken away write permission, and without it the files inside could not be
    // removed.
    fs::permissions(dir, fs::perms::owner_all);
    fs::remove_all(dir);
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
  }
  fs::path dir;
};

TEST_F(AtomicFileTest, ReplacesTheTargetAndLeavesNoSibling) {
  fs::path target = dir / "session.json";
  ASSERT_TRUE(write_atomic(target, "first"));
  ASSERT_TRUE(write_atomic(target, "second"));
  EXPECT_EQ(read(target), "second");
  EXPECT_EQ(names(), std::vector<std::string>{"session.json"});
}

TEST_F(AtomicFileTest, AFailedWriteKeepsTheOldFile) {
  fs::path target = dir / "session.json";
  ASSERT_TRUE(write_atomic(target, "kept"));
  // Root ignores the folder's permissions, so the write below would succeed and prove nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  auto r = write_atomic(target, "lost");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().chain_text().find("Permission denied"), std::string::npos) << r.error().chain_text();
  EXPECT_EQ(read(target), "kept");
}

TEST_F(AtomicFileTest, ARenameOntoAFolderFailsAndRemovesTheSibling) {
  // Works as root too: renaming a file over a non-empty folder always fails.
  fs::create_directories(dir / "record.json" / "inside");
  auto r = write_atomic(dir / "record.json", "x");
  ASSERT_FALSE(r);
  // The message names the target the caller asked for, not the temporary file that could not be
  // renamed.
  EXPECT_EQ(r.error().message(), "Cannot write " + (dir / "record.json").string());
  EXPECT_EQ(names(), std::vector<std::string>{"record.json"});
}

// A flush that fails for one type of file (S_IFREG or S_IFDIR) and is the
// system's for the others.
std::atomic<mode_t> failing_type{0};
// Stands in for fsync as a plain function pointer, so it cannot capture the type to fail for and
// reads it from the variable above. The type comes from the open descriptor, which tells the flush
// of the file from the flush of its folder.
int flush_failing_for_one_type(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & S_IFMT) == failing_type.load()) {
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}

struct FlushCase {
  const char* name;
  mode_t failing;
  const char* message;  // the outermost message
  const char* content;  // the target's content afterwards
};
void PrintTo(const FlushCase& c, std::ostream* os) { *os << c.name; }
class AtomicFileFlush : public AtomicFileTest, public ::testing::WithParamInterface<FlushCase> {
 protected:
  void TearDown() override {
    // The replacement outlives the test body, so it is undone here, which also runs after a failed
    // assertion. The base version must be called by hand because this one overrides it.
    replace_flush_for_tests(nullptr);
    AtomicFileTest::TearDown();
  }
};

// A write whose file or folder cannot be flushed is not durable and must not
// report success; one whose file was not flushed must not replace the target.
TEST_P(AtomicFileFlush, AFailedFlushFailsTheWrite) {
  const FlushCase& c = GetParam();
  fs::path target = dir / "session.json";
  // Written before the replacement is installed, so the old content is in place whichever flush
  // fails later.
  ASSERT_TRUE(write_atomic(target, "old"));
  failing_type = c.failing;
  replace_flush_for_tests(&flush_failing_for_one_type);
  auto r = write_atomic(target, "new");
  ASSERT_FALSE(r) << "the write did not wait for its flush";
  // fmt::runtime is needed because the format string comes from the table and cannot be checked at
  // compile time. Its {} takes the folder.
  EXPECT_EQ(r.error().message(), fmt::format(fmt::runtime(c.message), dir.string()));
  EXPECT_EQ(r.error().system_code(), EIO);
  EXPECT_EQ(read(target), c.content);
  EXPECT_EQ(names(), std::vector<std::string>{"session.json"});
}

// The two rows show the order of steps. The file is flushed before the rename, so a failure there
// leaves "old". The folder is flushed after it, so the target already holds "new" although the
// write reports an error.
INSTANTIATE_TEST_SUITE_P(Table, AtomicFileFlush,
                         ::testing::Values(FlushCase{"file", S_IFREG, "Cannot write {}/session.json", "old"},
                                           FlushCase{"folder", S_IFDIR, "Cannot flush folder {}", "new"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RandomHex, Is32LowercaseHexAndDiffers) {
  std::string a = random_hex32(), b = random_hex32();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tunewick
