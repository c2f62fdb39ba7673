// Tiny unconverted "falcon_h1" folders (scripts/oracle/tiny_falconh1.py: published layout, muP
// multipliers in config.json) against transformers' logits for a 16-token prompt; prefill then
// decode against one forward; conversion and reload; a batch of prompts of unequal length.
#include <gtest/gtest.h>
#include <mlx/io.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include "falcon_h1_fixture.h"
#include "models/hybrid/falcon_h1.h"
#include "models/model_type_table.h"
#include "models/text_model_loading.h"
#include "models/tiny_folders.h"
#include "runtime/cache/cache_list.h"
#include "runtime/cache/mamba_cache.h"
#include "runtime/loading/convert/model_conversion.h"
#include "support/model_folder.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using test_models::maxAbsDifference;
using test_models::promptArray;

// Built from a source directory fixed at compile time, so the tests find their data whatever the
// working directory is.
const std::filesystem::path kData =
    std::filesystem::path(CORLITH_SOURCE_DIR) / "tests/falconh1/data";
// Each name is used three ways: as a folder, as the stem of a "_q4" folder, and as a test name
// suffix. It must therefore keep to letters, digits and underscores, and both folders must exist.
const std::vector<std::string> kRecipes = {"falcon_h1_norm_biases", "falcon_h1_tied_g2",
                                           "falcon_h1_norm_first"};

std::vector<int> promptOf(const std::filesystem::path& folder) {
  return test_models::readReferenceLogits(folder / "reference_logits.json").prompt;
}

// The reference points into the model that loaded owns, so loaded must outlive it. A model of
// another type throws here and never yields a null pointer.
FalconH1Model& falcon(const LoadedTextModel& loaded) {
  auto* model = dynamic_cast<FalconH1Model*>(loaded.model.get());
  if (!model) throw std::runtime_error("not a FalconH1Model");
  return *model;
}

class TinyFalconH1 : public ::testing::TestWithParam<std::string> {};

TEST_P(TinyFalconH1, FloatFolderMatchesOracle) {
  auto folder = kData / GetParam();
  auto ref = test_models::readReferenceLogits(folder / "reference_logits.json");
  auto loaded = loadTextModel(folder);
  // The empty cache list means the whole prompt goes through in one forward with no state carried
  // over.
  auto logits = loaded.model->callAsFunction(promptArray(ref.prompt), {});
  ASSERT_EQ(logits.shape(), (mx::Shape{1, 16, 256}));
  // Taking index 0 on axis 0 drops the batch axis, which leaves one row per token to set against
  // the reference.
  EXPECT_LT(maxAbsDifference(mx::take(logits, 0, 0), ref.logits), 1e-4f);
}

TEST_P(TinyFalconH1, FourBitFolderAndItsFloatTwinMatchOracle) {
  test_models::expectFolderAndFloatTwinMatchOracle(kData / (GetParam() + "_q4"));
}

TEST_P(TinyFalconH1, PrefillThenDecodeEqualsOneForward) {
  auto folder = kData / GetParam();
  auto loaded = loadTextModel(folder);
  // The prompt is the one stored with the reference logits, but the model is compared with itself
  // here, so the stored logits play no part.
  test_models::expectPrefillThenDecodeEqualsFullForward(falcon(loaded), promptOf(folder));
}

