/*
 * Reads a Phi-3 record and maps it to the shared transformer's options, with the rotary layer
 * chosen from the scaling record. Decoding checks the shape and the rotary width but not the
 * scaling type, so an unsupported type or a missing factor list throws later, when phi3Options
 * calls phi3Rope during model construction. The tying flag decides how sanitize filters the head
 * weights.
 */
#include "models/dense/phi3.h"

#include "models/dense/dense_feed_forwards.h"
#include "models/dense/partial_rotary.h"
#include "runtime/loading/model_factory_error.h"

namespace corlith::phi3 {

Phi3Configuration Phi3Configuration::decode(const JSONValue& json) {
  auto c = decodeDecoderRecord<Phi3Configuration>(json);
  checkDenseShape(c, c.headDim(), "hidden_size", {.rotatesWholeHead = false});
  c.ropeDims();
  return c;
}

JSONValue Phi3Configuration::encode() const { return encodeRecord(*this); }

int Phi3Configuration::ropeDims() const {
  return partialRotaryDims(partialRotaryFactor, headDim(), "partial_rotary_factor");
}

std::shared_ptr<RoPELayer> phi3Rope(const Phi3Configuration& c, int dims) {
  const auto type = c.ropeScaling ? c.ropeScaling->kind() : std::nullopt;
  if (!type || *type == "default")
    return std::make_shared<RoPE>(dims, c.ropeTraditional, c.ropeTheta, 1.0f);
  const auto& r = *c.ropeScaling;
  // Mirrors kind(), where type wins over rope_type, so the error names the key that was read.
  const std::string typeKey = r.type ? "rope_scaling.type" : "rope_scaling.rope_type";
  // A factor of 4 gives a position scale of 0.25, so position 8 rotates like position 2; without a
  // factor, positions stay unscaled.
  if (*type == "linear")
    return std::make_shared<RoPE>(dims, c.ropeTraditional, c.ropeTheta,
                                  r.factor ? 1.0f / *r.factor : 1.0f);
  // Older Phi-3 folders name the long-context rotation "su" or "yarn".
  if (*type == "longrope" || *type == "su" || *type == "yarn") {
    for (auto [key, list] :
         {std::pair{"short_factor", &r.shortFactor}, std::pair{"long_factor", &r.longFactor}})
      if (!*list)
        throw ModelFactoryError::invalidConfiguration(std::string("rope_scaling.") + key +
                                                      ": rotary type '" + *type + "' needs the " +
                                                      key + " list");
    // Features rotate in pairs, so a width of 96 takes 48 factors; a single entry is also
    // accepted.
    if (r.longFactor->size() != 1 && static_cast<int>(r.longFactor->size()) != dims / 2)
      throw ModelFactoryError::invalidConfiguration("rope_scaling long_factor must have " +
                                                    std::to_string(dims / 2) + " entries");
    auto attention =
        statedLongRopeAttentionFactor(r.attentionFactor, r.factor, c.originalMaxPositionEmbeddings);
    return std::make_shared<SuScaledRoPE>(dims, c.ropeTheta, c.maxPositionEmbeddings,
                                          c.originalMaxPositionEmbeddings, *r.shortFactor,
                                          *r.longFactor, attention, attention);
  }
  throw ModelFactoryError::invalidConfiguration(typeKey + ": unsupported rotary type '" + *type +
                                                "' for model type 'phi3'");
}

DenseTransformerOptions phi3Options(const Phi3Configuration& c) {
  auto o = denseSizes(c, c.headDim());
  o.qkvProjection = QKVProjection::fused;
  // Built once, outside the lambda: each layer gets this same object, and a refused type throws
  // here.
  auto rope = phi3Rope(c, c.ropeDims());
  o.makeRope = [rope](int) { return rope; };
  o.makeMLP = [e = c.hiddenSize, i = c.intermediateSize] {
    return std::make_shared<FusedGatedMLP>(e, i);
  };
  o.mixedLayers = slidingLayers(c.hiddenLayers, c.slidingWindow);
  return o;
}

// The base is constructed before the member, so the options come from the constructor's parameter
// of the same name.
Phi3Model::Phi3Model(const Phi3Configuration& configuration)
    : DenseTransformerModel(phi3Options(configuration)), configuration(configuration) {}

WeightMap Phi3Model::sanitize(WeightMap weights) {
  return filterLMHeadWeights(std::move(weights), configuration.tieWordEmbeddings);
}

}  // namespace corlith::phi3
