/*
 * Holds each thread's bindings in a thread-local map: a scope swaps the whole map, while set and
 * erase change single entries. A new task starts from a copy, so rebinding on either thread stays
 * invisible to the other.
 */
#include "platform/concurrency/task_local.h"

#include "platform/concurrency/cancellation.h"

namespace corlith {

namespace {
thread_local TaskLocalBindings::Map bindings;
}  // namespace

TaskLocalBindings::Map TaskLocalBindings::capture() { return bindings; }

TaskLocalBindings::Scope::Scope(Map installed) : previous_(std::move(bindings)) {
  bindings = std::move(installed);
}

TaskLocalBindings::Scope::~Scope() { bindings = std::move(previous_); }

const void* TaskLocalBindings::find(const void* key) {
  auto it = bindings.find(key);
  return it == bindings.end() ? nullptr : it->second.get();
}

// Shares ownership, so a caller can keep the earlier value alive while set replaces its entry.
std::shared_ptr<const void> TaskLocalBindings::findShared(const void* key) {
  auto it = bindings.find(key);
  return it == bindings.end() ? nullptr : it->second;
}

void TaskLocalBindings::set(const void* key, std::shared_ptr<const void> value) {
  bindings[key] = std::move(value);
}

void TaskLocalBindings::erase(const void* key) { bindings.erase(key); }

Task startInheritingTask(std::function<void()> body) {
  // The capture runs on the caller's thread; inside the body it would read the new thread's own
  // empty map.
  return Task([inherited = TaskLocalBindings::capture(),
               body = std::move(body)](std::stop_token stop) mutable {
    TaskLocalBindings::Scope locals(std::move(inherited));
    TaskCancellationScope cancellation(stop);
    body();
  });
}

}  // namespace corlith
