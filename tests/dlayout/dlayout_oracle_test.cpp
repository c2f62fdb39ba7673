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
#include "runtime/loading/record_decoding.h"
#include "support/model_folder.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using test_models::maxAbsDifference;

std::filesystem::path dataFolder() {
  return std::filesystem::path(CORLITH_SOURCE_DIR) / "tests/dlayout/data";
}

std::vector<std::string> recipeNames() {
  std::vector<std::string> names;
  auto recipes = readJSON5File(dataFolder() / "recipes.json");
  for (size_t i = 0; i < recipes.size(); ++i) names.push_back(recipes[i]["name"].asString());
  return names;
}

class DenseLayoutFolder : public ::testing::TestWithParam<std::string> {};

TEST_P(DenseLayoutFolder, QuantizedAndFloatFoldersMatchTheOracle) {
  auto ref = test_models::readReferenceLogits(dataFolder() / GetParam() / "reference_logits.json");
  test_support::ScratchFolder scratch;
  auto floatFolder = scratch / GetParam();
  test_models::writeFloatTwin(dataFolder() / GetParam(), floatFolder);
  for (const auto& folder : {dataFolder() / GetParam(), floatFolder}) {
    auto loaded = loadTextModel(folder);
    auto logits = loaded.model->callAsFunction(
        mx::array(ref.prompt.data(), {1, static_cast<int>(ref.prompt.size())}, mx::int32), {});
    ASSERT_EQ(logits.shape(), (mx::Shape{1, 16, 256}));
    EXPECT_EQ(logits.dtype(), mx::float32);
    EXPECT_LT(maxAbsDifference(mx::squeeze(logits, 0), ref.logits), 1e-4f) << folder;
  }
}

TEST_P(DenseLayoutFolder, PrefillThenDecodeEqualsOneForward) {
  auto ref = test_models::readReferenceLogits(dataFolder() / GetParam() / "reference_logits.json");
  auto loaded = loadTextModel(dataFolder() / GetParam());
  auto& model = dynamic_cast<LLMModel&>(*loaded.model);
  // The last cache of the list: for the looped stack, the last pass's.
  size_t last = model.newCache(nullptr).size() - 1;
  test_models::expectPrefillThenDecodeEqualsFullForward(model, ref.prompt, last);
}

INSTANTIATE_TEST_SUITE_P(Families, DenseLayoutFolder, ::testing::ValuesIn(recipeNames()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace corlith
