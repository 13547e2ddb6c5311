// abc2xml FILE: the MusicXML form of an ABC score on standard output.
//
// Warnings about what the score holds and the converter leaves out go to
// standard error as "Warning: ..." lines; a file that cannot be read or an
// output that cannot be written is an "Error: ..." line and exit status 1.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "shared/files.hpp"
#include "tunewick/abc2xml/musicxml.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "Error: usage: abc2xml FILE.abc\n");
    return 2;
  }
  auto bytes = tunewick::read_file(argv[1]);
  if (!bytes || !*bytes) {
    std::fprintf(stderr, "Error: cannot read %s: %s\n", argv[1],
                 bytes ? std::strerror(ENOENT) : bytes.error().chain_text().c_str());
    return 1;
  }
  const tunewick::abc2xml::Converted converted = tunewick::abc2xml::convert(**bytes);
  for (const std::string& warning : converted.warnings) std::fprintf(stderr, "Warning: %s\n", warning.c_str());
  if (std::fwrite(converted.xml.data(), 1, converted.xml.size(), stdout) != converted.xml.size() ||
      std::fflush(stdout) != 0) {
    std::fprintf(stderr, "Error: cannot write the score: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}
