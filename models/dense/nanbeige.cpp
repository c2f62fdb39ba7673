/*
 * Turns a Nanbeige record into options for the shared dense decoder and supplies the parts that
 * looping changes. Decoding checks the sizes, and building the model first runs the rope and
 * loop-option checks. The size limit, the decoder's loops and the number of caches all take the
 * pass count from passCount(), and they must keep agreeing.
 */
#include "models/dense/nanbeige.h"

#include "runtime/cache/kv_cache_factories.h"
#include "runtime/generation/generate_parameters.h"
#include "runtime/layers/rope_validation.h"
#include "runtime/loading/model_factory_error.h"

namespace corlith::nanbeige {

NanbeigeConfiguration NanbeigeConfiguration::decode(const JSONValue& json) {
  auto c = decodeDecoderRecord<NanbeigeConfiguration>(json);
  checkDenseShape(c, c.resolvedHeadDim(), c.headDim ? "head_dim" : "hidden_size");
  // The error names the key that passCount() really used, so this condition must stay the same as
  // the one there.
  std::string loopsKey =
      c.loopLossWeights && !c.loopLossWeights->empty() ? "loop_loss_weights" : "num_loops";
  limits::requireNonNegative(loopsKey, c.passCount());
  limits::requireProductFits(loopsKey, {c.passCount(), c.hiddenLayers});
  return c;
}

JSONValue NanbeigeConfiguration::encode() const { return encodeRecord(*this); }

void NanbeigeConfiguration::validateModelConfiguration() const {
  validateRoPEConfiguration(ropeScaling, "NanbeigeConfiguration.rope_scaling");
  if (enableDoubleLoopSplit || loopShareKV || enableDepthAttention)
    throw ModelFactoryError::invalidConfiguration(
        "NanbeigeConfiguration: enable_double_loop_split, loop_share_kv, and "
        "enable_depth_attention are not yet supported.");
}

int NanbeigeConfiguration::resolvedHeadDim() const {
  if (headDim) return *headDim;
  // Decoding calls this before checkDenseShape sees the record, so zero heads must give 0 here and
  // not a division by zero.
  return attentionHeads != 0 ? hiddenSize / attentionHeads : 0;
}

int NanbeigeConfiguration::passCount() const {
  // Three weights give four passes; an empty list counts as absent.
  if (loopLossWeights && !loopLossWeights->empty())
    return static_cast<int>(loopLossWeights->size()) + 1;
  return numLoops;
}

DenseTransformerOptions nanbeigeOptions(const NanbeigeConfiguration& c) {
  c.validateModelConfiguration();
  auto o = denseSizes(c, c.resolvedHeadDim());
  o.qkvBias = o.oBias = c.attentionBias;
  o.mlpBias = c.mlpBias;
  o.loops = c.passCount();
  o.normEachPass = !c.skipLoopFinalNorm;
  auto rope = initializeRope(o.headDim, c.ropeTheta, false, c.ropeScaling, c.maxPositionEmbeddings);
  // Every layer gets the same rotary object, whatever its index.
  o.makeRope = [rope](int) { return rope; };
  return o;
}

NanbeigeModel::NanbeigeModel(const NanbeigeConfiguration& configuration)
    : DenseDecoderModel(nanbeigeOptions(configuration)), configuration(configuration) {}

KVCacheList NanbeigeModel::newCache(const GenerateParameters* parameters) {
  // With 4 passes over 32 layers this asks for 128 caches.
  return makeDefaultLayerCaches(
      static_cast<size_t>(configuration.passCount()) * model->layers.size(), parameters);
}

WeightMap NanbeigeModel::sanitize(WeightMap weights) {
  return filterLMHeadWeights(removeRotaryInverseFrequencies(std::move(weights)),
                             configuration.tieWordEmbeddings);
}

std::optional<ReasoningConfig> NanbeigeModel::reasoningConfig() const {
  return QwenReasoningProtocol::tagged();
}

}  // namespace corlith::nanbeige
