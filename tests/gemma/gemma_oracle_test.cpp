// The tiny "gemma", "gemma2", "gemma3_text" and nested "gemma3" folders of tests/gemma/data
// (scripts/oracle/tiny_gemma.py), 4-bit and float, against the oracle's logits for a 16-token
// prompt; chunked prefill then decoding against the full forward; and Gemma 2 over a
// capacity-bounded cache against the oracle with every layer limited to that window.
#include <gtest/gtest.h>
#include <mlx/ops.h>

#include "models/llm_model.h"
#include "models/text_model_loading.h"
#include "models/tiny_folders.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/cache/rotating_kv_cache.h"
#include "runtime/generation/generate_parameters.h"
#include "runtime/generation/prefill_parameters.h"
#include "support/model_folder.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using test_models::maxAbsDifference;

std::filesystem::path gemmaFolder(const std::string& name) {
  return std::filesystem::path(CORLITH_SOURCE_DIR) / "tests/gemma/data" / name;
}

test_models::ReferenceLogits reference(const std::string& name,
                                       const std::string& file = "reference_logits.json") {
  return test_models::readReferenceLogits(gemmaFolder(name) / file);
}

mx::array row(const std::vector<int>& tokens) {
  return mx::array(tokens.data(), {1, static_cast<int>(tokens.size())}, mx::int32);
}

// Row i of the first axis.
mx::array at(const mx::array& a, int i) { return mx::take(a, i < 0 ? a.shape(0) + i : i, 0); }

class GemmaFolder : public ::testing::TestWithParam<std::string> {};

TEST_P(GemmaFolder, QuantizedAndFloatFoldersMatchOracle) {
  auto ref = reference(GetParam());
  auto quantized = loadTextModel(gemmaFolder(GetParam()));
  auto logits = quantized.model->callAsFunction(row(ref.prompt), {});
  ASSERT_EQ(logits.shape(), (mx::Shape{1, 16, 256}));
  EXPECT_LT(maxAbsDifference(at(logits, 0), ref.logits), 1e-4f);

  test_support::ScratchFolder scratch;
  auto folder = scratch / GetParam();
  test_models::writeFloatTwin(gemmaFolder(GetParam()), folder);
  auto fp32 = loadTextModel(folder);
  EXPECT_LT(maxAbsDifference(at(fp32.model->callAsFunction(row(ref.prompt), {}), 0), ref.logits),
            1e-4f);
}

TEST_P(GemmaFolder, PrefillThenDecodeEqualsFullForward) {
  auto ref = reference(GetParam());
  auto loaded = loadTextModel(gemmaFolder(GetParam()));
  auto& model = dynamic_cast<LLMModel&>(*loaded.model);
  auto full = at(model.callAsFunction(row(ref.prompt), {}), 0);

  // Chunks of at most 5 (fewer where the model's window is smaller), then one token per step.
  auto cache = model.newCache(nullptr);
  std::vector<int> head(ref.prompt.begin(), ref.prompt.begin() + 12);
  PrefillParameters prefill;
  prefill.stepSize = 5;
  prefill.chunking = PrefillParameters::Chunking::remainder;
  auto prepared =
      model.prepare(LMInput(mx::array(head.data(), {12}, mx::int32)), cache, std::nullopt, prefill);
  ASSERT_TRUE(prepared.isTokens());
  auto rest = prepared.tokens().tokens;
  EXPECT_GT(cache[0]->offset(), 0);
  EXPECT_EQ(cache[0]->offset() + static_cast<int>(rest.size()), 12);
  auto last = at(model.callAsFunction(mx::expand_dims(rest, 0), cache), 0);
  EXPECT_LT(maxAbsDifference(at(last, -1), at(full, 11)), test_models::kDecodePathTolerance);
  for (int i = 12; i < 16; ++i) {
    auto step = model.callAsFunction(mx::array({ref.prompt[i]}, {1, 1}), cache);
    EXPECT_LT(maxAbsDifference(at(at(step, 0), 0), at(full, i)), test_models::kDecodePathTolerance)
        << "position " << i;
  }
  for (const auto& c : cache) EXPECT_EQ(c->offset(), 16);
}

INSTANTIATE_TEST_SUITE_P(Families, GemmaFolder,
                         ::testing::Values("gemma", "gemma2", "gemma3_text", "gemma3"),
                         [](const auto& info) { return info.param; });

// A rotating cache of 8 returns at most 8 keys once it has wrapped; the mask must describe
// those keys, so every position sees exactly the 8 most recent tokens, as in the oracle run
// with an 8-token window on every layer. (A plain [L, p + L] causal mask would not even fit
// the keys of the second chunk.)
TEST(Gemma2BoundedCache, PromptAndDecodeOverWrappedCacheMatchWindowedOracle) {
  auto ref = reference("gemma2", "bounded_cache_reference.json");
  ASSERT_EQ(ref.prompt.size(), 25u);
  auto loaded = loadTextModel(gemmaFolder("gemma2"));
  auto& model = dynamic_cast<LLMModel&>(*loaded.model);
  GenerateParameters parameters;
  // No preserved prefix: the cache holds exactly the 8 most recent tokens.
  parameters.kvCache = KVCacheConfiguration{KVCacheConfiguration::Capacity(8, 0)};
  auto cache = model.newCache(&parameters);
  ASSERT_TRUE(std::dynamic_pointer_cast<RotatingKVCache>(cache[0]));
  ASSERT_EQ(cache[0]->maxSize(), 8);

  std::vector<int> prompt(ref.prompt.begin(), ref.prompt.begin() + 20);
  PrefillParameters prefill;
  prefill.stepSize = 6;
  prefill.chunking = PrefillParameters::Chunking::remainder;
  auto prepared = model.prepare(LMInput(mx::array(prompt.data(), {20}, mx::int32)), cache,
                                std::nullopt, prefill);
  auto rest = prepared.tokens().tokens;
  const int first = 20 - static_cast<int>(rest.size());
  ASSERT_GT(first, 8) << "the prefill must wrap the cache before the tail runs";
  // The tail and the steps run few-row products, whose rounded activations move these 4-bit
  // logits by about 1e-4 (the rounding alone, summed in each machine's vector width); a window
  // one token off moves them by 0.3 and more.
  auto tail = at(model.callAsFunction(mx::expand_dims(rest, 0), cache), 0);
  for (int i = first; i < 20; ++i)
    EXPECT_LT(maxAbsDifference(at(tail, i - first), at(ref.logits, i)),
              test_models::kDecodePathTolerance)
        << "position " << i;
  for (int i = 20; i < 25; ++i) {
    auto step = model.callAsFunction(mx::array({ref.prompt[i]}, {1, 1}), cache);
    EXPECT_LT(maxAbsDifference(at(at(step, 0), 0), at(ref.logits, i)),
              test_models::kDecodePathTolerance)
        << "position " << i;
  }
}

}  // namespace
}  // namespace corlith
