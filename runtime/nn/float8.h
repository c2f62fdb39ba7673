// Decoding of 8-bit float tensors (safetensors "F8_E4M3": 1 sign, 4 exponent, 3 mantissa bits,
// bias 7, no infinities, 0x7F/0xFF NaN). MLX's safetensors reader hands such tensors over as
// their raw uint8 codes; weight loading decodes them with this one helper, so a family never
// sees the codes (block-scaled checkpoints then multiply the decoded values by their scales).
#pragma once

#include <mlx/array.h>

namespace corlith::nn {

// The safetensors dtype names of the 8-bit float formats.
inline constexpr const char* kFloat8E4M3 = "F8_E4M3";
inline constexpr const char* kFloat8E5M2 = "F8_E5M2";

// uint8 codes → their E4M3 values in `dtype` (a floating type). bfloat16 holds every E4M3
// value exactly. Any other input dtype is a programming error.
mlx::core::array decodeFloat8E4M3(const mlx::core::array& codes,
                                  mlx::core::Dtype dtype = mlx::core::bfloat16);

}  // namespace corlith::nn
