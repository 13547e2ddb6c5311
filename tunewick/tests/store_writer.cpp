// A second program writing to a song store, for the crash test: opens the
// store at argv[1] and, until it is killed, applies execution facts and saves
// events to its versions, chosen at random from the seed in argv[2]. Some
// events are large, so that a kill can land in the middle of writing one;
// the line "big" on standard output announces each of those, so the killer
// can aim near it. With "tear" as argv[3] it does not wait to be killed: it
// lowers its file size limit to the middle of one large event, so the kernel
// stops that write part-way and ends the writer with SIGXFSZ, a crash in the
// middle of a line for certain. Exits 1 on the first error, with the error on
// standard error.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <filesystem>

#include <fmt/format.h>

#include "tunewick/daemon/store.hpp"

using tunewick::daemon::Job;
using tunewick::daemon::Store;
namespace json = tunewick::json;

namespace {

int fault(const std::string& what) {
  std::fprintf(stderr, "store_writer: %s\n", what.c_str());
  return 1;
}

}  // namespace

std::uintmax_t log_size(const char* dir, const std::string& id) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(std::filesystem::path(dir) / id / "events.jsonl", ec);
  return ec ? 0 : size;
}

// Ends the writer in the middle of a line: every log first gets a small
// event, which mends a torn tail that an earlier kill left; then the largest
// log gets an event whose line the file size limit cuts in half. The cut
// write is followed by the kernel's SIGXFSZ, which ends the process (with no
// core file).
int tear_a_line(Store& store, const char* dir) {
  std::string largest;
  for (const std::string& id : store.ids()) {
    std::vector<json::Value> events;
    json::Value note = json::Value::object();
    note.set("event", "warning");
    note.set("message", "note");
    events.push_back(std::move(note));
    if (auto saved = store.save(*store.get(id), std::move(events)); !saved) return fault(saved.error().chain_text());
    if (largest.empty() || log_size(dir, id) > log_size(dir, largest)) largest = id;
  }
  constexpr std::size_t kText = 200u << 10;
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  ::signal(SIGXFSZ, SIG_DFL);
  rlimit cut{};
  ::getrlimit(RLIMIT_FSIZE, &cut);
  cut.rlim_cur = static_cast<rlim_t>(log_size(dir, largest) + kText / 2);
  ::setrlimit(RLIMIT_FSIZE, &cut);

  std::vector<json::Value> events;
  json::Value big = json::Value::object();
  big.set("event", "warning");
  big.set("message", std::string(kText, 't'));
  events.push_back(std::move(big));
  (void)store.save(*store.get(largest), std::move(events));
  return fault("the large event was written whole");
}

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return 2;
  const bool tear = argc == 4 && std::string(argv[3]) == "tear";
  auto store = Store::open(argv[1]);
  if (!store) return fault(store.error().chain_text());
  if (store->ids().empty()) return fault("no versions");
  std::mt19937_64 rng(std::strtoull(argv[2], nullptr, 10));
  // The first save of a version reads its whole log; doing that up front
  // keeps the time between an announcement and its write short.
  for (const std::string& id : store->ids()) {
    if (auto saved = store->save(*store->get(id), {}); !saved) return fault(saved.error().chain_text());
  }
  if (tear) return tear_a_line(*store, argv[1]);

  for (std::uint64_t round = 0;; ++round) {
    const std::string id = store->ids()[rng() % store->ids().size()];
    auto job = store->get(id);
    if (!job) return fault(job.error().chain_text());
    // Mostly small events, sometimes one of a few hundred KiB, announced
    // just before it is handed to the store.
    const bool big = rng() % 4 == 0;
    const std::size_t size = big ? (96u << 10) + rng() % (256u << 10) : rng() % 200;
    const std::string text(size, static_cast<char>('a' + round % 26));
    const int choice = static_cast<int>(rng() % 3);
    if (big && choice != 0) {
      std::fputs("big\n", stdout);
      std::fflush(stdout);
    }

    if (choice != 2) {
      json::Value data = json::Value::object();
      if (choice == 0) {
        data.set("event", "audio");
        data.set("start", static_cast<unsigned long long>(job->samples));
        data.set("end", static_cast<unsigned long long>(job->samples + 1920));
      } else {
        data.set("event", "abc");
        data.set("text", text);
      }
      json::Value fact = json::Value::object();
      fact.set("kind", "progress");
      fact.set("job", id);
      fact.set("attempt", job->attempt);
      fact.set("sequence", static_cast<unsigned long long>(job->engine_seq + 1));
      fact.set("elapsed", static_cast<double>(round));
      fact.set("data", std::move(data));
      auto applied = store->fact(fact);
      if (!applied) return fault(applied.error().chain_text());
      if (!*applied) return fault(fmt::format("fact ignored: {}", fact.dump().substr(0, 200)));
    } else {
      std::vector<json::Value> events;
      const std::size_t count = 1 + rng() % 3;
      for (std::size_t i = 0; i < count; ++i) {
        json::Value event = json::Value::object();
        event.set("event", "warning");
        event.set("message", i + 1 == count ? text : std::string("note"));
        events.push_back(std::move(event));
      }
      if (auto saved = store->save(*job, std::move(events)); !saved) return fault(saved.error().chain_text());
    }
  }
}
