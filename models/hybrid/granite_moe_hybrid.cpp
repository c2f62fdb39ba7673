/*
 * Builds the hybrid decoder and adapts checkpoint weights to its module names. Token ids become
 * scaled embeddings, pass through the layers in order with one shared attention mask, and are
 * normalised before the head turns them into scaled logits. Each layer's type fixes its token
 * mixer at construction, and newCache makes its cache choice from that same type, so cache and
 * layer lists must stay in step. The choice between experts and a dense MLP is made once for the
 * whole model, and sanitize follows it when it splits and renames the feed-forward weights.
 */
#include "models/hybrid/granite_moe_hybrid.h"

#include <mlx/ops.h>

#include "models/hybrid/cache_per_layer.h"
#include "models/hybrid/granite_moe_hybrid_mixer.h"
#include "runtime/cache/attention_mask.h"
#include "runtime/cache/kv_cache_factories.h"
#include "runtime/cache/mamba_cache.h"
#include "runtime/generation/generate_parameters.h"
#include "runtime/layers/rope.h"
#include "runtime/loading/model_factory_error.h"
#include "runtime/nn/activations.h"

namespace corlith {

namespace mx = mlx::core;

GraniteMoeHybridTopKGating::GraniteMoeHybridTopKGating(int inputSize, int experts, int k)
    : numExperts(experts), topK(k) {
  registerModule("layer", layer, std::make_shared<nn::Linear>(inputSize, experts, false));
}

layers::RouterTopK GraniteMoeHybridTopKGating::operator()(const mx::array& x,
                                                          bool allowFused) const {
  // The softmax sees only the selected logits: with logits 2, 1, 0 and topK 2 the gates are about
  // 0.73 and 0.27, and the third expert takes no share.
  return moe::routeSoftmax(
      (*layer)(x), {.topK = topK, .routing = moe::SoftmaxRouting::selectedLogits}, allowFused);
}

GraniteMoeHybridMoE::GraniteMoeHybridMoE(const GraniteMoeHybridConfiguration& c) {
  // Either count missing is refused here, before both optionals are dereferenced below.
  if (!c.numLocalExperts || !c.numExpertsPerToken)
    throw ModelFactoryError::invalidConfiguration(
        "GraniteMoeHybridMoE requires MoE parameters in the configuration");
  const int experts = *c.numLocalExperts;
  registerModule("switch_mlp", switchMLP,
                 std::make_shared<layers::SwitchGLU>(c.hiddenSize, c.intermediateSize, experts,
                                                     c.activation()));
  registerModule(
      "router", router,
      std::make_shared<GraniteMoeHybridTopKGating>(c.hiddenSize, experts, *c.numExpertsPerToken));
}

mx::array GraniteMoeHybridMoE::operator()(const mx::array& x) const {
  auto routed = (*router)(x);
  const int k = router->topK, width = x.shape(-1);
  // Leading axes are flattened so that each token is one row: x [2, 5, D] with k = 4 gives inputs
  // [10, D] and indices and scores [10, 4]. The last reshape restores the caller's axes.
  auto y = switchMLP->callAndWeightedReduce(mx::reshape(x, {-1, width}),
                                            mx::reshape(routed.indices, {-1, k}),
                                            mx::reshape(routed.scores, {-1, k}));
  return mx::reshape(y, x.shape());
}

GraniteMoeHybridSharedMLP::GraniteMoeHybridSharedMLP(const GraniteMoeHybridConfiguration& c)
    : activation(c.activation()) {
  if (!c.sharedIntermediateSize)
    throw ModelFactoryError::invalidConfiguration(
        "GraniteMoeHybridSharedMLP requires shared_intermediate_size when MoE is enabled");
  const int s = *c.sharedIntermediateSize;
  // One projection yields both halves, hence twice the width: with a shared size of 8 it puts out
  // 16 values, 8 for the gate and 8 for the product's other side.
  registerModule("input_linear", inputLinear,
                 std::make_shared<nn::Linear>(c.hiddenSize, 2 * s, false));
  registerModule("output_linear", outputLinear,
                 std::make_shared<nn::Linear>(s, c.hiddenSize, false));
}

mx::array GraniteMoeHybridSharedMLP::operator()(const mx::array& x) const {
  // The first half is the one that goes through the activation; sanitize relies on the same
  // gate-first order when it splits the dense weights.
  auto halves = mx::split((*inputLinear)(x), 2, -1);
  return (*outputLinear)(layers::activatedProduct(activation, halves[0], halves[1]));
}

GraniteMoeHybridLayer::GraniteMoeHybridLayer(const GraniteMoeHybridConfiguration& c,
                                             const DenseTransformerOptions& attention,
                                             const std::string& type, int index)
    : layerType(graniteMoeHybridLayerType(type)),
      residualMultiplier(c.residualMultiplier),
      useMoE(c.useMoE()) {
  registerModule("input_layernorm", inputLayerNorm,
                 std::make_shared<nn::RMSNorm>(c.hiddenSize, c.rmsNormEps));
  registerModule("post_attention_layernorm", postAttentionLayerNorm,
                 std::make_shared<nn::RMSNorm>(c.hiddenSize, c.rmsNormEps));
  // Exactly one of the two mixers is created. The forward pass tests selfAttention for null rather
  // than the type, so the other pointer must stay empty.
  if (layerType == GraniteMoeHybridLayerType::attention)
    registerModule("self_attn", selfAttention, std::make_shared<DenseAttention>(attention, index));
  else
    registerModule("mamba", mamba, makeGraniteMoeHybridMamba2Mixer(c));
  if (useMoE) {
    registerModule("block_sparse_moe", blockSparseMoE, std::make_shared<GraniteMoeHybridMoE>(c));
    registerModule("shared_mlp", sharedMLP, std::make_shared<GraniteMoeHybridSharedMLP>(c));
  } else {
    registerModule("mlp", mlp,
                   std::make_shared<GatedMLP>(c.hiddenSize, c.denseMLPWidth(), c.mlpBias,
                                              DenseModuleKeys(), c.activation()));
  }
}

mx::array GraniteMoeHybridLayer::operator()(const mx::array& x,
                                            const AttentionMaskMode& attentionMask,
                                            const std::optional<mx::array>& ssmMask,
                                            KVCache* cache) const {
  auto r = (*inputLayerNorm)(x);
  // The cast yields null for a missing cache as well as for one of another kind, so the mamba
  // mixer then gets no cache instead of the wrong one.
  auto out = selfAttention ? (*selfAttention)(r, {.mask = attentionMask, .cache = cache})
                           : (*mamba)(r, ssmMask, dynamic_cast<MambaCache*>(cache));
  // The multiplier scales the branch and not the skip path: with 0.5, h is x + 0.5 · out. It is
  // made in the branch's dtype so that half precision is not promoted.
  auto h = mx::add(x, mx::multiply(out, mx::array(residualMultiplier, out.dtype())));
  r = (*postAttentionLayerNorm)(h);
  // With experts, both feed-forward paths read the same normalised input and are summed before the
  // residual multiplier, which therefore applies to their sum.
  auto f = useMoE ? mx::add((*blockSparseMoE)(r), (*sharedMLP)(r)) : (*mlp)(r);
  return mx::add(h, mx::multiply(f, mx::array(residualMultiplier, f.dtype())));
}

namespace {

DenseTransformerOptions attentionOptions(const GraniteMoeHybridConfiguration& c) {
  DenseTransformerOptions o;
  o.hiddenSize = c.hiddenSize;
  o.attentionHeads = c.attentionHeads;
  o.kvHeads = c.kvHeads;
  o.headDim = c.headDim();
  o.vocabularySize = c.vocabularySize;
  o.rmsNormEps = c.rmsNormEps;
  o.qkvBias = o.oBias = c.attentionBias;
  o.attentionScale = c.attentionMultiplier;
  if (c.usesRope()) {
    auto rope =
        initializeRope(o.headDim, c.ropeTheta, false, std::nullopt, c.maxPositionEmbeddings);
    // The position encoding is built once and captured, so every attention layer shares one
    // instance and the layer index is ignored.
    o.makeRope = [rope](int) { return rope; };
  } else {
    auto nope = std::make_shared<NoPE>();
    o.makeRope = [nope](int) { return nope; };
  }
  return o;
}

std::optional<int> firstIndex(const std::vector<std::string>& types,
                              GraniteMoeHybridLayerType kind) {
  // For types mamba, mamba, attention the first attention index is 2; a kind that does not occur
  // gives an empty result, not an index.
  for (size_t i = 0; i < types.size(); ++i)
    if (isGraniteMoeHybridLayerType(types[i], kind)) return static_cast<int>(i);
  return std::nullopt;
}

}  // namespace

GraniteMoeHybridModelInner::GraniteMoeHybridModelInner(const GraniteMoeHybridConfiguration& c)
    : embeddingMultiplier(c.embeddingMultiplier),
      firstAttentionIndex(firstIndex(c.layerTypes, GraniteMoeHybridLayerType::attention)),
      firstMambaIndex(firstIndex(c.layerTypes, GraniteMoeHybridLayerType::mamba)) {
  registerModule("embed_tokens", embedTokens,
                 std::make_shared<nn::Embedding>(c.vocabularySize, c.hiddenSize));
  // The list is registered while still empty and then filled in place by the loop below.
  registerModuleList("layers", layers);
  // Only a model with attention layers needs (and checked) the head sizes.
  const auto attention = firstAttentionIndex ? attentionOptions(c) : DenseTransformerOptions();
  for (size_t i = 0; i < c.layerTypes.size(); ++i)
    layers.push_back(std::make_shared<GraniteMoeHybridLayer>(c, attention, c.layerTypes[i],
                                                             static_cast<int>(i)));
  registerModule("norm", norm, std::make_shared<nn::RMSNorm>(c.hiddenSize, c.rmsNormEps));
}

mx::array GraniteMoeHybridModelInner::operator()(const mx::array& inputs,
                                                 const KVCacheList& cache) const {
  hybrid::requireOneCachePerLayer(cache, layers.size());
  // An empty cache list means running without caches, so every layer is handed null.
  auto at = [&](size_t i) { return cache.empty() ? nullptr : cache[i].get(); };
  auto h = (*embedTokens)(inputs);
  h = mx::multiply(h, mx::array(embeddingMultiplier, h.dtype()));
  // The mask is sized from the first attention layer's cache, since layer 0 may be a mamba layer.
  // All attention layers share this mask, so their caches must hold the same number of positions.
  auto mask = createAttentionMask(
      h, firstAttentionIndex ? at(static_cast<size_t>(*firstAttentionIndex)) : nullptr);
  // No mask is passed for the mamba layers, so they treat every position as real input.
  for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, std::nullopt, at(i));
  return (*norm)(h);
}

