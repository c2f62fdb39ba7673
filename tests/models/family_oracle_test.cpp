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
using test_models::promptArray;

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
  auto loaded = loadTextModel(test_models::tinyFolder(GetParam()));
  test_models::expectPrefillThenDecodeEqualsFullForward(
      dynamic_cast<LLMModel&>(*loaded.model), test_models::referenceLogits(GetParam()).prompt);
}

INSTANTIATE_TEST_SUITE_P(Families, TinyFolder, ::testing::ValuesIn(test_models::tinyFolderNames()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace corlith
