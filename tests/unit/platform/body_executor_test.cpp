#include "platform/body_executor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <thread>

namespace tessellar::platform {
namespace {

// Bodies that wait hold a worker each; the next body finds a worker of its own while there is room, and waits for
// the first to come free beyond it.
TEST(BodyExecutor, BodiesThatWaitHoldUpOthersOnlyBeyondTheBound) {
  BodyExecutor executor(3);
  EXPECT_EQ(executor.max_workers(), 3u);
  std::latch held(2), release(1);
  for (int i = 0; i < 2; ++i) {
    executor.post([&] {
      held.count_down();
      release.wait();
    });
  }
  held.wait();
  std::promise<void> third;
  executor.post([&] { third.set_value(); });
  third.get_future().get();  // answered while the two wait

  // All three workers wait now: a fourth body starts only once one of them is free.
  std::latch third_held(1);
  executor.post([&] {
    third_held.count_down();
    release.wait();
  });
  third_held.wait();
  std::atomic<bool> releasing{false};
  std::promise<bool> fourth;
  executor.post([&] { fourth.set_value(releasing.load()); });
  releasing = true;
  release.count_down();
  EXPECT_TRUE(fourth.get_future().get()) << "the fourth body ran beside three that were held";
}

// Shutdown lets the running bodies finish and drops those still waiting for a worker, their captures released.
TEST(BodyExecutor, ShutdownWaitsForRunningBodiesAndDropsWaitingOnes) {
  auto executor = std::make_unique<BodyExecutor>(1);
  std::latch started(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> finished{false};
  executor->post([&] {
    started.count_down();
    released.wait();
    finished = true;
  });
  started.wait();
  // Its capture tells when it is gone: dropped, since the one worker is still held.
  struct OnDrop {
    std::promise<void> gone;
    ~OnDrop() { gone.set_value(); }
  };
  auto on_drop = std::make_shared<OnDrop>();
  auto gone = on_drop->gone.get_future();
  std::atomic<bool> dropped_ran{false};
  executor->post([&dropped_ran, on_drop = std::move(on_drop)] { dropped_ran = true; });
  std::thread stopper([&] { executor->shutdown(); });
  gone.get();
  EXPECT_FALSE(finished);
  release.set_value();
  stopper.join();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(dropped_ran);
  executor->post([&] { dropped_ran = true; });  // after shutdown: dropped at once
  executor.reset();
  EXPECT_FALSE(dropped_ran);
}

}  // namespace
}  // namespace tessellar::platform