GraniteMoeHybridModel::GraniteMoeHybridModel(const GraniteMoeHybridConfiguration& c)
    : configuration(c) {
  // Mamba layers are entered with 0 heads to keep the list aligned with the layers: types mamba,
  // attention with 4 key-value heads give 0, 4.
  for (const auto& type : c.layerTypes)
    kvHeads_.push_back(
        isGraniteMoeHybridLayerType(type, GraniteMoeHybridLayerType::attention) ? c.kvHeads : 0);
  registerModule("model", model, std::make_shared<GraniteMoeHybridModelInner>(c));
  registerHead(c.tieWordEmbeddings, c.hiddenSize, c.vocabularySize);
}

mx::array GraniteMoeHybridModel::head(const mx::array& h) const {
  auto logits = headLogits(h, *model->embedTokens);
  // Dividing flattens the distribution without changing the ranking when the scaling is positive:
  // with 8, logits 16 and 8 become 2 and 1.
  return mx::divide(logits, mx::array(configuration.logitsScaling, logits.dtype()));
}

KVCacheList GraniteMoeHybridModel::newCache(const GenerateParameters* parameters) {
  return hybrid::layerCaches(
      model->layers.size(),
      [&](size_t i) { return model->layers[i]->layerType != GraniteMoeHybridLayerType::mamba; },
      [&] { return makeAttentionKVCache(parameters); });
}

