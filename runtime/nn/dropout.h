// Dropout: while training, each input element is zeroed with probability p and the survivors
// are scaled by 1 / (1 - p); in evaluation mode, or with p = 0, the input passes unchanged.
#pragma once

#include "runtime/nn/module.h"

namespace corlith::nn {

class Dropout : public Module {
 public:
  // p in [0, 1); callers check the range.
  explicit Dropout(float p = 0.5f) : p_(p) {}
  mx::array operator()(const mx::array& x) const;
  float probability() const { return p_; }

 private:
  float p_;
};

}  // namespace corlith::nn
