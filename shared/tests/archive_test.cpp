/*
 * Checks the worker package from both ends: what the packing tool and the carried archive contain,
 * and how unpack() writes an archive into a folder. Two helpers go through libarchive in memory,
 * one listing the entry names of a .tar.gz and the other building one, so a test can store paths
 * that the packing tool would not produce. Tests that write files work in temporary folders, and
 * the linked-file test runs the whole way from packing to unpacking.
 */
#include "shared/runtime/archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <set>

#include <gtest/gtest.h>

#include "shared/command.hpp"
#include "shared/digest.hpp"
#include "shared/runtime/uv.hpp"
#include "shared/tests/runtime_support.hpp"

namespace tunewick::runtime {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The size is passed along because compressed data contains zero bytes, at which a plain C string
// would end.
std::string as_text(std::span<const unsigned char> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Keeps the names in archive order, which the callers compare as well as the names themselves.
std::vector<std::string> names_in(const std::string& tar_gz) {
  std::vector<std::string> names;
  struct archive* a = archive_read_new();
  // Just gzip and tar are enabled, so data in another format fails to open or yields no names.
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_memory(a, tar_gz.data(), tar_gz.size()), ARCHIVE_OK);
  struct archive_entry* entry;
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK) names.push_back(archive_entry_pathname(entry));
  archive_read_free(a);
  return names;
}

// A .tar.gz made here, with entries of our choosing.
std::string make_archive(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  // libarchive hands over its output in blocks. The callback appends each one to the string passed
  // as client data and returns the full size to say that the block was taken. It captures nothing,
  // since a lambda with captures could not become a C function pointer.
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* sink, const void* data, size_t size) -> la_ssize_t {
        static_cast<std::string*>(sink)->append(static_cast<const char*>(data), size);
        return static_cast<la_ssize_t>(size);
      },
      nullptr);
  for (const auto& [name, content] : files) {
    struct archive_entry* e = archive_entry_new();
    // The name is handed over as given, so a path such as "../escape.txt" gets into the archive
    // for the refusal test.
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // Needed before the header is written, because a tar header states the length of the content
    // that follows it.
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    archive_write_header(a, e);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  // Closing writes the end of the archive and of the gzip stream through the callback, so it must
  // happen before the string is returned.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// The span points into the caller's string and copies nothing, so that string must outlive the
// result.
WorkerArchive view(const std::string& bytes, const std::string& digest) {
  return {std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()), digest};
}

TEST(WorkerArchive, CarriesThePackageAndTheDigestOfItsCompressedBytes) {
  const WorkerArchive& archive = worker_archive();
  std::string bytes = as_text(archive.bytes);
  // The digest covers the compressed bytes as carried, not the files inside them.
  EXPECT_EQ(archive.digest, sha256_hex(bytes));
  EXPECT_EQ(bytes, read_file(WORKER_ARCHIVE));
  std::vector<std::string> names = names_in(bytes);
  std::set<std::string> set(names.begin(), names.end());
  EXPECT_TRUE(set.count("pyproject.toml"));
  EXPECT_TRUE(set.count("tunewick/__init__.py"));
  // A sorted order does not depend on how the file system happens to list a folder, which
  // repeatable packing needs.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const std::string& name : names) {
    // rfind with position 0 tests for a prefix. uv.lock is allowed here but not required.
    EXPECT_TRUE(name == "pyproject.toml" || name == "uv.lock" || name.rfind("tunewick/", 0) == 0) << name;
    EXPECT_EQ(name.find("__pycache__"), std::string::npos) << name;
  }
}

TEST(WorkerArchive, PackingIsRepeatable) {
  TempDir dir;
  fs::copy(std::string(FIXTURES_DIR) + "/worker", dir / "worker", fs::copy_options::recursive);
  // This file and the next are bait: neither may appear in the list of names at the end of the
  // test.
  write_file(dir / "worker/tunewick/__pycache__/engine.cpython-311.pyc", "compiled");
  write_file(dir / "worker/tests/test_x.py", "not packed");
  auto pack = [&](const std::string& out) {
    Command c;
    c.program = PACK_TOOL;
    c.args = {(dir / "worker").string(), "--archive", (dir / out).string()};
    auto done = capture(c);
    // A failed assertion leaves just this lambda, not the whole test, so the comparisons below
    // still run.
    ASSERT_TRUE(done && done->status.success()) << (done ? done->err : done.error().chain_text());
  };
  pack("first.tar.gz");
  // Later times on the files must not change the bytes: the digest names
  // installed environments.
  fs::last_write_time(dir / "worker/tunewick/engine.py", fs::file_time_type::clock::now() + std::chrono::hours(1));
  pack("second.tar.gz");
  std::string first = read_file(dir / "first.tar.gz");
  EXPECT_EQ(first, read_file(dir / "second.tar.gz"));
  EXPECT_EQ(names_in(first), (std::vector<std::string>{"pyproject.toml", "tunewick/__init__.py", "tunewick/engine.py"}));
}

