// One lock per model object that every forward pass of that model runs under.
//
// A model's layers and MLX's lazy graphs are not safe to run from two threads at once, yet two
// generations over one model (two container generations, or a container and a chat session)
// each run their own token loop. Whoever runs the model — the prompt prefill and each step of a
// token loop — takes this lock around the work, so their forward passes take turns. The lock is
// first-come-first-served, so two loops alternate step by step instead of one starving the other.
//
// Not re-entrant: a body run under it must not take it again.
#pragma once

#include <memory>

#include "runtime/loading/Utilities/async_mutex.h"

namespace corlith {

class LanguageModel;  // runtime/loading/language_model.h

class ModelEvaluationLock {
 public:
  // The lock of this model object: every caller gets the same lock while any holder keeps it.
  static std::shared_ptr<ModelEvaluationLock> forModel(const LanguageModel& model);

  template <typename F>
  auto withLock(F&& body) -> decltype(body()) {
    return mutex_.withLock(std::forward<F>(body));
  }
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  bool isLocked() const { return mutex_.isLocked(); }

 private:
  AsyncMutex mutex_;
};

}  // namespace corlith
