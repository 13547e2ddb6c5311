// Build tool: packs the worker package into the gzip-compressed tar archive
// that the programs carry, and writes its SHA-256 beside it.
//
//   tunewick_pack_worker WORKER_DIR --archive OUT.tar.gz [--digest OUT.sha256]
//                        [--depfile OUT.d]
//
// The archive holds pyproject.toml, uv.lock when there is one, and every file
// of the tunewick/ package except __pycache__ folders. Its bytes depend only on
// the packed files' names, contents and executable bits (sorted names, zero
// times and owners, no gzip time stamp), because the digest names the
// installed environments: rebuilding unchanged sources must not move them.
// tunewick_embed compiles the archive into the programs.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "shared/build_tool.hpp"
#include "shared/digest.hpp"

namespace fs = std::filesystem;

namespace {

using tunewick::build_tool::die;
using tunewick::build_tool::read_file;
using tunewick::build_tool::write_file;

struct Packed {
  std::vector<std::string> names;  // archive names, "/"-separated
  std::vector<fs::path> folders;   // walked folders, for the depfile
};

Packed collect(const fs::path& root) {
  Packed packed;
  packed.folders.push_back(root);
  for (const char* top : {"pyproject.toml", "uv.lock"}) {
    if (fs::is_regular_file(root / top)) packed.names.emplace_back(top);
  }
  if (!fs::exists(root / "pyproject.toml")) die("no pyproject.toml in " + root.string());
  fs::path package = root / "tunewick";
  if (!fs::is_directory(package)) die("no tunewick/ package in " + root.string());
  packed.folders.push_back(package);
  for (auto it = fs::recursive_directory_iterator(package); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory()) {
      if (it->path().filename() == "__pycache__") {
        it.disable_recursion_pending();
      } else {
        packed.folders.push_back(it->path());
      }
      continue;
    }
    if (!it->is_regular_file()) continue;
    // The name the walk found, never the link's target: a file the package
    // links in from elsewhere in the checkout (the example catalogue) is packed
    // under its own name, and no entry may lead out of the unpacked folder.
    packed.names.push_back(it->path().lexically_relative(root).generic_string());
  }
  std::sort(packed.names.begin(), packed.names.end());
  return packed;
}

std::string pack(const fs::path& root, const std::vector<std::string>& names) {
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  if (archive_write_set_options(a, "gzip:!timestamp,gzip:compression-level=9") != ARCHIVE_OK) {
    die(std::string("gzip options: ") + archive_error_string(a));
  }
  std::string out;
  auto on_open = [](struct archive*, void*) -> int { return ARCHIVE_OK; };
  auto on_write = [](struct archive*, void* sink, const void* data, size_t size) -> la_ssize_t {
    static_cast<std::string*>(sink)->append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
  };
  auto on_close = [](struct archive*, void*) -> int { return ARCHIVE_OK; };
  if (archive_write_open(a, &out, on_open, on_write, on_close) != ARCHIVE_OK) die(archive_error_string(a));
  for (const std::string& name : names) {
    fs::path file = root / name;
    std::string bytes = read_file(file);
    bool executable = (fs::status(file).permissions() & fs::perms::owner_exec) != fs::perms::none;
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, executable ? 0755 : 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(bytes.size()));
    archive_entry_set_mtime(entry, 0, 0);
    archive_entry_set_uid(entry, 0);
    archive_entry_set_gid(entry, 0);
    if (archive_write_header(a, entry) != ARCHIVE_OK) die(archive_error_string(a));
    if (!bytes.empty() && archive_write_data(a, bytes.data(), bytes.size()) < 0) die(archive_error_string(a));
    archive_entry_free(entry);
  }
  if (archive_write_close(a) != ARCHIVE_OK) die(archive_error_string(a));
  archive_write_free(a);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  tunewick::build_tool::name = "tunewick_pack_worker";
  if (argc < 2) die("usage: tunewick_pack_worker WORKER_DIR --archive OUT [--digest OUT] [--depfile OUT]");
  fs::path root = fs::absolute(argv[1]);
  fs::path archive_path, digest_path, depfile_path;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--archive") {
      archive_path = argv[i + 1];
    } else if (flag == "--digest") {
      digest_path = argv[i + 1];
    } else if (flag == "--depfile") {
      depfile_path = argv[i + 1];
    } else {
      die("unknown option " + flag);
    }
  }
  if (archive_path.empty()) die("--archive is required");

  Packed packed = collect(root);
  std::string bytes = pack(root, packed.names);
  std::string digest = tunewick::sha256_hex(bytes);
  if (digest.empty()) die("SHA-256 failed");
  write_file(archive_path, bytes);
  if (!digest_path.empty()) write_file(digest_path, digest);
  if (!depfile_path.empty()) {
    // Folders are listed too: adding or removing a file changes its folder.
    auto escape = [](std::string s) {
      std::string out;
      for (char c : s) {
        if (c == ' ' || c == '#' || c == '$') out.push_back(c == '$' ? '$' : '\\');
        out.push_back(c);
      }
      return out;
    };
    std::string text = escape(fs::absolute(archive_path).string()) + ":";
    for (const std::string& name : packed.names) text += " \\\n  " + escape((root / name).string());
    for (const fs::path& folder : packed.folders) text += " \\\n  " + escape(folder.string());
    text += "\n";
    write_file(depfile_path, text);
  }
  return 0;
}
