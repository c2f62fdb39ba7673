// Tickets for work that wants memory kept resident, and the manager that admits them under
// their policies. Nothing can be wired on this CPU build: the manager only computes the limit
// the active tickets ask for (`currentLimit`) and makes a ticket wait while its policy does
// not admit it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/generation/wired_memory_policy.h"

namespace corlith {

class WiredMemoryManager {
 public:
  static WiredMemoryManager& shared();

  // Blocks until the ticket's policy admits `size` beside its active tickets.
  void begin(const std::shared_ptr<const WiredMemoryPolicy>& policy, int64_t size);
  void end(const std::shared_ptr<const WiredMemoryPolicy>& policy, int64_t size);
  // The largest limit the policies with active tickets ask for; the baseline without any.
  int64_t currentLimit() const;
  int64_t baseline() const { return 0; }

 private:
  struct Group {
    std::shared_ptr<const WiredMemoryPolicy> policy;
    std::vector<int64_t> sizes;
  };
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Group> groups_;
};

class WiredMemoryTicket {
 public:
  WiredMemoryTicket(int64_t size, std::shared_ptr<const WiredMemoryPolicy> policy,
                    WiredMemoryManager& manager = WiredMemoryManager::shared())
      : size_(size), policy_(std::move(policy)), manager_(manager) {}
  ~WiredMemoryTicket() { end(); }
  WiredMemoryTicket(const WiredMemoryTicket&) = delete;
  WiredMemoryTicket& operator=(const WiredMemoryTicket&) = delete;

  // Waits for admission; starting an active ticket again does nothing.
  void start();
  void end();
  bool isActive() const;
  int64_t size() const { return size_; }

 private:
  int64_t size_;
  std::shared_ptr<const WiredMemoryPolicy> policy_;
  WiredMemoryManager& manager_;
  mutable std::mutex mutex_;
  bool active_ = false;
};

}  // namespace corlith
