// The event logs of song versions as the store writes and reads them: each
// save numbered on from the log's last line, a write cut short or a torn
// last line ignored and mended before the next append, pages of events, logs
// that cannot be read, a kept log read anew after any change of its file, and
// reads outside the store's lock while saves go on.
#include "tunewick/daemon/event_log.hpp"

#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shared/atomic_file.hpp"
#include "shared/tests/runtime_support.hpp"
#include "shared/tests/support.hpp"
#include "tunewick/daemon/store.hpp"
#include "tunewick/tests/fact_support.hpp"
#include "tunewick/tests/store_support.hpp"

namespace tunewick::daemon {
namespace {

using namespace fact_support;
using namespace store_support;
using test_support::slurp;
using testing::write_file;
namespace fs = std::filesystem;

TEST(StoreSave, NumbersOnFromTheLogsLastLineAndFillsIdAndElapsed) {
  Folder folder;
  write_file(folder.versions() / kId / "session.json", kGood);
  write_file(folder.versions() / kId / "events.jsonl", line(6) + line(7));
  Store store = open_store(folder.versions());
  Job job = *store.get(kId);
  job.elapsed = 2.5;

  json::Value timed = event("dit");
  timed.set("elapsed", 1.25);
  std::vector<json::Value> events;
  events.push_back(event("first_pcm"));
  events.push_back(std::move(timed));
  ASSERT_TRUE(store.save(job, std::move(events)));
  EXPECT_EQ(slurp(folder.versions() / kId / "events.jsonl"),
            line(6) + line(7) + R"({"event":"first_pcm","id":")" + kId + R"(","seq":8,"elapsed":2.5})" + "\n" +
                R"({"event":"dit","elapsed":1.25,"id":")" + kId + R"(","seq":9})" + "\n");

  // Later saves count on from memory.
  std::vector<json::Value> more;
  more.push_back(event("x"));
  ASSERT_TRUE(store.save(job, std::move(more)));
  EXPECT_EQ(all_seqs(store, kId), (std::vector<std::uint64_t>{6, 7, 8, 9, 10}));
}

// A write cut short part-way (here by the file size limit, which the kernel
// applies in the middle of a write) leaves whole lines with their numbers and
// a torn one; the next save must count on from what the file holds.
TEST(StoreSave, AppendCutShortIsNotNumberedTwice) {
  Folder folder;
  Store store = open_store(folder.versions());
  Job job = new_job();
  std::vector<json::Value> two;
  two.push_back(event("a"));
  two.push_back(event("b"));
  ASSERT_TRUE(store.save(job, std::move(two)));
  const fs::path log = folder.versions() / kId / "events.jsonl";
  const auto size = fs::file_size(log);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto previous = ::signal(SIGXFSZ, SIG_IGN);
  rlimit cut = saved;
  cut.rlim_cur = size + 200;  // room for one small line and part of the next
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &cut), 0);
  std::vector<json::Value> batch;
  batch.push_back(event("c"));
  json::Value big = event("d");
  big.set("text", std::string(4000, 'x'));
  batch.push_back(std::move(big));
  auto failed = store.save(job, std::move(batch));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);
  ASSERT_FALSE(failed);
  EXPECT_EQ(fs::file_size(log), size + 200);

  EXPECT_EQ(all_seqs(store, kId), (std::vector<std::uint64_t>{1, 2, 3}));  // the torn line is not an event
  std::vector<json::Value> next;
  next.push_back(event("e"));
  ASSERT_TRUE(store.save(job, std::move(next)));
  EXPECT_EQ(all_seqs(store, kId), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  const std::string text = slurp(log);
  EXPECT_EQ(text.back(), '\n');
  for (const std::string& l : split_lines(text)) EXPECT_TRUE(json::parse(l)) << l.substr(0, 80);
}

struct TornTail {
  const char* name;
  std::string tail;                  // bytes after two whole lines (seq 1 and 2)
  std::vector<std::uint64_t> read;   // seqs read before any repair
  std::vector<std::uint64_t> after;  // seqs after one more event is saved
};
void PrintTo(const TornTail& c, std::ostream* os) { *os << c.name; }
class StoreTornTail : public ::testing::TestWithParam<TornTail> {};

