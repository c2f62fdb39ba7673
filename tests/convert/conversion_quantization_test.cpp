// The quantization step on small module trees: which layers are quantized and with what,
// the per-layer map, the predicate's checks, the q4Zero block rounding and shape inference.
#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/random.h>

#include "runtime/layers/switch_linear.h"
#include "runtime/loading/convert/model_conversion_error.h"
#include "runtime/loading/convert/model_conversion_quantization.h"
#include "runtime/nn/embedding.h"
#include "runtime/nn/linear.h"
#include "runtime/nn/normalization.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using Calibration = ModelConversionQuantizationCalibration;
using Mode = QuantizationMode;

// The layers differ in how their last weight dimension divides: proj has 128 inputs and fits
// groups of 64 and 32, narrow has 96 and fits 32 but not 64. The third is quantized from the start
// and the norm is no linear layer, so the tests also cover modules that must stay as they are.
struct Block : nn::Module {
  std::shared_ptr<nn::Linear> proj, narrow, quantized;
  std::shared_ptr<nn::RMSNorm> norm;
  Block() {
    // The seed fixes the weights drawn below, so each Block gets the same values. Tree draws its
    // embedding before it builds a Block, so those values come from whatever random state was
    // current, and tests should not depend on them.
    mx::random::seed(3);
    registerModule("proj", proj,
                   std::make_shared<nn::Linear>(mx::random::normal({32, 128}), mx::zeros({32})));
    registerModule("narrow", narrow,
                   std::make_shared<nn::Linear>(mx::random::normal({16, 96}), std::nullopt));
    nn::Linear plain(mx::random::normal({16, 64}), std::nullopt);
    registerModule("quantized", quantized, std::make_shared<nn::QuantizedLinear>(plain, 64, 4));
    registerModule("norm", norm, std::make_shared<nn::RMSNorm>(32));
  }
};

// Gives the tests a nested path such as "layers.0.proj" beside the top-level "embed". The list is
// registered while still empty and filled afterwards, yet the tests find its element by path, so
// registration must follow the vector itself and not its contents at that moment.
struct Tree : nn::Module {
  std::shared_ptr<nn::Embedding> embed;
  std::vector<std::shared_ptr<Block>> layers;
  Tree() {
    registerModule("embed", embed, std::make_shared<nn::Embedding>(mx::random::normal({50, 128})));
    registerModuleList("layers", layers);
    layers.push_back(std::make_shared<Block>());
  }
};

// Looks a module up by its dotted path and yields null when the module there is not a T, which
// lets a test ask whether a layer was replaced by its quantized type. The pointer owns nothing, so
// it must be fetched again after a step that swaps the module.
template <class T>
T* at(const nn::Module& m, const std::string& path) {
  return dynamic_cast<T*>(m.moduleAt(path).get());
}

TEST(ConversionQuantization, DefaultAffineQuantizesOnlyWhatDividesIntoGroups) {
  Tree tree;
  auto before = at<nn::QuantizedLinear>(tree, "layers.0.quantized");
  ModelConversionOptions options;
  // Decisions are made for the whole tree first and applied in a second call. Modules that cannot
  // be quantized get a decision too, which is why the norm and the already quantized layer appear
  // in the expected paths.
  auto decisions = modelConversionQuantizationDecisions(tree, options);
  std::vector<std::string> paths;
  for (const auto& d : decisions) paths.push_back(d.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"embed", "layers.0.proj", "layers.0.narrow",
                                             "layers.0.quantized", "layers.0.norm"}));
  auto result = quantizeForModelConversion(tree, options, decisions);
  EXPECT_EQ(result.defaultQuantization, (ModelConversionQuantization{4, 64, Mode::affine}));
  // The map holds departures from the default. Without a predicate there are none, and a layer
  // left alone because of its width does not count as one.
  EXPECT_TRUE(result.layerQuantization.empty());
  ASSERT_NE(at<nn::QuantizedLinear>(tree, "layers.0.proj"), nullptr);
  EXPECT_TRUE(at<nn::QuantizedLinear>(tree, "layers.0.proj")->bias.has_value());
  ASSERT_NE(at<nn::QuantizedEmbedding>(tree, "embed"), nullptr);
  EXPECT_EQ(at<nn::QuantizedLinear>(tree, "layers.0.narrow"), nullptr);    // 96 % 64
  // Comparing pointers shows that the very same object is still in the tree, not an equal layer
  // built anew.
  EXPECT_EQ(at<nn::QuantizedLinear>(tree, "layers.0.quantized"), before);  // left alone
  EXPECT_NE(at<nn::RMSNorm>(tree, "layers.0.norm"), nullptr);
}