TEST(WorkerArchive, PacksALinkedFileUnderItsOwnName) {
  TempDir dir;
  fs::copy(std::string(FIXTURES_DIR) + "/worker", dir / "worker", fs::copy_options::recursive);
  write_file(dir / "data/catalogue.json", "[1]");
  fs::create_directories(dir / "worker/tunewick/data");
  // The target is relative to the folder of the link: three levels up from worker/tunewick/data is
  // the temporary folder, and data/catalogue.json lies there, outside the packed tree.
  fs::create_symlink("../../../data/catalogue.json", dir / "worker/tunewick/data/catalogue.json");
  Command c;
  c.program = PACK_TOOL;
  c.args = {(dir / "worker").string(), "--archive", (dir / "out.tar.gz").string()};
  auto done = capture(c);
  ASSERT_TRUE(done && done->status.success()) << (done ? done->err : done.error().chain_text());
  std::string bytes = read_file(dir / "out.tar.gz");
  EXPECT_EQ(names_in(bytes), (std::vector<std::string>{"pyproject.toml", "tunewick/__init__.py",
                                                       "tunewick/data/catalogue.json", "tunewick/engine.py"}));
  TempDir into;
  ASSERT_TRUE(unpack(view(bytes, sha256_hex(bytes)), into.path()));
  EXPECT_EQ(read_file(into / "tunewick/data/catalogue.json"), "[1]");
  // The content must be stored as a regular file, because a stored link would point at nothing
  // once unpacked elsewhere.
  EXPECT_FALSE(fs::is_symlink(into / "tunewick/data/catalogue.json"));
}

TEST(Unpack, WritesEveryFileAndOverwrites) {
  TempDir dir;
  std::string bytes = make_archive({{"pyproject.toml", "[project]\n"}, {"tunewick/engine.py", "new\n"}});
  // The old content is longer than the new, so a write that did not shorten the file would leave a
  // tail and fail the comparison.
  write_file(dir / "tunewick/engine.py", "old and longer\n");
  ASSERT_TRUE(unpack(view(bytes, "d"), dir.path()));
  EXPECT_EQ(read_file(dir / "pyproject.toml"), "[project]\n");
  EXPECT_EQ(read_file(dir / "tunewick/engine.py"), "new\n");
}

TEST(Unpack, RefusesPathsOutsideTheFolder) {
  // Seen from "inside", the first and third names both lead to escape.txt in the temporary folder,
  // the third by going down one level and up two. The absolute name is checked after the loop.
  for (std::string name : {"../escape.txt", "/tmp/tunewick-absolute.txt", "tunewick/../../escape.txt"}) {
    TempDir dir;
    fs::create_directories(dir / "inside");
    std::string bytes = make_archive({{name, "x"}});
    auto result = unpack(view(bytes, "d"), dir / "inside");
    EXPECT_FALSE(result) << name;
    EXPECT_FALSE(fs::exists(dir / "escape.txt")) << name;
  }
  EXPECT_FALSE(fs::exists("/tmp/tunewick-absolute.txt"));
}

TEST(Unpack, NeverWritesThroughASymbolicLink) {
  TempDir dir;
  fs::create_directories(dir / "inside");
  fs::create_directories(dir / "outside");
  // The link stands where the archive wants a folder. unpack() must still succeed, but by putting
  // a real folder in place of the link and leaving the link's target untouched.
  fs::create_directory_symlink(dir / "outside", dir / "inside/tunewick");
  std::string bytes = make_archive({{"tunewick/engine.py", "x"}});
  ASSERT_TRUE(unpack(view(bytes, "d"), dir / "inside"));
  EXPECT_FALSE(fs::exists(dir / "outside/engine.py"));
  EXPECT_FALSE(fs::is_symlink(dir / "inside/tunewick"));
  EXPECT_EQ(read_file(dir / "inside/tunewick/engine.py"), "x");
}

}  // namespace
}  // namespace tunewick::runtime
