#include "live/timers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessellar::live {
namespace {

using namespace std::chrono_literals;

int thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Checks that wait hold no thread, and each runs once, after its delay, earliest first.
TEST(RunAfter, WaitingChecksHoldNoThreadAndRunInDeadlineOrder) {
  run_after(0ms, [] {});  // starts the timer thread
  std::this_thread::sleep_for(50ms);
  const int before = thread_count();

  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> done{0};
  const auto start = std::chrono::steady_clock::now();
  for (int i = 200; i > 0; --i) {
    run_after(std::chrono::milliseconds(300 + i), [&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
      ++done;
    });
  }
  EXPECT_LE(thread_count(), before) << "a waiting check holds a thread";

  while (done < 200 && std::chrono::steady_clock::now() - start < 10s) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(done, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  std::lock_guard lock(mutex);
  // Checks run on threads of their own, so neighbours may swap; the first due runs before the last due.
  EXPECT_LT(std::find(order.begin(), order.end(), 1) - order.begin(), 20);
  EXPECT_GT(std::find(order.begin(), order.end(), 200) - order.begin(), 180);
}

}  // namespace
}  // namespace tessellar::live
