/*
 * Reads a BitNet config, builds a dense decoder whose projections are ternary or plain linear, and
 * settles which of the two when the weights arrive. The config's quantization object gives the
 * first answer, which bitnetOptions passes to the attention and MLP factories. Float projection
 * weights can overturn that answer in sanitize, which swaps the inner model, so sanitize has to
 * run before weights are loaded into the modules.
 */
#include "models/dense/bitnet.h"

#include <mlx/ops.h>

#include "runtime/loading/configuration_limits.h"
#include "runtime/loading/model_factory_error.h"

namespace corlith::bitnet {

namespace mx = mlx::core;

namespace {

// `key` is the config key the error is filed under and `what` the quantity it describes; they
// differ for products such as heads x head width. 2048 passes, 2050 leaves 2 and is refused.
void requireMultipleOfFour(const std::string& key, const std::string& what, int64_t value) {
  if (value % 4 != 0)
    throw DecodingError::dataCorrupted(
        key, what + " must be a multiple of 4 for the ternary layers; received " +
                 std::to_string(value));
}

}  // namespace

BitnetConfiguration BitnetConfiguration::decode(const JSONValue& json) {
  auto c = decodeDecoderRecord<BitnetConfiguration>(json);
  // Another method's object (a converter's bits and group size) is not the family's to keep.
  if (c.quantization && c.quantization->quantMethod != "bitnet") c.quantization.reset();
  // Errors about the width point at the key it came from: "head_dim" if given, otherwise the head
  // count that divided the hidden size.
  const std::string widthKey = c.headDimensions ? "head_dim" : "num_attention_heads";
  const int d = c.headDim();
  checkDenseShape(c, d, c.headDimensions ? "head_dim" : "hidden_size");
  requireMultipleOfFour("hidden_size", "hidden_size", c.hiddenSize);
  requireMultipleOfFour("intermediate_size", "intermediate_size", c.intermediateSize);
  // Widened to 64 bits before multiplying, so that large head counts and widths cannot overflow
  // int.
  const int64_t qWidth = int64_t{c.attentionHeads} * d, kvWidth = int64_t{c.kvHeads} * d;
  requireMultipleOfFour(widthKey, "num_attention_heads x head_dim", qWidth);
  requireMultipleOfFour("num_key_value_heads", "num_key_value_heads x head_dim", kvWidth);
  // Without "head_dim" the two differ only when the division left a remainder: hidden size 100
  // over 8 heads gives a width of 12, and 8 x 12 = 96 is a multiple of 4 but not 100.
  if (qWidth != c.hiddenSize)
    throw DecodingError::dataCorrupted(
        widthKey,
        "num_attention_heads x head_dim must equal hidden_size (the width of "
        "attn_sub_norm); received " +
            std::to_string(qWidth) + " for " + std::to_string(c.hiddenSize));
  return c;
}

JSONValue BitnetConfiguration::encode() const { return encodeRecord(*this); }

int BitnetConfiguration::headDim() const {
  if (headDimensions) return *headDimensions;
  // decode asks for the width before it checks the shape, so zero heads must yield 0 here rather
  // than divide by zero.
  return attentionHeads != 0 ? hiddenSize / attentionHeads : 0;
}

// Never answers dense. The method is tested again although decode drops other methods' objects,
// which covers records filled in without decode.
BitnetProjections BitnetConfiguration::projections() const {
  return quantization && quantization->quantMethod == "bitnet" ? BitnetProjections::ternaryReference
                                                               : BitnetProjections::ternary;
}

namespace {

std::shared_ptr<nn::BitLinear> ternaryLayer(int in, int out, bool bias, BitnetProjections p) {
  // transformers' layer divides by its scale (the reciprocal of the weights' mean magnitude its
  // checkpoints store); this runtime's own folders hold the multiplier.
  const bool reference = p == BitnetProjections::ternaryReference;
  // Both flags follow the kind, so the reference behaviours are switched on together or not at
  // all.
  return std::make_shared<nn::BitLinear>(in, out, bias, reference, reference);
}

// One projection of the MLP in whichever of its two slots the kind fills.
mx::array project(const std::shared_ptr<nn::BitLinear>& ternary,
                  const std::shared_ptr<nn::Linear>& linear, const mx::array& x) {
  // The constructor fills exactly one of the two slots and leaves the other null, which is what
  // this test relies on.
  return ternary ? (*ternary)(x) : (*linear)(x);
}

}  // namespace

BitnetMLP::BitnetMLP(int dimensions, int hiddenDimensions, bool bias, float eps,
                     BitnetProjections p) {
  if (p == BitnetProjections::dense) {
    registerModule("gate_proj", gateLinear,
                   std::make_shared<nn::Linear>(dimensions, hiddenDimensions, bias));
    registerModule("up_proj", upLinear,
                   std::make_shared<nn::Linear>(dimensions, hiddenDimensions, bias));
    registerModule("down_proj", downLinear,
                   std::make_shared<nn::Linear>(hiddenDimensions, dimensions, bias));
  } else {
    registerModule("gate_proj", gateProj, ternaryLayer(dimensions, hiddenDimensions, bias, p));
    registerModule("up_proj", upProj, ternaryLayer(dimensions, hiddenDimensions, bias, p));
    registerModule("down_proj", downProj, ternaryLayer(hiddenDimensions, dimensions, bias, p));
  }
  // Has the hidden width, not the model width, because it normalizes the gated product before
  // down_proj narrows it.
  registerModule("ffn_sub_norm", ffnSubNorm, std::make_shared<nn::RMSNorm>(hiddenDimensions, eps));
}

mx::array BitnetMLP::operator()(const mx::array& x) const {
  auto g = project(gateProj, gateLinear, x);
  // A gate value of 3 becomes 9 and −3 becomes 0. The zero takes g's type so that the maximum does
  // not promote it.
  auto a = mx::square(mx::maximum(g, mx::array(0.0f, g.dtype())));
  return project(downProj, downLinear,
                 (*ffnSubNorm)(mx::multiply(a, project(upProj, upLinear, x))));
}

DenseTransformerOptions bitnetOptions(const BitnetConfiguration& c) {
  return bitnetOptions(c, c.projections());
}

DenseTransformerOptions bitnetOptions(const BitnetConfiguration& c, BitnetProjections p) {
  auto o = denseSizes(c, c.headDim());
  o.qkvBias = o.oBias = c.attentionBias;
  o.mlpBias = c.mlpBias;
  o.attentionSubNorm = true;
  // Without makeProjection the attention holds plain linear layers.
  if (p != BitnetProjections::dense)
    o.makeProjection = [p](int in, int out, bool bias) -> std::shared_ptr<nn::UnaryLayer> {
      return ternaryLayer(in, out, bias, p);
    };
  // The factories are stored in the returned options and called after this function ends, so they
  // hold copies of the config rather than references.
  o.makeMLP = [c, p]() -> std::shared_ptr<DenseFeedForward> {
    return std::make_shared<BitnetMLP>(c.hiddenSize, c.intermediateSize, c.mlpBias, c.rmsNormEps,
                                       p);
  };
  o.makeRope = [dims = o.headDim, c](int) {
    return initializeRope(dims, c.ropeTheta, c.ropeTraditional, c.ropeScaling,
                          c.maxPositionEmbeddings);
  };
  return o;
}

namespace {

// Checked before any module is built: transformers builds other layers for these settings.
const BitnetConfiguration& supported(const BitnetConfiguration& c) {
  // A kind other than ternaryReference may have no quantization object, so this return must come
  // before the dereferences below.
  if (c.projections() != BitnetProjections::ternaryReference) return c;
  if (c.quantization->linearClass != "bitlinear")
    throw ModelFactoryError::invalidConfiguration(
        "quantization_config.linear_class: BitNet layers of class '" + c.quantization->linearClass +
        "' are not supported (only 'bitlinear')");
  if (c.quantization->useRMSNorm)
    throw ModelFactoryError::invalidConfiguration(
        "quantization_config.use_rms_norm: BitNet layers with their own input norm are not "
        "supported");
  return c;
}

}  // namespace

// `projections_` starts from the config but can later become dense in sanitize, so it, not
// `configuration.projections()`, tells how the built layers compute.
BitnetModel::BitnetModel(const BitnetConfiguration& configuration)
    : DenseTransformerModel(bitnetOptions(supported(configuration))),
      configuration(configuration),
      projections_(configuration.projections()) {}

WeightMap BitnetModel::sanitize(WeightMap weights) {
  std::string floatProjection;
  // The first float projection found decides for the whole model.
  // "model.layers.0.mlp.up_proj.weight" matches both name tests; norms, the embedding and
  // "weight_scale" do not.
  for (const auto& [key, value] : weights)
    if (key.ends_with("_proj.weight") && key.find(".layers.") != std::string::npos &&
        value.dtype() != mx::uint8) {
      floatProjection = key;
      break;
    }
  if (!floatProjection.empty()) {
    // transformers' unquantized BitNet computes with plain linear layers; a folder that names
    // its BitNet quantization must hold packed codes.
    if (projections_ == BitnetProjections::ternaryReference)
      throw ModelFactoryError::invalidConfiguration(
          "BitNet projection " + floatProjection +
          " is not packed ternary (uint8) weights, which its quantization_config names");
    if (projections_ == BitnetProjections::ternary) {
      // The new inner model replaces the ternary one under the same name, with fresh parameters
      // that the returned weights are meant to fill.
      replaceModule("model", std::make_shared<DenseModelInner>(
                                 bitnetOptions(configuration, BitnetProjections::dense)));
      // Recording the change keeps a second call with float weights from rebuilding the model
      // again.
      projections_ = BitnetProjections::dense;
    }
  }
  return filterLMHeadWeights(removeRotaryInverseFrequencies(std::move(weights)),
                             configuration.tieWordEmbeddings);
}

}  // namespace corlith::bitnet
