// The tiny folders of Phi, Phi-3, StarCoder2, Cohere, InternLM2 and GLM-4 (tests/dense_fused/data/,
// from scripts/oracle/tiny_dfused.py), 4-bit and float, against the oracle's logits for a
// 16-token prompt; and a chunked prefill then one token per step against one call.
#include <gtest/gtest.h>
#include <mlx/ops.h>

#include "../models/tiny_folders.h"
#include "models/llm_model.h"
#include "models/text_model_loading.h"
#include "platform/json/json.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/loading/record_decoding.h"
#include "support/model_folder.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using test_models::maxAbsDifference;

std::filesystem::path dataFolder() {
  return std::filesystem::path(CORLITH_SOURCE_DIR) / "tests/dense_fused/data";
}

std::vector<std::string> recipeNames() {
  return test_models::recipeNames(dataFolder() / "recipes.json");
}

class FusedFamilyFolder : public ::testing::TestWithParam<std::string> {};

TEST_P(FusedFamilyFolder, QuantizedAndFloatFoldersMatchTheOracle) {
  test_models::expectFolderAndFloatTwinMatchOracle(dataFolder() / GetParam());
}

TEST_P(FusedFamilyFolder, PrefillThenDecodeEqualsOneCall) {
  auto ref = test_models::readReferenceLogits(dataFolder() / GetParam() / "reference_logits.json");
  auto loaded = loadTextModel(dataFolder() / GetParam());
  auto& model = dynamic_cast<LLMModel&>(*loaded.model);
  if (GetParam().rfind("internlm2", 0) != 0) {
    test_models::expectPrefillThenDecodeEqualsFullForward(model, ref.prompt);
    return;
  }
  // The dynamic base depends on the length a call reaches, so past the trained length (8) a
  // step and one long call rotate differently by design; within it they agree.
  auto whole =
      mx::squeeze(model.callAsFunction(mx::array(ref.prompt.data(), {1, 6}, mx::int32), {}), 0);
  auto cache = model.newCache(nullptr);
  auto first = model.callAsFunction(mx::array(ref.prompt.data(), {1, 5}, mx::int32), cache);
  auto next = model.callAsFunction(mx::array({ref.prompt[5]}, {1, 1}), cache);
  EXPECT_LT(maxAbsDifference(mx::squeeze(first, 0), mx::slice(whole, {0, 0}, {5, 256})), 1e-5f);
  EXPECT_LT(maxAbsDifference(mx::squeeze(next, 0), mx::slice(whole, {5, 0}, {6, 256})), 1e-5f);
  EXPECT_EQ(cache[0]->offset(), 6);
}

INSTANTIATE_TEST_SUITE_P(Families, FusedFamilyFolder, ::testing::ValuesIn(recipeNames()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace corlith
