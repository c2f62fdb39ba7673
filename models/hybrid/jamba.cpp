/*
 * Runs a decoder stack in which each layer mixes tokens by attention or by a Mamba mixer, and fits
 * checkpoint weights to its module names. Token ids pass through the embedding, the layers in
 * order and a final norm; layer i reads and updates cache i, so cache order must match layer
 * order. One attention mask is built before the first layer runs and shared by the whole stack.
 * The configuration must already hold its block-type list, since that list decides both the depth
 * and the kind of each layer.
 */
#include "models/hybrid/jamba.h"

#include <mlx/ops.h>

#include "models/hybrid/cache_per_layer.h"
#include "models/moe/common/expert_stacking.h"
#include "runtime/cache/attention_mask.h"
#include "runtime/cache/kv_cache_factories.h"
#include "runtime/cache/kv_cache_simple.h"
#include "runtime/cache/mamba_cache.h"
#include "runtime/generation/generate_parameters.h"

namespace corlith {

namespace mx = mlx::core;

JambaSparseMoeBlock::JambaSparseMoeBlock(const JambaConfiguration& args)
    : numExpertsPerTok(args.numExpertsPerTok) {
  registerModule("router", router,
                 std::make_shared<nn::Linear>(args.hiddenSize, args.numExperts, false));
  registerModule("switch_mlp", switchMlp,
                 std::make_shared<layers::SwitchGLU>(args.hiddenSize, args.intermediateSize,
                                                     args.numExperts, args.activation()));
}

// Partitioning the negated logits puts the k largest scores in the first k places, in no
// particular order. With logits [1, 3, 2] and k = 2 the slice keeps experts 1 and 2; their softmax
// weights are about 0.665 and 0.245, which sum to 0.910 rather than 1. k must lie between 1 and
// the number of experts.
mx::array JambaSparseMoeBlock::operator()(const mx::array& x) const {
  auto g = (*router)(x);
  const int k = numExpertsPerTok;
  // The chosen indices are discrete, so no gradient passes through them; the router still learns
  // through the weights gathered below.
  auto indices = mx::stop_gradient(mx::argpartition(mx::negative(g), k - 1, -1));
  mx::Shape start(indices.ndim(), 0), stop(indices.shape().begin(), indices.shape().end());
  stop.back() = k;
  indices = mx::slice(indices, start, stop);
  // Jamba was trained with the probabilities of all experts, not renormalised over the k.
  auto probabilities = mx::softmax(g, -1, true);
  // Gathered with the same indices that go to the experts, so each weight stays paired with its
  // expert although the partition leaves them unsorted.
  auto weights = mx::take_along_axis(probabilities, indices, -1);
  return layers::weightedExpertSum((*switchMlp)(x, indices), weights);
}

JambaDecoderLayer::JambaDecoderLayer(const JambaConfiguration& args,
                                     const DenseTransformerOptions& attention, int layer)
    : isAttn(args.isAttentionLayer(layer)), isSparseMoe(args.isSparseLayer(layer)) {
  // Just one of the two mixers is created and the other pointer stays null, so a caller must test
  // isAttn before using either.
  if (isAttn)
    registerModule("self_attn", selfAttn, std::make_shared<DenseAttention>(attention, layer));
  else
    registerModule("mamba", mamba, std::make_shared<JambaMambaMixer>(args));
  // Both kinds are held through the DenseFeedForward base under one name, which lets the forward
  // pass call them without a branch.
  if (isSparseMoe)
    registerModule<DenseFeedForward>("feed_forward", feedForward,
                                     std::make_shared<JambaSparseMoeBlock>(args));
  else
    registerModule<DenseFeedForward>(
        "feed_forward", feedForward,
        std::make_shared<GatedMLP>(args.hiddenSize, args.intermediateSize, false, DenseModuleKeys(),
                                   args.activation()));
  registerModule("input_layernorm", inputLayernorm,
                 std::make_shared<nn::RMSNorm>(args.hiddenSize, args.rmsNormEps));
  registerModule("pre_ff_layernorm", preFfLayernorm,
                 std::make_shared<nn::RMSNorm>(args.hiddenSize, args.rmsNormEps));
}

mx::array JambaDecoderLayer::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                        KVCache* cache) const {
  auto n = (*inputLayernorm)(x);
  // A null cache stays null through the cast, and the mixer then starts from zero state. The mask
  // reaches attention layers only.
  auto r = isAttn ? (*selfAttn)(n, {.mask = mask, .cache = cache})
                  : (*mamba)(n, dynamic_cast<MambaCache*>(cache));
  auto h = mx::add(x, r);
  return mx::add(h, (*feedForward)((*preFfLayernorm)(h)));
}

