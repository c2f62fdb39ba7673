// One immutable TurboQuant codec per (dim, bits, seed): codebook, boundaries and rotation.
// Shared by reference through the process-wide table of `TurboQuantKVCache::getOrCreateCodec`.
#pragma once

#include <mlx/array.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace corlith {

class MSECodec {
 public:
  MSECodec(int64_t dim, int64_t bits, uint64_t seed);

  int64_t dim() const { return dim_; }
  int64_t bits() const { return bits_; }
  uint64_t seed() const { return seed_; }
  const mlx::core::array& codebook() const { return codebook_; }
  const mlx::core::array& boundaries() const { return boundaries_; }
  bool useWHT() const { return useWHT_; }
  const std::optional<mlx::core::array>& whtSigns() const { return whtSigns_; }
  // R: applying it to a unit vector gives the coordinates the codebook quantizes.
  const mlx::core::array& rotation() const { return rotation_; }
  const mlx::core::array& rotationT() const { return rotationT_; }

  // (rotated unit vectors, norms) for rows along the last axis; norms without the 1e-8 floor.
  std::pair<mlx::core::array, mlx::core::array> rotatedUnit(const mlx::core::array& x) const;

 private:
  int64_t dim_;
  int64_t bits_;
  uint64_t seed_;
  mlx::core::array codebook_;
  mlx::core::array boundaries_;
  bool useWHT_;
  std::optional<mlx::core::array> whtSigns_;
  mlx::core::array rotation_;
  mlx::core::array rotationT_;
};

namespace turbo_detail {
// "128_3_42".
std::string codecKey(int64_t dim, int64_t bits, uint64_t seed);
std::shared_ptr<const MSECodec> getOrCreateCodec(int64_t dim, int64_t bits, uint64_t seed);
// Whether the shared table holds this codec (tests).
std::shared_ptr<const MSECodec> storedCodec(int64_t dim, int64_t bits, uint64_t seed);
}  // namespace turbo_detail

}  // namespace corlith