// At the default group size of 64, 128 inputs make two groups, while 96 leave a remainder of 32.
struct Experts : nn::Module {
  std::shared_ptr<layers::SwitchLinear> wide, narrow;
  Experts() {
    registerModule("wide", wide, std::make_shared<layers::SwitchLinear>(128, 16, 4, false));
    registerModule("narrow", narrow, std::make_shared<layers::SwitchLinear>(96, 16, 4, false));
  }
};

TEST(ConversionQuantization, StackedExpertsThatDoNotDivideStayAndAreNamed) {
  Experts experts;
  // The copied pointer keeps the original layer alive through the conversion, so the equality
  // below cannot come from a new object reusing a freed address.
  auto narrow = experts.narrow;
  ModelConversionOptions options;
  auto result = quantizeForModelConversion(experts, options,
                                           modelConversionQuantizationDecisions(experts, options));
  EXPECT_EQ(result.unquantizedLayers, std::vector<std::string>{"narrow"});
  EXPECT_TRUE(result.layerQuantization.empty());
  EXPECT_EQ(experts.narrow, narrow);
  // The struct's own field shows the replacement, so registering a module ties the field to the
  // tree and a swap updates both.
  EXPECT_NE(experts.wide->typeName(), "SwitchLinear");
}

TEST(ConversionQuantization, NarrowLayersAreNamedButNotOthersLeftAlone) {
  Tree tree;
  ModelConversionOptions options;
  auto result = quantizeForModelConversion(tree, options,
                                           modelConversionQuantizationDecisions(tree, options));
  // Not the already quantized layer nor the norm.
  EXPECT_EQ(result.unquantizedLayers, std::vector<std::string>{"layers.0.narrow"});
  // A fresh tree is needed because the first one has already been converted. Here the same 96-wide
  // layer is skipped by the predicate, and a layer skipped on request is not reported as one that
  // failed to fit.
  Tree skipped;
  options.quantizationPredicate = [](const std::string& path, const nn::Module&) {
    return path == "layers.0.narrow" ? ModelConversionQuantizationDecision::skip()
                                     : ModelConversionQuantizationDecision::quantize();
  };
  EXPECT_TRUE(quantizeForModelConversion(skipped, options,
                                         modelConversionQuantizationDecisions(skipped, options))
                  .unquantizedLayers.empty());
}

TEST(ConversionQuantization, PredicateSkipsAndOverridesBecomeEntries) {
  Tree tree;
  ModelConversionOptions options;
  options.quantization = {4, 64, Mode::affine};
  std::vector<std::string> offered;
  options.quantizationPredicate = [&](const std::string& path, const nn::Module&) {
    offered.push_back(path);
    if (path == "layers.0.norm") return ModelConversionQuantizationDecision::skip();
    if (path == "embed")
      return ModelConversionQuantizationDecision::quantize(ModelConversionQuantization{8, 32});
    // With groups of 32 the 96 inputs divide into three, so an override can quantize a layer that
    // the default of 64 would leave alone.
    if (path == "layers.0.narrow")
      return ModelConversionQuantizationDecision::quantize(ModelConversionQuantization{4, 32});
    return ModelConversionQuantizationDecision::quantize();
  };
  auto decisions = modelConversionQuantizationDecisions(tree, options);
  EXPECT_EQ(offered.size(), 5u);
  auto result = quantizeForModelConversion(tree, options, decisions);
  EXPECT_EQ(offered.size(), 5u);  // asked once, at decision time
  EXPECT_EQ(result.defaultQuantization, (ModelConversionQuantization{4, 64, Mode::affine}));
  // proj and the already quantized layer got a plain quantize() answer, so neither has an entry.
  // The overrides above name no mode, and their entries compare equal to ones with affine written
  // out.
  std::map<std::string, ModelConversionQuantizationDecision> expected = {
      // A skip is recorded even for a layer that could not have been quantized.
      {"layers.0.norm", ModelConversionQuantizationDecision::skip()},
      {"embed", ModelConversionQuantizationDecision::quantize(
                    ModelConversionQuantization{8, 32, Mode::affine})},
      {"layers.0.narrow", ModelConversionQuantizationDecision::quantize(
                              ModelConversionQuantization{4, 32, Mode::affine})},
  };
  EXPECT_EQ(result.layerQuantization, expected);
  EXPECT_EQ(at<nn::QuantizedEmbedding>(tree, "embed")->bits, 8);
  EXPECT_EQ(at<nn::QuantizedLinear>(tree, "layers.0.narrow")->groupSize, 32);
}

