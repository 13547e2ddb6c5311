// Whether a folder takes new files: folders a user may not write into,
// told as that user (root writes past permission bits, so a test run as
// root asks from a child process that gave its privileges up), and
// writable ones, which keep no trace of the test.
#include "tunewick-desktop/writable.hpp"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "shared/tests/runtime_support.hpp"

namespace tunewick_desktop::writable {
namespace {

namespace fs = std::filesystem;
using tunewick::testing::TempDir;

constexpr uid_t kNobody = 65534;

// check(folder) as a user without privileges: 0 when it succeeds, 1 when
// it fails as Unwritable naming the folder, 2 otherwise.
int verdict(const fs::path& folder) {
  auto checked = check(folder);
  if (checked) return 0;
  const auto* closed = checked.error().find<Unwritable>();
  return closed && closed->folder == folder.string() ? 1 : 2;
}

int verdict_unprivileged(const fs::path& folder) {
  if (::geteuid() != 0) return verdict(folder);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
    ::_exit(verdict(folder));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 4;
}

struct AccessCase {
  const char* name;
  const char* folder;  // under the test's own folder, whose "closed" allows no writing
  int verdict;
};
void PrintTo(const AccessCase& c, std::ostream* os) { *os << c.name; }
class Access : public ::testing::TestWithParam<AccessCase> {};

TEST_P(Access, IsTheFileSystemsOwnAnswer) {
  TempDir dir;
  fs::create_directories(dir / "closed");
  fs::create_directories(dir / "open");
  // Everyone may pass through; only "open" takes new entries from others.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(dir / "closed", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir / "open", fs::perms::all);
  EXPECT_EQ(verdict_unprivileged(dir / GetParam().folder), GetParam().verdict);
  // Nothing of the test stays behind in a folder it could write into.
  EXPECT_TRUE(fs::is_empty(dir / "open"));
}

INSTANTIATE_TEST_SUITE_P(Table, Access,
                         ::testing::Values(AccessCase{"a_folder_without_write_permission", "closed", 1},
                                           AccessCase{"a_folder_to_make_inside_one", "closed/new/models", 1},
                                           AccessCase{"a_writable_folder", "open", 0},
                                           AccessCase{"a_folder_to_make_in_a_writable_one", "open/new/models", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tunewick_desktop::writable
