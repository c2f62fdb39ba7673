// A count of work running on other threads, and a wait until none is left. Keep one where it is
// never destroyed (`static WorkCounter& c = *new WorkCounter;`) when the work may outlive the
// statics: a detached thread can still count out while static destructors run at exit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace corlith {

class WorkCounter {
 public:
  void begin();
  // After everything the work held is released.
  void end();
  // Until no work is counted; false when `timeout` passes first.
  bool waitUntilIdle(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  int pending();

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int pending_ = 0;
};

}  // namespace corlith