// Each answer is checked as soon as it is given: embed is accepted, proj is refused, and the
// layers after it are never offered. Since the error comes at decision time, no layer has been
// replaced yet.
TEST(ConversionQuantization, PredicateFailureStopsAtTheFirstBadAnswer) {
  Tree tree;
  ModelConversionOptions options;
  std::vector<std::string> offered;
  options.quantizationPredicate = [&](const std::string& path, const nn::Module&) {
    offered.push_back(path);
    if (path == "layers.0.proj")
      return ModelConversionQuantizationDecision::quantize(
          ModelConversionQuantization{8, std::nullopt, Mode::affine, Calibration::q4Zero});
    return ModelConversionQuantizationDecision::quantize();
  };
  try {
    modelConversionQuantizationDecisions(tree, options);
    FAIL() << "no error";
  } catch (const ModelConversionError& e) {
    EXPECT_EQ(e.caseName(), "incompatibleCalibration");
    // The unset group size is printed as "default" and not as 32, so the text shows what the
    // caller asked for and not a resolved value.
    EXPECT_EQ(e.message(),
              "q4Zero calibration requires bits 4, group size 32, and affine mode, but got bits 8, "
              "group size "
              "default, mode affine.");
  }
  EXPECT_EQ(offered, (std::vector<std::string>{"embed", "layers.0.proj"}));
  EXPECT_EQ(at<nn::QuantizedLinear>(tree, "layers.0.proj"), nullptr);
}

// The check concerns q4Zero alone: a setting without calibration passes whatever its group size.
// Unset bits and group size are accepted because q4Zero fills them in as 4 and 32. Each refused
// case breaks one condition: the bits, the group size, then the mode.
TEST(ConversionQuantization, CalibrationCheck) {
  const std::optional<int> none;
  EXPECT_NO_THROW(validateModelConversionCalibration({8, 128, Mode::mxfp8}));
  EXPECT_NO_THROW(
      validateModelConversionCalibration({none, none, Mode::affine, Calibration::q4Zero}));
  EXPECT_NO_THROW(validateModelConversionCalibration({4, 32, Mode::affine, Calibration::q4Zero}));
  for (const ModelConversionQuantization& bad :
       {ModelConversionQuantization{8, none, Mode::affine, Calibration::q4Zero},
        ModelConversionQuantization{4, 64, Mode::affine, Calibration::q4Zero},
        ModelConversionQuantization{none, none, Mode::mxfp4, Calibration::q4Zero}})
    EXPECT_THROW(validateModelConversionCalibration(bad), ModelConversionError);
}

TEST(ConversionQuantization, MXFP8WithoutBitsUsesWhatMLXChose) {
  Tree tree;
  ModelConversionOptions options;
  options.quantization = {std::nullopt, std::nullopt, Mode::mxfp8};
  auto result = quantizeForModelConversion(tree, options,
                                           modelConversionQuantizationDecisions(tree, options));
  // Both values were left unset, so the result must report what the quantized arrays really hold.
  // A written configuration needs these numbers to load the layers again.
  EXPECT_EQ(result.defaultQuantization, (ModelConversionQuantization{8, 32, Mode::mxfp8}));
  EXPECT_TRUE(result.layerQuantization.empty());
  auto* embed = at<nn::QuantizedEmbedding>(tree, "embed");
  ASSERT_NE(embed, nullptr);
  EXPECT_EQ(embed->bits, 8);
  EXPECT_EQ(embed->groupSize, 32);
  // mxfp8 is a floating-point format with scales alone; the offset per group belongs to affine
  // mode.
  EXPECT_FALSE(embed->biases.has_value());
  // 96 divides into groups of 32.
  EXPECT_NE(at<nn::QuantizedLinear>(tree, "layers.0.narrow"), nullptr);
}

