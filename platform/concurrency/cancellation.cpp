/*
 * Keeps the current stop token in a thread-local that each scope replaces and later restores, so
 * nested scopes must end in reverse order on their own thread.
 */
#include "platform/concurrency/cancellation.h"

namespace corlith {

namespace {
thread_local StopToken tCurrent;
}

TaskCancellationScope::TaskCancellationScope(StopToken token) : previous_(tCurrent) {
  tCurrent = std::move(token);
}

TaskCancellationScope::~TaskCancellationScope() { tCurrent = previous_; }

StopToken currentTaskStopToken() { return tCurrent; }
bool isTaskCancelled() { return tCurrent.stop_requested(); }
void checkTaskCancellation() { checkCancellation(tCurrent); }

}  // namespace corlith
