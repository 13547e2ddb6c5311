// A cpp-httplib server that a test runs on a thread of its own.
//
// The server loses a stop() that arrives before its thread has entered the
// accept loop, and the join after that stop then waits for ever: on a busy
// machine a short test reaches its destructor first. So the thread is handed
// back only once the server runs (or its listening has already ended, as it
// does at once when nothing was bound).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <httplib.h>

namespace tunewick::test_support {

inline std::thread listen_in_thread(httplib::Server& server) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([&server, ended] {
    server.listen_after_bind();
    *ended = true;
  });
  while (!server.is_running() && !*ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return thread;
}

}  // namespace tunewick::test_support
