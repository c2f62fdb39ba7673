/*
 * Builds the two normalisation layers and hands their forward pass to rmsNorm and to MLX's
 * layer_norm, with eps passed on each call.
 */
#include "runtime/nn/normalization.h"

#include <mlx/fast.h>
#include <mlx/ops.h>

#include "runtime/nn/rms_norm_kernel.h"

namespace corlith::nn {

RMSNorm::RMSNorm(int dimensions, float e) : weight(mx::ones({dimensions})), eps(e) {
  registerParameter("weight", weight);
}

mx::array RMSNorm::operator()(const mx::array& x) const { return rmsNorm(x, weight, eps); }

LayerNorm::LayerNorm(int dimensions, float e, bool affine, bool withBias) : eps(e) {
  if (affine) {
    weight = mx::ones({dimensions});
    if (withBias) bias = mx::zeros({dimensions});
  }
  // Both names are registered even when the optionals hold no array, as with affine = false.
  registerParameter("weight", weight);
  registerParameter("bias", bias);
}

mx::array LayerNorm::operator()(const mx::array& x) const {
  return mx::fast::layer_norm(x, weight, bias, eps);
}

}  // namespace corlith::nn
