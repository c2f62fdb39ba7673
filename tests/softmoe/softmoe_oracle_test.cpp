// The tiny Mixtral, PhiMoE, OLMoE and Qwen3 MoE folders, as stored (float32 or 4-bit, experts
// per expert or stacked), as float twins and in the other expert layout, against the oracle's
// logits for a 16-token prompt; and chunked prefill plus single-token decoding (the fused
// router's path) against the full forward.
#include <gtest/gtest.h>
#include <mlx/ops.h>

#include "models/llm_model.h"
#include "models/text_model_loading.h"
#include "softmoe_folders.h"
#include "support/model_folder.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using test_mla::maxAbsDifference;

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
  auto stored =
      loadTextModel(test_softmoe::folder(GetParam())).model->callAsFunction(ref.prompt, {});
  auto other = loadTextModel(twin).model->callAsFunction(ref.prompt, {});
  EXPECT_TRUE(mx::array_equal(stored, other).item<bool>())
      << "largest difference " << maxAbsDifference(stored, other);
}

TEST_P(SoftMoEFolder, PrefillThenDecodeEqualsFullForward) {
  auto loaded = loadTextModel(test_softmoe::folder(GetParam()));
  test_mla::expectPrefillThenDecodeEqualsFullForward(dynamic_cast<LLMModel&>(*loaded.model),
                                                     test_softmoe::reference(GetParam()).prompt);
}

INSTANTIATE_TEST_SUITE_P(Families, SoftMoEFolder, ::testing::ValuesIn(test_softmoe::folderNames()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace corlith
