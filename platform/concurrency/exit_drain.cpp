#include "platform/concurrency/exit_drain.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace corlith {

namespace {

struct State {
  std::mutex mutex;
  std::condition_variable idle;
  int pending = 0;
};

// Never destroyed: work may still count out after the exit stopped waiting for it.
State& state() {
  static State* instance = new State();
  return *instance;
}

// Created with the first token, so it is torn down before the statics that already existed
// then (the array framework's among them) and holds the exit for the work still counted.
struct ExitWaiter {
  ~ExitWaiter() {
    State& s = state();
    std::unique_lock lock(s.mutex);
    // Bounded: a generation nobody cancelled must not keep the process alive.
    s.idle.wait_for(lock, std::chrono::seconds(5), [&] { return s.pending == 0; });
  }
};

}  // namespace

ExitDrainToken::ExitDrainToken() {
  static ExitWaiter waiter;
  State& s = state();
  std::lock_guard lock(s.mutex);
  ++s.pending;
}

ExitDrainToken::~ExitDrainToken() {
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    --s.pending;
  }
  s.idle.notify_all();
}

int exitDrainPendingCount() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.pending;
}

}  // namespace corlith
