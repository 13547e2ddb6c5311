// The studio page's files, carried in the program and served as they are.
#pragma once

#include <optional>
#include <string_view>

namespace tunewick::daemon::web_files {

struct File {
  std::string_view content_type;
  std::string_view body;
};

// The page file at exactly this request path ("/" is the page), if any.
std::optional<File> static_file(std::string_view path);

// 16 lowercase hexadecimal digits identifying this build's page files,
// computed once per process.
std::string_view page_version();

}  // namespace tunewick::daemon::web_files
