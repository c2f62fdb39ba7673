// Work that answers its waiter and then still releases what it captured keeps the process's
// exit waiting until the release is done.
#include "platform/concurrency/exit_drain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "platform/concurrency/serial_queue.h"
#include "tests/support/fresh_process.h"
#include "tests/support/temp_names.h"

namespace corlith {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Set once the waiter has looked for the marker: a release that waits for it cannot be done
// before the look, however late the waiter's thread runs.
std::atomic<bool> waiterLooked{false};

// Writes a file when destroyed, a little after its owner answered (and, where asked, after the
// waiter looked for it).
struct SlowRelease {
  SlowRelease(fs::path m, bool afterLook) : marker(std::move(m)), afterLook(afterLook) {}
  fs::path marker;
  bool afterLook;
  ~SlowRelease() {
    while (afterLook && !waiterLooked.load()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(300ms);
    std::ofstream(marker) << "released";
  }
};

TEST(ExitDrain, QueueJobsCountUntilTheirCapturesAreGone) {
  // The count is the process's: work an earlier test left still letting go would move it.
  test_support::inFreshProcess([] {
    SerialQueue queue;
    fs::path marker = test_support::uniqueTempPath("exit-drain-queue");
    fs::remove(marker);
    std::promise<void> answered;
    auto release = std::make_shared<SlowRelease>(marker, false);
    queue.async([release = std::move(release), &answered]() mutable {
      answered.set_value();
      release.reset();
    });
    answered.get_future().wait();
    EXPECT_GE(exitDrainPendingCount(), 1);
    queue.sync([] {});  // runs after the first job's captures are gone
    EXPECT_TRUE(fs::exists(marker));
    // The sync job itself counts out just after answering.
    for (int i = 0; i < 200 && exitDrainPendingCount() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(exitDrainPendingCount(), 0);
    fs::remove(marker);
  });
}

TEST(ExitDrain, ATaskCountsFromItsConstructionNotFromItsFirstRun) {
  // The count is the process's: work an earlier test left still letting go would move it.
  test_support::inFreshProcess([] {
    const int before = exitDrainPendingCount();
    std::atomic<bool> go{false};
    Task task([&go](std::stop_token) {
      while (!go.load()) std::this_thread::sleep_for(1ms);
    });
    // Whether or not its thread has run yet: an exit now must wait for it.
    EXPECT_EQ(exitDrainPendingCount(), before + 1);
    go = true;
    task.wait();
    EXPECT_EQ(exitDrainPendingCount(), before);
  });
}

TEST(ExitDrain, ExitWaitsForADetachedTaskToLetGo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fs::path marker = test_support::deathTestSharedPath("exit_drain_task_marker");
  fs::remove(marker);
  EXPECT_EXIT(
      {
        std::promise<void> answered;
        std::atomic<bool> mainLetGo{false};
        auto release = std::make_shared<SlowRelease>(marker, true);
        // The task answers only once this thread has let go, so its closure holds the last
        // reference: had it finished first, the release would run here and wait for a look
        // this thread has not made yet.
        Task task([release, &answered, &mainLetGo](std::stop_token) {
          while (!mainLetGo.load()) std::this_thread::sleep_for(1ms);
          answered.set_value();
        });
        release.reset();
        mainLetGo = true;
        answered.get_future().wait();
        const bool early = fs::exists(marker);
        waiterLooked = true;
        std::exit(early ? 3 : 0);  // not yet released: the exit must wait for it
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(fs::exists(marker));
  fs::remove(marker);
}

// A static the counted work makes itself, after the first token, as the array framework makes
// its allocator's state; its teardown is recorded where a destroyed object cannot be read.
std::atomic<bool> lateStaticTornDown{false};
struct LateStatic {
  ~LateStatic() { lateStaticTornDown = true; }
};
void useLateStatic() {
  static LateStatic made;
  (void)made;
}

TEST(ExitDrain, ExitWaitsBeforeStaticsTheWorkMadeAreTornDown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fs::path marker = test_support::deathTestSharedPath("exit_drain_late_static_marker");
  fs::remove(marker);
  EXPECT_EXIT(
      {
        std::promise<void> answered;
        Task task([&answered, marker](std::stop_token) {
          useLateStatic();
          answered.set_value();
          std::this_thread::sleep_for(300ms);
          std::ofstream(marker) << (lateStaticTornDown ? "torn down" : "whole");
        });
        answered.get_future().wait();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::ifstream in(marker);
  std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(seen, "whole");
  fs::remove(marker);
}

}  // namespace
}  // namespace corlith
