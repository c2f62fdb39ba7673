// The rotary width of the families that rotate only a leading fraction of each head:
// trunc(factor x width) in 32-bit floats.
#pragma once

#include <string>

namespace corlith {

// Refused as a decoding error at `factorKey` unless the product is finite, even and within
// 0 ... headDim (the fused rotary kernel turns pairs of the head's leading features).
int partialRotaryDims(float factor, int headDim, const std::string& factorKey);

}  // namespace corlith
