// Whole conversions of tiny float folders: every mode and calibration reloads through the
// loader with logits close to the float model's; sidecars, index, shards and config.json; the
// checks that run before the output is touched; a failed conversion leaves no trace.
#include <gtest/gtest.h>
#include <mlx/io.h>
#include <mlx/ops.h>

#include "convert/conversion_fixture.h"
#include "models/model_type_table.h"
#include "models/text_model_loading.h"
#include "models/tiny_folders.h"
#include "platform/json/json.h"
#include "runtime/loading/convert/model_conversion.h"
#include "runtime/loading/convert/model_conversion_error.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/nn/embedding.h"
#include "runtime/nn/linear.h"
#include "support/model_folder.h"
#include "support/read_file.h"

namespace corlith {
namespace {

namespace fs = std::filesystem;
namespace mx = mlx::core;
using convert_test::promptLogits;
using test_models::maxAbsDifference;
using Calibration = ModelConversionQuantizationCalibration;

using convert_test::buildModel;

// `quantization` is what the caller asks for, and the fields after it are what must be recorded.
// Where the request leaves bits or group size empty, the case therefore checks the mode's default.
struct RoundTrip {
  std::string label;
  // Names both the folder the source is made from and the prompt for the logits, so the two always
  // match.
  std::string tiny;
  ModelConversionQuantization quantization;
  // Expected "quantization" object of config.json (default keys only).
  int bits;
  int groupSize;
  std::string mode;
  // Largest |logit - float logit| allowed (about twice what each mode shows; the float
  // logits of these folders lie within ±0.9, ±1.7 for llama_tied).
  float tolerance;
};

class ConvertRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(ConvertRoundTrip, ReloadsWithLogitsNearTheFloatModel) {
  const auto& c = GetParam();
  test_support::ScratchFolder scratch;
  auto source = scratch / "source";
  convert_test::writeSourceFolder(c.tiny, source);
  auto output = scratch / "out";

  // The object has the right structure but not the folder's weights; convert installs those from
  // `source`.
  auto model = buildModel(source);
  ModelConversionOptions options;
  options.quantization = c.quantization;
  auto result = convert(source, std::nullopt, *model, output, options);
  EXPECT_EQ(result.outputDirectory, output);
  // The default shard limit is not reached by these small models, so one file without a shard
  // number is expected.
  ASSERT_EQ(result.weightsURLs, std::vector<fs::path>{output / "model.safetensors"});

  auto config = readJSON5File(output / "config.json");
  ASSERT_TRUE(config.asObject().contains("quantization"));
  // The same object is written under both names, so a reader that knows either one finds the
  // settings.
  EXPECT_EQ(config["quantization"], config["quantization_config"]);
  EXPECT_EQ(config["quantization"]["bits"].asInt(), c.bits);
  EXPECT_EQ(config["quantization"]["group_size"].asInt(), c.groupSize);
  EXPECT_EQ(config["quantization"]["mode"].asString(), c.mode);