namespace {

DenseTransformerOptions attentionOptions(const JambaConfiguration& c) {
  DenseTransformerOptions o;
  o.hiddenSize = c.hiddenSize;
  o.hiddenLayers = c.hiddenLayers;
  o.attentionHeads = c.attentionHeads;
  o.kvHeads = c.kvHeads;
  o.headDim = c.headDim();
  o.vocabularySize = c.vocabularySize;
  o.rmsNormEps = c.rmsNormEps;
  // One stateless position object serves all layers; the factory ignores the layer index and
  // shares ownership of it.
  auto nope = std::make_shared<NoPE>();
  o.makeRope = [nope](int) { return nope; };
  return o;
}

}  // namespace

JambaModelInner::JambaModelInner(const JambaConfiguration& args) {
  registerModule("embed_tokens", embedTokens,
                 std::make_shared<nn::Embedding>(args.vocabularySize, args.hiddenSize));
  registerModuleList("layers", layers);
  const auto options = attentionOptions(args);
  // The depth follows the length of the block-type list, which must be filled before this
  // constructor runs.
  const int count = static_cast<int>(args.layersBlockType->size());
  for (int i = 0; i < count; ++i) {
    layers.push_back(std::make_shared<JambaDecoderLayer>(args, options, i));
    if (!attnIdx && layers.back()->isAttn) attnIdx = i;
  }
  registerModule("final_layernorm", finalLayernorm,
                 std::make_shared<nn::RMSNorm>(args.hiddenSize, args.rmsNormEps));
}

mx::array JambaModelInner::operator()(const mx::array& inputs, const KVCacheList& cache) const {
  hybrid::requireOneCachePerLayer(cache, layers.size());
  // An empty cache list gives every layer a null cache, for a run that keeps no state.
  auto at = [&](size_t i) { return cache.empty() ? nullptr : cache[i].get(); };
  auto h = (*embedTokens)(inputs);
  // Built before the loop because the layers advance their caches as they run. The first attention
  // layer's cache stands for those of all attention layers; without such a layer null is passed,
  // and the Mamba layers ignore the mask.
  auto mask = createAttentionMask(h, attnIdx ? at(static_cast<size_t>(*attnIdx)) : nullptr);
  for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, at(i));
  return (*finalLayernorm)(h);
}

JambaModel::JambaModel(const JambaConfiguration& c) : configuration(c) {
  kvHeads_.assign(static_cast<size_t>(c.hiddenLayers), c.kvHeads);
  registerModule("model", model, std::make_shared<JambaModelInner>(c));
  registerHead(c.tieWordEmbeddings, c.hiddenSize, c.vocabularySize);
}

// The generation parameters shape the attention caches here, whereas makeCache takes none and
// fixes their type.
KVCacheList JambaModel::newCache(const GenerateParameters* parameters) {
  return hybrid::layerCaches(
      model->layers.size(), [&](size_t i) { return model->layers[i]->isAttn; },
      [&] { return makeAttentionKVCache(parameters); });
}

KVCacheList JambaModel::makeCache() const {
  return hybrid::layerCaches(
      model->layers.size(), [&](size_t i) { return model->layers[i]->isAttn; },
      [] { return std::make_shared<KVCacheSimple>(); });
}

WeightMap JambaModel::sanitize(WeightMap weights) {
  // The last-axis test makes this step repeatable: [32, 1, 4] becomes [32, 4, 1], and a second
  // pass sees a last axis of 1 and leaves it alone.
  for (auto& [key, value] : weights)
    if (key.find("conv1d.weight") != std::string::npos && value.ndim() == 3 && value.shape(-1) != 1)
      value = mx::moveaxis(value, 2, 1);
  weights = filterLMHeadWeights(std::move(weights), configuration.tieWordEmbeddings);
  const int layers = static_cast<int>(model->layers.size());
  moe::stackExperts(weights, {.layerCount = layers,
                              .expertCount = configuration.numExperts,
                              .expertsPath = "feed_forward.experts",
                              .stackedPath = "feed_forward.switch_mlp"});
  // The second naming of the experts lands on the same stacked path. The numbers don't follow the
  // usual gate, up, down order: w2 is the down projection and w3 the up projection.
  moe::stackExperts(weights,
                    {.layerCount = layers,
                     .expertCount = configuration.numExperts,
                     .expertsPath = "block_sparse_moe.experts",
                     .stackedPath = "feed_forward.switch_mlp",
                     .projections = {{"w1", "gate_proj"}, {"w2", "down_proj"}, {"w3", "up_proj"}}});
  return weights;
}

// Layers come back in stack order; a model of Mamba layers alone gives an empty list.
std::vector<nn::ModulePtr> JambaModel::loraLayers() const {
  std::vector<nn::ModulePtr> out;
  for (const auto& layer : model->layers)
    if (layer->isAttn) out.push_back(layer);
  return out;
}

}  // namespace corlith
