// The conversion recipe: the embedding and the output head at 8 bits under a 4-bit default (6
// where they hold most of the weights), written as per-layer entries that load back to the model
// converted in memory; settings by role and path pattern; a tied head's settings on the
// embedding it is; names of no layer.
#include <gtest/gtest.h>
#include <mlx/io.h>
#include <mlx/ops.h>

#include <functional>
#include <unordered_map>

#include "convert/conversion_fixture.h"
#include "models/text_model_loading.h"
#include "platform/json/json.h"
#include "runtime/loading/convert/model_conversion.h"
#include "runtime/loading/convert/model_conversion_error.h"
#include "runtime/loading/convert/model_conversion_recipe.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/nn/embedding.h"
#include "support/model_folder.h"
#include "support/read_file.h"

namespace corlith {
namespace {

namespace fs = std::filesystem;
namespace mx = mlx::core;

using convert_test::someTokens;

std::string quantizationOf(const fs::path& folder) {
  return writeJSON(readJSON5File(folder / "config.json")["quantization"], {.sortKeys = true});
}

const std::string k8 = R"({"bits":8,"group_size":64,"mode":"affine"})";

int64_t valueCount(const std::unordered_map<std::string, mx::array>& arrays) {
  int64_t count = 0;
  for (const auto& [name, a] : arrays) count += static_cast<int64_t>(a.size());
  return count;
}

// Tied (the head is the embedding), untied, and Gemma 3's head copied from the embedding: the
// default 4-bit recipe writes the embedding and head at 8 bits as per-layer entries; a model that
// is mostly embedding gets them at 6 bits in 64-wide groups and 32-wide groups elsewhere. Either
// way the folder loads to exactly the logits of the model as converted in memory (Gemma 3's
// copied head is not converted in memory: it loads as the quantized embedding, pinned in
// text_model_conversion_test.cpp).
TEST(ConvertRecipe, DefaultFourBitsKeepsTheEmbeddingAndHeadApartAndLoadsToTheSameLogits) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> write;
    std::string quantization;
    int embeddingBits = 8, embeddingGroupSize = 64, layerGroupSize = 64;
    bool embeddingHeavy = false;
    bool headConvertedInMemory = true;
  };
  const std::string k6 = R"({"bits":6,"group_size":64,"mode":"affine"})";
  const Case cases[] = {
      {"llama_tied", [](const fs::path& f) { convert_test::writeSourceFolder("llama_tied", f); },
       R"({"bits":4,"group_size":64,"mode":"affine","model.embed_tokens":)" + k8 + "}"},
      {"llama_untied",
       [](const fs::path& f) { convert_test::writeSourceFolder("llama_untied_llama3_rope", f); },
       R"({"bits":4,"group_size":64,"lm_head":)" + k8 +
           R"(,"mode":"affine","model.embed_tokens":)" + k8 + "}"},
      {"gemma3_copied_head",
       [](const fs::path& f) { convert_test::copyHubFolder("gemma3_text_layers", f); },
       R"({"bits":4,"group_size":64,"lm_head":)" + k8 +
           R"(,"mode":"affine","model.embed_tokens":)" + k8 + "}",
       8, 64, 64, false, false},
      {"vocab_heavy_tied",
       [](const fs::path& f) { convert_test::copyHubFolder("llama_vocab_heavy_tied", f); },
       R"({"bits":4,"group_size":32,"mode":"affine","model.embed_tokens":)" + k6 + "}", 6, 64, 32,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ScratchFolder scratch;
    c.write(scratch / "source");
    auto model = convert_test::buildModel(scratch / "source");
    ModelConversionOptions options;
    options.recipe = ModelConversionRecipe{};
    auto result = convert(scratch / "source", std::nullopt, *model, scratch / "out", options);
    EXPECT_EQ(quantizationOf(scratch / "out"), c.quantization);
    auto [written, metadata] = mx::load_safetensors(result.weightsURL.string());
    // Each row of 64 values packs into 64 * bits / 32 words.
    EXPECT_EQ(written.at("model.embed_tokens.weight").shape(-1), 2 * c.embeddingBits);
    EXPECT_EQ(written.at("model.embed_tokens.scales").shape(-1), 64 / c.embeddingGroupSize);
    EXPECT_EQ(written.at("model.layers.0.self_attn.q_proj.weight").shape(-1), 8);
    EXPECT_EQ(written.at("model.layers.0.self_attn.q_proj.scales").shape(-1),
              64 / c.layerGroupSize);

    auto loaded = loadTextModel(scratch / "out");
    auto embedding = std::dynamic_pointer_cast<nn::QuantizedEmbedding>(
        loaded.model->moduleAt("model.embed_tokens"));
    ASSERT_NE(embedding, nullptr);
    EXPECT_EQ(embedding->bits, c.embeddingBits);
    EXPECT_EQ(embedding->groupSize, c.embeddingGroupSize);
    auto tokens = someTokens();
    if (c.headConvertedInMemory) {
      EXPECT_TRUE(mx::array_equal(loaded.model->callAsFunction(tokens, {}),
                                  model->callAsFunction(tokens, {}))
                      .item<bool>());
    }
    EXPECT_EQ(result.quantization,
              (ModelConversionQuantization{4, c.layerGroupSize, QuantizationMode::affine}));
    EXPECT_EQ(result.weightBytes, [&] {
      int64_t bytes = 0;
      for (const auto& [name, a] : written) bytes += static_cast<int64_t>(a.nbytes());
      return bytes;
    }());
    // The share that decided it: the tied embedding's values among all of the source's.
    EXPECT_EQ(result.embeddingHeavyShare.has_value(), c.embeddingHeavy);
    if (c.embeddingHeavy) {
      auto [source, sourceMetadata] =
          mx::load_safetensors((scratch / "source" / "model.safetensors").string());
      EXPECT_DOUBLE_EQ(
          *result.embeddingHeavyShare,
          double(source.at("model.embed_tokens.weight").size()) / double(valueCount(source)));
      EXPECT_GT(*result.embeddingHeavyShare, 0.5);
    }
  }
}

struct RecipeCase {
  std::string label;
  std::string tiny;
  ModelConversionQuantization quantization;
  ModelConversionRecipe recipe;
  std::string expected;  // config.json's "quantization", sorted
  bool hub = false;      // `tiny` names a folder of tests/hub_folders/data
};

class ConvertRecipeSettings : public ::testing::TestWithParam<RecipeCase> {};

TEST_P(ConvertRecipeSettings, AreWrittenAsPerLayerEntries) {
  const auto& c = GetParam();
  test_support::ScratchFolder scratch;
  if (c.hub)
    convert_test::copyHubFolder(c.tiny, scratch / "source");
  else
    convert_test::writeSourceFolder(c.tiny, scratch / "source");
  auto model = convert_test::buildModel(scratch / "source");
  ModelConversionOptions options;
  options.quantization = c.quantization;
  options.recipe = c.recipe;
  convert(scratch / "source", std::nullopt, *model, scratch / "out", options);
  EXPECT_EQ(quantizationOf(scratch / "out"), c.expected);
  // Every entry loads as written.
  auto loaded = loadTextModel(scratch / "out");
  EXPECT_EQ(loaded.model->callAsFunction(someTokens(), {}).shape(-1),
            readJSON5File(scratch / "source" / "config.json")["vocab_size"].asInt());
}

using Q = ModelConversionQuantization;
using P = ModelConversionLayerPrecision;
const std::string k4g32 = R"({"bits":4,"group_size":32,"mode":"affine"})";

INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertRecipeSettings,
    ::testing::Values(
        // 8 bits and above: nothing kept apart.
        RecipeCase{"EightBitDefault",
                   "llama_untied_llama3_rope",
                   Q{8, 32},
                   {},
                   R"({"bits":8,"group_size":32,"mode":"affine"})"},
        // Role settings, then patterns (later ones win), then skipped paths.
        RecipeCase{
            "RolesPatternsAndSkips",
            "llama_untied_llama3_rope",
            Q{4, 32},
            {.embeddingPrecision = P{6},
             .headPrecision = P{std::nullopt},
             .layerRules = {{"model.layers.*.mlp.*", P{8}}, {"model.layers.1.mlp.up_proj", P{4}}},
             .skippedLayers = {"model.layers.0.self_attn.o_proj"}},
            R"({"bits":4,"group_size":32,"lm_head":false,"mode":"affine",)"
            R"("model.embed_tokens":{"bits":6,"group_size":32,"mode":"affine"},)"
            R"("model.layers.0.mlp.down_proj":{"bits":8,"group_size":32,"mode":"affine"},)"
            R"("model.layers.0.mlp.gate_proj":{"bits":8,"group_size":32,"mode":"affine"},)"
            R"("model.layers.0.mlp.up_proj":{"bits":8,"group_size":32,"mode":"affine"},)"
            R"("model.layers.0.self_attn.o_proj":false,)"
            R"("model.layers.1.mlp.down_proj":{"bits":8,"group_size":32,"mode":"affine"},)"
            R"("model.layers.1.mlp.gate_proj":{"bits":8,"group_size":32,"mode":"affine"}})"},
        // The head of a tied model is its embedding: the head's bits are the embedding's.
        RecipeCase{"TiedHeadBitsGoToTheEmbedding",
                   "llama_tied",
                   Q{4, 32},
                   {.embeddingPrecision = P{8}, .headPrecision = P{6}},
                   R"({"bits":4,"group_size":32,"mode":"affine",)"
                   R"("model.embed_tokens":{"bits":6,"group_size":32,"mode":"affine"}})"},
        // Skipping the head of a tied model keeps the embedding at full precision.
        RecipeCase{"TiedHeadSkipKeepsTheEmbedding",
                   "llama_tied",
                   Q{4, 32},
                   {.skippedLayers = {"lm_head"}},
                   R"({"bits":4,"group_size":32,"mode":"affine","model.embed_tokens":false})"},
        // Embedding and head at the default's bits: the plain 4-bit folder.
        RecipeCase{"EverythingAtFourBits",
                   "llama_untied_llama3_rope",
                   Q{4, 32},
                   {.embeddingPrecision = P{4}, .headPrecision = P{4}},
                   k4g32},
        // q4Zero: the kept layers use its 32-wide groups.
        RecipeCase{"Q4Zero",
                   "llama_tied",
                   Q{std::nullopt, std::nullopt, QuantizationMode::affine,
                     ModelConversionQuantizationCalibration::q4Zero},
                   {},
                   R"({"bits":4,"group_size":32,"mode":"affine",)"
                   R"("model.embed_tokens":{"bits":8,"group_size":32,"mode":"affine"}})"},
        // A setting with its own group size; the 96-wide down projections divide into 32.
        RecipeCase{
            "GroupSizeOfASetting",
            "llama_untied_llama3_rope",
            Q{4, 64},
            {.embeddingPrecision = P{4, 32}, .layerRules = {{"model.layers.*.mlp.*", P{8, 32}}}},
            R"({"bits":4,"group_size":64,"lm_head":)" + k8 +
                R"(,"mode":"affine",)"
                R"("model.embed_tokens":)" +
                k4g32 +
                ","
                R"("model.layers.0.mlp.down_proj":{"bits":8,"group_size":32,"mode":"affine"},)"
                R"("model.layers.0.mlp.gate_proj":{"bits":8,"group_size":32,"mode":"affine"},)"
                R"("model.layers.0.mlp.up_proj":{"bits":8,"group_size":32,"mode":"affine"},)"
                R"("model.layers.1.mlp.down_proj":{"bits":8,"group_size":32,"mode":"affine"},)"
                R"("model.layers.1.mlp.gate_proj":{"bits":8,"group_size":32,"mode":"affine"},)"
                R"("model.layers.1.mlp.up_proj":{"bits":8,"group_size":32,"mode":"affine"}})"},
        // Mostly embedding: a group size asked for stays, the embedding still at 6 bits...
        RecipeCase{"VocabHeavyKeepsAGroupSizeAsked",
                   "llama_vocab_heavy_tied",
                   Q{4, 64},
                   {},
                   R"({"bits":4,"group_size":64,"mode":"affine",)"
                   R"("model.embed_tokens":{"bits":6,"group_size":64,"mode":"affine"}})",
                   true},
        // ... bits asked for the embedding are what it gets, in the default's groups...
        RecipeCase{"VocabHeavyEmbeddingAskedForEightBits",
                   "llama_vocab_heavy_tied",
                   Q{},
                   {.embeddingPrecision = P{8}},
                   R"({"bits":4,"group_size":32,"mode":"affine",)"
                   R"("model.embed_tokens":{"bits":8,"group_size":32,"mode":"affine"}})",
                   true},
        // ... q4Zero keeps its 32-wide groups ...
        RecipeCase{"VocabHeavyQ4Zero",
                   "llama_vocab_heavy_tied",
                   Q{std::nullopt, std::nullopt, QuantizationMode::affine,
                     ModelConversionQuantizationCalibration::q4Zero},
                   {},
                   R"({"bits":4,"group_size":32,"mode":"affine",)"
                   R"("model.embed_tokens":{"bits":6,"group_size":32,"mode":"affine"}})",
                   true},
        // ... groups of 64 only where they divide the width (32 here) ...
        RecipeCase{
            "VocabHeavyNarrowRowsTakeTheDefaultsGroups",
            "apertus_llama3",
            Q{},
            {},
            R"({"bits":4,"group_size":32,"lm_head":{"bits":6,"group_size":32,"mode":"affine"},)"
            R"("mode":"affine","model.embed_tokens":{"bits":6,"group_size":32,"mode":"affine"}})",
            true},
        // ... and from 6 bits up the embedding keeps 8 as for any model.
        RecipeCase{"VocabHeavySixBitDefault",
                   "llama_vocab_heavy_tied",
                   Q{6},
                   {},
                   R"({"bits":6,"group_size":64,"mode":"affine",)"
                   R"("model.embed_tokens":)" +
                       k8 + "}",
                   true}),
    [](const auto& info) { return info.param.label; });

