/*
 * Copies the files of an in-memory archive to disk through two libarchive handles, one that
 * decodes and one that writes. For each entry, unpack checks the name, rewrites it to an absolute
 * path and passes the data blocks across. The first failure returns at once and leaves the files
 * already written in place.
 */
#include "shared/runtime/archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include <fmt/format.h>

namespace tunewick::runtime {

Status unpack(const WorkerArchive& archive, const std::filesystem::path& folder) {
  // The free functions act as deleters, so every early return below releases both handles.
  std::unique_ptr<struct archive, int (*)(struct archive*)> reader(archive_read_new(), archive_read_free);
  std::unique_ptr<struct archive, int (*)(struct archive*)> writer(archive_write_disk_new(), archive_write_free);
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  // Entries are written under the folder's real path; no symbolic link on the
  // way may redirect them.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_UNLINK);
  std::error_code ec;
  // canonical fails unless the folder exists. It also resolves links in the folder's own path,
  // which the writer's symbolic-link check would otherwise object to.
  std::filesystem::path base = std::filesystem::canonical(folder, ec);
  if (ec) return fail(Error(ec.message()).context(fmt::format("Cannot unpack into {}", folder.string())));
  if (archive_read_open_memory(reader.get(), archive.bytes.data(), archive.bytes.size()) != ARCHIVE_OK) {
    return fail(fmt::format("Cannot read the worker archive: {}", archive_error_string(reader.get())));
  }
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(reader.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return fail(fmt::format("Cannot read the worker archive: {}", archive_error_string(reader.get())));
    // Folder entries can be skipped because the disk writer creates missing parent folders for a
    // file.
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    std::filesystem::path relative(name);
    bool outside = name.empty() || relative.is_absolute();
    // Compares whole path components: "a/../b" is refused, while "a..b" passes.
    for (const auto& part : relative) outside = outside || part == "..";
    if (outside) return fail(fmt::format("Cannot unpack {}: the path leaves the install folder", name));
    archive_entry_set_pathname(entry, (base / relative).c_str());
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
      return fail(fmt::format("Cannot unpack {}: {}", name, archive_error_string(writer.get())));
    }
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      // The block belongs to the reader and is valid only until its next read, so it is written
      // out at once.
      rc = archive_read_data_block(reader.get(), &block, &size, &offset);
      if (rc == ARCHIVE_EOF) break;
      if (rc != ARCHIVE_OK) return fail(fmt::format("Cannot read the worker archive: {}", archive_error_string(reader.get())));
      if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
        return fail(fmt::format("Cannot unpack {}: {}", name, archive_error_string(writer.get())));
      }
    }
    // Completes the file; errors that surface only at that stage are reported here.
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
      return fail(fmt::format("Cannot unpack {}: {}", name, archive_error_string(writer.get())));
    }
  }
  return {};
}

}  // namespace tunewick::runtime