  auto original = loadTextModel(source);
  auto converted = loadTextModel(output);
  // The source and the output both go through the ordinary loader and run the same prompt, so the
  // difference covers writing and reading back as well as rounding.
  auto reference = promptLogits(*original.model, c.tiny);
  auto logits = promptLogits(*converted.model, c.tiny);
  float error = maxAbsDifference(logits, reference);
  EXPECT_LT(error, c.tolerance) << c.label;
  // A difference of exactly zero would mean that float weights were written, which the upper bound
  // alone would let through.
  EXPECT_GT(error, 0.0f) << "the weights were not quantized";
  // The reloaded layers are quantized layers with the recorded settings.
  auto qProj = converted.model->moduleAt("model.layers.0.self_attn.q_proj");
  // The shared pointer in qProj keeps the layer alive while the raw pointer is used.
  auto* quantized = dynamic_cast<nn::QuantizedLinear*>(qProj.get());
  ASSERT_NE(quantized, nullptr);
  EXPECT_EQ(quantized->bits, c.bits);
  EXPECT_EQ(quantized->groupSize, c.groupSize);
  EXPECT_EQ(quantized->mode, c.mode);
}

// An empty bits or group size leaves the choice to the mode.
ModelConversionQuantization q(std::optional<int> bits, std::optional<int> groupSize,
                              QuantizationMode mode,
                              Calibration calibration = Calibration::standard) {
  return {bits, groupSize, mode, calibration};
}

// The defaults seen here are 4 bits in groups of 64 for affine, 4 and 32 for mxfp4, 8 and 32 for
// mxfp8, and 4 and 16 for nvfp4. The q4Zero calibration moves the affine group size to 32 but is
// still recorded as plain "affine", so the loader needs no knowledge of it. Eight affine bits get
// a tolerance ten times tighter than four.
INSTANTIATE_TEST_SUITE_P(
    Modes, ConvertRoundTrip,
    ::testing::Values(
        RoundTrip{"affine4", "llama_untied_llama3_rope",
                  q(std::nullopt, std::nullopt, QuantizationMode::affine), 4, 64, "affine", 0.15f},
        RoundTrip{"affine8", "llama_untied_llama3_rope",
                  q(8, std::nullopt, QuantizationMode::affine), 8, 64, "affine", 0.015f},
        RoundTrip{"affine4g32", "qwen3_untied", q(4, 32, QuantizationMode::affine), 4, 32, "affine",
                  0.3f},
        RoundTrip{"mxfp4", "qwen3_untied", q(std::nullopt, std::nullopt, QuantizationMode::mxfp4),
                  4, 32, "mxfp4", 0.6f},
        RoundTrip{"mxfp8", "qwen3_untied", q(std::nullopt, std::nullopt, QuantizationMode::mxfp8),
                  8, 32, "mxfp8", 0.12f},
        RoundTrip{"nvfp4", "llama_tied", q(std::nullopt, std::nullopt, QuantizationMode::nvfp4), 4,
                  16, "nvfp4", 0.4f},
        RoundTrip{"q4Zero", "llama_tied",
                  q(std::nullopt, std::nullopt, QuantizationMode::affine, Calibration::q4Zero), 4,
                  32, "affine", 0.3f}),
    [](const auto& info) { return info.param.label; });

// --- layout of the output ---------------------------------------------------------------

using convert_test::listing;

TEST(Convert, WritesWeightsIndexSidecarsAndConfigAndReportsEachStage) {
  test_support::ScratchFolder scratch;
  auto source = scratch / "source";
  convert_test::writeSourceFolder("llama_tied", source);
  auto model = buildModel(source);
  // A report without a message announces a new stage and goes here; one with a message tells how
  // far that stage has come and goes into `within`.
  std::vector<ModelConversionStage> stages;
  std::vector<std::string> within;  // the share done within a stage
  ModelConversionOptions options;
  auto result = convert(source, std::nullopt, *model, scratch / "out", options,
                        [&](const ModelConversionProgress& p) {
                          // The fraction and the message must be set together or not at all.
                          // ASSERT returns from the callback and not from the test, which is
                          // allowed because the callback returns void.
                          ASSERT_EQ(p.fractionCompleted.has_value(), p.message.has_value());
                          if (!p.message) {
                            stages.push_back(p.stage);
                            return;
                          }
                          // A share must belong to the stage announced last. This reads the back
                          // of the list, so a stage has to be announced before its first share.
                          EXPECT_EQ(p.stage, stages.back());
                          // Cutting the number to four characters truncates it: 1/13 prints as
                          // 0.076923 and becomes "0.07", not "0.08".
                          within.push_back(stageName(p.stage) + " " +
                                           std::to_string(*p.fractionCompleted).substr(0, 4) + " " +
                                           *p.message);
                        });
  using S = ModelConversionStage;
  // The vector also fixes the order: the sidecars are copied before the weights are loaded, and
  // the configuration is updated last.
  EXPECT_EQ(stages, (std::vector<S>{S::copyingFiles, S::loadingWeights, S::quantizing,
                                    S::savingWeights, S::updatingConfiguration}));
  // Two layers of seven linear layers each, less the down projections, plus the embedding.
  ASSERT_EQ(within.size(), 13u + 1);
  // Two layers of seven make 14; less two down projections and plus the embedding that leaves 13
  // quantized layers. They fill entries 0 to 12, and the one saved file adds entry 13.
  EXPECT_EQ(within.front(), "quantizing 0.07 1 of 13 layers");
  EXPECT_EQ(within[12], "quantizing 1.00 13 of 13 layers");
  // The text after the comma is left out of the comparison, so the test does not depend on how it
  // is worded.
  EXPECT_TRUE(within.back().starts_with("savingWeights 1.00 1 of 1 files, ")) << within.back();
  // Sidecars by extension; no README.md, no subfolder, nothing left beside the output.
  EXPECT_EQ(listing(scratch / "out"),
            (std::vector<std::string>{"chat_template.jinja", "config.json", "merges.txt",
                                      "model.safetensors", "model.safetensors.index.json",
                                      "tokenizer.json", "tokenizer_config.json"}));
  EXPECT_EQ(listing(scratch.path()), (std::vector<std::string>{"out", "source"}));
  EXPECT_EQ(test_support::readFile(scratch / "out" / "chat_template.jinja"), "{{ messages }}");

  // The file is read back without the model loader, so the names and sizes below are those really
  // on disk.
  auto [tensors, metadata] = mx::load_safetensors((scratch / "out" / "model.safetensors").string());
  EXPECT_EQ(metadata, (std::unordered_map<std::string, std::string>{{"format", "mlx"}}));
  auto index = readJSON5File(scratch / "out" / "model.safetensors.index.json");
  // total_size counts the bytes of the tensors and not the file's length, which also includes the
  // header.
  int64_t total = 0;
  for (auto& [name, a] : tensors) {
    total += static_cast<int64_t>(a.nbytes());
    EXPECT_EQ(index["weight_map"][name].asString(), "model.safetensors") << name;
  }
  // The loop has found every tensor in the index; equal sizes then rule out index entries for
  // tensors that are not in the file.
  EXPECT_EQ(index["weight_map"].size(), tensors.size());
  EXPECT_EQ(index["metadata"]["total_size"].asInt(), total);
  // Hidden 64, intermediate 96: down_proj's 96 inputs don't divide into groups of 64.
  EXPECT_TRUE(tensors.count("model.layers.0.self_attn.q_proj.scales"));
  // The embedding is quantized too, with its 64 columns forming one group, while the norm further
  // down stays float.
  EXPECT_TRUE(tensors.count("model.embed_tokens.scales"));
  EXPECT_FALSE(tensors.count("model.layers.0.mlp.down_proj.scales"));
  EXPECT_FALSE(tensors.count("model.norm.scales"));

  auto config = readJSON5File(scratch / "out" / "config.json");
  auto sourceConfig = readJSON5File(source / "config.json");
  // The keys of the source must survive with equal values. The output may have more, since the
  // quantization is added to it.
  for (const auto& [key, value] : sourceConfig.asObject()) EXPECT_EQ(config[key], value) << key;
  // The keys are not sorted here, so the text also fixes the order in which they are written.
  EXPECT_EQ(writeJSON(config["quantization"]), R"({"bits":4,"group_size":64,"mode":"affine"})");
}

TEST(Convert, TokenizerFolderFilesReplaceTheModelsButNotItsConfig) {
  test_support::ScratchFolder scratch;
  auto source = scratch / "source";
  convert_test::writeSourceFolder("llama_tied", source);
  auto tokenizer = scratch / "tokenizer";
  fs::create_directories(tokenizer);
  // The model folder's own tokenizer was written with the word "a", so finding "b" in the output
  // proves which of the two files was taken.
  test_support::writeText(tokenizer / "tokenizer.json", convert_test::tokenizerJSON("b"));
  // If this file were copied like the others, the output would claim the type "other" and no
  // longer match its weights.
  test_support::writeText(tokenizer / "config.json", R"({"model_type": "other"})");
  // The source folder has no file of this name, so it shows that files found just in the tokenizer
  // folder are copied as well.
  test_support::writeText(tokenizer / "special_tokens_map.json", "{}");
  auto model = buildModel(source);
  convert(source, tokenizer, *model, scratch / "out", ModelConversionOptions{});
  EXPECT_EQ(test_support::readFile(scratch / "out" / "tokenizer.json"),
            convert_test::tokenizerJSON("b"));
  EXPECT_TRUE(fs::exists(scratch / "out" / "special_tokens_map.json"));
  EXPECT_EQ(readJSON5File(scratch / "out" / "config.json")["model_type"].asString(), "llama");
}

TEST(Convert, SmallShardLimitWritesNumberedShardsThatReloadToTheSameModel) {
  test_support::ScratchFolder scratch;
  auto source = scratch / "source";
  convert_test::writeSourceFolder("llama_tied", source);
  auto single = buildModel(source);
  convert(source, std::nullopt, *single, scratch / "single", ModelConversionOptions{});
  // The second conversion gets a newly built model, so it starts from the same state as the first.
  auto sharded = buildModel(source);
  ModelConversionOptions options;
  // The limit is in bytes, and small enough to split the tiny model into at least three files.
  options.maxShardSize = 20000;
  auto result = convert(source, std::nullopt, *sharded, scratch / "sharded", options);
  ASSERT_GT(result.weightsURLs.size(), 2u);
  auto n = result.weightsURLs.size();
  // The expected names below put four zeros before a single digit, so they hold for fewer than ten
  // shards. With seven, the first would be model-00001-of-00007.safetensors.
  ASSERT_LT(n, 10u);
  auto suffix = "-of-0000" + std::to_string(n) + ".safetensors";
  // weightsURL is the first of the shards, and weightsURLs lists them in the order of their
  // numbers.
  EXPECT_EQ(result.weightsURL, scratch / "sharded" / ("model-00001" + suffix));
  EXPECT_EQ(result.weightsURLs.back(),
            scratch / "sharded" / ("model-0000" + std::to_string(n) + suffix));
  for (const auto& file : result.weightsURLs) {
    auto [tensors, metadata] = mx::load_safetensors(file.string());
    int64_t bytes = 0;
    for (auto& [name, a] : tensors) bytes += static_cast<int64_t>(a.nbytes());
    // A tensor is not split across files, so a shard may exceed the limit when it holds a single
    // tensor that is larger by itself.
    EXPECT_TRUE(bytes <= 20000 || tensors.size() == 1) << file;
  }
  auto a = loadTextModel(scratch / "single");
  auto b = loadTextModel(scratch / "sharded");
  // Sharding just spreads the tensors over files, so the logits must be identical and no tolerance
  // is given.
  EXPECT_EQ(
      maxAbsDifference(promptLogits(*a.model, "llama_tied"), promptLogits(*b.model, "llama_tied")),
      0.0f);
}

TEST(Convert, SkippedLayersStayFloatAndAreRecorded) {
  test_support::ScratchFolder scratch;
  auto source = scratch / "source";
  convert_test::writeSourceFolder("llama_untied_llama3_rope", source);
  auto model = buildModel(source);
  ModelConversionOptions options;
  // The predicate answers per module path in three ways: skip the layer, quantize it with its own
  // settings, or quantize it with those of the options.
  options.quantizationPredicate = [](const std::string& path, const nn::Module&) {
    if (path == "lm_head") return ModelConversionQuantizationDecision::skip();
    if (path == "model.embed_tokens")
      return ModelConversionQuantizationDecision::quantize(
          ModelConversionQuantization{8, 32, QuantizationMode::affine});
    return ModelConversionQuantizationDecision::quantize();
  };
  convert(source, std::nullopt, *model, scratch / "out", options);
  auto config = readJSON5File(scratch / "out" / "config.json");
  // The exceptions are stored by module path beside the defaults: false for a skipped layer, an
  // object for one with its own settings. Layers that follow the defaults get no entry. Sorting
  // the keys makes the text independent of the order of writing.
  EXPECT_EQ(writeJSON(config["quantization"], {.sortKeys = true}),
            R"({"bits":4,"group_size":64,"lm_head":false,"mode":"affine",)"
            R"("model.embed_tokens":{"bits":8,"group_size":32,"mode":"affine"}})");
  auto loaded = loadTextModel(scratch / "out");
  // The loader has to follow the record: a skipped head must come back as something other than a
  // quantized layer.
  EXPECT_EQ(dynamic_cast<nn::QuantizedLinear*>(loaded.model->moduleAt("lm_head").get()), nullptr);
  auto* embed =
      dynamic_cast<nn::QuantizedEmbedding*>(loaded.model->moduleAt("model.embed_tokens").get());
  ASSERT_NE(embed, nullptr);
  EXPECT_EQ(embed->bits, 8);
  EXPECT_EQ(embed->groupSize, 32);
}

// --- checks before anything is written ----------------------------------------------------

struct RefusedCase {
  std::string label;
  // Runs on options that already allow overwriting, so a case states just the setting that makes
  // them invalid.
  std::function<void(ModelConversionOptions&)> change;
  std::string caseName;
  std::string message;  // empty: not compared
};

class ConvertRefuses : public ::testing::TestWithParam<RefusedCase> {};

// An existing output with overwriting allowed: every refusal leaves it as it was.
TEST_P(ConvertRefuses, BeforeTouchingAnExistingOutput) {
  const auto& c = GetParam();
  test_support::ScratchFolder scratch;
  auto source = scratch / "source";
  convert_test::writeSourceFolder("llama_tied", source);
  fs::create_directories(scratch / "out");
  // This file is the witness: if the output were cleared or replaced before the settings are
  // checked, it would be gone.
  test_support::writeText(scratch / "out" / "keep.txt", "old");
  auto model = buildModel(source);
  ModelConversionOptions options;
  options.overwriteExistingOutput = true;
  c.change(options);
  try {
    convert(source, std::nullopt, *model, scratch / "out", options);
    FAIL() << "no error";
  } catch (const ModelConversionError& e) {
    EXPECT_EQ(e.caseName(), c.caseName);
    if (!c.message.empty()) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // The second listing would also show a temporary folder left beside the output.
  EXPECT_EQ(listing(scratch / "out"), std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(listing(scratch.path()), (std::vector<std::string>{"out", "source"}));
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ConvertRefuses,
    ::testing::Values(
        RefusedCase{"shardSizeZero", [](auto& o) { o.maxShardSize = 0; }, "invalidShardSize",
                    "Shard size must be greater than zero, got 0."},
        RefusedCase{"shardSizeNegative", [](auto& o) { o.maxShardSize = -1; }, "invalidShardSize",
                    "Shard size must be greater than zero, got -1."},
        RefusedCase{"q4ZeroWithBits8",
                    [](auto& o) {
                      // q4Zero fixes bits, group size and mode, so asking for 8 bits contradicts
                      // it. The message prints an unset group size as "default".
                      o.quantization.calibration = Calibration::q4Zero;
                      o.quantization.bits = 8;
                    },
                    "incompatibleCalibration",
                    "q4Zero calibration requires bits 4, group size 32, and affine mode, but got "
                    "bits 8, group "
                    "size default, mode affine."},
        RefusedCase{"predicateQ4ZeroWithBits8",
                    [](auto& o) {
                      // Settings that come from the predicate have to pass the same check as those
                      // in the options, and just as early.
                      o.quantizationPredicate = [](const std::string&, const nn::Module&) {
                        return ModelConversionQuantizationDecision::quantize(
                            ModelConversionQuantization{8, std::nullopt, QuantizationMode::affine,
                                                        Calibration::q4Zero});
                      };
                    },
                    "incompatibleCalibration", ""},
        RefusedCase{"groupSizeZero", [](auto& o) { o.quantization.groupSize = 0; },
                    "invalidQuantization",
                    "Cannot quantize with bits default, group size 0, mode affine: bits and group "
                    "size must be "
                    "greater than zero"},
        RefusedCase{"affineBits7", [](auto& o) { o.quantization.bits = 7; }, "invalidQuantization",
                    ""},
        RefusedCase{"predicateAffineBits7",
                    [](auto& o) {
                      // Just one path gets the bad setting, and it is the norm, which is not
                      // quantized even when the answer is to quantize. The check must therefore
                      // look at the answers themselves and not just at the layers that will be
                      // converted.
                      o.quantizationPredicate = [](const std::string& path, const nn::Module&) {
                        if (path != "model.norm")
                          return ModelConversionQuantizationDecision::quantize();
                        return ModelConversionQuantizationDecision::quantize(
                            ModelConversionQuantization{7, 64});
                      };
                    },
                    "invalidQuantization", ""},
        RefusedCase{"mxfp4GroupSize64",
                    [](auto& o) {
                      // 64 is a valid group size for affine, but mxfp4 works in groups of 32.
                      o.quantization.mode = QuantizationMode::mxfp4;
                      o.quantization.groupSize = 64;
                    },
                    "invalidQuantization", ""},
        RefusedCase{"nvfp4GroupSize32",
                    [](auto& o) {
                      // 32 would suit mxfp4, but nvfp4 works in groups of 16, so the check depends
                      // on the mode.
                      o.quantization.mode = QuantizationMode::nvfp4;
                      o.quantization.groupSize = 32;
                    },
                    "invalidQuantization", ""}),
    [](const auto& info) { return info.param.label; });

TEST(Convert, ExistingOutputWithoutOverwriteIsRefused) {
  test_support::ScratchFolder scratch;
  auto source = scratch / "source";
  convert_test::writeSourceFolder("llama_tied", source);
  // The folder is empty; that it exists is enough for the refusal.
  fs::create_directories(scratch / "out");
  auto model = buildModel(source);
  try {
    convert(source, std::nullopt, *model, scratch / "out", ModelConversionOptions{});
    FAIL() << "no error";
  } catch (const ModelConversionError& e) {
    EXPECT_EQ(e, ModelConversionError::outputDirectoryExists(scratch / "out"));
    EXPECT_EQ(e.message(), "Cannot save to " + (scratch / "out").string() +
                               " because it already exists. Delete it, choose a new path, or set "
                               "overwriteExistingOutput.");
  }
}

TEST(Convert, OverwriteReplacesTheOldFolderWhole) {
  test_support::ScratchFolder scratch;
  auto source = scratch / "source";
  convert_test::writeSourceFolder("llama_tied", source);
  // Both a file and a subfolder are planted, since writing over the old folder without removing it
  // would leave them behind. A stale weight file could even be picked up by a later load.
  fs::create_directories(scratch / "out" / "sub");
  test_support::writeText(scratch / "out" / "stale.safetensors", "x");
  auto model = buildModel(source);
  ModelConversionOptions options;
  options.overwriteExistingOutput = true;
  convert(source, std::nullopt, *model, scratch / "out", options);
  EXPECT_FALSE(fs::exists(scratch / "out" / "stale.safetensors"));
  EXPECT_FALSE(fs::exists(scratch / "out" / "sub"));
  EXPECT_TRUE(fs::exists(scratch / "out" / "model.safetensors"));
  EXPECT_EQ(listing(scratch.path()), (std::vector<std::string>{"out", "source"}));
}

TEST(Convert, AFailureWhileWritingLeavesTheOldOutputAndNoPartialFolder) {
  test_support::ScratchFolder scratch;
  auto source = scratch / "source";
  convert_test::writeSourceFolder("llama_tied", source);
  fs::create_directories(scratch / "out");
  test_support::writeText(scratch / "out" / "keep.txt", "old");
  // A model of another shape: installing the folder's weights fails after the sidecars are copied.
  auto other = scratch / "other";
  convert_test::writeSourceFolder("llama_untied_llama3_rope", other);
  auto model = buildModel(other);
  ModelConversionOptions options;
  options.overwriteExistingOutput = true;
  // The error from installing the weights reaches the caller with its own type and is not turned
  // into a ModelConversionError.
  EXPECT_THROW(convert(source, std::nullopt, *model, scratch / "out", options), nn::ModuleError);
  EXPECT_EQ(listing(scratch / "out"), std::vector<std::string>{"keep.txt"});
  // The listing would reveal a partly written folder under some other name, which the check on
  // "out" alone would miss.
  EXPECT_EQ(listing(scratch.path()), (std::vector<std::string>{"other", "out", "source"}));
}

TEST(Convert, OutputInsideOrAboveTheSourceIsRefused) {
  test_support::ScratchFolder scratch;
  auto source = scratch / "source";
  convert_test::writeSourceFolder("llama_tied", source);
  auto model = buildModel(source);
  auto before = listing(source);
  // These are the source itself, a folder inside it, its parent, and a path that leads back into
  // the source through "..", which has to be resolved before comparing.
  for (const fs::path& out :
       {source, source / "quantized", scratch.path(), source / ".." / "source" / "x"}) {
    try {
      convert(source, std::nullopt, *model, out, ModelConversionOptions{});
      ADD_FAILURE() << out;
    } catch (const ModelConversionError& e) {
      // Overwriting is off and two of these paths exist, yet the overlap is the error reported, so
      // it is checked before existence.
      EXPECT_EQ(e, ModelConversionError::outputDirectoryMatchesSource(out)) << out;
    }
  }
  // An unchanged listing shows that a refused conversion wrote nothing into the source.
  EXPECT_EQ(listing(source), before);
  EXPECT_FALSE(fs::exists(source / "quantized"));
}

// Adds nothing to the base class, so it has no weights that could be converted.
class NoParameters : public BaseLanguageModel {};

TEST(Convert, AModelWithoutParametersIsATypedError) {
  test_support::ScratchFolder scratch;
  auto source = scratch / "source";
  convert_test::writeSourceFolder("llama_tied", source);
  NoParameters model;
  try {
    // The folder itself is valid and holds weights, so the error comes from the model alone; its
    // message names the source folder.
    convert(source, std::nullopt, model, scratch / "out", ModelConversionOptions{});
    FAIL() << "no error";
  } catch (const ModelConversionError& e) {
    EXPECT_EQ(e, ModelConversionError::modelHasNoParameters(source));
    EXPECT_EQ(e.message(),
              "The model built for " + source.string() + " has no parameters to convert.");
  }
  EXPECT_FALSE(fs::exists(scratch / "out"));
}

TEST(Convert, APerLayerQuantizationOfTheSourceMeansItIsQuantized) {
  test_support::ScratchFolder scratch;
  auto source = scratch / "source";
  convert_test::writeSourceFolder("llama_tied", source);
  auto model = buildModel(source);
  EXPECT_THROW(
      {
        try {
          // The files on disk are float. Passing a per-layer quantization, even an empty one, is
          // what makes the source count as quantized.
          convert(source, std::nullopt, *model, scratch / "out", 4, 64, QuantizationMode::affine,
                  BaseConfiguration::PerLayerQuantization{});
        } catch (const ModelConversionError& e) {
          EXPECT_EQ(e, ModelConversionError::sourceAlreadyQuantized(source));
          // The inner catch compares the error's value, and rethrowing lets EXPECT_THROW confirm
          // that an error was thrown and of which type.
          throw;
        }
      },
      ModelConversionError);
  EXPECT_FALSE(fs::exists(scratch / "out"));
}

TEST(Convert, BitsFormUsesTheModesDefaults) {
  test_support::ScratchFolder scratch;
  auto source = scratch / "source";
  convert_test::writeSourceFolder("llama_tied", source);
  auto model = buildModel(source);
  // This form takes bits, group size and mode directly instead of an options object. With the
  // first two empty, mxfp8 supplies 8 and 32, the same values as through the options.
  auto result = convert(source, std::nullopt, *model, scratch / "out", std::nullopt, std::nullopt,
                        QuantizationMode::mxfp8);
  EXPECT_EQ(result.weightsURL, scratch / "out" / "model.safetensors");
  auto config = readJSON5File(scratch / "out" / "config.json");
  EXPECT_EQ(writeJSON(config["quantization"]), R"({"bits":8,"group_size":32,"mode":"mxfp8"})");
}

}  // namespace
}  // namespace corlith
