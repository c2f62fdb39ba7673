/*
 * Rejects anything but uint8 codes through fatalError, then leaves the decoding to MLX's from_fp8.
 */
#include "runtime/nn/float8.h"

#include <mlx/ops.h>

#include "platform/error/error.h"

namespace corlith::nn {

namespace mx = mlx::core;

mx::array decodeFloat8E4M3(const mx::array& codes, mx::Dtype dtype) {
  if (codes.dtype() != mx::uint8) fatalError("decodeFloat8E4M3 takes uint8 codes");
  return mx::from_fp8(codes, dtype);
}

}  // namespace corlith::nn
