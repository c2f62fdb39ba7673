// Cancellation: a stop token is handed to every long-running operation and checked where
// the work can stop cleanly (before each generated token and each prefill chunk).
//
// A task's body runs inside a `TaskCancellationScope` so that code deep inside it (a model's
// prefill loop) can check the task's cancellation without the token being threaded through
// every signature: `checkTaskCancellation()` reads the innermost scope on this thread.
#pragma once

#include <stop_token>

#include "platform/error/error.h"

namespace corlith {

using StopSource = std::stop_source;
using StopToken = std::stop_token;

class CancellationError : public Error {
 public:
  CancellationError() : Error("Concurrency", "cancelled", {}, "The operation was cancelled.") {}
};

// Throws CancellationError when stop was requested.
inline void checkCancellation(const StopToken& token) {
  if (token.stop_requested()) throw CancellationError();
}

// Makes `token` the current task's token on this thread for the scope's lifetime.
class TaskCancellationScope {
 public:
  explicit TaskCancellationScope(StopToken token);
  ~TaskCancellationScope();
  TaskCancellationScope(const TaskCancellationScope&) = delete;
  TaskCancellationScope& operator=(const TaskCancellationScope&) = delete;

 private:
  StopToken previous_;
};

// The token of the innermost scope on this thread (a token that never stops outside tasks).
StopToken currentTaskStopToken();
bool isTaskCancelled();
// Throws CancellationError when the current task was cancelled.
void checkTaskCancellation();

}  // namespace corlith
