// The tiny Mixtral, PhiMoE, OLMoE and Qwen3 MoE folders, as stored (float32 or 4-bit, experts
// per expert or stacked), as float twins and in the other expert layout, against the oracle's
// logits for a 16-token prompt; and chunked prefill plus single-token decoding (the fused
// router's path) against the full forward.
#include <gtest/gtest.h>
#include <mlx/ops.h>

#include "models/llm_model.h"
#include "models/text_model_loading.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/generation/prefill_parameters.h"
#include "softmoe_folders.h"
#include "support/model_folder.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using test_mla::maxAbsDifference;

mx::array row(const mx::array& logits, int position) {
  return mx::take(mx::take(logits, 0, 0), position < 0 ? logits.shape(1) + position : position, 0);
}

class SoftMoEFolder : public ::testing::TestWithParam<std::string> {};

TEST_P(SoftMoEFolder, StoredFolderMatchesOracle) {
  auto ref = test_softmoe::reference(GetParam());
  auto loaded = loadTextModel(test_softmoe::folder(GetParam()));
  auto logits = loaded.model->callAsFunction(ref.prompt, {});
  ASSERT_EQ(logits.shape(), (mx::Shape{1, 16, 256}));
  EXPECT_LT(maxAbsDifference(mx::take(logits, 0, 0), ref.logits), 1e-4f);
}

TEST_P(SoftMoEFolder, FloatTwinMatchesOracle) {
  if (!test_softmoe::isQuantized(GetParam())) GTEST_SKIP() << "stored in float form already";
  test_support::ScratchFolder scratch;
  auto twin = scratch / GetParam();
  test_mla::writeFloatTwin(test_softmoe::folder(GetParam()), twin);
  auto ref = test_softmoe::reference(GetParam());
  auto logits = loadTextModel(twin).model->callAsFunction(ref.prompt, {});
  EXPECT_LT(maxAbsDifference(mx::take(logits, 0, 0), ref.logits), 1e-4f);
}

TEST_P(SoftMoEFolder, OtherExpertLayoutGivesIdenticalLogits) {
  test_support::ScratchFolder scratch;
  auto twin = scratch / GetParam();
  test_softmoe::writeOtherLayout(test_softmoe::folder(GetParam()), twin);
  auto ref = test_softmoe::reference(GetParam());
  auto stored = loadTextModel(test_softmoe::folder(GetParam())).model->callAsFunction(ref.prompt, {});
  auto other = loadTextModel(twin).model->callAsFunction(ref.prompt, {});
  EXPECT_TRUE(mx::array_equal(stored, other).item<bool>())
      << "largest difference " << maxAbsDifference(stored, other);
}

TEST_P(SoftMoEFolder, PrefillThenDecodeEqualsFullForward) {
  auto ref = test_softmoe::reference(GetParam());
  auto loaded = loadTextModel(test_softmoe::folder(GetParam()));
  auto& model = dynamic_cast<LLMModel&>(*loaded.model);
  auto full = model.callAsFunction(ref.prompt, {});

  auto cache = model.newCache(nullptr);
  PrefillParameters prefill;
  prefill.stepSize = 5;
  prefill.chunking = PrefillParameters::Chunking::remainder;
  auto head = mx::slice(mx::take(ref.prompt, 0, 0), {0}, {12});
  auto prepared = model.prepare(LMInput(head), cache, std::nullopt, prefill);
  ASSERT_TRUE(prepared.isTokens());
  auto rest = prepared.tokens().tokens;
  EXPECT_EQ(cache[0]->offset() + static_cast<int>(rest.size()), 12);
  auto last = model.callAsFunction(mx::expand_dims(rest, 0), cache);
  EXPECT_LT(maxAbsDifference(row(last, -1), row(full, 11)), 1e-4f);
  for (int i = 12; i < 16; ++i) {
    auto token = mx::slice(ref.prompt, {0, i}, {1, i + 1});
    auto step = model.callAsFunction(token, cache);
    EXPECT_LT(maxAbsDifference(row(step, 0), row(full, i)), 1e-4f) << "position " << i;
  }
  EXPECT_EQ(cache[0]->offset(), 16);
}

INSTANTIATE_TEST_SUITE_P(Families, SoftMoEFolder,
                         ::testing::ValuesIn(test_softmoe::folderNames()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace corlith
