// The conversion records: effective settings per mode and calibration, stage names, the
// result, and every error text.
#include <gtest/gtest.h>

#include "runtime/loading/convert/model_conversion_error.h"
#include "runtime/loading/convert/model_conversion_records.h"

namespace corlith {
namespace {

using Calibration = ModelConversionQuantizationCalibration;
using Mode = QuantizationMode;

// One row of the table in the test below: a request, and the plain values it must resolve to once
// unset fields, mode and calibration are taken into account.
struct EffectiveCase {
  // Filled by position as bits, group size, mode, calibration. Rows that leave the calibration out
  // rely on its default.
  ModelConversionQuantization request;
  int bits;
  int groupSize;
  Mode mode;
};

TEST(ModelConversionQuantization, EffectiveValues) {
  // An empty optional means the caller asked for nothing. With both fields empty, affine must give
  // 4 bits in groups of 64, while nvfp4 with only 32 given must keep its own 4 bits and take the
  // 32.
  const std::optional<int> none;
  const EffectiveCase cases[] = {
      {{none, none, Mode::affine}, 4, 64, Mode::affine},
      {{8, 32, Mode::affine}, 8, 32, Mode::affine},
      {{none, none, Mode::mxfp4}, 4, 32, Mode::mxfp4},
      {{none, none, Mode::mxfp8}, 8, 32, Mode::mxfp8},
      // The mode's own group size (MLX has no other for nvfp4).
      {{none, none, Mode::nvfp4}, 4, 16, Mode::nvfp4},
      {{none, 32, Mode::nvfp4}, 4, 32, Mode::nvfp4},
      // q4Zero ignores its fields.
      {{8, 128, Mode::mxfp8, Calibration::q4Zero}, 4, 32, Mode::affine},
      {{none, none, Mode::affine, Calibration::q4Zero}, 4, 32, Mode::affine},
  };
  for (const auto& c : cases) {
    // The calibration is part of the trace because two affine rows without bits or group size
    // differ only in it: the standard one expects groups of 64, the q4Zero one groups of 32.
    SCOPED_TRACE(std::string(quantizationModeName(c.request.mode)) + " " +
                 calibrationName(c.request.calibration));
    EXPECT_EQ(c.request.effectiveBits(), c.bits);
    EXPECT_EQ(c.request.effectiveGroupSize(), c.groupSize);
    EXPECT_EQ(c.request.effectiveMode(), c.mode);
  }
}

TEST(ModelConversionQuantization, EqualityAndOptions) {
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // commas inside would split the macro's arguments.
  EXPECT_EQ((ModelConversionQuantization{4, std::nullopt, Mode::affine}),
            (ModelConversionQuantization{4, std::nullopt, Mode::affine}));
  // Equality compares requests as written, not as resolved: an unset group size differs from 64
  // even though affine resolves it to 64.
  EXPECT_NE((ModelConversionQuantization{4, std::nullopt, Mode::affine}),
            (ModelConversionQuantization{4, 64, Mode::affine}));
  ModelConversionOptions options(std::nullopt, std::nullopt, Mode::mxfp8);
  // 5 * 1024 * 1024 * 1024, which is beyond 32 bits, so the field needs a 64-bit type.
  EXPECT_EQ(options.maxShardSize, 5368709120);
  EXPECT_FALSE(options.overwriteExistingOutput);
  EXPECT_FALSE(options.quantizationPredicate);
  EXPECT_EQ(options.quantization.calibration, Calibration::standard);
  // Choosing mxfp8 leaves the bits unset in the stored request; the 8 appears only through
  // effectiveBits().
  EXPECT_FALSE(options.quantization.bits);

  EXPECT_EQ(ModelConversionQuantizationDecision::skip(),
            ModelConversionQuantizationDecision::skip());
  EXPECT_NE(ModelConversionQuantizationDecision::skip(),
            ModelConversionQuantizationDecision::quantize());
  // A decision to quantize without settings of its own is distinct from one carrying a
  // default-constructed request, so the presence of settings counts in the comparison.
  EXPECT_NE(ModelConversionQuantizationDecision::quantize(),
            ModelConversionQuantizationDecision::quantize(ModelConversionQuantization{}));
}

TEST(ModelConversionQuantization, ModeNames) {
  // Each name must lead back to its mode, so the two lookups have to change together.
  for (auto mode : {Mode::affine, Mode::mxfp4, Mode::mxfp8, Mode::nvfp4})
    EXPECT_EQ(quantizationModeNamed(quantizationModeName(mode)), mode);
  EXPECT_STREQ(quantizationModeName(Mode::nvfp4), "nvfp4");
  // The lookup is case-sensitive and gives an empty result for an unknown name.
  EXPECT_FALSE(quantizationModeNamed("Affine"));
  EXPECT_FALSE(quantizationModeNamed("q4"));
}

TEST(ModelConversionStage, NamesInOrder) {
  using S = ModelConversionStage;
  // Rows follow the enum's numeric order, because the loop checks each value against its index.
  // Inserting or moving a stage means the same change here; one appended to the enum goes
  // unnoticed until it gets a row.
  const std::pair<S, const char*> stages[] = {
      {S::downloading, "downloading"},       {S::copyingFiles, "copyingFiles"},
      {S::loadingWeights, "loadingWeights"}, {S::quantizing, "quantizing"},
      {S::savingWeights, "savingWeights"},   {S::updatingConfiguration, "updatingConfiguration"}};
  for (size_t i = 0; i < std::size(stages); ++i) {
    EXPECT_EQ(static_cast<size_t>(stages[i].first), i);
    EXPECT_EQ(stageName(stages[i].first), stages[i].second);
    EXPECT_EQ(modelConversionStageNamed(stages[i].second), stages[i].first);
  }
  // Only an exact name matches: different case, a trailing space and the empty string each give no
  // stage.
  EXPECT_FALSE(modelConversionStageNamed("Quantizing"));
  EXPECT_FALSE(modelConversionStageNamed("quantizing "));
  EXPECT_FALSE(modelConversionStageNamed(""));
}

TEST(ModelConversionResult, OneFileOrMany) {
  // The explicit path type selects the single-file constructor, which must fill both the one path
  // and a list of one.
  ModelConversionResult one("/out", std::filesystem::path("/out/model.safetensors"));
  EXPECT_EQ(one.weightsURL, "/out/model.safetensors");
  EXPECT_EQ(one.weightsURLs, std::vector<std::filesystem::path>{"/out/model.safetensors"});
  ModelConversionResult many("/out", std::vector<std::filesystem::path>{"/out/a", "/out/b"});
  // With several files, weightsURL is the first of the list, so the order passed in matters.
  EXPECT_EQ(many.weightsURL, "/out/a");
  EXPECT_EQ(many.weightsURLs.size(), 2u);
}

// GoogleTest runs suites whose names end in DeathTest before the others. EXPECT_DEATH runs the
// statement in a child process and matches the text against its error output. An empty list has no
// first file for weightsURL to name.
TEST(ModelConversionResultDeathTest, NoFilesIsAProgrammingError) {
  EXPECT_DEATH(ModelConversionResult("/out", std::vector<std::filesystem::path>{}),
               "at least one weight file");
}

TEST(ModelConversionError, Messages) {
  const std::filesystem::path dir = "/models/x";
  // The texts are compared in full, so any rewording must be repeated here. In the calibration
  // messages an unset field prints as "default", not as its resolved value.
  const std::pair<ModelConversionError, std::string> cases[] = {
      {ModelConversionError::outputDirectoryExists(dir),
       "Cannot save to /models/x because it already exists. Delete it, choose a new path, or set "
       "overwriteExistingOutput."},
      {ModelConversionError::outputDirectoryMatchesSource(dir),
       "Cannot convert in place at /models/x. Choose an output directory separate from the source "
       "model and "
       "tokenizer directories."},
      {ModelConversionError::noSafetensorsFiles(dir),
       "No safetensors weights were found in /models/x."},
      {ModelConversionError::unsupportedPyTorchWeights(dir),
       "PyTorch .bin weights in /models/x are not supported. Use a safetensors model."},
      {ModelConversionError::sourceAlreadyQuantized(dir),
       "The source model in /models/x is already quantized. Re-quantizing is not supported by this "
       "conversion "
       "helper."},
      {ModelConversionError::invalidShardSize(-1), "Shard size must be greater than zero, got -1."},
      {ModelConversionError::incompatibleCalibration(
           Calibration::q4Zero, {8, std::nullopt, Mode::affine, Calibration::q4Zero}),
       "q4Zero calibration requires bits 4, group size 32, and affine mode, but got bits 8, group "
       "size default, "
       "mode affine."},
      {ModelConversionError::incompatibleCalibration(
           Calibration::q4Zero, {std::nullopt, 64, Mode::mxfp4, Calibration::q4Zero}),
       "q4Zero calibration requires bits 4, group size 32, and affine mode, but got bits default, "
       "group size 64, "
       "mode mxfp4."},
      {ModelConversionError::modelHasNoParameters(dir),
       "The model built for /models/x has no parameters to convert."},
  };
  for (const auto& [error, message] : cases) {
    EXPECT_EQ(error.message(), message) << error.caseName();
    EXPECT_EQ(error.area(), "ModelConversion");
  }
  // rendering() gives the case name with its payload, numbers bare and paths in quotes, unlike the
  // sentence from message().
  EXPECT_EQ(ModelConversionError::invalidShardSize(-1).rendering(), "invalidShardSize(-1)");
  EXPECT_EQ(ModelConversionError::noSafetensorsFiles(dir).rendering(),
            "noSafetensorsFiles(\"/models/x\")");
  EXPECT_EQ(ModelConversionError::noSafetensorsFiles(dir).directory(), dir);
  EXPECT_EQ(ModelConversionError::sourceAlreadyQuantized(dir),
            ModelConversionError::sourceAlreadyQuantized(dir));
  // The payload takes part in equality: the same case with another directory is a different error.
  EXPECT_FALSE(ModelConversionError::sourceAlreadyQuantized(dir) ==
               ModelConversionError::sourceAlreadyQuantized("/models/y"));
}

}  // namespace
}  // namespace corlith
