/*
 * Reads PhiMoE settings and maps them onto the shared decoder with biased layer norms, a longrope
 * rotary layer and a two-expert sparse mixer. decode works in two passes: the plain record first,
 * then the original context length, which may sit in a nested object. The range checks follow,
 * because phiMoERope and phiMoEOptions use the numbers without checking them again. The model
 * constructor feeds those options to the base class, and sanitize stacks the per-expert matrices.
 */
#include "models/moe/phimoe.h"

#include "runtime/loading/configuration_limits.h"

namespace corlith {

namespace {

// One entry serves all frequencies; otherwise there must be one per rotated pair. A hidden size of
// 4096 with 32 heads gives width 128, so a list needs 1 or 64 entries. An absent list passes, an
// empty one is refused.
void checkFactorList(const std::optional<std::vector<float>>& factors, const std::string& key,
                     int frequencies) {
  if (!factors) return;
  const auto n = static_cast<int64_t>(factors->size());
  if (n != 1 && n != frequencies)
    throw DecodingError::dataCorrupted(key, key + " must hold 1 or " + std::to_string(frequencies) +
                                                " entries, not " + std::to_string(n));
}

// "original_max_position_embeddings" at the top level, else inside "rope_scaling" or
// "rope_parameters", else absent.
const JSONValue* originalPositions(const JSONObject& object) {
  const char* key = "original_max_position_embeddings";
  // An explicit null counts as absent, so the search goes on to the nested objects instead of
  // ending here.
  if (const auto* v = object.find(key); v && !v->isNull()) return v;
  for (const char* rotary : {"rope_scaling", "rope_parameters"})
    if (const auto* r = object.find(rotary); r && r->isObject())
      if (const auto* v = r->asObject().find(key); v && !v->isNull()) return v;
  return nullptr;
}

}  // namespace

PhiMoEConfiguration PhiMoEConfiguration::decode(const JSONValue& json) {
  auto c = decodeDecoderRecord<PhiMoEConfiguration>(json);
  // The record's own field covers just the top-level key, so both branches overwrite it. Without
  // the else, a config lacking the key would keep the constructor's 4096; with it, a
  // max_position_embeddings of 131072 gives an original length of 131072.
  if (const auto* original = originalPositions(json.asObject()))
    c.originalMaxPositionEmbeddings =
        JSONCoding<int>::decode(*original, "original_max_position_embeddings");
  else
    c.originalMaxPositionEmbeddings = c.maxPositionEmbeddings;
  checkDenseShape(c, c.headDim(), "hidden_size");
  moe::checkExpertRouting("num_local_experts", c.numLocalExperts, "num_experts_per_tok",
                          c.numExpertsPerToken, c.intermediateSize, c.hiddenSize);
  // The mixer always takes a runner-up expert.
  if (c.numLocalExperts < 2)
    throw DecodingError::dataCorrupted("num_local_experts", "num_local_experts must be at least 2");
  // NaN fails this test too, which a plain < 0 would miss.
  if (!(c.routerJitterNoise >= 0.0f))
    throw DecodingError::dataCorrupted("router_jitter_noise",
                                       "router_jitter_noise must be at least 0");
  // Checked before the original length, which may be a copy of it: a bad value is then reported
  // under the key it was written in.
  limits::requirePositive("max_position_embeddings", c.maxPositionEmbeddings);
  limits::requirePositive("original_max_position_embeddings", c.originalMaxPositionEmbeddings);
  if (c.ropeScaling) {
    checkFactorList(c.ropeScaling->longFactor, "rope_scaling.long_factor", c.headDim() / 2);
    checkFactorList(c.ropeScaling->shortFactor, "rope_scaling.short_factor", c.headDim() / 2);
  }
  // The derived scale divides by ln(original): 1 would make every logit NaN.
  const bool derivedScale = !(c.ropeScaling && c.ropeScaling->longMScale);
  // A missing key counts here as well: a max_position_embeddings of 1 is copied to the original
  // length and refused unless long_mscale is given.
  if (derivedScale && c.originalMaxPositionEmbeddings == 1 && c.maxPositionEmbeddings >= 1)
    throw DecodingError::dataCorrupted(
        "original_max_position_embeddings",
        "original_max_position_embeddings must be at least 2 without rope_scaling.long_mscale");
  return c;
}

JSONValue PhiMoEConfiguration::encode() const { return encodeRecord(*this); }

std::shared_ptr<SuScaledRoPE> phiMoERope(const PhiMoEConfiguration& c) {
  const std::vector<float> one = {1.0f};
  const auto& r = c.ropeScaling;
  // The reference rotates by the short factors at every length; only the scale follows the
  // position (the long one beyond the original length).
  const auto& shortFactors = r && r->shortFactor ? *r->shortFactor : one;
  return std::make_shared<SuScaledRoPE>(c.headDim(), c.ropeTheta, c.maxPositionEmbeddings,
                                        c.originalMaxPositionEmbeddings, shortFactors, shortFactors,
                                        r ? r->shortMScale : std::nullopt,
                                        r ? r->longMScale : std::nullopt);
}

DenseTransformerOptions phiMoEOptions(const PhiMoEConfiguration& c) {
  auto o = denseSizes(c, c.headDim(), c.rmsNormEps, c.tieWordEmbeddings);
  o.normKind = DenseNormKind::layerNorm;
  o.normBias = true;
  o.qkvBias = c.attentionBias;
  o.oBias = c.attentionBias;
  o.lmHeadBias = c.lmHeadBias;
  o.keys.mlp = "block_sparse_moe";
  auto rope = phiMoERope(c);
  // The rotary object is built once and each call returns the same one, so it must not hold state
  // that belongs to a single layer.
  o.makeRope = [rope](int) { return rope; };
  o.mixedLayers = slidingLayers(c.hiddenLayers, c.slidingWindow);
  o.makeMLP = [c] {
    return std::make_shared<moe::SoftmaxRoutedMoE>(
        moe::SoftmaxRoutedMoEOptions{.hiddenSize = c.hiddenSize,
                                     .intermediateSize = c.intermediateSize,
                                     .experts = c.numLocalExperts,
                                     .router = {.topK = 2,
                                                .routing = moe::SoftmaxRouting::sparseMixer,
                                                .fusedSingleRow = false,
                                                .margin = c.routerJitterNoise},
                                     .activation = hiddenActivation(c)});
  };
  return o;
}

PhiMoEModel::PhiMoEModel(const PhiMoEConfiguration& configuration)
    : DenseTransformerModel(phiMoEOptions(configuration)), configuration(configuration) {}

WeightMap PhiMoEModel::sanitize(WeightMap weights) {
  // No head filter comes first, even with tied embeddings, because a tied head here keeps a bias
  // of its own.
  moe::stackBlockSparseExperts(weights, configuration.hiddenLayers, configuration.numLocalExperts);
  return weights;
}

}  // namespace corlith
