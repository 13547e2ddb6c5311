// A second program writing to a song store, for the crash test: opens the
// store at argv[1] and, until it is killed, applies execution facts and saves
// events to its versions, chosen at random from the seed in argv[2]. Some
// events are large, so that a kill can land in the middle of writing one;
// the line "big" on standard output announces each of those, so the killer
// can aim near it. Exits 1 on the first error, with the error on standard
// error.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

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

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto store = Store::open(argv[1]);
  if (!store) return fault(store.error().chain_text());
  if (store->ids().empty()) return fault("no versions");
  std::mt19937_64 rng(std::strtoull(argv[2], nullptr, 10));
  // The first save of a version reads its whole log; doing that up front
  // keeps the time between an announcement and its write short.
  for (const std::string& id : store->ids()) {
    if (auto saved = store->save(*store->get(id), {}); !saved) return fault(saved.error().chain_text());
  }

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
