// The rotary width of the families that rotate only a leading fraction of each head:
// trunc(factor x width) in 32-bit floats.
#pragma once

#include <string>

namespace corlith {

// Refused as a decoding error at `factorKey` unless the product is finite and gives a positive
// even width within the head: the fused rotary kernel refuses any other width, and only when
// the first forward pass runs.
int partialRotaryDims(float factor, int headDim, const std::string& factorKey);

}  // namespace corlith
