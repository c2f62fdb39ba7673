// Switching adapter layers off and on after one-token steps ran through compiled traces: the
// next compiled step follows the flag, as the ordinary pass does.
#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/random.h>
#include <mlx/transforms.h>

#include "models/hybrid/qwen35.h"
#include "models/tiny_folders.h"
#include "runtime/adapters/lora_container.h"
#include "runtime/adapters/lora_layer.h"
#include "runtime/cache/kv_cache.h"
#include "tests/hybrid_decode_step/qwen35_mtp_fixture.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using namespace hyfast_test;
using test_models::maxAbsDifference;

mx::array lastLogits(const mx::array& logits) {
  return mx::slice(logits, {0, logits.shape(1) - 1, 0}, {1, logits.shape(1), logits.shape(2)});
}

// The prompt through the general path, then one token through the compiled one-token path.
mx::array cachedStep(Qwen35TextModel& model) {
  auto cache = model.newCache(nullptr);
  mx::eval(model.callAsFunction(tokens({3, 9, 4, 11}), cache));
  return model.callAsFunction(tokens({20}), cache);
}

mx::array fullPass(Qwen35TextModel& model) {
  return lastLogits(model.callAsFunction(tokens({3, 9, 4, 11, 20}), {}));
}

TEST(AdapterToggle, CompiledStepFollowsTheAdapterFlag) {
  mx::random::seed(5);
  Qwen35TextModel model(smallTextConfiguration());
  model.train(false);
  auto plain = fullPass(model);
  EXPECT_LT(maxAbsDifference(cachedStep(model), plain), 1e-5f);  // traces compiled without adapters

  LoRAConfiguration configuration;
  configuration.numLayers = 4;
  configuration.loraParameters.rank = 4;
  configuration.loraParameters.scale = 2.0f;
  LoRAContainer::from(model, configuration);
  nn::WeightMap trained;
  for (auto& [key, value] : model.parameterMap())
    if (key.ends_with("lora_b"))
      trained.insert_or_assign(key, mx::random::normal(value.shape(), value.dtype()));
  ASSERT_FALSE(trained.empty());
  model.update(trained, nn::UpdateVerification::none());
  model.train(false);

  auto adapted = fullPass(model);
  ASSERT_GT(maxAbsDifference(adapted, plain), 1e-2f);
  EXPECT_LT(maxAbsDifference(cachedStep(model), adapted), 1e-4f);

  setLoRAEnabled(model, false);
  EXPECT_LT(maxAbsDifference(fullPass(model), plain), 1e-5f);
  EXPECT_LT(maxAbsDifference(cachedStep(model), plain), 1e-5f);

  setLoRAEnabled(model, true);
  EXPECT_LT(maxAbsDifference(cachedStep(model), adapted), 1e-4f);
  EXPECT_GT(model.model->compiledSegments->compiledCount(), 0);  // the steps ran compiled
}

}  // namespace
}  // namespace corlith
