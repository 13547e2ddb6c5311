// The studio page's files, carried in the program and served as they are.
//
// The page-file table is compiled in by the build (web/studio/build.mjs
// writes it from web/studio/files.json): one row per file, in a fixed order,
// each with its exact request path, its content type and its bytes. Nothing
// is read from the file system. The table is read-only and may be used from
// any thread; page_version() computes its value once, the first caller doing
// the work while any others wait.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace tunewick::daemon::web_files {

struct File {
  std::string_view content_type;
  std::string_view body;
};

struct Row {
  std::string_view path;
  File file;
};

// The page-file table, in its fixed order.
std::span<const Row> table();

// The page file at exactly this request path ("/" is the page), if any. The
// path is compared byte for byte: no alias, case folding or decoding.
std::optional<File> static_file(std::string_view path);

// 16 lowercase hexadecimal digits: the first eight bytes of a SHA-256 over
// each row's path, its body length (64-bit little endian) and its body.
std::string_view page_version();

}  // namespace tunewick::daemon::web_files
