// How large the process's wired (kept-resident) memory limit should be while tickets of a
// given size are active, and whether one more may start. On this CPU build nothing is wired:
// the policies are plain calculations a caller may use to size budgets, over the machine's
// recommended working set (runtime/generation/device_memory.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corlith {

class WiredMemoryPolicy {
 public:
  virtual ~WiredMemoryPolicy() = default;
  // `baseline`: the limit before any ticket; `activeSizes`: this policy's active tickets.
  virtual int64_t limit(int64_t baseline, const std::vector<int64_t>& activeSizes) const = 0;
  virtual bool canAdmit(int64_t baseline, const std::vector<int64_t>& activeSizes,
                        int64_t newSize) const = 0;
  // Equal policies share one identity: the manager treats them as one policy.
  virtual std::string identity() const = 0;
};

// The sum of the tickets, bounded by a cap or else by the working set.
struct WiredSumPolicy : WiredMemoryPolicy {
  std::optional<int64_t> cap;
  explicit WiredSumPolicy(std::optional<int64_t> cap = std::nullopt) : cap(cap) {}
  int64_t limit(int64_t baseline, const std::vector<int64_t>& activeSizes) const override;
  bool canAdmit(int64_t baseline, const std::vector<int64_t>& activeSizes,
                int64_t newSize) const override;
  std::string identity() const override { return cap ? "sum:" + std::to_string(*cap) : "sum"; }
  bool operator==(const WiredSumPolicy& o) const { return cap == o.cap; }
};

// The largest ticket (or the baseline).
struct WiredMaxPolicy : WiredMemoryPolicy {
  int64_t limit(int64_t baseline, const std::vector<int64_t>& activeSizes) const override;
  bool canAdmit(int64_t, const std::vector<int64_t>&, int64_t) const override { return true; }
  std::string identity() const override { return "max"; }
  bool operator==(const WiredMaxPolicy&) const { return true; }
};

struct WiredFixedPolicy : WiredMemoryPolicy {
  int64_t bytes;
  explicit WiredFixedPolicy(int64_t limit) : bytes(limit) {}
  int64_t limit(int64_t, const std::vector<int64_t>&) const override { return bytes; }
  bool canAdmit(int64_t, const std::vector<int64_t>&, int64_t) const override { return true; }
  std::string identity() const override { return "fixed:" + std::to_string(bytes); }
  bool operator==(const WiredFixedPolicy& o) const { return bytes == o.bytes; }
};

// The sum policy with a fixed base added; one policy per identifier, whatever its sizes.
struct WiredBudgetPolicy : WiredMemoryPolicy {
  std::string identifier;
  int64_t baseBytes;
  std::optional<int64_t> cap;
  // A negative base becomes 0; without an identifier a fresh one is made.
  explicit WiredBudgetPolicy(int64_t baseBytes, std::optional<int64_t> cap = std::nullopt,
                             std::optional<std::string> id = std::nullopt);
  int64_t limit(int64_t baseline, const std::vector<int64_t>& activeSizes) const override;
  bool canAdmit(int64_t baseline, const std::vector<int64_t>& activeSizes,
                int64_t newSize) const override;
  std::string identity() const override { return "budget:" + identifier; }
  bool operator==(const WiredBudgetPolicy& o) const { return identifier == o.identifier; }
};

}  // namespace corlith
