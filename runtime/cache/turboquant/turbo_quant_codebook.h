// Scalar Lloyd–Max codebooks for one coordinate of a rotated unit vector, per (dim, bits).
// Common head sizes come from a built-in table; 80 and 96 are generated once and kept; any
// other pair is generated on every request (codecs cache the result).
#pragma once

#include <mlx/array.h>

#include <cstdint>
#include <vector>

namespace corlith::TurboQuantCodebook {

// 2^bits centroids in ascending order (empty for bits above 63). Pure: no table is touched.
std::vector<float> generateCentroids(int64_t dim, int64_t bits);
// Makes sure the process-wide table holds bits 2, 3 and 4 for `dim`.
void ensureCentroidsPopulated(int64_t dim);
// Whether the process-wide table currently holds (dim, bits).
bool isStored(int64_t dim, int64_t bits);

std::vector<float> centroids(int64_t dim, int64_t bits);
mlx::core::array codebook(int64_t dim, int64_t bits);
// The 2^bits − 1 midpoints of neighbouring centroids.
mlx::core::array boundaries(int64_t dim, int64_t bits);

}  // namespace corlith::TurboQuantCodebook
