// Program entry of tunewick.
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "shared/error.hpp"
#include "tunewick/args.hpp"
#include "tunewick/daemon/serve.hpp"
#include "tunewick/version.hpp"

namespace {

int report(const tunewick::Error& error) {
  std::fprintf(stderr, "Error: %s\n", error.chain_text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Tunewick V1 Brevix: songs on this computer", "tunewick");
  app.footer("TUNEWICK_HOST selects the service. ps only checks status. Built-in examples work offline.");
  bool version = false;
  app.add_flag("-V,--version", version);
  CLI::App& serve = tunewick::args::serve(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  if (version) {
    std::printf("%s\n", tunewick::kVersionLine);
    return 0;
  }
  if (serve.parsed()) {
    auto line = tunewick::args::serve_line(serve);
    if (!line) return report(line.error());
    auto code = tunewick::daemon::serve(std::move(*line));
    if (!code) return report(code.error());
    return *code;
  }
  std::fputs(app.help().c_str(), stderr);
  return 2;
}
