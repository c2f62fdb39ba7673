/*
 * Decodes the configuration, rejects sizes the model could not be built from, and then tells the
 * model which kind of mixer and feed-forward block each layer gets. The layer queries rely on the
 * checks made in decode, since they divide by decoded values without testing them again.
 */
#include "models/hybrid/qwen3_next_configuration.h"

#include <algorithm>
#include <cmath>

#include "models/hybrid/hybrid_configuration_limits.h"
#include "runtime/layers/rope_validation.h"
#include "runtime/loading/configuration_limits.h"

namespace corlith {

Qwen3NextConfiguration Qwen3NextConfiguration::decode(const JSONValue& json) {
  auto c = decodeDecoderRecord<Qwen3NextConfiguration>(json);
  const bool explicitHead = c.headDim.has_value();
  // attentionHeadDim() divides by this count when head_dim is absent, so it is checked before the
  // limits that involve head sizes.
  limits::requirePositive("num_attention_heads", c.attentionHeads);
  auto widths =
      hybrid::checkHybridDecoder(hybrid::hybridDecoderLimits(c, c.intermediateSize, explicitHead));
  // in_proj_qkvz interleaves queries, keys, values and gates.
  auto projection =
      limits::requireProductFits("linear_value_head_dim", {2, widths.keyDim + widths.valueDim});
  limits::requireProductFits("hidden_size", {c.hiddenSize, projection});
  // The step only matters with experts; without them any value passes, zero included, because
  // isSparseLayer never reaches its modulo.
  if (c.numExperts > 0) limits::requirePositive("decoder_sparse_step", c.decoderSparseStep);
  return c;
}

JSONValue Qwen3NextConfiguration::encode() const { return encodeRecord(*this); }

void Qwen3NextConfiguration::validateModelConfiguration() const {
  validateRoPEConfiguration(ropeScaling, "Qwen3NextConfiguration.rope_scaling");
}

bool Qwen3NextConfiguration::isLinearLayer(int i) const {
  return hybrid::isGatedDeltaLayer(layerTypes, fullAttentionInterval, i);
}

int Qwen3NextConfiguration::firstFullAttentionLayer() const {
  return hybrid::firstFullAttentionLayer(layerTypes, fullAttentionInterval);
}

// The mlp_only_layers list wins over the step. Layers count from 0 but the step counts from 1, so
// a step of 2 makes layers 1, 3 and 5 sparse, and a step of 1 makes every unlisted layer sparse.
bool Qwen3NextConfiguration::isSparseLayer(int i) const {
  if (std::find(mlpOnlyLayers.begin(), mlpOnlyLayers.end(), i) != mlpOnlyLayers.end()) return false;
  return numExperts > 0 && (i + 1) % decoderSparseStep == 0;
}

}  // namespace corlith
