/*
 * Builds the rotation and codebook tables for one (dim, bits, seed) and shares them across the
 * process. The constructor evaluates the tables once, rotatedUnit() applies them to rows of
 * vectors, and getOrCreateCodec() looks in a mutex-guarded map before building.
 */
#include "runtime/cache/turboquant/mse_codec.h"

#include <mlx/mlx.h>

#include <cmath>
#include <map>
#include <mutex>

#include "runtime/cache/turboquant/turbo_quant_codebook.h"
#include "runtime/cache/turboquant/turbo_quant_rotation.h"

namespace corlith {

namespace mx = mlx::core;

namespace {

// mx::array has no default constructor, so the rotation members need a value until the constructor
// body sets them.
mx::array placeholder() { return mx::zeros({0}, mx::float32); }

}  // namespace

MSECodec::MSECodec(int64_t dim, int64_t bits, uint64_t seed)
    : dim_(dim),
      bits_(bits),
      seed_(seed),
      codebook_(TurboQuantCodebook::codebook(dim, bits)),
      boundaries_(TurboQuantCodebook::boundaries(dim, bits)),
      useWHT_(TurboQuantRotation::isPowerOfTwo(dim) && dim <= 1024),
      rotation_(placeholder()),
      rotationT_(placeholder()) {
  if (useWHT_) {
    whtSigns_ = TurboQuantRotation::whtSigns(dim, seed);
    auto h = TurboQuantRotation::hadamardMatrix(dim);
    int d = static_cast<int>(dim);
    // Scales column j by sign j; dividing by sqrt(dim) makes the matrix orthogonal. For dim 4 each
    // entry is 0.5 or -0.5.
    rotation_ = mx::divide(mx::multiply(h, mx::reshape(*whtSigns_, {1, d})),
                           mx::array(std::sqrt(static_cast<float>(dim))));
  } else {
    rotation_ = TurboQuantRotation::rotationMatrix(dim, seed);
  }
  rotationT_ = mx::transpose(rotation_);
  mx::eval({codebook_, boundaries_, rotation_, rotationT_});
}

std::pair<mx::array, mx::array> MSECodec::rotatedUnit(const mx::array& x) const {
  auto norms = mx::sqrt(mx::sum(mx::square(x), -1));
  // The floor affects only the divisor, so a zero row gives a zero unit vector and norm 0 instead
  // of NaN.
  auto unit = mx::divide(x, mx::expand_dims(mx::maximum(norms, mx::array(1e-8f)), -1));
  return {mx::matmul(unit, rotationT_), norms};
}

namespace turbo_detail {

namespace {

std::mutex& codecLock() {
  static std::mutex m;
  return m;
}

// Guarded by codecLock().
std::map<std::string, std::shared_ptr<const MSECodec>>& sharedCodecs() {
  static std::map<std::string, std::shared_ptr<const MSECodec>> table;
  return table;
}

}  // namespace

std::string codecKey(int64_t dim, int64_t bits, uint64_t seed) {
  // The separators keep keys distinct: dim 12 with bits 8 would otherwise match dim 1 with bits
  // 28.
  return std::to_string(dim) + "_" + std::to_string(bits) + "_" + std::to_string(seed);
}

std::shared_ptr<const MSECodec> storedCodec(int64_t dim, int64_t bits, uint64_t seed) {
  std::lock_guard lock(codecLock());
  auto it = sharedCodecs().find(codecKey(dim, bits, seed));
  return it == sharedCodecs().end() ? nullptr : it->second;
}

std::shared_ptr<const MSECodec> getOrCreateCodec(int64_t dim, int64_t bits, uint64_t seed) {
  if (auto found = storedCodec(dim, bits, seed)) return found;
  // Built without the lock (random draws, QR, evaluation); racing builders make equal codecs.
  auto codec = std::make_shared<const MSECodec>(dim, bits, seed);
  std::lock_guard lock(codecLock());
  // A later builder replaces the entry; callers holding the earlier codec keep it alive through
  // their pointer.
  sharedCodecs()[codecKey(dim, bits, seed)] = codec;
  return codec;
}

}  // namespace turbo_detail

}  // namespace corlith
