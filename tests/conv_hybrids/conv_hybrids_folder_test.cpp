// Tiny folders of the convolution hybrids in their checkpoints' original layout
// (scripts/oracle/tiny_convhyb.py), 4-bit and float, against transformers' logits for a
// 16-token prompt; chunked prefill followed by one-token decoding against the full forward;
// greedy generation through the engine.
#include <gtest/gtest.h>
#include <mlx/ops.h>

#include "models/llm_model.h"
#include "models/text_model_loading.h"
#include "models/tiny_folders.h"
#include "runtime/cache/cache_list.h"
#include "runtime/cache/mamba_cache.h"

namespace corlith {
namespace {

namespace mx = mlx::core;

const std::filesystem::path& dataFolder() {
  static const auto path = std::filesystem::path(CORLITH_SOURCE_DIR) / "tests/conv_hybrids/data";
  return path;
}

test_models::ReferenceLogits reference(const std::string& name) {
  return test_models::readReferenceLogits(dataFolder() / name / "reference_logits.json");
}

// The first layer whose cache is a plain key/value cache: its offset counts the positions seen.
// Baichuan-M1's layers hold lists, whose own offset stays 0.
std::optional<size_t> firstAttentionLayer(LanguageModel& model) {
  auto caches = model.newCache(nullptr);
  for (size_t i = 0; i < caches.size(); ++i)
    if (!dynamic_cast<const MambaCache*>(caches[i].get()) &&
        !dynamic_cast<const CacheList*>(caches[i].get()))
      return i;
  return std::nullopt;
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
  if (auto layer = firstAttentionLayer(model))
    test_models::expectPrefillThenDecodeEqualsFullForward(model, reference(GetParam()).prompt,
                                                          *layer);
}

// Calls of 5, 5 and 2 prompt tokens, then one token per call, over one set of caches: each
// position's logits equal the whole prompt's in one call without caches (the 5-token calls
// exceed Baichuan-M1's window of 4).
TEST_P(TinyConvolutionHybrid, SplitPromptEqualsWholePrompt) {
  auto prompt = reference(GetParam()).prompt;
  auto loaded = loadTextModel(dataFolder() / GetParam());
  auto& model = *loaded.model;
  auto full = mx::take(model.callAsFunction(test_models::promptArray(prompt), {}), 0, 0);
  auto cache = model.newCache(nullptr);
  int start = 0;
  for (int length : {5, 5, 2, 1, 1, 1, 1}) {
    std::vector<int> part(prompt.begin() + start, prompt.begin() + start + length);
    auto logits = mx::take(model.callAsFunction(test_models::promptArray(part), cache), 0, 0);
    auto expected = mx::slice(full, {start, 0}, {start + length, full.shape(1)});
    EXPECT_LT(test_models::maxAbsDifference(logits, expected), test_models::kDecodePathTolerance)
        << "positions from " << start;
    start += length;
  }
  ASSERT_EQ(start, 16);
}

TEST_P(TinyConvolutionHybrid, GreedyGenerationFollowsTheFullForward) {
  test_models::expectGreedyGenerationFollowsFullForward(dataFolder() / GetParam(), 5);
}

TEST_P(TinyConvolutionHybrid, ConvertedFolderReloadsAsConverted) {
  test_models::expectConvertedFolderReloadsAsConverted(dataFolder() / GetParam());
}

INSTANTIATE_TEST_SUITE_P(Folders, TinyConvolutionHybrid,
                         ::testing::ValuesIn(test_models::recipeNames(dataFolder() /
                                                                      "recipes.json")),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace corlith
