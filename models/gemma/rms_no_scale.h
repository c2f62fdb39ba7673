// The RMS norm without a weight: x · rsqrt(mean(x²) + eps) over the last axis. Gemma 3n uses it
// on the values of every attention layer, Gemma 4 likewise; it has no parameters to load.
#pragma once

#include "runtime/nn/module.h"

namespace corlith::gemma {

class RMSNoScale : public nn::Module {
 public:
  explicit RMSNoScale(float eps = 1e-6f) : eps(eps) {}
  mlx::core::array operator()(const mlx::core::array& x) const;
  std::string typeName() const override { return "RMSNoScale"; }

  float eps;
};

}  // namespace corlith::gemma
