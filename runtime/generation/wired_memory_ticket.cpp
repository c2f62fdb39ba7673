/*
 * Admits sized tickets under their policies and reports the limit that the admitted ones ask for.
 * A ticket's start blocks in the manager's begin until its policy accepts the size; its end
 * removes that size again and wakes the waiters. Tickets whose policies share an identity are
 * counted in one group.
 */
#include "runtime/generation/wired_memory_ticket.h"

#include <algorithm>

namespace corlith {

WiredMemoryManager& WiredMemoryManager::shared() {
  static WiredMemoryManager manager;
  return manager;
}

void WiredMemoryManager::begin(const std::shared_ptr<const WiredMemoryPolicy>& policy,
                               int64_t size) {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::string key = policy->identity();
  // The group is looked up afresh at each check, because other tickets may have created or erased
  // it while the lock was released.
  changed_.wait(lock, [&] {
    auto it = groups_.find(key);
    static const std::vector<int64_t> none;
    return policy->canAdmit(baseline(), it == groups_.end() ? none : it->second.sizes, size);
  });
  auto& group = groups_[key];
  if (!group.policy) group.policy = policy;
  group.sizes.push_back(size);
}

void WiredMemoryManager::end(const std::shared_ptr<const WiredMemoryPolicy>& policy, int64_t size) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = groups_.find(policy->identity());
    if (it == groups_.end()) return;
    auto& sizes = it->second.sizes;
    // Takes out one entry only: with sizes {4, 4}, ending one ticket leaves {4}.
    if (auto s = std::find(sizes.begin(), sizes.end(), size); s != sizes.end()) sizes.erase(s);
    if (sizes.empty()) groups_.erase(it);
  }
  changed_.notify_all();
}

int64_t WiredMemoryManager::currentLimit() const {
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t limit = baseline();
  for (const auto& [key, group] : groups_)
    limit = std::max(limit, group.policy->limit(baseline(), group.sizes));
  return limit;
}

void WiredMemoryTicket::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (active_) return;
  manager_.begin(policy_, size_);
  active_ = true;
}

void WiredMemoryTicket::end() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!active_) return;
  manager_.end(policy_, size_);
  active_ = false;
}

bool WiredMemoryTicket::isActive() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return active_;
}

}  // namespace corlith
