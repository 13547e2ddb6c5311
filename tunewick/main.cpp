// Program entry of tunewick.
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "shared/error.hpp"
#include "tunewick/version.hpp"

int main(int argc, char** argv) {
  CLI::App app("Tunewick V1 Brevix: songs on this computer", "tunewick");
  app.footer("TUNEWICK_HOST selects the service. ps only checks status. Built-in examples work offline.");
  bool version = false;
  app.add_flag("-V,--version", version);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  if (version) {
    std::printf("%s\n", tunewick::kVersionLine);
    return 0;
  }
  std::fputs(app.help().c_str(), stderr);
  return 2;
}
