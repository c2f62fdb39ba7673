// The count of background work: a wait ends only once the last counted work has ended, and a
// bounded wait says when it gave up first.
#include "platform/concurrency/work_counter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace corlith {
namespace {

using namespace std::chrono_literals;

TEST(WorkCounter, AWaitEndsOnlyAfterTheLastWorkEnds) {
  WorkCounter counter;
  EXPECT_TRUE(counter.waitUntilIdle(0ms));  // nothing counted
  counter.begin();
  counter.begin();
  EXPECT_EQ(counter.pending(), 2);
  EXPECT_FALSE(counter.waitUntilIdle(20ms));
  std::atomic<int> ended{0};
  std::thread worker([&] {
    std::this_thread::sleep_for(50ms);
    ended = 1;
    counter.end();
    std::this_thread::sleep_for(50ms);
    ended = 2;
    counter.end();
  });
  counter.waitUntilIdle();
  EXPECT_EQ(ended.load(), 2);
  EXPECT_EQ(counter.pending(), 0);
  worker.join();
}

}  // namespace
}  // namespace corlith
