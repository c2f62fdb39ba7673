#include "models/dense/cohere.h"

namespace corlith::cohere {

CohereConfiguration CohereConfiguration::decode(const JSONValue& json) {
  auto c = decodeFields<CohereConfiguration>(json);
  checkDenseShape(c, c.headDim(), "hidden_size");
  return c;
}

JSONValue CohereConfiguration::encode() const {
  JSONObject out;
  std::apply([&](const auto&... f) { (coding::encodeField(out, *this, f), ...); },
             encodingFields());
  return out;
}

DenseTransformerOptions cohereOptions(const CohereConfiguration& c) {
  auto o = denseSizes(c, c.headDim(), c.layerNormEps, true);
  o.normKind = DenseNormKind::layerNorm;
  o.blockNorms = DenseBlockNorms::parallel;
  o.logitsScale = c.logitScale;
  o.makeRope = [dims = o.headDim, base = c.ropeTheta, traditional = c.ropeTraditional](int) {
    return std::make_shared<RoPE>(dims, traditional, base, 1.0f);
  };
  return o;
}

CohereModel::CohereModel(const CohereConfiguration& configuration)
    : DenseTransformerModel(cohereOptions(configuration)), configuration(configuration) {}

}  // namespace corlith::cohere
