// The route threads: every task runs once, and a burst of blocking tasks
// gets a thread each even when it arrives while threads are still looking
// for work (and so are not woken for it).
#include "tunewick/daemon/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tunewick::daemon {
namespace {

using namespace std::chrono_literals;

// Waits until `count` parties have arrived, or gives up after a while.
class Meeting {
 public:
  explicit Meeting(int count) : left_(count) {}
  bool arrive_and_wait() {
    std::unique_lock lock(mutex_);
    if (--left_ == 0) all_.notify_all();
    return all_.wait_for(lock, 5s, [this] { return left_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_;
  int left_;
};

TEST(BlockingPool, EveryTaskOfManyPostersRunsOnce) {
  constexpr int kPosters = 4, kEach = 5000;
  std::vector<std::atomic<int>> runs(kPosters * kEach);
  {
    BlockingPool pool(16);
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i) {
          pool.post(Task([&runs, n = p * kEach + i] { runs[n].fetch_add(1); }));
          // Now and then a pause long enough for the threads to fall asleep.
          if (i % 500 == 0) std::this_thread::sleep_for(1ms);
        }
      });
    }
    for (auto& t : posters) t.join();
    pool.join();
  }
  for (std::size_t n = 0; n < runs.size(); ++n) ASSERT_EQ(runs[n].load(), 1) << "task " << n;
}

TEST(BlockingPool, ABurstOfBlockingTasksRunsSideBySide) {
  constexpr int kThreads = 4;
  BlockingPool pool(kThreads);
  for (int round = 0; round < 200; ++round) {
    // One task first, so that the thread that ran it is looking for the
    // next one when the burst comes.
    std::atomic<bool> warm{false};
    pool.post(Task([&] { warm = true; }));
    while (!warm) std::this_thread::yield();
    // Each task of the burst waits for all the others: it completes only if
    // every one of them has a thread of its own.
    Meeting meeting(kThreads);
    std::atomic<int> met{0};
    for (int i = 0; i < kThreads; ++i) {
      pool.post(Task([&] { met += meeting.arrive_and_wait() ? 1 : 0; }));
    }
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (met.load() < kThreads && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100us);
    ASSERT_EQ(met.load(), kThreads) << "round " << round << ": a task of the burst had no thread";
  }
}

TEST(BlockingPool, JoinRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  {
    BlockingPool pool(1);
    Meeting hold(2);
    pool.post(Task([&] { hold.arrive_and_wait(); }));
    for (int i = 0; i < 10; ++i) pool.post(Task([&] { ++ran; }));
    hold.arrive_and_wait();
    pool.join();
    EXPECT_EQ(ran.load(), 10);
    pool.join();  // a second join does nothing
  }
  EXPECT_EQ(ran.load(), 10);
}

}  // namespace
}  // namespace tunewick::daemon
