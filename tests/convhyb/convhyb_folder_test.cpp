// Tiny folders of the convolution hybrids in their checkpoints' original layout
// (scripts/oracle/tiny_convhyb.py), 4-bit and float, against transformers' logits for a
// 16-token prompt; chunked prefill followed by one-token decoding against the full forward;
// greedy generation through the engine.
#include <gtest/gtest.h>
#include <mlx/ops.h>

#include "models/llm_model.h"
#include "models/text_model_loading.h"
#include "models/tiny_folders.h"
#include "runtime/cache/mamba_cache.h"

namespace corlith {
namespace {

namespace mx = mlx::core;

const std::filesystem::path& dataFolder() {
  static const auto path = std::filesystem::path(CORLITH_SOURCE_DIR) / "tests/convhyb/data";
  return path;
}

test_models::ReferenceLogits reference(const std::string& name) {
  return test_models::readReferenceLogits(dataFolder() / name / "reference_logits.json");
}

// The first layer with a key/value cache: its offset counts the positions seen.
size_t firstAttentionLayer(LanguageModel& model) {
  auto caches = model.newCache(nullptr);
  for (size_t i = 0; i < caches.size(); ++i)
    if (!dynamic_cast<const MambaCache*>(caches[i].get())) return i;
  return 0;
}

class TinyConvolutionHybrid : public ::testing::TestWithParam<std::string> {};

TEST_P(TinyConvolutionHybrid, QuantizedFolderMatchesOracle) {
  auto ref = reference(GetParam());
  auto loaded = loadTextModel(dataFolder() / GetParam());
  auto logits = loaded.model->callAsFunction(test_models::promptArray(ref.prompt), {});
  ASSERT_EQ(logits.shape(), (mx::Shape{1, 16, 256}));
  EXPECT_LT(test_models::maxAbsDifference(mx::take(logits, 0, 0), ref.logits), 1e-4f);
}

TEST_P(TinyConvolutionHybrid, FloatFolderMatchesOracle) {
  test_models::expectFloatTwinMatchesReference(dataFolder() / GetParam());
}

TEST_P(TinyConvolutionHybrid, PrefillThenDecodeEqualsFullForward) {
  auto loaded = loadTextModel(dataFolder() / GetParam());
  auto& model = dynamic_cast<LLMModel&>(*loaded.model);
  test_models::expectPrefillThenDecodeEqualsFullForward(model, reference(GetParam()).prompt,
                                                        firstAttentionLayer(model));
}

TEST_P(TinyConvolutionHybrid, GreedyGenerationFollowsTheFullForward) {
  test_models::expectGreedyGenerationFollowsFullForward(dataFolder() / GetParam(), 5);
}

TEST_P(TinyConvolutionHybrid, ConvertedFolderReloadsAsConverted) {
  test_models::expectConvertedFolderReloadsAsConverted(dataFolder() / GetParam());
}

INSTANTIATE_TEST_SUITE_P(Folders, TinyConvolutionHybrid,
                         ::testing::ValuesIn(test_models::recipeNames(dataFolder() / "recipes.json")),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace corlith