TEST(ConversionQuantization, Q4ZeroBlockRoundsLinearsAndQuantizesEmbeddingsAffine) {
  Tree tree;
  // The weight is taken before the conversion because proj is replaced by a quantized layer, and
  // the original values are needed for the comparison below.
  auto weight = at<nn::Linear>(tree, "layers.0.proj")->weight;
  ModelConversionOptions options;
  options.quantization.calibration = Calibration::q4Zero;
  auto result = quantizeForModelConversion(tree, options,
                                           modelConversionQuantizationDecisions(tree, options));
  // Setting the calibration alone moves the default group size from 64 to 32, so the 96-wide layer
  // fits as well.
  EXPECT_EQ(result.defaultQuantization, (ModelConversionQuantization{4, 32, Mode::affine}));
  auto* proj = at<nn::QuantizedLinear>(tree, "layers.0.proj");
  ASSERT_NE(proj, nullptr);
  auto expected = q4ZeroQuantized(weight);
  EXPECT_TRUE(mx::array_equal(proj->weight, expected.weight).item<bool>());
  EXPECT_TRUE(mx::array_equal(proj->scales, expected.scales).item<bool>());
  // Every dequantized value is within one step |d| of the original (half a step, except near
  // -m where code 16 is clipped to 15).
  auto error = mx::abs(mx::subtract(proj->dequantizedWeight(), weight));
  // There is one scale per group of 32, so repeating each 32 times along the last axis turns {32,
  // 4} into {32, 128}, the shape of the weight. The absolute value matters because a scale is
  // negative when the group's largest magnitude is positive.
  auto step = mx::repeat(mx::abs(proj->scales), 32, 1);
  EXPECT_TRUE(mx::all(mx::less_equal(error, mx::add(step, mx::array(1e-6f)))).item<bool>());
  EXPECT_NE(at<nn::QuantizedEmbedding>(tree, "embed"), nullptr);
  EXPECT_EQ(at<nn::QuantizedEmbedding>(tree, "embed")->groupSize, 32);
}

TEST(Q4ZeroQuantized, BlockRules) {
  // Block 0: zeros. Block 1: largest magnitude 2.0 (positive) and its negative. Block 2: the
  // largest magnitude is negative (-4), so d = 0.5.
  std::vector<float> values(96, 0.0f);
  values[32] = 2.0f;
  values[33] = -2.0f;
  values[34] = 0.5f;
  values[64] = -4.0f;
  values[65] = 1.0f;
  auto w = mx::array(values.data(), {1, 96}, mx::float32);
  auto q = q4ZeroQuantized(w);
  // 96 codes of 4 bits are 384 bits, which fill twelve 32-bit words. The three scales stand for
  // three blocks of 32.
  ASSERT_EQ(q.weight.shape(), (mx::Shape{1, 12}));
  ASSERT_EQ(q.scales.shape(), (mx::Shape{1, 3}));
  ASSERT_TRUE(q.biases);
  EXPECT_EQ(q.weight.dtype(), mx::uint32);
  auto scales = q.scales;
  EXPECT_EQ(scales.dtype(), mx::float32);
  // An all-zero block has no largest magnitude to divide by, so its scale must come out as a
  // finite 0.
  EXPECT_FLOAT_EQ(mx::take(scales, 0, 1).item<float>(), 0.0f);
  // The scale is d = m / -8, where m is the signed value of largest magnitude: 2.0 / -8 = -0.25.
  // Here 2.0 and -2.0 tie and the positive one sets d. In block 2, -4.0 / -8 = 0.5.
  EXPECT_FLOAT_EQ(mx::take(scales, 1, 1).item<float>(), -0.25f);
  EXPECT_FLOAT_EQ(mx::take(scales, 2, 1).item<float>(), 0.5f);
  // Affine decoding computes code * scale + bias, so a bias of -8 * d makes it d * (code - 8), and
  // code 8 stands for zero.
  EXPECT_TRUE(mx::array_equal(*q.biases, mx::multiply(scales, mx::array(-8.0f))).item<bool>());
  // Zero block: all codes 8 (0x88888888).
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(mx::take(q.weight, i, 1).item<uint32_t>(), 0x88888888u) << i;
  auto deq = mx::dequantize(q.weight, q.scales, q.biases, 32, 4, "affine");
  auto expect = [&](int i, float v) {
    EXPECT_FLOAT_EQ(mx::take(deq, i, 1).item<float>(), v) << "element " << i;
  };
  expect(0, 0.0f);
  expect(32, 2.0f);           // m gets code 0: d * (0 - 8) = m
  // -2.0 / -0.25 + 8.5 = 16.5 would give code 16, which does not fit in 4 bits. Clipped to 15 it
  // decodes to -0.25 * 7 = -1.75.
  expect(33, -2.0f * 7 / 8);  // -m gets code 15
  expect(34, 0.5f);           // 0.5 / -0.25 + 8.5 = 6.5 → code 6 → 0.5
  expect(64, -4.0f);
  // 1.0 / 0.5 + 8.5 = 10.5 gives code 10, and 0.5 * (10 - 8) = 1.0.
  expect(65, 1.0f);
  // Code j of a word sits in bits 4j..4j+3: word 4 holds elements 32..39 → codes 0, 15, 6, 8, 8, 8,
  // 8, 8.
  EXPECT_EQ(mx::take(q.weight, 4, 1).item<uint32_t>(), 0x888886F0u);
}

