// One executor request at a time per model container. The container's own mutex cannot be held
// for a whole request: its generation jobs take that mutex on the generation executor, and a
// request waits for that executor (prefill, the token loop, the guided loop), so a warm-up
// generating on the same container at the same time would deadlock with it. Requests take this
// lock instead, which no executor job takes.
#pragma once

#include <memory>
#include <mutex>

#include "runtime/input/model_container.h"

namespace corlith {

class ContainerRequestLock {
 public:
  explicit ContainerRequestLock(const ModelContainer& container);
  ContainerRequestLock(const ContainerRequestLock&) = delete;
  ContainerRequestLock& operator=(const ContainerRequestLock&) = delete;

 private:
  std::shared_ptr<std::mutex> mutex_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace corlith
