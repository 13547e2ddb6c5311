// Test program: prepares one environment kind from a given worker archive, as
// the programs do, so that tests can run several setups as real processes.
//
//   runtime_probe ensure|prepare KIND ARCHIVE.tar.gz
//
// Prints the interpreter on standard output; uv's lines and the notices go to
// standard error; a failure prints "Error: <chain>" and exits with 1.
#include <iostream>
#include <map>
#include <span>
#include <string>

#include "shared/digest.hpp"
#include "shared/runtime/prepare.hpp"
#include "shared/tests/runtime_support.hpp"

using namespace tunewick;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: runtime_probe ensure|prepare KIND ARCHIVE\n";
    return 2;
  }
  const std::map<std::string, runtime::Profile::Code> kinds = {
      {"mlx", runtime::Profile::mlx},       {"brevix", runtime::Profile::brevix}, {"audiocpp", runtime::Profile::audiocpp},
      {"yue2", runtime::Profile::yue2},     {"orv10", runtime::Profile::orv10},   {"orv15", runtime::Profile::orv15},
      {"orv15-vllm", runtime::Profile::orv15_vllm}};
  auto kind = kinds.find(argv[2]);
  if (kind == kinds.end()) {
    std::cerr << "unknown kind " << argv[2] << "\n";
    return 2;
  }
  std::string bytes = testing::read_file(argv[3]);
  std::string digest = sha256_hex(bytes);
  runtime::WorkerArchive archive{
      std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()), digest};
  auto on_line = [](const std::string& line) { std::cerr << line << std::endl; };
  runtime::Profile profile = kind->second;
  std::string mode = argv[1];
  auto result = mode == "ensure" ? runtime::ensure_profile(profile, false, on_line, archive)
                                 : profile.prepare(false, on_line, archive, runtime::SetupSources());
  if (!result) {
    std::cerr << "Error: " << result.error().chain_text() << std::endl;
    return 1;
  }
  std::cout << result->string() << std::endl;
  return 0;
}
