/*
 * Flattens the trainable parameters and the call's inputs into one array list, so that MLX can
 * differentiate by position, then maps the gradients back to parameter names.
 */
#include "runtime/nn/value_and_grad.h"

#include <mlx/transforms.h>

#include <numeric>

namespace corlith::nn {

ValueAndGradFunction valueAndGrad(Module& model, LossFunction loss) {
  return [&model, loss = std::move(loss)](const std::vector<mx::array>& inputs) {
    NamedArrays trainable = model.trainableParameters();
    NamedArrays originals = trainable;
    const size_t n = trainable.size();
    auto traced = [&](const std::vector<mx::array>& arrays) {
      NamedArrays params;
      for (size_t i = 0; i < n; ++i) params.emplace_back(trainable[i].first, arrays[i]);
      model.update(params, UpdateVerification::none());
      // With 2 parameters and 3 inputs, arrays has 5 entries: 0 and 1 went into the model above, 2
      // to 4 go to the loss.
      std::vector<mx::array> rest(arrays.begin() + static_cast<long>(n), arrays.end());
      return loss(model, rest);
    };
    std::vector<mx::array> all;
    for (auto& [_, a] : trainable) all.push_back(a);
    all.insert(all.end(), inputs.begin(), inputs.end());
    std::vector<int> argnums(n);
    std::iota(argnums.begin(), argnums.end(), 0);
    // Must be constructed before the differentiation below: its destructor then also runs during
    // unwinding, and the model does not keep the arrays that traced put into it.
    struct Restore {
      Module& model;
      const NamedArrays& originals;
      ~Restore() { model.update(originals, UpdateVerification::none()); }
    } restore{model, originals};
    auto [values, grads] = mx::value_and_grad(traced, argnums)(all);
    WeightMap byName;
    for (size_t i = 0; i < n; ++i) byName.insert_or_assign(trainable[i].first, grads[i]);
    return std::make_pair(values, byName);
  };
}

}  // namespace corlith::nn
