// A second program sharing the settings file: merges `count` keys named
// <prefix><n>, one merge each, as fast as it can. Exits 1 on the first error.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "shared/settings.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string prefix = argv[1];
  const int count = std::atoi(argv[2]);
  for (int n = 0; n < count; ++n) {
    tunewick::json::Value patch = tunewick::json::Value::object();
    patch.set(prefix + std::to_string(n), n);
    if (auto ok = tunewick::settings::merge(patch); !ok) {
      std::fprintf(stderr, "%s\n", ok.error().chain_text().c_str());
      return 1;
    }
  }
  return 0;
}
