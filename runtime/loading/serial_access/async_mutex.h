// A first-come-first-served lock without an owner: unlock() hands the lock straight to the
// oldest waiter, so a late arrival can never overtake a queued one. Not re-entrant.
// Waiters block their thread (our concurrency stand-in runs operations on threads); a waiter
// does not observe cancellation: it still gets its turn, and its body decides what to do.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace corlith {

class AsyncMutex {
 public:
  void lock() {
    std::unique_lock guard(m_);
    uint64_t ticket = nextTicket_++;
    cv_.wait(guard, [&] { return serving_ == ticket && !locked_; });
    locked_ = true;
  }

  void unlock() {
    {
      std::lock_guard guard(m_);
      if (!locked_) return;  // unlocking a free mutex leaves it free
      locked_ = false;
      ++serving_;
    }
    cv_.notify_all();
  }

  bool isLocked() const {
    std::lock_guard guard(m_);
    return locked_;
  }

  // Lock requests not yet served (the holder excluded).
  uint64_t waiting() const {
    std::lock_guard guard(m_);
    return nextTicket_ - serving_ - (locked_ ? 1 : 0);
  }

  template <typename F>
  auto withLock(F&& body) -> decltype(body()) {
    lock();
    struct Release {
      AsyncMutex* m;
      ~Release() { m->unlock(); }
    } release{this};
    return body();
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  uint64_t nextTicket_ = 0;  // the ticket the next lock() draws
  uint64_t serving_ = 0;     // the ticket whose turn it is
  bool locked_ = false;
};

}  // namespace corlith
