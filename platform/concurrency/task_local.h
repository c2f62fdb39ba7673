// Task-local values as thread-local bindings. A binding holds for the body of `withValue` on
// the binding thread; tasks started with `startInheritingTask` see the bindings that were in
// force where they were started (as unstructured tasks inherit their creator's task locals).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

#include "platform/concurrency/serial_queue.h"

namespace corlith {

// Every task-local binding of one thread: which value each task local is bound to.
class TaskLocalBindings {
 public:
  using Map = std::unordered_map<const void*, std::shared_ptr<const void>>;
  // A copy of the calling thread's bindings.
  static Map capture();
  // Installs `bindings` on this thread for the scope's lifetime (then restores the previous).
  class Scope {
   public:
    explicit Scope(Map bindings);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Map previous_;
  };

  static const void* find(const void* key);
  static std::shared_ptr<const void> findShared(const void* key);
  static void set(const void* key, std::shared_ptr<const void> value);
  static void erase(const void* key);
};

template <class T>
class TaskLocal {
 public:
  explicit TaskLocal(T defaultValue = T{}) : default_(std::move(defaultValue)) {}
  TaskLocal(const TaskLocal&) = delete;
  TaskLocal& operator=(const TaskLocal&) = delete;

  // The value bound on this thread, or the default.
  const T& get() const {
    const void* bound = TaskLocalBindings::find(this);
    return bound ? *static_cast<const T*>(bound) : default_;
  }

  // Runs `body` with the value bound; the earlier binding comes back afterwards (also on a throw).
  template <class F>
  decltype(auto) withValue(T value, F&& body) const {
    struct Restore {
      const TaskLocal* self;
      std::shared_ptr<const void> previous;
      ~Restore() {
        if (previous) {
          TaskLocalBindings::set(self, std::move(previous));
        } else {
          TaskLocalBindings::erase(self);
        }
      }
    };
    Restore restore{this, TaskLocalBindings::findShared(this)};
    TaskLocalBindings::set(this, std::make_shared<const T>(std::move(value)));
    return body();
  }

 private:
  T default_;
};

// Starts an unstructured task: a thread of its own that runs `body` with the caller's
// task-local bindings and its own cancellation (the task's stop token is the current one).
Task startInheritingTask(std::function<void()> body);

}  // namespace corlith