// Scales and biases follow the weight's type, so a bfloat16 model is not widened to float32. The
// packed codes take 64 * 4 / 32 = 8 words per row.
TEST(Q4ZeroQuantized, KeepsTheWeightsType) {
  auto w = mx::astype(mx::random::normal({4, 64}), mx::bfloat16);
  auto q = q4ZeroQuantized(w);
  EXPECT_EQ(q.scales.dtype(), mx::bfloat16);
  EXPECT_EQ(q.biases->dtype(), mx::bfloat16);
  EXPECT_EQ(q.weight.shape(), (mx::Shape{4, 8}));
}

// An empty result means the layer stays as it is, and refusal is not an error. That covers a width
// that does not divide, a layer already quantized and a kind that cannot be quantized.
TEST(QuantizeLayerForModelConversion, KindsAndRefusals) {
  nn::Linear narrow(mx::random::normal({8, 48}), std::nullopt);
  EXPECT_FALSE(quantizeLayerForModelConversion(
      narrow, {std::nullopt, std::nullopt, Mode::affine, Calibration::q4Zero}));  // 48 % 32
  nn::QuantizedLinear already(nn::Linear(mx::random::normal({8, 64}), std::nullopt), 64, 4);
  EXPECT_FALSE(quantizeLayerForModelConversion(already, {}));
  nn::RMSNorm norm(8);
  EXPECT_FALSE(quantizeLayerForModelConversion(norm, {}));
  nn::Linear wide(mx::random::normal({8, 64}), std::nullopt);
  auto q = quantizeLayerForModelConversion(wide, {std::nullopt, std::nullopt, Mode::nvfp4});
  ASSERT_TRUE(q);
  // nvfp4 resolves to groups of 16, so unset values depend on the mode and must not be assumed to
  // be the affine 64.
  EXPECT_EQ(q->quantization, (EffectiveModelConversionQuantization{4, 16, Mode::nvfp4}));
}

TEST(InferModelConversionQuantization, FromShapes) {
  auto original = mx::zeros({4, 128});
  // Only the shapes matter, so zeros will do. With 128 inputs, the group size is 128 / scales and
  // the bits are packed * 32 / 128: 16 words and 2 scales give 4 bits in groups of 64.
  auto infer = [&](int packed, int scales) {
    return inferModelConversionQuantization(original, mx::zeros({4, packed}, mx::uint32),
                                            mx::zeros({4, scales}), Mode::affine);
  };
  EXPECT_EQ(infer(16, 2), (EffectiveModelConversionQuantization{4, 64, Mode::affine}));
  EXPECT_EQ(infer(32, 4), (EffectiveModelConversionQuantization{8, 32, Mode::affine}));
  EXPECT_EQ(infer(12, 4), (EffectiveModelConversionQuantization{3, 32, Mode::affine}));
  EXPECT_FALSE(infer(3, 4));     // 3 * 32 / 128 = 0 bits
  EXPECT_FALSE(infer(16, 0));    // no groups
  EXPECT_FALSE(infer(16, 129));  // more groups than inputs
  // With no inputs the bits would be divided by zero, so the answer must be empty before that
  // division is reached.
  EXPECT_FALSE(inferModelConversionQuantization(mx::zeros({4, 0}), mx::zeros({4, 1}, mx::uint32),
                                                mx::zeros({4, 1}), Mode::affine));
}

}  // namespace
}  // namespace corlith
