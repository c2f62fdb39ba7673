// The tiny DeepSeek-V2, DeepSeek-V3 (one FP8 block-scaled with a multi-token-prediction layer)
// and GLM-4 MoE Lite folders, as stored (4-bit, FP8, per-expert or stacked) and as float twins,
// against the oracle's logits for a 16-token prompt; and chunked prefill plus decoding against
// the full forward.
#include <gtest/gtest.h>
#include <mlx/ops.h>

#include "mla_folders.h"
#include "models/llm_model.h"
#include "models/text_model_loading.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/generation/generate_parameters.h"
#include "runtime/generation/prefill_parameters.h"
#include "support/model_folder.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using test_mla::maxAbsDifference;

mx::array row(const mx::array& logits, int position) {
  return mx::take(mx::take(logits, 0, 0), position < 0 ? logits.shape(1) + position : position, 0);
}

class MLAFolder : public ::testing::TestWithParam<std::string> {};

TEST_P(MLAFolder, StoredFolderMatchesOracle) {
  auto ref = test_mla::reference(GetParam());
  auto loaded = loadTextModel(test_mla::folder(GetParam()));
  auto logits = loaded.model->callAsFunction(ref.prompt, {});
  ASSERT_EQ(logits.shape(), (mx::Shape{1, 16, 256}));
  EXPECT_LT(maxAbsDifference(mx::take(logits, 0, 0), ref.logits), 1e-4f);
}

TEST_P(MLAFolder, FloatTwinMatchesOracle) {
  if (!test_mla::isQuantized(GetParam())) GTEST_SKIP() << "stored in float form already";
  test_support::ScratchFolder scratch;
  auto twin = scratch / GetParam();
  test_mla::writeFloatTwin(test_mla::folder(GetParam()), twin);
  auto ref = test_mla::reference(GetParam());
  auto loaded = loadTextModel(twin);
  auto logits = loaded.model->callAsFunction(ref.prompt, {});
  EXPECT_LT(maxAbsDifference(mx::take(logits, 0, 0), ref.logits), 1e-4f);
}

TEST_P(MLAFolder, PrefillThenDecodeEqualsFullForward) {
  auto loaded = loadTextModel(test_mla::folder(GetParam()));
  test_mla::expectPrefillThenDecodeEqualsFullForward(dynamic_cast<LLMModel&>(*loaded.model),
                                                     test_mla::reference(GetParam()).prompt);
}

TEST_P(MLAFolder, RotatingCacheDecodesLikeTheFullForward) {
  // A requested capacity gives ring caches; keys and values of different widths ride in them.
  auto ref = test_mla::reference(GetParam());
  auto loaded = loadTextModel(test_mla::folder(GetParam()));
  auto full = loaded.model->callAsFunction(ref.prompt, {});
  GenerateParameters parameters;
  parameters.maxKVSize = 64;
  auto cache = loaded.model->newCache(&parameters);
  ASSERT_EQ(cache[0]->typeName(), "RotatingKVCache");
  loaded.model->callAsFunction(mx::slice(ref.prompt, {0, 0}, {1, 14}), cache);
  for (int i = 14; i < 16; ++i) {
    auto step = loaded.model->callAsFunction(mx::slice(ref.prompt, {0, i}, {1, i + 1}), cache);
    EXPECT_LT(maxAbsDifference(row(step, 0), row(full, i)), 1e-4f) << "position " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Families, MLAFolder, ::testing::ValuesIn(test_mla::folderNames()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace corlith
