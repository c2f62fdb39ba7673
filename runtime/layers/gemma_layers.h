// Small pieces the Gemma-lineage families share: the RMS norm whose scale is stored as an
// offset from 1, a residual addition that keeps float16 activations finite, and the tanh
// soft-cap of logits.
#pragma once

#include <mlx/array.h>

#include "runtime/nn/module.h"

namespace corlith::layers {

namespace gemma {

// rms_norm(x) · (1 + weight). weight [dimensions] (key "weight"), float32 ones, so a fresh
// layer scales by 2 and checkpoints store the scale minus one.
class RMSNorm : public nn::Module {
 public:
  RMSNorm(int dimensions, float eps);
  std::string typeName() const override { return "RMSNorm"; }
  virtual mlx::core::array operator()(const mlx::core::array& x) const;

  mlx::core::array weight;
  float eps;
};

// x + y; when x is float16 the sum is taken in float32 and clipped to ±65504 before going
// back to float16, so an overflowing residual saturates instead of becoming infinite. Only x's
// dtype decides.
mlx::core::array clipResidual(const mlx::core::array& x, const mlx::core::array& y);

}  // namespace gemma

// tanh(x / cap) · cap, cap broadcast against x. A float32 cap promotes float16 and bfloat16
// logits to float32 and runs one compiled graph; other caps use plain array ops.
mlx::core::array gemma4LogitSoftcap(const mlx::core::array& x, const mlx::core::array& cap);
// The same for a constant float32 cap, through the soft-cap kernel (nn::softCap).
mlx::core::array gemma4LogitSoftcap(const mlx::core::array& x, float cap);

}  // namespace corlith::layers
