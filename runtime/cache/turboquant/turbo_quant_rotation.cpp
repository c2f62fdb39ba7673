/*
 * Builds the pieces of a random rotation from a size and, where chance is involved, a seed, so
 * that a rotation need not be stored.
 */
#include "runtime/cache/turboquant/turbo_quant_rotation.h"

#include <mlx/mlx.h>

#include <string>
#include <vector>

#include "platform/error/error.h"

namespace corlith::TurboQuantRotation {

namespace mx = mlx::core;

// n & (n - 1) clears the lowest set bit: 8 & 7 is 0, 6 & 5 is 4. Zero would pass that test, hence
// n > 0.
bool isPowerOfTwo(int64_t n) { return n > 0 && (n & (n - 1)) == 0; }

mx::array whtSigns(int64_t dim, uint64_t seed) {
  auto key = mx::random::key(seed);
  auto u = mx::random::uniform({static_cast<int>(dim)}, mx::float32, key);
  auto signs = mx::where(mx::greater(u, mx::array(0.5f)), mx::array(1.0f), mx::array(-1.0f));
  mx::eval(signs);
  return signs;
}

mx::array hadamardMatrix(int64_t dim) {
  if (!isPowerOfTwo(dim))
    fatalError("hadamardMatrix needs a positive power of two, got " + std::to_string(dim));
  std::vector<float> h{1.0f};
  int64_t n = 1;
  while (n < dim) {
    // Each pass turns H into [H H; H -H], stored row by row: {1} becomes {1, 1, 1, -1}.
    std::vector<float> next(static_cast<size_t>(4 * n * n));
    const int64_t m = 2 * n;
    for (int64_t i = 0; i < n; ++i)
      for (int64_t j = 0; j < n; ++j) {
        float v = h[i * n + j];
        next[i * m + j] = v;
        next[i * m + j + n] = v;
        next[(i + n) * m + j] = v;
        next[(i + n) * m + j + n] = -v;
      }
    h = std::move(next);
    n = m;
  }
  mx::array out(h.data(), {static_cast<int>(dim), static_cast<int>(dim)}, mx::float32);
  mx::eval(out);
  return out;
}

mx::array rotationMatrix(int64_t dim, uint64_t seed) {
  auto key = mx::random::key(seed);
  int d = static_cast<int>(dim);
  auto g = mx::random::normal({d, d}, mx::float32, 0.0f, 1.0f, key);
  auto [q, r] = mx::linalg::qr(g, mx::Device::cpu);
  // QR leaves the sign of each column open; multiplying column j of q by the sign of r's diagonal
  // entry j settles it.
  auto signs = mx::sign(mx::diagonal(r), mx::Device::cpu);
  auto out = mx::multiply(q, mx::reshape(signs, {1, d}));
  mx::eval(out);
  return out;
}

}  // namespace corlith::TurboQuantRotation
