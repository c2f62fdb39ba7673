// The row-contiguous data of an input inside a kernel's dispatched task: the array's own when
// it is (the rule: a weight, an activation), else a gathered copy. Our product primitives take
// their inputs as they come instead of through mx::contiguous, which cost a graph node per input
// and product, about 3 % of a one-thread decode step.
#pragma once

#include <cstdint>
#include <vector>

#include <mlx/array.h>

namespace corlith::nn {

// Call only where the array's data is ready (inside the task). `storage` keeps a copy.
const void* rowContiguousData(const mlx::core::array& a, std::vector<std::uint8_t>& storage);

}  // namespace corlith::nn
