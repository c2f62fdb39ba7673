#pragma once

#include <mlx/array.h>

namespace corlith::nn {

// A scalar in `like`'s dtype, so arithmetic on half-precision arrays stays half precision.
inline mlx::core::array scalarLike(double v, const mlx::core::array& like) {
  return mlx::core::array(static_cast<float>(v), like.dtype());
}

}  // namespace corlith::nn
