/*
 * Checks who gets a file lock and what the loser sees, using real lock files in a temporary
 * directory made anew for each test. A refused try_take is still a successful result whose inner
 * value is empty, whereas a file that cannot be opened is an error, so the tests look at both
 * layers. Waiting is tested against a forked process, with two pipes fixing the order of steps.
 */
#include "shared/file_lock.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "shared/atomic_file.hpp"

namespace tunewick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("file-lock-" + random_hex32());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(FileLockTest, ASecondHolderIsRefusedUntilTheFirstLetsGo) {
  const fs::path path = dir / "service.lock";
  {
    auto first = FileLock::try_take(path);
    ASSERT_TRUE(first && *first) << (first ? "held elsewhere" : first.error().chain_text());
    auto second = FileLock::try_take(path);
    ASSERT_TRUE(second) << second.error().chain_text();
    EXPECT_FALSE(*second) << "two holders at once";
  }
  auto again = FileLock::try_take(path);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
}

// Another process holds the lock; take() returns only once it has let go.
TEST_F(FileLockTest, TakeWaitsForTheHolderToLetGo) {
  const fs::path path = dir / "settings.lock";
  int to_parent[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  int to_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves by _exit, which skips TearDown, so the directory it shares with the parent
  // stays in place.
  if (child == 0) {
    auto held = FileLock::take(path);
    // An 'n' makes the parent fail its assertion at once instead of going on without a holder.
    char c = held ? 'y' : 'n';
    (void)!::write(to_parent[1], &c, 1);
    (void)!::read(to_child[0], &c, 1);  // hold until told
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  // Started only after the child's 'y', so a timeout below means that take() is blocked.
  auto taken = std::async(std::launch::async, [&] { return FileLock::take(path).has_value(); });
  EXPECT_EQ(taken.wait_for(200ms), std::future_status::timeout) << "taken while another process held it";
  ASSERT_EQ(::write(to_child[1], "x", 1), 1);
  EXPECT_TRUE(taken.get());
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) ::close(fd);
}

TEST_F(FileLockTest, AFileThatCannotBeOpenedIsNamed) {
  const fs::path path = dir / "missing" / "engine.lock";
  auto held = FileLock::try_take(path);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().chain_text(), "Cannot open " + path.string() + ": No such file or directory");
}

}  // namespace
}  // namespace tunewick
