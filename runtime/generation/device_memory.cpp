/*
 * Reports the working-set figure as physical memory unless an override is set. A separate flag
 * marks the override, so an override of 0 still counts.
 */
#include "runtime/generation/device_memory.h"

#include <unistd.h>

#include <atomic>

namespace corlith {

namespace {
std::atomic<bool> overridden{false};
std::atomic<uint64_t> overrideValue{0};

uint64_t physicalMemory() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || size <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size);
}
}  // namespace

uint64_t recommendedWorkingSetBytes() {
  if (overridden.load()) return overrideValue.load();
  return physicalMemory();
}

void overrideRecommendedWorkingSetBytes(std::optional<uint64_t> bytes) {
  // Stored before the flag, so a reader that finds the flag newly set also finds the figure.
  overrideValue.store(bytes.value_or(0));
  overridden.store(bytes.has_value());
}

}  // namespace corlith
