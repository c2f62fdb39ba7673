#include "platform/concurrency/exit_drain.h"

#include <chrono>

#include "platform/concurrency/work_counter.h"

namespace corlith {

namespace {

// Never destroyed: work may still count out after the exit stopped waiting for it.
WorkCounter& counter() {
  static WorkCounter* instance = new WorkCounter();
  return *instance;
}

// Created with the first token, so it is torn down before the statics that already existed
// then (the array framework's among them) and holds the exit for the work still counted.
struct ExitWaiter {
  ~ExitWaiter() {
    // Bounded: a generation nobody cancelled must not keep the process alive.
    counter().waitUntilIdle(std::chrono::seconds(5));
  }
};

}  // namespace

ExitDrainToken::ExitDrainToken() {
  static ExitWaiter waiter;
  counter().begin();
}

ExitDrainToken::~ExitDrainToken() { counter().end(); }

int exitDrainPendingCount() { return counter().pending(); }

}  // namespace corlith
