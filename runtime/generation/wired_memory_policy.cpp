/*
 * Turns a baseline and the sizes of active work into a wired-memory limit, and decides whether
 * more work fits. The sum and budget policies share `sumLimit` and `sumAdmits`, so both bound by
 * the same rule: an explicit cap replaces the device's working set, which is consulted only
 * without one. The max policy uses neither.
 */
#include "runtime/generation/wired_memory_policy.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <numeric>

#include "platform/uuid/uuid_string.h"
#include "runtime/generation/device_memory.h"

namespace corlith {

namespace {
int64_t sum(const std::vector<int64_t>& sizes) {
  return std::accumulate(sizes.begin(), sizes.end(), int64_t{0});
}

// Clamped before the cast, as a huge unsigned value could turn negative and then read as no known
// working set.
int64_t workingSet() {
  uint64_t w = recommendedWorkingSetBytes();
  return w > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
             ? std::numeric_limits<int64_t>::max()
             : static_cast<int64_t>(w);
}

int64_t sumLimit(int64_t total, const std::optional<int64_t>& cap) {
  if (cap) return std::min(total, std::max<int64_t>(*cap, 0));
  int64_t w = workingSet();
  return w > 0 && w < total ? w : total;
}

// Reaching the bound exactly is admitted: with a total of 6 and a cap of 8, a new size of 2 fits
// and 3 does not. A negative size counts as 0.
bool sumAdmits(int64_t total, int64_t newSize, const std::optional<int64_t>& cap) {
  int64_t projected = total + std::max<int64_t>(newSize, 0);
  if (cap) return projected <= std::max<int64_t>(*cap, 0);
  int64_t w = workingSet();
  return w <= 0 || projected <= w;
}

}  // namespace

int64_t WiredSumPolicy::limit(int64_t baseline, const std::vector<int64_t>& activeSizes) const {
  return sumLimit(baseline + sum(activeSizes), cap);
}

bool WiredSumPolicy::canAdmit(int64_t baseline, const std::vector<int64_t>& activeSizes,
                              int64_t newSize) const {
  return sumAdmits(baseline + sum(activeSizes), newSize, cap);
}

// The baseline is a floor, not an addend: baseline 2 with sizes 3 and 5 gives 5.
int64_t WiredMaxPolicy::limit(int64_t baseline, const std::vector<int64_t>& activeSizes) const {
  int64_t largest =
      activeSizes.empty() ? 0 : *std::max_element(activeSizes.begin(), activeSizes.end());
  return std::max(baseline, largest);
}

WiredBudgetPolicy::WiredBudgetPolicy(int64_t baseBytes, std::optional<int64_t> cap,
                                     std::optional<std::string> id)
    : identifier(id ? std::move(*id) : makeUUIDString()),
      baseBytes(std::max<int64_t>(baseBytes, 0)),
      cap(cap) {}

int64_t WiredBudgetPolicy::limit(int64_t baseline, const std::vector<int64_t>& activeSizes) const {
  return sumLimit(baseline + baseBytes + sum(activeSizes), cap);
}

bool WiredBudgetPolicy::canAdmit(int64_t baseline, const std::vector<int64_t>& activeSizes,
                                 int64_t newSize) const {
  return sumAdmits(baseline + baseBytes + sum(activeSizes), newSize, cap);
}

}  // namespace corlith
