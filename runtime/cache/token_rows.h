// Token-axis helpers shared by the cache kinds (buffers are [B, H, S, D], tokens on axis 2).
// Internal to runtime/cache.
#pragma once

#include <mlx/mlx.h>

#include <vector>

namespace corlith::cache_detail {

inline int tokenCount(const mlx::core::array& a) { return a.shape(2); }

// Rows [begin, end) of the token axis.
inline mlx::core::array tokenRows(const mlx::core::array& a, int begin, int end) {
  mlx::core::Shape start(a.ndim(), 0);
  mlx::core::Shape stop = a.shape();
  start[2] = begin;
  stop[2] = end;
  return mlx::core::slice(a, start, stop);
}

// `a` with `rows` written at token rows [at, at + rows.shape(2)).
inline mlx::core::array writeTokenRows(const mlx::core::array& a, const mlx::core::array& rows,
                                       int at) {
  mlx::core::Shape start(a.ndim(), 0);
  mlx::core::Shape stop = a.shape();
  start[2] = at;
  stop[2] = at + rows.shape(2);
  return mlx::core::slice_update(a, rows, start, stop);
}

inline mlx::core::array concatTokens(std::vector<mlx::core::array> parts) {
  if (parts.size() == 1) return parts.front();
  return mlx::core::concatenate(std::move(parts), 2);
}

// Zeros shaped like `like` but with `tokens` rows.
inline mlx::core::array zeroTokens(const mlx::core::array& like, int tokens) {
  auto shape = like.shape();
  shape[2] = tokens;
  return mlx::core::zeros(shape, like.dtype());
}

}  // namespace corlith::cache_detail
