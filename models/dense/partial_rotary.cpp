/*
 * Turns a rotary fraction into a whole feature count by truncation, throwing a decoding error
 * under the caller's key when no usable width results.
 */
#include "models/dense/partial_rotary.h"

#include <cmath>

#include "runtime/loading/record_decoding.h"

namespace corlith {

int partialRotaryDims(float factor, int headDim, const std::string& factorKey) {
  float product = factor * static_cast<float>(headDim);
  // Tested before the cast, since converting NaN or an out-of-range float to int is undefined.
  if (!std::isfinite(product) || product < 0.0f || product >= static_cast<float>(headDim) + 1.0f)
    throw DecodingError::dataCorrupted(
        factorKey, factorKey + " must give a rotary width between 0 and the head width");
  int dims = static_cast<int>(product);
  if (dims == 0 || dims % 2 != 0)
    throw DecodingError::dataCorrupted(
        factorKey,
        factorKey + " must give a positive even rotary width, not " + std::to_string(dims));
  return dims;
}

}  // namespace corlith
