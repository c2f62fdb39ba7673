// The tiny MiniMax folders (tests/minimax/data, written by scripts/oracle/tiny_minimax.py):
// float32, block-scaled 8-bit and 4-bit checkpoints, experts per expert or stacked, against the
// oracle's logits for a 16-token prompt; the same model in the other expert layout; chunked
// prefill plus one-token decoding against the full forward; greedy generation through the engine.
#include <gtest/gtest.h>
#include <mlx/ops.h>

#include "mla/mla_folders.h"
#include "models/llm_model.h"
#include "models/moe/minimax.h"
#include "models/text_model_loading.h"
#include "models/tiny_folders.h"
#include "softmoe/softmoe_folders.h"
#include "support/model_folder.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
namespace fs = std::filesystem;
using test_models::maxAbsDifference;

fs::path dataFolder() { return fs::path(CORLITH_SOURCE_DIR) / "tests/minimax/data"; }

test_models::ReferenceLogits reference(const std::string& name) {
  return test_models::readReferenceLogits(dataFolder() / name / "reference_logits.json");
}

class MiniMaxFolder : public ::testing::TestWithParam<std::string> {};

mx::array firstRowLogits(const fs::path& folder, const mx::array& prompt) {
  return mx::take(loadTextModel(folder).model->callAsFunction(prompt, {}), 0, 0);
}

TEST_P(MiniMaxFolder, StoredFolderMatchesOracle) {
  auto ref = reference(GetParam());
  auto loaded = loadTextModel(dataFolder() / GetParam());
  ASSERT_TRUE(dynamic_cast<MiniMaxModel*>(loaded.model.get())) << loaded.model->typeName();
  auto logits = loaded.model->callAsFunction(test_models::promptArray(ref.prompt), {});
  ASSERT_EQ(logits.shape(), (mx::Shape{1, 16, 256}));
  EXPECT_LT(maxAbsDifference(mx::take(logits, 0, 0), ref.logits), 1e-4f);
}

TEST_P(MiniMaxFolder, OtherExpertLayoutGivesIdenticalLogits) {
  // MLX reads 8-bit float tensors as raw bytes: rewriting them would store them as integers.
  if (GetParam().starts_with("fp8")) GTEST_SKIP() << "8-bit float tensors are not rewritten";
  test_support::ScratchFolder scratch;
  auto twin = scratch / GetParam();
  test_softmoe::writeOtherLayout(dataFolder() / GetParam(), twin);
  auto prompt = test_models::promptArray(reference(GetParam()).prompt);
  auto stored = firstRowLogits(dataFolder() / GetParam(), prompt);
  auto other = firstRowLogits(twin, prompt);
  EXPECT_TRUE(mx::array_equal(stored, other).item<bool>())
      << "largest difference " << maxAbsDifference(stored, other);
}

TEST_P(MiniMaxFolder, PrefillThenDecodeEqualsFullForward) {
  auto loaded = loadTextModel(dataFolder() / GetParam());
  test_models::expectPrefillThenDecodeEqualsFullForward(dynamic_cast<LLMModel&>(*loaded.model),
                                                        reference(GetParam()).prompt);
}

INSTANTIATE_TEST_SUITE_P(Recipes, MiniMaxFolder,
                         ::testing::ValuesIn(test_models::recipeNames(dataFolder() /
                                                                      "recipes.json")),
                         [](const auto& info) { return info.param; });

// The 4-bit folder dequantized (float16 scales read as float32): the values the oracle ran.
TEST(MiniMaxFourBit, FloatTwinMatchesOracle) {
  test_support::ScratchFolder scratch;
  test_mla::writeFloatTwin(dataFolder() / "q4_per_expert", scratch / "float");
  auto ref = reference("q4_per_expert");
  auto logits = firstRowLogits(scratch / "float", test_models::promptArray(ref.prompt));
  EXPECT_LT(maxAbsDifference(logits, ref.logits), 1e-4f);
}

TEST(MiniMaxFourBit, GreedyTokensFollowTheFullForward) {
  test_models::expectGreedyGenerationFollowsFullForward(dataFolder() / "q4_per_expert", 6);
}

}  // namespace
}  // namespace corlith
