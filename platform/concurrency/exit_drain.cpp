#include "platform/concurrency/exit_drain.h"

#include <atomic>
#include <chrono>

#include "platform/concurrency/work_counter.h"

namespace corlith {

namespace {

// Never destroyed: work may still count out after the exit stopped waiting for it.
WorkCounter& counter() {
  static WorkCounter* instance = new WorkCounter();
  return *instance;
}

// Set once an exit has waited: the exit's second waiter must not add its own bound to the
// first's. Trivially destroyed, so it stays readable through the teardown.
std::atomic<bool> exitWaited{false};

// Holds the exit for the work still counted.
struct ExitWaiter {
  ~ExitWaiter() {
    if (exitWaited.exchange(true)) return;
    // Bounded: a generation nobody cancelled must not keep the process alive.
    counter().waitUntilIdle(std::chrono::seconds(5));
  }
};

// The thread that exits destroys its own thread-locals before any static, so a waiter there
// waits while every static is whole, those made after the first token included: the array
// framework makes its allocator's state lazily, inside the counted work itself, and a waiter
// that was made before it was torn down after it. Armed on the main thread at start-up.
void armExitThreadWaiter() {
  thread_local ExitWaiter waiter;
  (void)waiter;
}
[[maybe_unused]] const bool mainThreadWaiterArmed = (armExitThreadWaiter(), true);

}  // namespace

ExitDrainToken::ExitDrainToken() {
  // For an exit from another thread: torn down before the statics that existed at the first
  // token.
  static ExitWaiter waiter;
  counter().begin();
}

ExitDrainToken::~ExitDrainToken() { counter().end(); }

int exitDrainPendingCount() { return counter().pending(); }

}  // namespace corlith
