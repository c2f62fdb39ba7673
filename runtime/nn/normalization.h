// Normalisation layers over the last axis.
#pragma once

#include <optional>

#include "runtime/nn/module.h"

namespace corlith::nn {

// x / rms(x) · weight. weight [dimensions], ones.
class RMSNorm : public Module {
 public:
  explicit RMSNorm(int dimensions, float eps = 1e-5f);
  virtual mx::array operator()(const mx::array& x) const;

  mx::array weight;
  float eps;
};

// (x - mean) / sqrt(var + eps) · weight + bias; weight and bias only when `affine`, bias only
// when also `bias`.
class LayerNorm : public Module {
 public:
  explicit LayerNorm(int dimensions, float eps = 1e-5f, bool affine = true, bool bias = true);
  virtual mx::array operator()(const mx::array& x) const;

  std::optional<mx::array> weight;
  std::optional<mx::array> bias;
  float eps;
};

}  // namespace corlith::nn
