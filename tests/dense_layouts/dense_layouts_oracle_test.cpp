// The unusual dense layouts' tiny folders (tests/dense_layouts/data/, from
// scripts/oracle/tiny_dlayout.py), 4-bit and float, against the oracle's logits for a 16-token
// prompt (transformers for Apertus and NanoChat, the NumPy decoders for the others); a chunked
// prefill then one token per step through the model's own caches against one call; greedy
// generation through the engine, which makes the caches with newCache (the looped model
// reports no key/value heads); and a 4-bit conversion that reloads as converted.
#include <gtest/gtest.h>
#include <mlx/ops.h>

#include "../models/tiny_folders.h"
#include "models/llm_model.h"
#include "models/text_model_loading.h"
#include "runtime/cache/kv_cache.h"

namespace corlith {
namespace {

std::filesystem::path dataFolder() {
  return std::filesystem::path(CORLITH_SOURCE_DIR) / "tests/dense_layouts/data";
}

class DenseLayoutFolder : public ::testing::TestWithParam<std::string> {};

TEST_P(DenseLayoutFolder, QuantizedAndFloatFoldersMatchTheOracle) {
  auto folder = dataFolder() / GetParam();
  auto ref = test_models::readReferenceLogits(folder / "reference_logits.json");
  auto logits =
      loadTextModel(folder).model->callAsFunction(test_models::promptArray(ref.prompt), {});
  ASSERT_EQ(logits.shape(), (mlx::core::Shape{1, 16, 256}));
  EXPECT_LT(test_models::maxAbsDifference(mlx::core::squeeze(logits, 0), ref.logits), 1e-4f);
  test_models::expectFloatTwinMatchesReference(folder);
}

TEST_P(DenseLayoutFolder, PrefillThenDecodeEqualsOneForward) {
  auto ref = test_models::readReferenceLogits(dataFolder() / GetParam() / "reference_logits.json");
  auto loaded = loadTextModel(dataFolder() / GetParam());
  auto& model = dynamic_cast<LLMModel&>(*loaded.model);
  // The last cache of the list: for the looped stack, the last pass's.
  size_t last = model.newCache(nullptr).size() - 1;
  test_models::expectPrefillThenDecodeEqualsFullForward(model, ref.prompt, last);
}

TEST_P(DenseLayoutFolder, GreedyGenerationFollowsTheFullForward) {
  test_models::expectGreedyGenerationFollowsFullForward(dataFolder() / GetParam(), 4);
}

TEST_P(DenseLayoutFolder, ConvertedFolderReloadsAsConverted) {
  test_models::expectConvertedFolderReloadsAsConverted(dataFolder() / GetParam());
}

INSTANTIATE_TEST_SUITE_P(Families, DenseLayoutFolder,
                         ::testing::ValuesIn(test_models::recipeNames(dataFolder() /
                                                                      "recipes.json")),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace corlith