// A crash in the middle of an append leaves a final line without its line
// feed. It must never make the song unreadable, and the next append must not
// glue a new line onto it.
TEST_P(StoreTornTail, IsIgnoredAndMendedBeforeTheNextAppend) {
  Folder folder;
  write_file(folder.versions() / kId / "session.json", kGood);
  const fs::path log = folder.versions() / kId / "events.jsonl";
  write_file(log, line(1) + line(2) + GetParam().tail);

  Store store = open_store(folder.versions());
  EXPECT_EQ(all_seqs(store, kId), GetParam().read);
  Job job = *store.get(kId);
  ASSERT_TRUE(store.save(job, {}));  // a save without events leaves the tail for the next one
  std::vector<json::Value> events;
  events.push_back(event("next"));
  ASSERT_TRUE(store.save(job, std::move(events)));

  EXPECT_EQ(all_seqs(store, kId), GetParam().after);
  const std::string text = slurp(log);
  ASSERT_EQ(text.back(), '\n');
  for (const std::string& l : split_lines(text)) EXPECT_TRUE(json::parse(l)) << l;
  EXPECT_EQ(all_seqs(open_store(folder.versions()), kId), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StoreTornTail,
    ::testing::Values(
        TornTail{"half_a_line", R"({"event":"dit","id":")" + kId + R"(","se)", {1, 2}, {1, 2, 3}},
        TornTail{"one_byte", "{", {1, 2}, {1, 2, 3}},
        TornTail{"zero_bytes", std::string(40, '\0'), {1, 2}, {1, 2, 3}},
        TornTail{"whole_event_without_line_feed", line(3).substr(0, line(3).size() - 1), {1, 2, 3}, {1, 2, 3, 4}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StoreEvents, PagesOf256AfterTheGivenSeq) {
  Folder folder;
  write_file(folder.versions() / kId / "session.json", kGood);
  std::string log;
  for (std::uint64_t seq = 1; seq <= 300; ++seq) {
    log += seq == 3 ? fmt::format(R"({{"event":"plan","text":"long plan","bpm":90,"id":"{}","seq":3}})", kId) + "\n"
                    : line(seq);
  }
  write_file(folder.versions() / kId / "events.jsonl", log);
  Store store = open_store(folder.versions());

  auto first = store.events(kId, 0);
  ASSERT_TRUE(first) << first.error().chain_text();
  ASSERT_EQ(first->size(), 256u);
  EXPECT_EQ((*first)[0]["seq"].as_u64(), 1u);
  EXPECT_EQ((*first)[255]["seq"].as_u64(), 256u);
  EXPECT_EQ((*first)[2].dump(), R"({"event":"plan","bpm":90,"id":")" + kId + R"(","seq":3})");
  EXPECT_NE(slurp(folder.versions() / kId / "events.jsonl").find("long plan"), std::string::npos);

  auto rest = store.events(kId, 256);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 44u);
  EXPECT_EQ(rest->front()["seq"].as_u64(), 257u);
  EXPECT_EQ(rest->back()["seq"].as_u64(), 300u);
  EXPECT_TRUE(store.events(kId, 300)->empty());
}

struct BadLog {
  const char* name;
  std::string log;  // nullptr-like "" with exists=false for no file
  bool exists;
  std::string error;
};
void PrintTo(const BadLog& c, std::ostream* os) { *os << c.name; }
class StoreBadLog : public ::testing::TestWithParam<BadLog> {};

TEST_P(StoreBadLog, FailsReadsAndSavesOfThatVersion) {
  Folder folder;
  write_file(folder.versions() / kId / "session.json", kGood);
  if (GetParam().exists) write_file(folder.versions() / kId / "events.jsonl", GetParam().log);
  Store store = open_store(folder.versions());
  auto page = store.events(kId, 0);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().chain_text().substr(0, GetParam().error.size()), GetParam().error)
      << page.error().chain_text();
  std::vector<json::Value> events;
  events.push_back(event("x"));
  auto saved = store.save(*store.get(kId), std::move(events));
  EXPECT_EQ(!saved, GetParam().exists);  // without a log the first save starts it at 1
}

INSTANTIATE_TEST_SUITE_P(
    Table, StoreBadLog,
    ::testing::Values(BadLog{"no_log", "", false, "No such file or directory"},
                      BadLog{"line_without_seq", line(1) + "{\"event\":\"x\"}\n" + line(3), true,
                             "Missing event sequence"},
                      BadLog{"seq_negative", R"({"event":"x","seq":-1})" "\n", true, "Missing event sequence"},
                      BadLog{"not_json_inside", line(1) + "{\"ev\n" + line(3), true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A poll keeps the log's events in memory; every way the file can change
// after it must show in the next poll, in both forms of the page.
struct LogChange {
  const char* name;
  std::function<void(Store&, const fs::path& log)> change;
  std::string page;  // the next page after seq 0, or the start of the error
  bool fails = false;
};
void PrintTo(const LogChange& c, std::ostream* os) { *os << c.name; }
class StoreEventsAfterAChange : public ::testing::TestWithParam<LogChange> {};

std::string page_of(std::initializer_list<std::string> lines) {
  std::string page = "[";
  for (const std::string& l : lines) page += (page.size() > 1 ? "," : "") + l.substr(0, l.size() - 1);
  return page + "]";
}

TEST_P(StoreEventsAfterAChange, IsReadAnew) {
  Folder folder;
  write_file(folder.versions() / kId / "session.json", kGood);
  const fs::path log = folder.versions() / kId / "events.jsonl";
  write_file(log, line(1) + line(2));
  Store store = open_store(folder.versions());

  auto before = store.event_page(kId, 0);
  ASSERT_TRUE(before) << before.error().chain_text();
  EXPECT_EQ(*before, page_of({line(1), line(2)}));
  EXPECT_EQ(*store.event_page(kId, 1), page_of({line(2)}));

  GetParam().change(store, log);
  auto text = store.event_page(kId, 0);
  auto values = store.events(kId, 0);
  if (GetParam().fails) {
    ASSERT_FALSE(text);
    ASSERT_FALSE(values);
    EXPECT_EQ(text.error().chain_text().substr(0, GetParam().page.size()), GetParam().page) << text.error().chain_text();
    return;
  }
  ASSERT_TRUE(text) << text.error().chain_text();
  ASSERT_TRUE(values) << values.error().chain_text();
  EXPECT_EQ(*text, GetParam().page);
  EXPECT_EQ(json::Value(json::Array(*values)).dump(), GetParam().page);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StoreEventsAfterAChange,
    ::testing::Values(
        LogChange{"saved_by_the_store",
                  [](Store& store, const fs::path&) {
                    std::vector<json::Value> events;
                    events.push_back(event("stage_end"));
                    ASSERT_TRUE(store.save(*store.get(kId), std::move(events)));
                  },
                  page_of({line(1), line(2), line(3)})},
        LogChange{"appended_by_another_writer",
                  [](Store&, const fs::path& log) { std::ofstream(log, std::ios::app) << line(3); },
                  page_of({line(1), line(2), line(3)})},
        LogChange{"replaced_by_a_file_of_the_same_size",
                  [](Store&, const fs::path& log) {
                    ASSERT_TRUE(write_atomic(log, line(1, "stage_one") + line(2, "stage_two")));
                  },
                  page_of({line(1, "stage_one"), line(2, "stage_two")})},
        LogChange{"cut_short", [](Store&, const fs::path& log) { fs::resize_file(log, line(1).size()); },
                  page_of({line(1)})},
        LogChange{"removed", [](Store&, const fs::path& log) { fs::remove(log); }, "No such file or directory",
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

// Polls look up the status under the owner's lock and read the log after
// letting go of it, while saves go on: every page is a whole prefix of the
// log that never shrinks, and a page read after a finished status ends with
// that status's event.
TEST(StoreEvents, ReadOutsideTheLockWhileSavesGoOn) {
  Folder folder;
  Store store = open_store(folder.versions());
  Job job = new_job(kId, "running");
  ASSERT_TRUE(store.save(job, {}));
  constexpr std::uint64_t kSaves = 150;
  std::mutex owner;
  EventLogs& logs = store.event_logs();

  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (std::uint64_t i = 0; i < kSaves; ++i) {
      std::lock_guard lock(owner);
      std::vector<json::Value> events;
      events.push_back(event("stage_end"));
      if (!store.save(*store.get(kId), std::move(events))) break;
    }
    std::lock_guard lock(owner);
    (void)store.transition(*store.get(kId), SongStatus::complete);
    done = true;
  });

  std::vector<std::string> problems(4);
  std::vector<std::thread> readers;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (std::string& problem : problems) {
    readers.emplace_back([&, &problem = problem] {
      std::uint64_t seen = 0;
      while (problem.empty() && std::chrono::steady_clock::now() < deadline) {
        std::string status;
        {
          std::lock_guard lock(owner);
          status = store.find(kId)->status.text();
        }
        auto log = logs.read(kId);
        if (!log) {
          // Nothing is logged before the first event's save.
          if (seen > 0) problem = "the log went away: " + log.error().chain_text();
          continue;
        }
        const auto& events = (*log)->events;
        for (std::size_t i = 0; i < events.size(); ++i) {
          if (events[i].first != i + 1) problem = fmt::format("seq {} at line {}", events[i].first, i + 1);
        }
        if (events.size() < seen) problem = fmt::format("{} events after {}", events.size(), seen);
        seen = events.size();
        if (status == "complete") {
          if (events.size() != kSaves + 1 || events.back().second.find(R"("status":"complete")") == std::string::npos) {
            problem = fmt::format("complete with {} events, the last {}", events.size(),
                                  events.empty() ? "" : events.back().second);
          }
          return;
        }
      }
      if (problem.empty()) problem = "no finished status in time";
    });
  }
  writer.join();
  for (std::thread& t : readers) t.join();
  EXPECT_TRUE(done);
  for (const std::string& problem : problems) EXPECT_EQ(problem, "");
  EXPECT_EQ(*store.event_page(kId, kSaves), "[" + (*logs.read(kId))->events.back().second + "]");
}

}  // namespace
}  // namespace tunewick::daemon
