// Gradients over a module's trainable parameters.
#include "runtime/nn/value_and_grad.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "runtime/nn/linear.h"

namespace corlith::value_and_grad_test {

namespace mx = mlx::core;
using namespace corlith::nn;

namespace {
struct Net : Module {
  std::shared_ptr<Linear> fc;
  Net() {
    // The name given here becomes the prefix of the gradient keys, "fc.weight" and "fc.bias".
    registerModule("fc", fc,
                   std::make_shared<Linear>(mx::array({1.0f, 2.0f}, {1, 2}), mx::array({0.5f})));
  }
};
// The loss comes first because the gradients are taken of the first value; y is just returned
// beside it. The cast requires m to be a Net.
std::vector<mx::array> squaredOutput(Module& m, const std::vector<mx::array>& in) {
  auto y = (*static_cast<Net&>(m).fc)(in[0]);
  return {mx::sum(mx::square(y)), y};
}
}  // namespace

TEST(ValueAndGrad, GradientsOfTrainableParametersOnly) {
  Net net;
  auto x = mx::array({3.0f, -1.0f}, {1, 2});
  auto f = valueAndGrad(net, squaredOutput);
  auto [values, grads] = f({x});
  // y = 1·3 + 2·(-1) + 0.5 = 1.5; loss = y²; dL/dW = 2y·x, dL/db = 2y.
  EXPECT_FLOAT_EQ(values[0].item<float>(), 2.25f);
  ASSERT_EQ(grads.size(), 2u);
  // With 2y = 3, the weight gradient is 3·(3, -1) = (9, -3) and the bias gradient 3.
  EXPECT_TRUE(mx::allclose(grads.at("fc.weight"), mx::array({9.0f, -3.0f}, {1, 2})).item<bool>());
  EXPECT_FLOAT_EQ(mx::sum(grads.at("fc.bias")).item<float>(), 3.0f);
  // The model keeps its own parameters.
  EXPECT_TRUE(mx::array_equal(net.fc->weight, mx::array({1.0f, 2.0f}, {1, 2})).item<bool>());

  // f was built before this freeze and is called again unchanged, so the trainable set has to be
  // read at each call, not when valueAndGrad runs.
  net.fc->freeze(false, std::vector<std::string>{"weight"});
  auto [_, onlyBias] = f({x});
  EXPECT_EQ(onlyBias.size(), 1u);
  EXPECT_TRUE(onlyBias.count("fc.bias"));
}

}  // namespace corlith::value_and_grad_test
