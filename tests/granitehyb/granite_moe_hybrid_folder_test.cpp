// Tiny "granitemoehybrid" folders (scripts/oracle/tiny_granitehyb.py), with experts and dense,
// in the published layout and as 4-bit conversions, against transformers' logits for a
// 16-token prompt; chunked prefill then decoding against one forward; a 4-bit conversion of
// the float twin reloads as converted; greedy generation through the token iterator.
#include <gtest/gtest.h>
#include <mlx/ops.h>

#include "models/hybrid/granite_moe_hybrid.h"
#include "models/text_model_loading.h"
#include "models/tiny_folders.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using test_models::maxAbsDifference;
using test_models::promptArray;

const std::filesystem::path kData =
    std::filesystem::path(CORLITH_SOURCE_DIR) / "tests/granitehyb/data";

const std::vector<std::string> kFolders = {"granitemoehybrid_moe", "granitemoehybrid_dense",
                                           "granitemoehybrid_moe_q4", "granitemoehybrid_dense_q4"};

bool quantized(const std::string& folder) { return folder.ends_with("_q4"); }

class GraniteMoeHybridFolder : public ::testing::TestWithParam<std::string> {};

TEST_P(GraniteMoeHybridFolder, MatchesOracle) {
  auto ref = test_models::readReferenceLogits(kData / GetParam() / "reference_logits.json");
  auto loaded = loadTextModel(kData / GetParam());
  ASSERT_TRUE(dynamic_cast<GraniteMoeHybridModel*>(loaded.model.get()));
  auto logits = loaded.model->callAsFunction(promptArray(ref.prompt), {});
  ASSERT_EQ(logits.shape(), (mx::Shape{1, 16, 256}));
  EXPECT_LT(maxAbsDifference(mx::take(logits, 0, 0), ref.logits), 1e-4f);
  if (quantized(GetParam())) test_models::expectFloatTwinMatchesReference(kData / GetParam());
}

TEST_P(GraniteMoeHybridFolder, PrefillThenDecodeEqualsFullForward) {
  auto loaded = loadTextModel(kData / GetParam());
  auto& model = dynamic_cast<GraniteMoeHybridModel&>(*loaded.model);
  auto prompt =
      test_models::readReferenceLogits(kData / GetParam() / "reference_logits.json").prompt;
  test_models::expectPrefillThenDecodeEqualsFullForward(
      model, prompt, static_cast<size_t>(*model.model->firstAttentionIndex));
}

INSTANTIATE_TEST_SUITE_P(Folders, GraniteMoeHybridFolder, ::testing::ValuesIn(kFolders),
                         [](const auto& info) { return info.param; });

TEST(GraniteMoeHybridGeneration, GreedyTokensFollowTheFullForward) {
  for (const auto& folder : kFolders)
    if (!quantized(folder))
      test_models::expectGreedyGenerationFollowsFullForward(kData / folder, 6);
}

TEST(GraniteMoeHybridConversion, ConvertedFloatTwinReloadsAsConverted) {
  for (const auto& folder : kFolders)
    if (quantized(folder)) test_models::expectConvertedFolderReloadsAsConverted(kData / folder);
}

}  // namespace
}  // namespace corlith
