#include "models/dense/phi3.h"

#include "models/dense/dense_feed_forwards.h"
#include "models/dense/partial_rotary.h"
#include "runtime/loading/model_factory_error.h"

namespace corlith::phi3 {

Phi3Configuration Phi3Configuration::decode(const JSONValue& json) {
  auto c = decodeFields<Phi3Configuration>(json);
  checkDenseShape(c, c.headDim(), "hidden_size", false);
  c.ropeDims();
  return c;
}

JSONValue Phi3Configuration::encode() const { return encodeRecord(*this); }

int Phi3Configuration::ropeDims() const {
  return partialRotaryDims(partialRotaryFactor, headDim(), "partial_rotary_factor");
}

std::shared_ptr<RoPELayer> phi3Rope(const Phi3Configuration& c, int dims) {
  float scale = 1.0f;
  if (auto type = c.ropeScaling ? c.ropeScaling->kind() : std::nullopt) {
    const auto& r = *c.ropeScaling;
    if (*type == "linear" && r.factor) scale = 1.0f / *r.factor;
    if ((*type == "su" || *type == "longrope") && r.shortFactor && r.longFactor) {
      if (r.longFactor->size() != 1 && static_cast<int>(r.longFactor->size()) != dims / 2)
        throw ModelFactoryError::invalidConfiguration("rope_scaling long_factor must have " +
                                                      std::to_string(dims / 2) + " entries");
      return std::make_shared<SuScaledRoPE>(dims, c.ropeTheta, c.maxPositionEmbeddings,
                                            c.originalMaxPositionEmbeddings, *r.shortFactor,
                                            *r.longFactor);
    }
  }
  return std::make_shared<RoPE>(dims, c.ropeTraditional, c.ropeTheta, scale);
}

DenseTransformerOptions phi3Options(const Phi3Configuration& c) {
  auto o = denseSizes(c, c.headDim());
  o.qkvProjection = QKVProjection::fused;
  auto rope = phi3Rope(c, c.ropeDims());
  o.makeRope = [rope](int) { return rope; };
  o.makeMLP = [e = c.hiddenSize, i = c.intermediateSize] {
    return std::make_shared<FusedGatedMLP>(e, i);
  };
  o.mixedLayers = slidingLayers(c.hiddenLayers, c.slidingWindow);
  return o;
}

Phi3Model::Phi3Model(const Phi3Configuration& configuration)
    : DenseTransformerModel(phi3Options(configuration)), configuration(configuration) {}

WeightMap Phi3Model::sanitize(WeightMap weights) {
  return filterLMHeadWeights(std::move(weights), configuration.tieWordEmbeddings);
}

}  // namespace corlith::phi3
