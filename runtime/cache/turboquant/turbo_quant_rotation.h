// Seeded random rotations for TurboQuant codecs: signed Walsh–Hadamard for power-of-two sizes,
// a QR-orthogonalised Gaussian matrix otherwise. Every result is evaluated before it returns.
#pragma once

#include <mlx/array.h>

#include <cstdint>

namespace corlith::TurboQuantRotation {

// `dim` values of +1 or −1.
mlx::core::array whtSigns(int64_t dim, uint64_t seed);
// The unnormalised Sylvester Hadamard matrix; `dim` must be a positive power of two.
mlx::core::array hadamardMatrix(int64_t dim);
mlx::core::array rotationMatrix(int64_t dim, uint64_t seed);

bool isPowerOfTwo(int64_t n);

}  // namespace corlith::TurboQuantRotation
