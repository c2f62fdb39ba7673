/*
 * Exercises an async mutex under contention, a container that guards a value with such a mutex,
 * and a box whose value can be taken once. The mutex test holds the lock while threads queue one
 * by one, then releases it and checks the order in which they ran. The container and box tests
 * look at the state left behind by a throwing update and by a first consume.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/loading/serial_access/async_mutex.h"
#include "runtime/loading/serial_access/sendable_box.h"
#include "runtime/loading/serial_access/serial_access_container.h"

namespace {

using namespace std::chrono_literals;

TEST(AsyncMutex, WaitersAreServedInArrivalOrderAndNeverOverlap) {
  corlith::AsyncMutex m;
  m.lock();
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      m.withLock([&] {
        // fetch_add returns the count from before this thread entered, so anything but 0 means
        // another thread is still inside. The sleep below widens the window in which an overlap
        // would show.
        if (inside.fetch_add(1) != 0) overlapped = true;
        order.push_back(i);
        std::this_thread::sleep_for(5ms);
        inside.fetch_sub(1);
      });
    });
    // Each thread queues before the next one arrives.
    while (m.waiting() < static_cast<uint64_t>(i + 1)) std::this_thread::sleep_for(1ms);
  }
  m.unlock();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(m.isLocked());
}

TEST(AsyncMutex, UnlockOnFreeMutexLeavesItFree) {
  corlith::AsyncMutex m;
  m.unlock();
  EXPECT_FALSE(m.isLocked());
  m.lock();
  EXPECT_TRUE(m.isLocked());
  m.unlock();
  EXPECT_FALSE(m.isLocked());
}

TEST(SerialAccessContainer, FailingUpdateKeepsChangesAndReleases) {
  corlith::SerialAccessContainer<int> c(1);
  EXPECT_THROW(c.update([](int& v) -> int {
    // Assigned before the throw, so reading 5 back later shows that update works in place and
    // rolls nothing back.
    v = 5;
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_FALSE(c.mutex().isLocked());
  EXPECT_EQ(c.read([](int v) { return v; }), 5);
  // read gets a copy: changing it changes nothing.
  c.read([](int v) {
    v = 9;
    return v;
  });
  EXPECT_EQ(c.read([](int v) { return v; }), 5);
}

TEST(SendableBoxDeathTest, SecondConsumeStopsTheProcess) {
  corlith::SendableBox<std::unique_ptr<int>> box(std::make_unique<int>(3));
  EXPECT_EQ(*box.consume(), 3);
  EXPECT_TRUE(box.isEmpty());
  EXPECT_DEATH(box.consume(), "value already consumed");
}

}  // namespace
