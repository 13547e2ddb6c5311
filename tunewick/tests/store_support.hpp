// Song stores in temporary folders for tests, and the versions, events and
// log lines laid into them: the tests of the store and of the event logs it
// writes share them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shared/atomic_file.hpp"
#include "shared/tests/runtime_support.hpp"
#include "shared/tests/support.hpp"
#include "tunewick/daemon/job_record.hpp"
#include "tunewick/daemon/store.hpp"
#include "tunewick/tests/fact_support.hpp"

namespace tunewick::daemon::store_support {

namespace fs = std::filesystem;

// A temporary folder, removed with what it holds when the test ends, and
// the store's versions folder in it.
class Folder : public testing::TempDir {
 public:
  fs::path versions() const { return path() / "versions"; }
};

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

inline Store open_store(const fs::path& dir) {
  auto store = Store::open(dir);
  EXPECT_TRUE(store) << store.error().chain_text();
  if (!store) throw std::runtime_error("open failed");
  return std::move(*store);
}

// Every seq of the version's log, read page by page.
inline std::vector<std::uint64_t> all_seqs(const Store& store, const std::string& id) {
  std::vector<std::uint64_t> seqs;
  for (;;) {
    auto page = store.events(id, seqs.empty() ? 0 : seqs.back());
    EXPECT_TRUE(page) << page.error().chain_text();
    if (!page || page->empty()) return seqs;
    for (const json::Value& e : *page) seqs.push_back(*e["seq"].as_u64());
  }
}

inline std::vector<std::uint64_t> one_to(std::uint64_t n) {
  std::vector<std::uint64_t> v;
  for (std::uint64_t i = 1; i <= n; ++i) v.push_back(i);
  return v;
}

inline json::Value event(std::string_view kind) {
  json::Value e = json::Value::object();
  e.set("event", kind);
  return e;
}

// A log line as the store writes it, for hand-made logs.
inline std::string line(std::uint64_t seq, std::string_view kind = "stage_end") {
  return fmt::format(R"({{"event":"{}","id":"{}","seq":{},"elapsed":0.0}})", kind, fact_support::kId, seq) + "\n";
}

// The record of a queued version of id kId, as the store writes it.
inline const std::string kGood = SavedJob{.job = fact_support::new_job(), .order = 1}.line();

}  // namespace tunewick::daemon::store_support
