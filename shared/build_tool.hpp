// What the build tools (tunewick_embed, tunewick_pack_worker) share: a
// failure ends the tool at once with one line on standard error that names
// the tool, and an output replaces the old file only once it is whole, so
// that a build stopped halfway never leaves half a file.
//
// Single-threaded: a tool does one task and ends.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tunewick::build_tool {

// The tool's name at the start of its messages; main() sets it first.
extern std::string_view name;

// Prints "<name>: <message>" and ends the tool with status 1.
[[noreturn]] void die(const std::string& message);

// The file's bytes; dies when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Writes `bytes` to "<path>.tmp" and renames it over `path`; dies when it
// cannot be written.
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace tunewick::build_tool
