// The tiny OLMo 2, OLMo 3, Mistral 3 text and Exaone 4 folders (tests/dense_window/data/, from
// scripts/oracle/tiny_dwindow.py), 4-bit and float, against the oracle's logits for a 16-token
// prompt that runs past every sliding window; and a chunked prefill then one token at a time
// through the model's own caches against the one full call.
#include <gtest/gtest.h>
#include <mlx/ops.h>

#include "../models/tiny_folders.h"
#include "models/llm_model.h"
#include "models/text_model_loading.h"
#include "runtime/loading/record_decoding.h"
#include "support/model_folder.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using test_models::maxAbsDifference;

std::filesystem::path dataFolder() {
  return std::filesystem::path(CORLITH_SOURCE_DIR) / "tests/dense_window/data";
}

std::vector<std::string> recipeNames() {
  return test_models::recipeNames(dataFolder() / "recipes.json");
}

class WindowFamilyFolder : public ::testing::TestWithParam<std::string> {};

TEST_P(WindowFamilyFolder, QuantizedAndFloatFoldersMatchTheOracle) {
  test_models::expectFolderAndFloatTwinMatchOracle(dataFolder() / GetParam());
}

TEST_P(WindowFamilyFolder, ChunkedPrefillThenDecodeEqualsTheFullForward) {
  auto ref = test_models::readReferenceLogits(dataFolder() / GetParam() / "reference_logits.json");
  auto loaded = loadTextModel(dataFolder() / GetParam());
  test_models::expectPrefillThenDecodeEqualsFullForward(dynamic_cast<LLMModel&>(*loaded.model),
                                                        ref.prompt);
}

INSTANTIATE_TEST_SUITE_P(Families, WindowFamilyFolder, ::testing::ValuesIn(recipeNames()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace corlith
