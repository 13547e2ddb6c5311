// A desktop user for the download tests: home, configuration and data
// folders of their own, a loopback hub standing in for Hugging Face with the
// product repository "org/models" (lm, dit and decoder folders), and the
// pinned engine either packaged beside the program or absent.
#pragma once

#include <gtest/gtest.h>

#include "shared/digest.hpp"
#include "tunewick-desktop/models.hpp"
#include "tunewick-desktop/tests/acquire_support.hpp"

namespace tunewick_desktop::test_acquire {

struct HubFile {
  std::string path;
  std::string content;
};

class Desk : public ::testing::Test {
 protected:
  Desk()
      : env{{"HF_ENDPOINT", hub.endpoint()},
            {"HF_TOKEN", std::nullopt},
            {"HF_TOKEN_PATH", std::nullopt},
            {"HF_HOME", std::nullopt},
            {"MODELSCOPE_API_TOKEN", std::nullopt},
            {"MODELSCOPE_DOMAIN", "modelscope.localhost:1"},
            {"TUNEWICK_MODEL_REPOSITORY", "org/models"},
            {"TUNEWICK_PYTHON", std::nullopt},
            {"TUNEWICK_SIMULATE_VRAM_GIB", std::nullopt},
            {"HOME", (world.dir / "home").string()},
            {"XDG_CONFIG_HOME", (world.dir / "config").string()},
            {"XDG_DATA_HOME", (world.dir / "data").string()}} {
    publish({{"lm/model.bin", std::string(3000, 'l')}, {"dit/model.bin", std::string(2000, 'd')},
             {"decoder/model.bin", std::string(1000, 'c')}, {"unused/x.bin", "x"}});
    context.audio.host = world.bare();
    context.audio.packages = &packages;
    context.addons = &addons;
    context.timing = {std::chrono::milliseconds(5000), std::chrono::milliseconds(10), std::chrono::milliseconds(10)};
  }

  // Puts the files on the hub and lists them in "org/models".
  void publish(const std::vector<HubFile>& files) {
    std::string listing = "[";
    for (const HubFile& file : files) {
      hub.put(file.path, file.content);
      if (listing.size() > 1) listing += ", ";
      listing += listed(file.path, file.content.size(), tunewick::sha256_hex(file.content));
    }
    hub.listing("org/models", listing + "]");
  }

  // A request with the required keys, each member of `extra` (written
  // ", \"key\": value, ...") set over them.
  models::Request request(const std::string& extra = "") {
    auto base = tunewick::json::parse(R"({"path": ")" + world.models().string() +
                                      R"(", "source": "huggingface", "sheetsage2": false, "addons_only": false})");
    auto changes = tunewick::json::parse("{" + (extra.empty() ? std::string() : extra.substr(1)) + "}");
    EXPECT_TRUE(base && changes) << extra;
    for (const auto& [key, value] : *changes->as_object()) base->set(key, value);
    auto made = models::Request::from_json(*base);
    EXPECT_TRUE(made) << made.error().chain_text();
    return made ? *made : models::Request{};
  }

  EngineWorld world;
  Hub hub;
  ScopedEnv env;
  audio_catalog::Map packages;
  tunewick::addons::Catalogue addons;
  models::Context context;
};

}  // namespace tunewick_desktop::test_acquire
