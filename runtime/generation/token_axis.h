#pragma once

#include <mlx/array.h>

#include <cstdint>

namespace corlith {

// The length of an array's last axis (a token array's count); 0 for a scalar.
inline int64_t lastAxis(const mlx::core::array& a) { return a.ndim() == 0 ? 0 : a.shape(-1); }

}  // namespace corlith
