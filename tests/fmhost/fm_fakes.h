// Shared pieces of the adapter's tests: containers over the factory tests' fake model, and a
// loader that can be held back until the test releases it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "platform/concurrency/cancellation.h"
#include "runtime/input/model_container.h"
#include "tests/factory/fakes.h"

namespace corlith::fmtest {

inline std::shared_ptr<ModelContainer> makeContainer(
    ModelConfiguration configuration = ModelConfiguration::directory("/models/org/model"),
    GenerationStarter starter = {}) {
  return std::make_shared<ModelContainer>(corlith::testing::makeContext(std::move(configuration)),
                                          std::move(starter));
}

// A loader that waits for `release()`, then gives its container or throws `failure`.
class GatedLoader {
 public:
  explicit GatedLoader(std::shared_ptr<ModelContainer> container = makeContainer())
      : container_(std::move(container)) {}

  std::shared_ptr<ModelContainer> operator()() {
    std::unique_lock lock(mutex_);
    ++calls_;
    started_.notify_all();
    released_.wait(lock, [&] { return open_; });
    sawCancellation_ = isTaskCancelled();
    if (failWith_) throw std::runtime_error(*failWith_);
    return container_;
  }

  void failWith(std::string message) {
    std::lock_guard lock(mutex_);
    failWith_ = std::move(message);
  }
  void release() {
    std::lock_guard lock(mutex_);
    open_ = true;
    released_.notify_all();
  }
  // Returns once the loader has been entered `n` times in all.
  void waitForCalls(int n) {
    std::unique_lock lock(mutex_);
    started_.wait(lock, [&] { return calls_ >= n; });
  }
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool sawCancellation() const {
    std::lock_guard lock(mutex_);
    return sawCancellation_;
  }
  const std::shared_ptr<ModelContainer>& container() const { return container_; }

 private:
  mutable std::mutex mutex_;
  std::condition_variable started_;
  std::condition_variable released_;
  bool open_ = false;
  int calls_ = 0;
  bool sawCancellation_ = false;
  std::optional<std::string> failWith_;
  std::shared_ptr<ModelContainer> container_;
};

}  // namespace corlith::fmtest
