// The unusual dense layouts' tiny folders (tests/dlayout/data/, from
// scripts/oracle/tiny_dlayout.py), 4-bit and float, against the oracle's logits for a 16-token
// prompt (transformers for Apertus and NanoChat, the NumPy decoders for the others); and a
// chunked prefill then one token per step through the model's own caches against one call.
#include <gtest/gtest.h>

#include "../models/tiny_folders.h"
#include "models/llm_model.h"
#include "models/text_model_loading.h"
#include "runtime/cache/kv_cache.h"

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

INSTANTIATE_TEST_SUITE_P(Families, DenseLayoutFolder,
                         ::testing::ValuesIn(test_models::recipeNames(dataFolder())),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace corlith
