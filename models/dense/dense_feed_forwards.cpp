/*
 * Builds the two feed-forward variants and runs them: each constructor registers its linear layers
 * under the caller's key names, and each call operator chains those layers around an activation.
 */
#include "models/dense/dense_feed_forwards.h"

#include <mlx/ops.h>

#include "runtime/loading/model_factory_error.h"
#include "runtime/nn/activations.h"

namespace corlith {

namespace mx = mlx::core;

FusedGatedMLP::FusedGatedMLP(int dimensions, int hiddenDimensions, const std::string& gateUpKey,
                             const std::string& downKey) {
  // Twice the hidden width, because one matrix yields both gate and up: with hidden 8 it emits 16
  // features, which the call operator splits into two runs of 8.
  registerModule(gateUpKey, gateUp,
                 std::make_shared<nn::Linear>(dimensions, 2 * hiddenDimensions, false));
  registerModule(downKey, down, std::make_shared<nn::Linear>(hiddenDimensions, dimensions, false));
}

mx::array FusedGatedMLP::operator()(const mx::array& x) const {
  // The split is on the feature axis, and the order matters: swapped halves would put the
  // activation on the wrong part of a loaded matrix.
  auto halves = mx::split((*gateUp)(x), 2, -1);
  return (*down)(nn::swiglu(halves[0], halves[1]));
}

GELUKind geluKindNamed(const std::string& key, const std::string& name) {
  if (name == "gelu") return GELUKind::exact;
  if (name == "gelu_pytorch_tanh" || name == "gelu_new" || name == "gelu_fast")
    return GELUKind::tanh;
  throw ModelFactoryError::invalidConfiguration("Unsupported " + key + ": " + name);
}

GELUMLP::GELUMLP(int dimensions, int hiddenDimensions, GELUKind kind, const std::string& inKey,
                 const std::string& outKey, bool bias)
    : kind(kind) {
  registerModule(inKey, in, std::make_shared<nn::Linear>(dimensions, hiddenDimensions, bias));
  registerModule(outKey, out, std::make_shared<nn::Linear>(hiddenDimensions, dimensions, bias));
}

mx::array GELUMLP::operator()(const mx::array& x) const {
  auto h = (*in)(x);
  return (*out)(kind == GELUKind::exact ? nn::gelu(h) : nn::geluApproximate(h));
}

}  // namespace corlith
