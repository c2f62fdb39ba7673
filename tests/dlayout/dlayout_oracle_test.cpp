// The unusual dense layouts' tiny folders (tests/dlayout/data/, from
// scripts/oracle/tiny_dlayout.py), 4-bit and float, against the oracle's logits for a 16-token
// prompt (transformers for Apertus and NanoChat, the NumPy decoders for the others); and a
// chunked prefill then one token per step through the model's own caches against one call.
#include <gtest/gtest.h>
#include <mlx/ops.h>

#include "../models/tiny_folders.h"
#include "models/llm_model.h"
#include "models/text_model_loading.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/generation/generate_parameters.h"
#include "runtime/generation/token_iterator.h"

namespace corlith {
namespace {

std::filesystem::path dataFolder() {
  return std::filesystem::path(CORLITH_SOURCE_DIR) / "tests/dlayout/data";
}

class DenseLayoutFolder : public ::testing::TestWithParam<std::string> {};

TEST_P(DenseLayoutFolder, QuantizedAndFloatFoldersMatchTheOracle) {
  test_models::expectQuantizedAndFloatMatchReference(dataFolder() / GetParam());
}

TEST_P(DenseLayoutFolder, PrefillThenDecodeEqualsOneForward) {
  auto ref = test_models::readReferenceLogits(dataFolder() / GetParam() / "reference_logits.json");
  auto loaded = loadTextModel(dataFolder() / GetParam());
  auto& model = dynamic_cast<LLMModel&>(*loaded.model);
  // The last cache of the list: for the looped stack, the last pass's.
  size_t last = model.newCache(nullptr).size() - 1;
  test_models::expectPrefillThenDecodeEqualsFullForward(model, ref.prompt, last);
}

// The engine makes the looped model's caches through newCache (it reports no key/value heads)
// and decodes greedily what one full call per step picks.
TEST(DenseLayoutGeneration, LoopedModelDecodesThroughTheEngine) {
  namespace mx = mlx::core;
  auto loaded = loadTextModel(dataFolder() / "nanbeige_two_loops");
  std::vector<int> tokens = {3, 10, 17, 24, 31};
  GenerateParameters greedy;
  greedy.temperature = 0;
  greedy.maxTokens = 4;
  TokenIterator iterator(LMInput(mx::array(tokens.data(), {5}, mx::int32)), loaded.model,
                         std::nullopt, std::nullopt, greedy);
  for (int step = 0; step < 4; ++step) {
    auto logits = loaded.model->callAsFunction(
        mx::array(tokens.data(), {1, static_cast<int>(tokens.size())}, mx::int32), {});
    auto last = mx::take(mx::squeeze(logits, 0), static_cast<int>(tokens.size()) - 1, 0);
    int expected = mx::argmax(last).item<int>();
    EXPECT_EQ(iterator.next(), std::optional<int>(expected)) << "step " << step;
    tokens.push_back(expected);
  }
  EXPECT_EQ(iterator.next(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Families, DenseLayoutFolder,
                         ::testing::ValuesIn(test_models::recipeNames(dataFolder())),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace corlith
