// Tiny Llama, Mistral, Qwen2, Qwen3 and acereason folders (tied and untied heads, with and
// without rope scaling), 4-bit and float, against the oracle's logits for a 16-token prompt;
// and incremental decoding against the full forward.
#include <gtest/gtest.h>

#include <mlx/ops.h>

#include "models/llm_model.h"
#include "models/text_model_loading.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/generation/prefill_parameters.h"
#include "support/model_folder.h"
#include "tiny_folders.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using test_models::maxAbsDifference;

mx::array promptArray(const std::vector<int>& prompt) {
  return mx::array(prompt.data(), {1, static_cast<int>(prompt.size())}, mx::int32);
}

// Row i of the first axis.
mx::array at(const mx::array& a, int i) { return mx::take(a, i < 0 ? a.shape(0) + i : i, 0); }

class TinyFolder : public ::testing::TestWithParam<std::string> {};

TEST_P(TinyFolder, QuantizedFolderMatchesOracle) {
  auto ref = test_models::referenceLogits(GetParam());
  auto loaded = loadTextModel(test_models::tinyFolder(GetParam()));
  auto logits = loaded.model->callAsFunction(promptArray(ref.prompt), {});
  ASSERT_EQ(logits.shape(), (mx::Shape{1, 16, 256}));
  EXPECT_LT(maxAbsDifference(at(logits, 0), ref.logits), 1e-4f);
}

TEST_P(TinyFolder, FloatFolderMatchesOracle) {
  test_support::ScratchFolder scratch;
  auto folder = scratch / GetParam();
  test_models::writeFloatTwin(test_models::tinyFolder(GetParam()), folder);
  auto ref = test_models::referenceLogits(GetParam());
  auto loaded = loadTextModel(folder);
  auto logits = loaded.model->callAsFunction(promptArray(ref.prompt), {});
  EXPECT_LT(maxAbsDifference(at(logits, 0), ref.logits), 1e-4f);
}

TEST_P(TinyFolder, PrefillThenDecodeEqualsFullForward) {
  auto ref = test_models::referenceLogits(GetParam());
  auto loaded = loadTextModel(test_models::tinyFolder(GetParam()));
  auto& model = dynamic_cast<LLMModel&>(*loaded.model);
  auto full = model.callAsFunction(promptArray(ref.prompt), {});

  // Chunked prefill of the first 12 tokens (step 5: chunks 5, 5, 1 leaving one token), then
  // one token per step.
  auto cache = model.newCache(nullptr);
  std::vector<int> head(ref.prompt.begin(), ref.prompt.begin() + 12);
  PrefillParameters prefill;
  prefill.stepSize = 5;
  prefill.chunking = PrefillParameters::Chunking::remainder;
  auto prepared = model.prepare(LMInput(mx::array(head.data(), {12}, mx::int32)), cache, std::nullopt, prefill);
  ASSERT_TRUE(prepared.isTokens());
  auto rest = prepared.tokens().tokens;
  EXPECT_EQ(cache[0]->offset() + static_cast<int>(rest.size()), 12);
  auto last = model.callAsFunction(mx::expand_dims(rest, 0), cache);
  EXPECT_LT(maxAbsDifference(at(at(last, 0), -1), at(at(full, 0), 11)), 1e-4f);
  for (int i = 12; i < 16; ++i) {
    auto step = model.callAsFunction(mx::array({ref.prompt[i]}, {1, 1}), cache);
    EXPECT_LT(maxAbsDifference(at(at(step, 0), 0), at(at(full, 0), i)), 1e-4f) << "position " << i;
  }
  EXPECT_EQ(cache[0]->offset(), 16);
}

INSTANTIATE_TEST_SUITE_P(Families, TinyFolder, ::testing::ValuesIn(test_models::tinyFolderNames()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace corlith
