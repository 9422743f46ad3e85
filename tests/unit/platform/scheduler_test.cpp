#include "platform/scheduler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tessellar::platform {
namespace {

using namespace std::chrono_literals;

// One pool thread, so that due order is run order.
TEST(Scheduler, RunsTimersInDeadlineOrderAndSkipsCancelledOnes) {
  Scheduler scheduler(1);
  std::mutex mutex;
  std::vector<int> order;
  std::promise<void> last;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 50; i > 0; --i) {
    // Ten milliseconds apart, so that a slow loop here cannot swap two deadlines.
    scheduler.run_after(std::chrono::milliseconds(100 + 10 * i), [&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
    });
  }
  auto cancelled = scheduler.run_after(20ms, [&] {
    std::lock_guard lock(mutex);
    order.push_back(-1);
  });
  EXPECT_TRUE(cancelled.cancel());
  EXPECT_FALSE(cancelled.cancel()) << "a call is settled once";
  scheduler.run_after(700ms, [&] { last.set_value(); });
  scheduler.post([&] {
    std::lock_guard lock(mutex);
    order.push_back(0);
  });
  ASSERT_EQ(last.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 700ms);
  std::lock_guard lock(mutex);
  std::vector<int> expected{0};
  for (int i = 1; i <= 50; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
}

// A call called off lets go of what it holds now, not at the time it was set for, and counts as waiting no more.
TEST(Scheduler, ACalledOffCallLetsGoOfWhatItHoldsAtOnce) {
  Scheduler scheduler(1);
  auto held = std::make_shared<int>(1);
  const std::weak_ptr<int> watched = held;
  auto later = scheduler.run_after(1h, [held = std::move(held)] {});
  auto other = scheduler.run_after(1h, [] {});
  EXPECT_EQ(scheduler.pending_calls(), 2u);
  EXPECT_TRUE(later.cancel());
  EXPECT_EQ(scheduler.pending_calls(), 1u);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!watched.expired() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(watched.expired());
  std::promise<void> ran;
  scheduler.run_after(0ms, [&] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(scheduler.pending_calls(), 1u);
}

TEST(Scheduler, ShutdownWaitsForRunningWorkAndDropsTheRest) {
  Scheduler scheduler(2);
  std::promise<void> started;
  std::atomic<bool> finished = false;
  std::atomic<bool> pending_ran = false;
  scheduler.post([&] {
    started.set_value();
    // Still busy when shutdown begins.
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  auto pending = scheduler.run_after(1h, [&] { pending_ran = true; });
  started.get_future().wait();
  scheduler.shutdown();
  EXPECT_TRUE(finished) << "shutdown returned with work still running";
  EXPECT_FALSE(pending_ran);
  EXPECT_TRUE(pending.cancel()) << "a dropped call never started";
  std::atomic<bool> late = false;
  scheduler.post([&] { late = true; });
  scheduler.run_after(0ms, [&] { late = true; });
  EXPECT_FALSE(late);
}

// A thread of its own waits without holding up a timer, and shutdown cuts its sleep short and joins it.
TEST(Scheduler, ThreadsOfTheirOwnAreJoinedAtShutdown) {
  Scheduler scheduler(1);
  std::promise<void> ran_earlier;
  ASSERT_TRUE(scheduler.run_on_thread([&] { ran_earlier.set_value(); }));
  ASSERT_EQ(ran_earlier.get_future().wait_for(10s), std::future_status::ready);

  std::promise<void> sleeping;
  std::atomic<bool> slept_through = true;
  std::atomic<bool> ended = false;
  ASSERT_TRUE(scheduler.run_on_thread([&] {
    sleeping.set_value();
    slept_through = scheduler.sleep_for(1h);
    ended = true;
  }));
  // The one pool thread is free while the other thread sleeps.
  std::promise<void> timer;
  scheduler.run_after(0ms, [&] { timer.set_value(); });
  ASSERT_EQ(timer.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_EQ(sleeping.get_future().wait_for(10s), std::future_status::ready);
  scheduler.shutdown();
  EXPECT_TRUE(ended) << "shutdown returned with a thread of its own still running";
  EXPECT_FALSE(slept_through) << "a sleep cut short by stop reads as stopped";
  EXPECT_FALSE(scheduler.sleep_for(1h));
  std::atomic<bool> late = false;
  EXPECT_FALSE(scheduler.run_on_thread([&] { late = true; }));
  EXPECT_FALSE(late);
}

// Many ask for one look: the asks made while it runs get one more run after it, not one each; an ask after that
// runs it again, and one after shutdown runs nothing.
TEST(Scheduler, ASharedRunAnswersTheAsksMadeWhileItRunsWithOneMoreRun) {
  SharedRun shared;
  Scheduler scheduler(1);
  std::mutex mutex;
  std::condition_variable changed;
  int runs = 0;
  bool open = false;
  const auto work = [&] {
    std::unique_lock lock(mutex);
    ++runs;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
  };
  const auto reached = [&](int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return runs >= count; });
  };
  shared.ask(scheduler, work);
  ASSERT_TRUE(reached(1));
  for (int i = 0; i < 5; ++i) shared.ask(scheduler, work);
  {
    std::lock_guard lock(mutex);
    open = true;
  }
  changed.notify_all();
  ASSERT_TRUE(reached(2));
  shared.ask(scheduler, work);
  ASSERT_TRUE(reached(3));
  scheduler.shutdown();
  shared.ask(scheduler, work);
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace tessellar::platform