namespace {

// Moves `from` as its two halves along `axis` to `first` and `second`.
void splitInto(WeightMap& weights, const std::string& from, int axis, const std::string& first,
               const std::string& second) {
  auto it = weights.find(from);
  if (it == weights.end()) return;
  // The array handle is copied before the erase, which destroys the map entry and invalidates the
  // iterator. Copying it does not duplicate the data.
  auto value = it->second;
  weights.erase(it);
  // An axis of 6 gives [0, 3) and [3, 6). The second slice runs to the full length, so the two
  // always cover the axis.
  const int half = value.shape(axis) / 2;
  mx::Shape start(value.ndim(), 0), stop = value.shape();
  stop[axis] = half;
  weights.insert_or_assign(first, mx::slice(value, start, stop));
  start[axis] = half;
  stop[axis] = value.shape(axis);
  weights.insert_or_assign(second, mx::slice(value, start, stop));
}

// Does nothing when the source key is absent, and replaces an entry already stored under the new
// name.
void renameIfPresent(WeightMap& weights, const std::string& from, const std::string& to) {
  auto it = weights.find(from);
  if (it == weights.end()) return;
  auto value = it->second;
  weights.erase(it);
  weights.insert_or_assign(to, value);
}

}  // namespace

WeightMap GraniteMoeHybridModel::sanitize(WeightMap weights) {
  weights =
      swapConvWeightAxes(filterLMHeadWeights(std::move(weights), configuration.tieWordEmbeddings));
  const bool moe = configuration.useMoE();
  // With experts only the expert weights are rewritten, because the shared MLP keeps its joined
  // input_linear as a module. Without them the checkpoint's shared_mlp is the dense MLP and moves
  // to mlp.
  const std::string source = moe ? "block_sparse_moe" : "shared_mlp";
  // Layer 0 is the probe: weights already in the split form lack this key and return with only the
  // head filter and convolution step applied.
  if (!weights.count("model.layers.0." + source + ".input_linear.weight")) return weights;
  for (int i = 0; i < configuration.hiddenLayers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + "." + source;
    if (!weights.count(p + ".input_linear.weight")) continue;
    // For layer 3 the target is model.layers.3.block_sparse_moe.switch_mlp with experts and
    // model.layers.3.mlp without.
    const std::string target =
        moe ? p + ".switch_mlp" : "model.layers." + std::to_string(i) + ".mlp";
    // Expert weights carry a leading expert axis, so their output rows lie on axis 1: [4, 6, D]
    // becomes two arrays [4, 3, D]. A dense [6, D] is split on axis 0 into two [3, D].
    splitInto(weights, p + ".input_linear.weight", moe ? 1 : 0, target + ".gate_proj.weight",
              target + ".up_proj.weight");
    renameIfPresent(weights, p + ".output_linear.weight", target + ".down_proj.weight");
  }
  return weights;
}

}  // namespace corlith
