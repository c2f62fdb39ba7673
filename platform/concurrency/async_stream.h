// An unbounded asynchronous stream of events between one producer and one consumer, the
// stand-in for an async stream with an unbounded buffer.
//
// The producer holds a `Continuation` (copyable, thread-safe): yield(), finish(),
// finish(error). The consumer holds the `AsyncStream` (move-only) and calls next(), which
// blocks until an element arrives or the stream ends. When the consumer drops the stream
// before it ended, or the stream finishes, the termination handler runs once; generations
// install a handler that cancels their work, so abandoning a stream cancels it.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace corlith {

enum class StreamTermination { finished, cancelled };

template <typename T>
class AsyncStream {
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<T> buffer;
    bool finished = false;
    bool terminated = false;
    std::exception_ptr error;
    std::function<void(StreamTermination)> onTermination;

    // Runs the termination handler at most once, outside the lock.
    void terminate(std::unique_lock<std::mutex>& lock, StreamTermination how) {
      if (terminated) return;
      terminated = true;
      auto handler = std::move(onTermination);
      onTermination = nullptr;
      lock.unlock();
      if (handler) handler(how);
      lock.lock();
    }
  };

 public:
  class Continuation {
   public:
    explicit Continuation(std::shared_ptr<State> s) : s_(std::move(s)) {}
    // False when the stream already ended (the consumer went away or finish was called).
    bool yield(T value) const {
      std::lock_guard lock(s_->mutex);
      if (s_->finished || s_->terminated) return false;
      s_->buffer.push_back(std::move(value));
      s_->cv.notify_all();
      return true;
    }
    void finish(std::exception_ptr error = nullptr) const {
      std::unique_lock lock(s_->mutex);
      if (s_->finished) return;
      s_->finished = true;
      s_->error = error;
      s_->cv.notify_all();
      s_->terminate(lock, StreamTermination::finished);
    }
    bool isTerminated() const {
      std::lock_guard lock(s_->mutex);
      return s_->terminated;
    }
    void setOnTermination(std::function<void(StreamTermination)> handler) const {
      std::unique_lock lock(s_->mutex);
      if (s_->terminated) {
        lock.unlock();
        if (handler) handler(StreamTermination::cancelled);
        return;
      }
      s_->onTermination = std::move(handler);
    }

   private:
    std::shared_ptr<State> s_;
  };

  // Makes a stream and the continuation that feeds it.
  static std::pair<AsyncStream, Continuation> make() {
    auto s = std::make_shared<State>();
    return {AsyncStream(s), Continuation(s)};
  }

  AsyncStream(AsyncStream&&) noexcept = default;
  AsyncStream& operator=(AsyncStream&& other) noexcept {
    if (this != &other) {
      cancel();
      s_ = std::move(other.s_);
    }
    return *this;
  }
  AsyncStream(const AsyncStream&) = delete;
  AsyncStream& operator=(const AsyncStream&) = delete;
  ~AsyncStream() { cancel(); }

  // The next element, or nullopt at the end; rethrows the error the stream finished with.
  std::optional<T> next() {
    std::unique_lock lock(s_->mutex);
    s_->cv.wait(lock, [&] { return !s_->buffer.empty() || s_->finished; });
    if (!s_->buffer.empty()) {
      T v = std::move(s_->buffer.front());
      s_->buffer.pop_front();
      return v;
    }
    if (s_->error) {
      auto e = s_->error;
      s_->error = nullptr;
      std::rethrow_exception(e);
    }
    return std::nullopt;
  }

  // Ends the stream from the consumer's side: the producer's next yield returns false.
  void cancel() {
    if (!s_) return;
    std::unique_lock lock(s_->mutex);
    if (!s_->finished) {
      s_->finished = true;
      s_->cv.notify_all();
    }
    s_->terminate(lock, StreamTermination::cancelled);
  }

 private:
  explicit AsyncStream(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace corlith
