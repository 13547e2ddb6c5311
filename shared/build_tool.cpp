/*
 * Reads and writes whole files for command-line tools; a failed open or a write error it detects
 * goes to one exit that prints a message and ends the process.
 */
#include "shared/build_tool.hpp"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>

namespace tunewick::build_tool {

namespace fs = std::filesystem;

std::string_view name = "build tool";

void die(const std::string& message) {
  std::cerr << name << ": " << message << "\n";
  std::exit(1);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::path tmp = path;
  tmp += ".tmp";
  {
    // The inner block ends before the rename, so the stream has been flushed and closed by then.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) die("cannot write " + tmp.string());
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) die("cannot write " + tmp.string());
  }
  fs::rename(tmp, path);
}

}  // namespace tunewick::build_tool
