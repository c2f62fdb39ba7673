#include "fm-executor/executor/request_serialization.h"

#include <map>

namespace corlith {

namespace {
// A lock lives while a request holds or waits for it; the entry of a container nobody uses expires.
std::shared_ptr<std::mutex> requestMutex(const ModelContainer* container) {
  static std::mutex registryMutex;
  static std::map<const ModelContainer*, std::weak_ptr<std::mutex>> registry;
  std::lock_guard guard(registryMutex);
  for (auto it = registry.begin(); it != registry.end();)
    it = it->second.expired() ? registry.erase(it) : std::next(it);
  std::weak_ptr<std::mutex>& entry = registry[container];
  std::shared_ptr<std::mutex> mutex = entry.lock();
  if (!mutex) {
    mutex = std::make_shared<std::mutex>();
    entry = mutex;
  }
  return mutex;
}
}  // namespace

ContainerRequestLock::ContainerRequestLock(const ModelContainer& container)
    : mutex_(requestMutex(&container)), lock_(*mutex_) {}

}  // namespace corlith
