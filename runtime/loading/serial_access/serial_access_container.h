// A value guarded by an AsyncMutex: read or changed only inside the lock, in arrival order.
// Bodies must not call back into the same container (the mutex is not re-entrant).
#pragma once

#include <utility>

#include "runtime/loading/serial_access/async_mutex.h"

namespace corlith {

template <typename T>
class SerialAccessContainer {
 public:
  explicit SerialAccessContainer(T value) : value_(std::move(value)) {}
  SerialAccessContainer(const SerialAccessContainer&) = delete;
  SerialAccessContainer& operator=(const SerialAccessContainer&) = delete;

  // Runs the body with a copy of the value under the lock.
  template <typename F>
  auto read(F&& body) {
    return lock_.withLock([&] {
      T copy = value_;
      return body(copy);
    });
  }

  // Runs the body with the stored value itself; its changes stay, also when it throws.
  template <typename F>
  auto update(F&& body) {
    return lock_.withLock([&] { return body(value_); });
  }

  // The container's mutex, for operations that copy a part of the value under it and work
  // outside it.
  AsyncMutex& mutex() { return lock_; }

 private:
  T value_;
  AsyncMutex lock_;
};

}  // namespace corlith
