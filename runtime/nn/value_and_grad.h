// Gradients of a loss with respect to a module's trainable parameters.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "runtime/nn/module.h"

namespace corlith::nn {

// The loss: runs the model on the inputs; the first array returned is the scalar loss, any
// further arrays are auxiliary values.
using LossFunction =
    std::function<std::vector<mx::array>(Module& model, const std::vector<mx::array>& inputs)>;

// Loss values and the gradient of the first one for every trainable parameter, by dotted name.
using ValueAndGradFunction = std::function<std::pair<std::vector<mx::array>, WeightMap>(
    const std::vector<mx::array>& inputs)>;

// The trainable parameters are the ones not frozen when the returned function is called. The
// model must outlive the function; during a call its parameters are swapped for the traced
// ones and put back afterwards (also when the loss throws).
ValueAndGradFunction valueAndGrad(Module& model, LossFunction loss);

}  // namespace corlith::nn