TEST_P(TinyFalconH1, ConvertedFolderCarriesMarkerAndReloadsWithoutSecondScaling) {
  auto folder = kData / GetParam();
  test_support::ScratchFolder scratch;
  auto bytes = readConfigurationFile(folder, "test");
  // The model is made from the configuration bytes alone; the folder with the weights is handed to
  // convert separately.
  auto model = createTextModel(bytes, "falcon_h1", "test", *LLMTypeRegistry::shared());
  ModelConversionOptions floatCopy;
  // Every module is skipped, so the copy stays in float and can be held to the same reference and
  // tolerance as the source folder.
  floatCopy.quantizationPredicate = [](const std::string&, const nn::Module&) {
    return ModelConversionQuantizationDecision::skip();
  };
  convert(folder, std::nullopt, *model, scratch / "out", floatCopy);
  // The checks in the loop run only for weight files found. Without this count, an output folder
  // with no weights would pass them all.
  size_t shards = 0;
  for (const auto& entry : std::filesystem::directory_iterator(scratch / "out")) {
    if (entry.path().extension() != ".safetensors") continue;
    ++shards;
    auto metadata = mx::load_safetensors(entry.path().string()).second;
    // Indexing the map gives an empty string for a missing key, so an absent marker fails this
    // comparison and does not throw.
    EXPECT_EQ(metadata["tesserix.falcon_h1.scaling"], "attention_qkv_runtime_key_v1")
        << entry.path();
    EXPECT_EQ(metadata["format"], "mlx");
  }
  EXPECT_GT(shards, 0u);
  auto ref = test_models::readReferenceLogits(folder / "reference_logits.json");
  // The reloaded copy is checked against the published reference. Multipliers applied a second
  // time on loading would move the logits away from it.
  auto reloaded = loadTextModel(scratch / "out");
  EXPECT_LT(
      maxAbsDifference(mx::take(reloaded.model->callAsFunction(promptArray(ref.prompt), {}), 0, 0),
                       ref.logits),
      1e-4f);
}

TEST_P(TinyFalconH1, FourBitConversionReloadsAsConverted) {
  test_models::expectConvertedFolderReloadsAsConverted(kData / (GetParam() + "_q4"));
}

// The recipe name becomes the test's suffix, so a failure names its folder and not just an index.
INSTANTIATE_TEST_SUITE_P(Recipes, TinyFalconH1, ::testing::ValuesIn(kRecipes),
                         [](const auto& info) { return info.param; });

// A one-tap convolution looks the same in both layouts, so only the marker tells a converted
// folder from a published one: reloading the conversion must not fold a second time.
TEST(FalconH1Conversion, OneTapFolderReloadsThroughItsMarker) {
  test_support::ScratchFolder scratch;
  // The multipliers are deliberately not 1, because folding ones into the weights a second time
  // would change nothing and go unnoticed.
  auto config = falconh1_test::tinyJSON(R"({"mamba_d_conv": 1, "embedding_multiplier": 1.5,
      "lm_head_multiplier": 0.7, "attention_out_multiplier": 1.2, "ssm_multipliers": [0.6, 1.4, 0.8, 1.2, 0.9]})");
  FalconH1Model published(FalconH1Configuration::decode(config));
  test_support::ArrayMap weights;
  // The model's own initial weights are written out as if published, so no stored data is needed.
  for (const auto& [key, value] : published.parameters()) weights.insert_or_assign(key, value);
  // With a kernel of one tap the last two axes are both 1, so swapping them leaves the shape as it
  // is and gives no hint of the layout.
  ASSERT_EQ(weights.at("model.layers.0.mamba.conv1d.weight").shape(), (mx::Shape{24, 1, 1}));
  test_support::writeModelFolder(scratch / "published", weights);
  test_support::writeText(scratch / "published" / "config.json", writeJSON(config));

  auto loaded = loadTextModel(scratch / "published");
  auto tokens = mx::array({3, 1, 4, 1, 5}, {1, 5});
  auto folded = loaded.model->callAsFunction(tokens, {});
  // Loading folds the multipliers into the weights, while published runs on them unfolded. The
  // outputs must differ clearly, or the final check could pass without any folding at all.
  EXPECT_GT(maxAbsDifference(folded, published.callAsFunction(tokens, {})), 1e-3f);

  auto model = createTextModel(writeJSON(config), "falcon_h1", "test", *LLMTypeRegistry::shared());
  ModelConversionOptions floatCopy;
  floatCopy.quantizationPredicate = [](const std::string&, const nn::Module&) {
    return ModelConversionQuantizationDecision::skip();
  };
  convert(scratch / "published", std::nullopt, *model, scratch / "out", floatCopy);
  auto reloaded = loadTextModel(scratch / "out");
  // The yardstick is the output of the first load, which has been folded once. A second fold on
  // reload would show up as a difference.
  EXPECT_LT(maxAbsDifference(reloaded.model->callAsFunction(tokens, {}), folded), 1e-5f);
}

