// Installs the pinned audio.cpp engine that a package's resources describe,
// exactly as the desktop's setup does:
//
//     engine_install <program> <home>
//
// <program> is a program path in a `usr/bin` folder (it need not exist; its
// place finds the resources at ../lib/Tunewick/audiocpp) and <home> the
// user's home, whose engine folder receives the build. The service's
// end-to-end tests ship the project's stand-in server through it, so the
// service meets a build installed and recorded by the real install.
#include <atomic>
#include <cstdio>
#include <filesystem>

#include "shared/audio_install.hpp"
#include "tunewick-desktop/audio_engine.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: engine_install <program in usr/bin> <home>\n");
    return 2;
  }
  const tunewick::audio_install::Host host{std::filesystem::path(argv[1]), std::filesystem::path(argv[2])};
  auto entry = tunewick::audio_install::asset(host);
  if (!entry || !*entry) {
    std::fprintf(stderr, "engine_install: %s\n",
                 entry ? "the resources describe no engine" : entry.error().chain_text().c_str());
    return 1;
  }
  std::atomic<bool> cancel{false};
  auto installed = tunewick_desktop::audio_engine::install(**entry, cancel, [](const tunewick::fetch::Progress&) {}, host);
  if (!installed) {
    std::fprintf(stderr, "engine_install: %s\n", installed.error().chain_text().c_str());
    return 1;
  }
  return 0;
}
