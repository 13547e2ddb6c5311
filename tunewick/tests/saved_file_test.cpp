// Saving to whatever the user's path names: files are replaced whole, links
// are followed, devices and FIFOs are written through and never replaced,
// folders and sockets are refused. Every node is made in a temporary folder.
#include "tunewick/client/saved_file.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shared/tests/runtime_support.hpp"
#include "shared/tests/support.hpp"

namespace tunewick {
namespace {

namespace fs = std::filesystem;
using test_support::slurp;

// What a path is, as lstat tells it, without following a link.
char kind(const fs::path& path) {
  // lstat looks at the name itself, so a link that dangles or loops still gives 'l'. A failure of
  // lstat, such as a missing name, gives '-'.
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return '-';
  if (S_ISLNK(status.st_mode)) return 'l';
  if (S_ISREG(status.st_mode)) return 'f';
  if (S_ISFIFO(status.st_mode)) return 'p';
  if (S_ISCHR(status.st_mode)) return 'c';
  if (S_ISDIR(status.st_mode)) return 'd';
  // Sockets and block devices end up here; the socket case below expects exactly this '?'.
  return '?';
}

// Saves `bytes` to `target` as the client does; the error text, or "" when
// it was saved.
std::string save(const fs::path& target, const std::string& bytes) {
  // The first stage to fail ends the save and supplies the text: a target refused by create is not
  // written to, and a failed write returns before commit is reached.
  auto file = SavedFile::create(target, "Invalid output path");
  if (!file) return file.error().chain_text();
  if (auto written = file->write(bytes); !written) return written.error().chain_text();
  auto saved = file->commit();
  return saved ? "" : saved.error().chain_text();
}

// A character device like the system's, or false where this user may not
// make one.
bool device(const fs::path& path, unsigned major, unsigned minor) {
  // The 0666 is still narrowed by the umask. Making device nodes usually needs privilege, and
  // whatever the reason for a failure the result is false, which the cases turn into an empty path
  // and so into a skip.
  return ::mknod(path.c_str(), S_IFCHR | 0666, makedev(major, minor)) == 0;
}

// One row of the table. make runs in a fresh folder before the save and check runs after it,
// whether the save succeeded or was refused.
struct Target {
  // Becomes the suffix of the test's name, so it must be unique in the table and hold nothing but
  // letters, digits and underscores.
  std::string name;
  // Lays out the folder; the path to save to. Empty: skip (a node this user
  // may not make).
  std::function<fs::path(const fs::path&)> make;
  // This is a fmt pattern, so a literal brace in it would have to be doubled. {dir} serves the
  // messages that name something other than the path handed to save.
  std::string error;  // what saving says, {path} and {dir} filled in; empty for success
  // Checked afterwards in the folder.
  std::function<void(const fs::path&)> check;
};

class Targets : public ::testing::TestWithParam<Target> {};

// Lays out the folder, saves through the path, compares the error text, then inspects what is left
// on disk.
TEST_P(Targets, AreWrittenAsTheyAre) {
  tunewick::testing::TempDir dir;
  const Target& target = GetParam();
  const fs::path path = target.make(dir.path());
  if (path.empty()) GTEST_SKIP() << "this user cannot make device nodes";
  // These eight bytes are what the successful cases that have file contents expect to read back.
  const std::string error = save(path, "fLaC new");
  if (target.error.empty()) {
    EXPECT_EQ(error, "");
  } else {
    // The pattern comes from the table at run time, hence fmt::runtime. For link_to_a_device,
    // "{dir}/full" becomes the temporary folder's path followed by "/full".
    EXPECT_EQ(error, fmt::format(fmt::runtime(target.error), fmt::arg("path", path.string()),
                                 fmt::arg("dir", dir.path().string())));
  }
  // Runs after a failed save too, which is how the refused targets are shown to have kept their
  // kind.
  target.check(dir.path());
  // This looks at the top folder and does not descend; a case that saves into a subfolder has to
  // look there itself, as link_to_a_file does.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << "no sibling is left: " << entry.path();
  }
}

INSTANTIATE_TEST_SUITE_P(
    SavedFile, Targets,
    ::testing::Values(
        Target{"missing",
               [](const fs::path& d) { return d / "new" / "song.flac"; },
               "",
               [](const fs::path& d) { EXPECT_EQ(slurp(d / "new" / "song.flac"), "fLaC new"); }},
        Target{"regular_file",
               [](const fs::path& d) {
                 // Fourteen bytes against the eight saved over them. Writing in place without
                 // truncating would leave "fLaC newlonger", which check would catch.
                 std::ofstream(d / "song.flac") << "old and longer";
                 return d / "song.flac";
               },
               "",
               [](const fs::path& d) { EXPECT_EQ(slurp(d / "song.flac"), "fLaC new"); }},
        Target{"link_to_a_file",
               [](const fs::path& d) {
                 fs::create_directory(d / "music");
                 std::ofstream(d / "music" / "real.flac") << "old";
                 // A relative link counts from the folder that holds the link. Resolving it
                 // against the process's working folder would miss real.flac.
                 fs::create_symlink("music/real.flac", d / "link.flac");
                 return d / "link.flac";
               },
               "",
               [](const fs::path& d) {
                 EXPECT_EQ(kind(d / "link.flac"), 'l') << "the link stays a link";
                 EXPECT_EQ(slurp(d / "music" / "real.flac"), "fLaC new");
                 // The real file lives here, so a temporary sibling would appear beside it and not
                 // beside the link.
                 for (const auto& entry : fs::directory_iterator(d / "music")) {
                   EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
                 }
               }},
        Target{"chain_of_links_to_nothing",
               [](const fs::path& d) {
                 // An absolute link leads to a relative one, whose target does not exist yet.
                 // Saving must walk both and create made.flac at the end, leaving the two links in
                 // place.
                 fs::create_symlink(d / "second", d / "first");
                 fs::create_symlink("made.flac", d / "second");
                 return d / "first";
               },
               "",
               [](const fs::path& d) {
                 EXPECT_EQ(kind(d / "first"), 'l');
                 EXPECT_EQ(kind(d / "second"), 'l');
                 EXPECT_EQ(slurp(d / "made.flac"), "fLaC new");
               }},
        Target{"link_loop",
               [](const fs::path& d) {
                 // The links name each other, so following them has no end and must stop with the
                 // system's ELOOP text.
                 fs::create_symlink("b", d / "a");
                 fs::create_symlink("a", d / "b");
                 return d / "a";
               },
               "Cannot write {path}: Too many levels of symbolic links",
               [](const fs::path& d) { EXPECT_EQ(kind(d / "a"), 'l'); }},
        Target{"null_device",
               [](const fs::path& d) { return device(d / "null", 1, 3) ? d / "null" : fs::path(); },
               "",
               [](const fs::path& d) { EXPECT_EQ(kind(d / "null"), 'c') << "the node is not replaced"; }},
        Target{"full_device",
               [](const fs::path& d) { return device(d / "full", 1, 7) ? d / "full" : fs::path(); },
               "Cannot write {path}: No space left on device",
               [](const fs::path& d) { EXPECT_EQ(kind(d / "full"), 'c') << "the node is not replaced"; }},
        Target{"link_to_a_device",
               [](const fs::path& d) {
                 // The device sits behind a link here. The expected message names the device the
                 // link leads to, not out.flac, which is why it uses {dir} and not {path}.
                 if (!device(d / "full", 1, 7)) return fs::path();
                 fs::create_symlink("full", d / "out.flac");
                 return d / "out.flac";
               },
               "Cannot write {dir}/full: No space left on device",
               [](const fs::path& d) {
                 EXPECT_EQ(kind(d / "out.flac"), 'l');
                 EXPECT_EQ(kind(d / "full"), 'c');
               }},
        Target{"folder",
               [](const fs::path& d) {
                 fs::create_directory(d / "songs");
                 return d / "songs";
               },
               "{path} is a folder",
               [](const fs::path& d) { EXPECT_EQ(kind(d / "songs"), 'd'); }},
        Target{"socket",
               [](const fs::path& d) {
                 const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                 sockaddr_un address{};
                 // The struct is zeroed and one byte of sun_path is held back, because copy adds
                 // no terminator. The temporary folder's path must be short enough to fit in
                 // sun_path.
                 address.sun_family = AF_UNIX;
                 const std::string path = (d / "sock").string();
                 path.copy(address.sun_path, sizeof address.sun_path - 1);
                 // bind is what creates the node in the folder.
                 EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
                 ::close(fd);
                 // Closing the descriptor does not remove the name, so the save meets a socket
                 // node that nobody listens on.
                 return d / "sock";
               },
               "{path} is not a file to write to",
               [](const fs::path& d) { EXPECT_EQ(kind(d / "sock"), '?'); }}),
    [](const ::testing::TestParamInfo<Target>& info) { return info.param.name; });

// Opening a FIFO for writing normally blocks until a reader opens it, so the save and the read
// have to run on different threads.
TEST(SavedFile, AFifoIsWrittenThroughToItsReader) {
  tunewick::testing::TempDir dir;
  const fs::path fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reader comes after the writer has begun to wait for it.
  auto read = std::async(std::launch::async, [&] {
    // Gives save time to reach its wait first. The async launch policy matters as well: a deferred
    // read would not start before get(), after save had already waited for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return slurp(fifo);
  });
  EXPECT_EQ(save(fifo, "fLaC new"), "");
  // A FIFO's reader meets end of file once the writing ends are closed, so this also needs save to
  // have let go of the FIFO.
  EXPECT_EQ(read.get(), "fLaC new");
  EXPECT_EQ(kind(fifo), 'p') << "the FIFO is not replaced";
}

}  // namespace
}  // namespace tunewick
