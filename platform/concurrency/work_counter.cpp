/*
 * Guards a count with a mutex and notifies after each end; waiters recheck for zero themselves, so
 * wakeups with work still pending are harmless.
 */
#include "platform/concurrency/work_counter.h"

namespace corlith {

void WorkCounter::begin() {
  std::lock_guard lock(mutex_);
  ++pending_;
}

void WorkCounter::end() {
  {
    std::lock_guard lock(mutex_);
    --pending_;
  }
  // Notifies after unlocking, so a woken waiter need not block on the mutex.
  idle_.notify_all();
}

bool WorkCounter::waitUntilIdle(std::optional<std::chrono::milliseconds> timeout) {
  std::unique_lock lock(mutex_);
  auto none = [&] { return pending_ == 0; };
  if (!timeout) {
    idle_.wait(lock, none);
    return true;
  }
  return idle_.wait_for(lock, *timeout, none);
}

int WorkCounter::pending() {
  std::lock_guard lock(mutex_);
  return pending_;
}

}  // namespace corlith
