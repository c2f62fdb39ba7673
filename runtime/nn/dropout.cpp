/*
 * Draws a fresh keep mask per call and rescales survivors: with p = 0.25, a kept 3 becomes 4.
 */
#include "runtime/nn/dropout.h"

#include <mlx/ops.h>
#include <mlx/random.h>

namespace corlith::nn {

mx::array Dropout::operator()(const mx::array& x) const {
  if (!training() || p_ == 0.0f) return x;
  const float keep = 1.0f - p_;
  auto mask = mx::random::bernoulli(mx::array(keep), x.shape());
  return mx::multiply(mx::multiply(mask, x), mx::array(1.0f / keep));
}

}  // namespace corlith::nn
