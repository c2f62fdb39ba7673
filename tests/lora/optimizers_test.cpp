// SGD, Adam and AdamW against the steps of MLX's own Python optimizers.
#include "runtime/nn/optimizers.h"

#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <functional>
#include <map>

#include "lora_test_support.h"
#include "runtime/loading/record_decoding.h"

namespace corlith {
namespace {

namespace mx = mlx::core;

// Flattens the rows in order, which is the row-major layout mx::array expects. The width is taken
// from the first row, so there must be at least one row and all must be equally long.
mx::array matrix(const JSONValue& rows) {
  std::vector<float> v;
  for (size_t i = 0; i < rows.size(); ++i)
    for (size_t j = 0; j < rows[i].size(); ++j)
      v.push_back(static_cast<float>(rows[i][j].asDouble()));
  return mx::array(v.data(), {static_cast<int>(rows.size()), static_cast<int>(rows[0].size())});
}

TEST(Optimizers, StepsEqualMLXPython) {
  auto oracle = readJSON5File(lora_test::dataFolder() / "optimizer_steps.json");
  // The keys have to match the case names in the JSON file: make.at() throws for a case without a
  // recipe, and the size check below catches a recipe without a case.
  std::map<std::string, std::function<std::unique_ptr<nn::Optimizer>()>> make = {
      {"sgd", [] { return std::make_unique<nn::SGD>(0.1f); }},
      {"sgd_momentum", [] { return std::make_unique<nn::SGD>(0.1f, 0.9, 0.01); }},
      {"sgd_dampening", [] { return std::make_unique<nn::SGD>(0.05f, 0.8, 0.0, 0.3); }},
      {"sgd_nesterov", [] { return std::make_unique<nn::SGD>(0.1f, 0.9, 0.0, 0.0, true); }},
      {"adam", [] { return std::make_unique<nn::Adam>(0.01f); }},
      {"adam_bias_correction",
       [] { return std::make_unique<nn::Adam>(0.01f, 0.8, 0.95, 1e-6, true); }},
      {"adamw", [] { return std::make_unique<nn::AdamW>(0.01f); }},
      {"adamw_bias_correction",
       [] { return std::make_unique<nn::AdamW>(0.02f, 0.9, 0.999, 1e-8, 0.1, true); }},
  };
  ASSERT_EQ(oracle["cases"].asObject().size(), make.size());
  for (const auto& [name, steps] : oracle["cases"].asObject()) {
    SCOPED_TRACE(name);
    auto optimizer = make.at(name)();
    nn::WeightMap parameters = {{"layer.w", matrix(oracle["start"])}};
    for (size_t k = 0; k < steps.size(); ++k) {
      // Each result is the input of the next step, so momentum and moment estimates are tested as
      // they build up.
      parameters =
          optimizer->applyGradients({{"layer.w", matrix(oracle["gradients"][k])}}, parameters);
      // Evaluating the state after each step keeps the lazy graph from growing across steps.
      mx::eval(optimizer->stateArrays());
      EXPECT_LT(lora_test::maxDiff(parameters.at("layer.w"), matrix(steps[k])), 1e-6f)
          << "step " << k + 1;
    }
    EXPECT_EQ(optimizer->step(), 3);
  }
}

TEST(Optimizers, UpdateWritesIntoTheModelAndRefusesUnknownNames) {
  struct Net : nn::Module {
    mx::array w = mx::ones({2});
    Net() { registerParameter("w", w); }
  } net;
  nn::SGD sgd(0.5f);
  sgd.update(net, {{"w", mx::array({1.0f, -2.0f})}});
  // With rate 0.5 the ones become 1 - 0.5 * 1 = 0.5 and 1 - 0.5 * (-2) = 2. Reading net.w itself
  // shows that the member was updated, not just a registered copy.
  EXPECT_LT(lora_test::maxDiff(net.w, mx::array({0.5f, 2.0f})), 1e-7f);
  EXPECT_THROW(sgd.update(net, {{"v", mx::array({1.0f})}}), nn::ModuleError);
}

}  // namespace
}  // namespace corlith