// Takes the first n tokens as a batch of one row; n must not exceed the length of the prompt.
mx::array rowsOf(const std::vector<int>& prompt, int n) {
  return promptArray(std::vector<int>(prompt.begin(), prompt.begin() + n));
}

// Rows of lengths 5 and 3 (the shorter right-padded) in one prefill: each row's conv and scan
// states are those of that row run alone, so decoding continues from its own last real token.
TEST(FalconH1Batch, RowsOfUnequalLengthKeepTheirOwnStates) {
  auto folder = kData / "falcon_h1_norm_biases";
  auto loaded = loadTextModel(folder);
  auto& model = falcon(loaded);
  auto prompt = promptOf(folder);
  // Row 0 is prompt tokens 0 to 4. Row 1 is tokens 5 to 7 followed by two zeros as padding, which
  // makes the ten values of the 2 × 5 batch.
  std::vector<int> batch(prompt.begin(), prompt.begin() + 5);
  batch.insert(batch.end(), prompt.begin() + 5, prompt.begin() + 8);
  batch.insert(batch.end(), {0, 0});
  auto caches = model.newCache(nullptr);
  // The lengths have to be set before the forward, since the token array alone does not say that
  // the last two values of row 1 are padding.
  for (auto& c : caches) c->prepare(std::vector<int>{5, 3});
  auto batched = model.callAsFunction(mx::array(batch.data(), {2, 5}, mx::int32), caches);
  // MLX is lazy, so this is where the batched forward is actually computed.
  mx::eval(batched);

  const std::vector<std::vector<int>> rows = {
      std::vector<int>(prompt.begin(), prompt.begin() + 5),
      std::vector<int>(prompt.begin() + 5, prompt.begin() + 8)};
  for (int r = 0; r < 2; ++r) {
    SCOPED_TRACE("row " + std::to_string(r));
    const int n = static_cast<int>(rows[r].size());
    // Each row gets fresh caches for its run alone, so nothing from the batch or from the other
    // row can leak into the states compared below.
    auto alone = model.newCache(nullptr);
    auto logits = model.callAsFunction(rowsOf(rows[r], n), alone);
    // Only the first n positions count. For row 1 that leaves out positions 3 and 4, whose logits
    // belong to padding.
    EXPECT_LT(maxAbsDifference(mx::slice(batched, {r, 0, 0}, {r + 1, n, 256}), logits), 1e-4f);
    for (size_t layer = 0; layer < caches.size(); ++layer) {
      // Each layer keeps a list of caches, and the mixer's is at index 0.
      auto* batchMamba =
          dynamic_cast<MambaCache*>((*dynamic_cast<CacheList*>(caches[layer].get()))[0].get());
      auto* aloneMamba =
          dynamic_cast<MambaCache*>((*dynamic_cast<CacheList*>(alone[layer].get()))[0].get());
      ASSERT_TRUE(batchMamba && aloneMamba);
      for (int slot = 0; slot < 2; ++slot) {
        auto mine = (*batchMamba)[slot], own = (*aloneMamba)[slot];
        // Both slots must have been filled by the forward before they are dereferenced.
        ASSERT_TRUE(mine && own);
        auto shape = mine->shape();
        // The slice keeps every axis whole except the first, where it picks row r. The result has
        // a batch of one, like the state from the run alone.
        mx::Shape start(shape.size(), 0), stop = shape;
        start[0] = r;
        stop[0] = r + 1;
        EXPECT_LT(maxAbsDifference(mx::slice(*mine, start, stop), *own), 1e-4f)
            << "layer " << layer << " slot " << slot;
      }
    }
  }
}

}  // namespace
}  // namespace corlith