TEST(ConvertRecipe, NamesOfNoLayerAreRefusedBeforeTheOutputIsTouched) {
  struct Case {
    std::string tiny;
    ModelConversionRecipe recipe;
    std::string named;
  };
  const Case cases[] = {
      {"llama_tied", {.skippedLayers = {"model.layers.7.mlp"}}, "model.layers.7.mlp"},
      // An untied model has a head layer: "lm_head" is only the tied head's name when there is
      // none.
      {"llama_tied", {.skippedLayers = {"model.lm_head"}}, "model.lm_head"},
      {"llama_untied_llama3_rope",
       {.layerRules = {{"model.layers.*.attn.*", P{8}}}},
       "model.layers.*.attn.*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    test_support::ScratchFolder scratch;
    convert_test::writeSourceFolder(c.tiny, scratch / "source");
    fs::create_directories(scratch / "out");
    test_support::writeText(scratch / "out" / "keep.txt", "old");
    auto model = convert_test::buildModel(scratch / "source");
    ModelConversionOptions options;
    options.overwriteExistingOutput = true;
    options.recipe = c.recipe;
    try {
      convert(scratch / "source", std::nullopt, *model, scratch / "out", options);
      ADD_FAILURE() << "no error";
    } catch (const ModelConversionError& e) {
      EXPECT_EQ(e, ModelConversionError::layerNotFound(c.named));
      EXPECT_TRUE(e.message().starts_with("No layer of the model is at " + c.named + " "))
          << e.message();
    }
    EXPECT_EQ(test_support::readFile(scratch / "out" / "keep.txt"), "old");
  }
}

TEST(ConvertRecipe, RolesAreFoundByShape) {
  test_support::ScratchFolder scratch;
  convert_test::writeSourceFolder("llama_untied_llama3_rope", scratch / "untied");
  convert_test::writeSourceFolder("llama_tied", scratch / "tied");
  auto untied = modelConversionLayerRoles(*convert_test::buildModel(scratch / "untied"));
  EXPECT_EQ(untied.embeddings, std::set<std::string>{"model.embed_tokens"});
  EXPECT_EQ(untied.heads, std::set<std::string>{"lm_head"});
  EXPECT_FALSE(untied.embeddingAsHead);
  auto tied = modelConversionLayerRoles(*convert_test::buildModel(scratch / "tied"));
  EXPECT_TRUE(tied.heads.empty());
  EXPECT_EQ(tied.embeddingAsHead, "model.embed_tokens");
}

}  // namespace
}  // namespace corlith
