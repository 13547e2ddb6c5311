// A user of `tunewick download` and `tunewick setup`: configuration, data,
// runtime and models folders of their own, the loopback hub standing in for
// Hugging Face (the product repository is "org/models"), the stand-in uv
// and nvidia-smi on the search path, and a component catalogue the test
// writes itself (TUNEWICK_CATALOGUE_DIR names it), whose files the hub
// serves. The program runs as a child.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shared/atomic_file.hpp"
#include "shared/digest.hpp"
#include "shared/json.hpp"
#include "shared/tests/child_process.hpp"
#include "shared/tests/loopback_hub.hpp"
#include "shared/tests/support.hpp"

namespace tunewick::test_download {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::vector<std::pair<std::string, std::string>>;
using HubFile = testing::LoopbackHub::File;

// One entry of the test's catalogue: the hub serves its files.
struct Entry {
  std::string id;
  std::string repository;
  std::string directory;
  std::vector<HubFile> files;
};

// The catalogue entries of one Orvane 1.5 selection (4B, the given DiT,
// the official VAE), one small file each.
inline std::vector<Entry> orvane_entries(const std::string& dit = "xl-sft") {
  return {{"4B", "o/lm-4b", "orv15/orvane-5Hz-lm-4B", {{"config.json", "{\"lm\": \"4B\"}"}}},
          {"shared", "o/orvane", "orv15", {{"Qwen3-Embedding-0.6B/config.json", "{\"encoder\": 1}"}}},
          {"official-vae", "o/orvane", "orv15", {{"vae/config.json", "{\"vae\": \"official\"}"}}},
          {dit, "o/" + dit, "orv15/orvane-v15-" + dit, {{"config.json", "{\"dit\": \"" + dit + "\"}"},
                                                       {"model.safetensors", std::string(200000, 'w')}}}};
}

class Downloading : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("download-" + random_hex32());
    for (const char* folder : {"work", "bin", "home"}) fs::create_directories(root / folder);
    fs::create_symlink(FAKE_NVIDIA_SMI, root / "bin" / "nvidia-smi");
    env = {{"XDG_CONFIG_HOME", (root / "config").string()},
           {"XDG_DATA_HOME", (root / "data").string()},
           {"HOME", (root / "home").string()},
           {"PATH", (root / "bin").string() + ":/usr/bin:/bin"},
           {"HF_ENDPOINT", hub.endpoint()},
           {"TUNEWICK_MODEL_REPOSITORY", "org/models"},
           // ModelScope is only ever reached over HTTPS: nothing answers there.
           {"MODELSCOPE_DOMAIN", "127.0.0.1:1"},
           {"TUNEWICK_RUNTIME_DIR", (root / "runtime").string()},
           {"TUNEWICK_UV", FAKE_UV},
           {"FAKE_UV_LOG", (root / "uv.log").string()},
           {"TUNEWICK_CATALOGUE_DIR", (root / "catalogue").string()}};
    for (const char* name : {"HF_TOKEN", "HF_TOKEN_PATH", "HF_HOME", "MODELSCOPE_API_TOKEN", "TUNEWICK_PYTHON",
                             "TUNEWICK_SIMULATE_VRAM_GIB", "TUNEWICK_AUTO_CONFIG", "TUNEWICK_HOST", "FAKE_NVIDIA_SMI_OUTPUT",
                             "UV_TORCH_BACKEND", "VIRTUAL_ENV", "CONDA_PREFIX", "PYTHONPATH", "TERM", "COLUMNS"}) {
      unset.push_back(name);
    }
    catalogue({});
  }
  void TearDown() override { fs::remove_all(root); }

  fs::path models() const { return root / "models"; }
  fs::path settings_file() const { return root / "config" / "tunewick" / "settings.json"; }
  json::Value settings() const {
    auto parsed = json::parse(test_support::slurp(settings_file()));
    return parsed ? *parsed : json::Value();
  }
  void save_settings(const std::string& json) {
    fs::create_directories(settings_file().parent_path());
    ASSERT_TRUE(write_atomic(settings_file(), json));
  }

  // An NVIDIA card for hardware detection (24 GiB unless given).
  void gpu(const std::string& line = "0, NVIDIA GeForce RTX 4090, 24576, 24000, 550.54") {
    ASSERT_TRUE(write_atomic(root / "smi.txt", line + "\n"));
    set("FAKE_NVIDIA_SMI_OUTPUT", (root / "smi.txt").string());
  }
  void set(const std::string& name, const std::string& value) {
    std::erase_if(env, [&](const auto& pair) { return pair.first == name; });
    std::erase(unset, name);
    env.emplace_back(name, value);
  }

  // The product repository's folders, a small file or two each.
  void publish_product(std::vector<HubFile> files = {}) {
    if (files.empty()) {
      files = {{"lm/config.json", "{\"lm\": 1}"},
               {"lm/model.safetensors", std::string(300000, 'l')},
               {"dit/model.safetensors", std::string(200000, 'd')},
               {"decoder/model.safetensors", std::string(100000, 'c')}};
    }
    hub.publish("org/models", files);
  }

  // Writes the test's catalogue and publishes its files on the hub.
  void catalogue(const std::vector<Entry>& entries) {
    std::string text = "[";
    for (const Entry& entry : entries) {
      hub.publish(entry.repository, entry.files);
      std::string files;
      for (const HubFile& file : entry.files) {
        if (!files.empty()) files += ", ";
        files += fmt::format(R"({{"path": "{}", "size": {}, "sha256": "{}"}})", file.path, file.content.size(),
                             sha256_hex(file.content));
      }
      if (text.size() > 1) text += ",\n";
      text += fmt::format(R"({{"id": "{}", "repository": "{}", "revision": "{}", "directory": "{}", "files": [{}]}})",
                          entry.id, entry.repository, std::string(40, 'a'), entry.directory, files);
    }
    fs::create_directories(root / "catalogue");
    ASSERT_TRUE(write_atomic(root / "catalogue" / "addons.json", text + "]"));
  }

  std::unique_ptr<test_support::ChildProcess> start(const std::string& name, std::vector<std::string> args) {
    test_support::ChildSpec spec{.program = TUNEWICK_PROGRAM,
                                 .args = std::move(args),
                                 .unset = unset,
                                 .set = env,
                                 .cwd = root / "work",
                                 .input = "/dev/null",
                                 .out = root / (name + ".out"),
                                 .err = root / (name + ".err")};
    return std::make_unique<test_support::ChildProcess>(std::move(spec));
  }

  struct Ran {
    int code = -1;
    std::string out, err;
  };
  Ran run(const std::string& name, std::vector<std::string> args) {
    auto child = start(name, std::move(args));
    Ran ran;
    ran.code = child->wait().value_or(-1);
    ran.out = child->out();
    ran.err = child->err();
    return ran;
  }

  // The requests the hub got whose target, percent-decoded, holds `part`.
  std::vector<testing::LoopbackHub::Seen> requests(const std::string& part) {
    std::vector<testing::LoopbackHub::Seen> found;
    for (const auto& seen : hub.seen()) {
      if (decoded(seen.target).find(part) != std::string::npos) found.push_back(seen);
    }
    return found;
  }
  static std::string decoded(const std::string& target) {
    std::string out;
    for (std::size_t i = 0; i < target.size(); ++i) {
      if (target[i] == '%' && i + 2 < target.size()) {
        out.push_back(static_cast<char>(std::stoi(target.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(target[i]);
      }
    }
    return out;
  }

  fs::path root;
  testing::LoopbackHub hub;
  Env env;
  std::vector<std::string> unset;
};

}  // namespace tunewick::test_download
