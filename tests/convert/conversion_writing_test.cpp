// Writing a converted model: shards by byte limit, their names, the index, the metadata, the
// quantization in config.json, and removing old weight files.
#include <gtest/gtest.h>
#include <mlx/io.h>
#include <mlx/ops.h>

#include "convert/conversion_fixture.h"
#include "platform/json/json.h"
#include "runtime/loading/convert/model_conversion_error.h"
#include "runtime/loading/convert/model_conversion_writing.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/nn/linear.h"
#include "support/model_folder.h"
#include "support/read_file.h"

namespace corlith {
namespace {

namespace fs = std::filesystem;
namespace mx = mlx::core;
using Decision = ModelConversionQuantizationDecision;

// Tensors of 3, 3 and 4 bytes.
nn::NamedArrays threeThreeFour() {
  // Each element is one uint8 byte, so the shape is also the size in bytes. The sum, 3 + 3 + 4 =
  // 10, is the total_size that the index tests below expect.
  return {{"a", mx::zeros({3}, mx::uint8)},
          {"b", mx::zeros({3}, mx::uint8)},
          {"c", mx::zeros({4}, mx::uint8)}};
}

// Keeps just the tensor names of each shard, in the shard's own iteration order, so one comparison
// checks the grouping, the order of the shards and the order inside them.
std::vector<std::vector<std::string>> names(const std::vector<nn::NamedArrays>& shards) {
  std::vector<std::vector<std::string>> out;
  for (const auto& shard : shards) {
    out.emplace_back();
    for (const auto& [name, a] : shard) out.back().push_back(name);
  }
  return out;
}

TEST(ModelConversionShards, ByLimit) {
  using Names = std::vector<std::vector<std::string>>;
  // The limit is inclusive: a and b fill 6 bytes exactly and stay together, while c would bring
  // the shard to 10.
  EXPECT_EQ(names(makeModelConversionShards(threeThreeFour(), 6)), (Names{{"a", "b"}, {"c"}}));
  EXPECT_EQ(names(makeModelConversionShards(threeThreeFour(), 10)), (Names{{"a", "b", "c"}}));
  // A tensor larger than the limit is neither split nor refused; it gets a shard of its own, which
  // then exceeds the limit.
  EXPECT_EQ(names(makeModelConversionShards(threeThreeFour(), 2)),
            (Names{{"a"}, {"b"}, {"c"}}));  // each alone
  // One byte is left after a and b, and c needs four (6 + 4 = 10 > 7), so a new shard starts.
  EXPECT_EQ(names(makeModelConversionShards(threeThreeFour(), 7)), (Names{{"a", "b"}, {"c"}}));
  // No tensors give no shards at all, not one empty shard.
  EXPECT_TRUE(makeModelConversionShards({}, 1).empty());
  for (int64_t bad : {int64_t(0), int64_t(-1)}) {
    try {
      makeModelConversionShards(threeThreeFour(), bad);
      // ADD_FAILURE records the missing exception and lets the loop go on to the next bad value;
      // FAIL would return from the test.
      ADD_FAILURE() << bad;
    } catch (const ModelConversionError& e) {
      EXPECT_EQ(e, ModelConversionError::invalidShardSize(bad));
      EXPECT_EQ(e.message(),
                "Shard size must be greater than zero, got " + std::to_string(bad) + ".");
    }
  }
}

TEST(ModelConversionShards, Names) {
  // A single shard drops the numbering and takes the plain name; numbers start at 1, not 0.
  EXPECT_EQ(modelConversionShardName(1, 1), "model.safetensors");
  EXPECT_EQ(modelConversionShardName(1, 2), "model-00001-of-00002.safetensors");
  EXPECT_EQ(modelConversionShardName(2, 3), "model-00002-of-00003.safetensors");
  // Five digits are a minimum width: 12 is padded to 00012, while 123456 keeps all six digits and
  // is not cut.
  EXPECT_EQ(modelConversionShardName(12, 123456), "model-00012-of-123456.safetensors");
}

TEST(SaveModelConversionWeights, TwoShardsAndTheIndex) {
  test_support::ScratchFolder scratch;
  // "format" is given as "pt" on purpose: the check on the loaded metadata shows that the writer
  // replaces it with "mlx" and passes "kind" through unchanged.
  auto files = saveModelConversionWeights(threeThreeFour(), scratch.path(), 6,
                                          {{"format", "pt"}, {"kind", "x"}});
  EXPECT_EQ(files, (std::vector<fs::path>{scratch / "model-00001-of-00002.safetensors",
                                          scratch / "model-00002-of-00002.safetensors"}));
  auto [first, metadata] = mx::load_safetensors(files[0].string());
  EXPECT_EQ(first.size(), 2u);
  EXPECT_EQ(metadata,
            (std::unordered_map<std::string, std::string>{{"format", "mlx"}, {"kind", "x"}}));
  auto index = readJSON5File(scratch / "model.safetensors.index.json");
  // total_size counts tensor bytes (10), not the sizes of the files, which also hold a safetensors
  // header. writeJSON gives the compact form here; the indentation on disk is checked separately
  // on the raw text.
  EXPECT_EQ(writeJSON(index),
            R"({"metadata":{"total_size":10},"weight_map":{"a":"model-00001-of-00002.safetensors",)"
            R"("b":"model-00001-of-00002.safetensors","c":"model-00002-of-00002.safetensors"}})");
  // Pretty-printed.
  EXPECT_NE(
      test_support::readFile(scratch / "model.safetensors.index.json").find("\n  \"metadata\""),
      std::string::npos);
}

TEST(SaveModelConversionWeights, OneShardIsModelSafetensorsWithAnIndex) {
  test_support::ScratchFolder scratch;
  auto files = saveModelConversionWeights(threeThreeFour(), scratch.path(), 10);
  EXPECT_EQ(files, std::vector<fs::path>{scratch / "model.safetensors"});
  // The index is written even when one file holds everything, so a reader that looks tensors up
  // through weight_map works for both layouts.
  auto index = readJSON5File(scratch / "model.safetensors.index.json");
  EXPECT_EQ(index["metadata"]["total_size"].asInt(), 10);
  EXPECT_EQ(index["weight_map"]["c"].asString(), "model.safetensors");
}

TEST(SaveModelConversionWeights, BadLimitWritesNothing) {
  test_support::ScratchFolder scratch;
  EXPECT_THROW(saveModelConversionWeights(threeThreeFour(), scratch.path(), 0),
               ModelConversionError);
  // The limit is checked before anything is written, so a refused call leaves the folder as it
  // was.
  EXPECT_TRUE(fs::is_empty(scratch.path()));
}

// A model that also implements the metadata interface. The interface is optional: the test below
// passes a plain nn::Linear, which lacks it, to the same function.
struct WithMetadata : BaseLanguageModel, ModelConversionMetadataProvider {
  StringMap modelConversionMetadata() const override {
    return {{"format", "custom"}, {"family", "tiny"}};
  }
};

TEST(ModelConversionSafetensorsMetadata, FormatIsAlwaysMLX) {
  WithMetadata provider;
  // The provider's own "format" loses to "mlx", while its other keys are kept.
  EXPECT_EQ(modelConversionSafetensorsMetadata(provider),
            (StringMap{{"format", "mlx"}, {"family", "tiny"}}));
  nn::Linear plain(4, 4);
  EXPECT_EQ(modelConversionSafetensorsMetadata(plain), (StringMap{{"format", "mlx"}}));
}

TEST(UpdateModelConfigWithQuantization, DefaultAndPerLayerEntries) {
  test_support::ScratchFolder scratch;
  // The source is JSON5 (bare keys, single quotes, a comment, a trailing comma) and holds an old
  // "quantization" that is not even an object. The update has to read the first and replace the
  // second.
  test_support::writeText(scratch / "config.json",
                          "{model_type: 'llama', // JSON5\n hidden_size: 64, quantization: 1,}");
  // One layer for each kind of decision: settings of its own, skipped, the default settings, and
  // q4Zero with bits and group size left open.
  std::map<std::string, Decision> layers = {
      {"model.embed_tokens",
       Decision::quantize(ModelConversionQuantization{8, 64, QuantizationMode::affine})},
      {"lm_head", Decision::skip()},
      {"model.layers.0.mlp", Decision::quantize()},
      {"model.layers.1.mlp", Decision::quantize(ModelConversionQuantization{
                                 std::nullopt, std::nullopt, QuantizationMode::affine,
                                 ModelConversionQuantizationCalibration::q4Zero})},
  };
  updateModelConfigWithQuantization(
      scratch.path(), ModelConversionQuantization{4, 64, QuantizationMode::affine}, layers);
  auto text = test_support::readFile(scratch / "config.json");
  auto config = parseJSON(text);
  // Layer entries sit in the same object as the default settings. A skipped layer is written as
  // false, and one that takes the default is written out in full. The q4Zero layer resolves its
  // open values to 4 bits and groups of 32, not to the default's 64.
  std::string expected = R"({"bits":4,"group_size":64,"lm_head":false,"mode":"affine",)"
                         R"("model.embed_tokens":{"bits":8,"group_size":64,"mode":"affine"},)"
                         R"("model.layers.0.mlp":{"bits":4,"group_size":64,"mode":"affine"},)"
                         R"("model.layers.1.mlp":{"bits":4,"group_size":32,"mode":"affine"}})";
  EXPECT_EQ(writeJSON(config["quantization"], {.sortKeys = true}), expected);
  // The same object is stored under both keys, so readers of either one see the same settings.
  EXPECT_EQ(config["quantization"], config["quantization_config"]);
  EXPECT_EQ(config["model_type"].asString(), "llama");
  EXPECT_EQ(config["hidden_size"].asInt(), 64);
  // Pretty-printed, keys sorted.
  EXPECT_LT(text.find("\"hidden_size\""), text.find("\"model_type\""));
  EXPECT_NE(text.find("\n  \"hidden_size\": 64"), std::string::npos);
}

TEST(UpdateModelConfigWithQuantization, BitsFormAndMissingOrBrokenFiles) {
  test_support::ScratchFolder scratch;
  // A folder without config.json is accepted, and no file is created for it.
  EXPECT_NO_THROW(updateModelConfigWithQuantization(scratch.path(), std::nullopt, std::nullopt,
                                                    QuantizationMode::nvfp4));
  EXPECT_FALSE(fs::exists(scratch / "config.json"));
  test_support::writeText(scratch / "config.json", "{}");
  updateModelConfigWithQuantization(scratch.path(), std::nullopt, std::nullopt,
                                    QuantizationMode::nvfp4);
  // With bits and group size both left open, the mode decides them: nvfp4 gives 4 bits and groups
  // of 16.
  EXPECT_EQ(writeJSON(readJSON5File(scratch / "config.json")["quantization"]),
            R"({"bits":4,"group_size":16,"mode":"nvfp4"})");
  test_support::writeText(scratch / "config.json", "{broken");
  EXPECT_ANY_THROW(
      updateModelConfigWithQuantization(scratch.path(), 4, 64, QuantizationMode::affine));
  // The file is parsed before it is written, so a parse error leaves the old text in place byte
  // for byte.
  EXPECT_EQ(test_support::readFile(scratch / "config.json"), "{broken");
}

TEST(RemoveExistingModelWeights, WeightsAndIndexesOnly) {
  test_support::ScratchFolder scratch;
  // The index name is in mixed case and is still removed: unlike the extension test, the index
  // test ignores case.
  for (const char* name : {"model-00001-of-00002.safetensors", "Model.Safetensors.Index.JSON",
                           "config.json", "weights.SAFETENSORS", "notes.txt"})
    test_support::writeText(scratch / name, "x");
  fs::create_directories(scratch / "sub.safetensors");
  removeExistingModelWeights(scratch.path());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(scratch.path()))
    left.push_back(e.path().filename().string());
  // directory_iterator gives entries in no specified order, so the names are sorted before the
  // comparison.
  std::sort(left.begin(), left.end());
  // The extension test is exact: "weights.SAFETENSORS" stays; folders stay.
  EXPECT_EQ(left, (std::vector<std::string>{"config.json", "notes.txt", "sub.safetensors",
                                            "weights.SAFETENSORS"}));
  // A folder that does not exist counts as having nothing to remove.
  EXPECT_NO_THROW(removeExistingModelWeights(scratch / "missing"));
}

}  // namespace
}  // namespace corlith
