// The memory figures the wired-memory policies and the speculative memory policy read. This
// CPU build has no GPU and nothing that can be wired: the recommended working set stands in
// as the machine's physical memory, and tests may replace it.
#pragma once

#include <cstdint>
#include <optional>

namespace corlith {

// Bytes the device recommends as its working set (0 when unknown).
uint64_t recommendedWorkingSetBytes();
// Replaces the figure for tests; nullopt restores the real one.
void overrideRecommendedWorkingSetBytes(std::optional<uint64_t> bytes);

}  // namespace corlith
