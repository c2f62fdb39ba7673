// A layer with one input and one output that is not a Linear (a ternary projection, say), so
// that models can hold such layers where they would otherwise hold a Linear.
#pragma once

#include "runtime/nn/module.h"

namespace corlith::nn {

class UnaryLayer : public Module {
 public:
  virtual mx::array operator()(const mx::array& x) const = 0;
};

}  // namespace corlith::nn
