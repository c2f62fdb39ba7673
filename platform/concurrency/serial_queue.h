// A serial queue: one worker thread that runs submitted jobs one at a time, in order.
// The stand-in for an actor bound to a serial dispatch queue: an object whose operations
// all run on its queue never runs two of them at once.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

#include "platform/concurrency/exit_drain.h"

namespace corlith {

class SerialQueue {
 public:
  SerialQueue() : worker_([this](std::stop_token st) { run(st); }) {}
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;
  // Runs the jobs already queued, then stops.
  ~SerialQueue() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
  }

  void async(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_all();
  }

  // Runs `fn` on the queue and waits for its result (exceptions pass through).
  template <typename F>
  auto sync(F&& fn) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (std::this_thread::get_id() == worker_.get_id()) return fn();
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto fut = task->get_future();
    async([task] { (*task)(); });
    return fut.get();
  }

  bool isCurrent() const { return std::this_thread::get_id() == worker_.get_id(); }

 private:
  void run(std::stop_token) {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // A job answers its waiter before it lets go of its captures.
      ExitDrainToken running;
      job();
      job = nullptr;
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::jthread worker_;  // last: starts after the members it uses exist
};

// A detached unit of work with its own stop source: the stand-in for a task.
// Destroying the handle does not cancel it (the thread runs on, detached); cancel() asks it to
// stop; wait() joins. The work is counted for the exit from construction until its captures
// are gone, also in the moment before its thread first runs.
class Task {
 public:
  Task() = default;
  explicit Task(std::function<void(std::stop_token)> body)
      : thread_([running = std::make_unique<ExitDrainToken>(),
                 body = std::move(body)](std::stop_token stop) mutable {
          body(stop);
          body = nullptr;  // its captures go before the exit stops waiting
          running.reset();
        }) {}
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;
  ~Task() {
    if (thread_.joinable()) thread_.detach();
  }
  void cancel() { thread_.request_stop(); }
  std::stop_source stopSource() { return thread_.get_stop_source(); }
  void wait() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::jthread thread_;
};

}  // namespace corlith
