// Decoding helpers shared by the TurboQuant tests: they rebuild keys and values from a
// cache's codes in plain C++, so attention results can be checked against dense softmax.
#pragma once

#include <mlx/mlx.h>

#include <cstdint>
#include <vector>

#include "runtime/cache/turboquant/mse_codec.h"
#include "runtime/cache/turboquant/turbo_quant_kv_cache.h"

namespace corlith::turbo_test {

namespace mx = mlx::core;

// Codes are packed from the lowest bit up with no padding between them. For d = 10 and 3 bits the
// offset is 30, so two bits come from word 0 and one from word 1. The width must stay below 32 for
// the mask shift to be defined.
inline uint32_t readCode(const uint32_t* words, int64_t d, int64_t bits) {
  uint64_t offset = d * bits;
  uint64_t pair = words[offset / 32];
  // The next word is read only when the code really spans it, so the last code of a row never
  // reads past the end: d = 127 at 3 bits ends exactly at bit 32 of word 11.
  if ((offset % 32) + bits > 32) pair |= static_cast<uint64_t>(words[offset / 32 + 1]) << 32;
  return static_cast<uint32_t>((pair >> (offset % 32)) & ((1u << bits) - 1));
}

// Codes [..., W] and norms [...] back to vectors [..., dim] in the model's space.
inline mx::array decode(const mx::array& codes, const mx::array& norms, const MSECodec& codec,
                        const std::optional<mx::array>& calib = std::nullopt) {
  // The loops below walk raw pointers in row-major order, so slices or transposed views have to be
  // made contiguous first.
  auto c = mx::astype(mx::contiguous(codes), mx::uint32);
  auto n = mx::astype(mx::contiguous(norms), mx::float32);
  auto cb = codec.codebook();
  mx::eval({c, n, cb});
  // The row count comes from the norms, so codes must hold exactly one row of w words for each
  // norm.
  const int64_t dim = codec.dim(), w = c.shape(-1), rows = static_cast<int64_t>(n.size());
  std::vector<float> out(static_cast<size_t>(rows * dim));
  const uint32_t* cp = c.data<uint32_t>();
  const float* np = n.data<float>();
  const float* cbp = cb.data<float>();
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t d = 0; d < dim; ++d)
      out[r * dim + d] = np[r] * cbp[readCode(cp + r * w, d, codec.bits())];
  auto shape = n.shape();
  shape.push_back(static_cast<int>(dim));
  mx::array rotated(out.data(), shape, mx::float32);
  // The calibration factors belong to rotated coordinates, so they have to be applied before the
  // rotation is undone.
  if (calib) rotated = mx::multiply(rotated, *calib);
  // Rows were rotated as u · Rᵀ, so u = rotated · R.
  return mx::matmul(rotated, codec.rotation());
}

inline mx::array denseAttention(const mx::array& q, const mx::array& k, const mx::array& v,
                                float scale, const std::optional<mx::array>& mask) {
  int b = q.shape(0), hq = q.shape(1), hkv = k.shape(1);
  // Each key head serves hq / hkv consecutive query heads, so hq must be a multiple of hkv.
  auto kk = mx::repeat(k, hq / hkv, 1);
  auto vv = mx::repeat(v, hq / hkv, 1);
  auto s = mx::multiply(mx::matmul(mx::astype(q, mx::float32), mx::swapaxes(kk, -1, -2)),
                        mx::array(scale));
  if (mask) {
    if (mask->dtype() == mx::bool_)
      s = mx::where(*mask, s, mx::array(-1e30f));
    else
      s = mx::add(s, *mask);
  }
  (void)b;
  return mx::matmul(mx::softmax(s, -1), vv);
}

inline mx::array causalMask(int l, int t) {
  // The l rows are the last l of t positions. With l = 2 and t = 5 they are positions 3 and 4,
  // which see columns 0-3 and 0-4.
  auto rows = mx::reshape(mx::arange(t - l, t, mx::int32), {l, 1});
  auto cols = mx::reshape(mx::arange(0, t, mx::int32), {1, t});
  return mx::greater_equal(rows, cols);
}

inline float maxAbsDiff(const mx::array& a, const mx::array& b) {
  return mx::max(mx::abs(mx::subtract(mx::astype(a, mx::float32), mx::astype(b, mx::float32))))
      .item<float>();
}

inline mx::array randn(const mx::Shape& shape, uint64_t seed) {
  return mx::random::normal(shape, mx::float32, 0.0f, 1.0f, mx::random::key(seed));
}

// Keys and values as a TurboQuant cache will attend to them.
inline std::pair<mx::array, mx::array> decodedKV(const TurboQuantKVCache& cache) {
  auto state = cache.state();
  const auto& vc = *cache.valueCodec();
  // The layout of state depends on the key mode, so the modes must be tested before the size: an
  // affine cache also has five entries, but its fifth holds value norms, not calibration factors.
  if (cache.rawKeyMode()) return {state[0], decode(state[1], state[2], vc)};
  if (cache.affineKeyMode()) {
    auto k =
        mx::dequantize(state[0], state[1], state[2], static_cast<int>(cache.keyGroupSize()), 8);
    return {k, decode(state[3], state[4], vc)};
  }
  std::optional<mx::array> calib;
  if (state.size() == 5) calib = state[4];
  return {decode(state[0], state[1], *cache.keyCodec(), calib), decode(state[2], state[3], vc)};
}

}  // namespace corlith::turbo_test
