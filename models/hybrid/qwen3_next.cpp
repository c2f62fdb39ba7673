/*
 * Runs a decoder stack whose layers mix tokens either with a gated delta net or with full
 * attention, then apply a residual MLP. The inner model embeds the tokens, builds one mask per
 * layer kind, walks the layers and norms the result; one-token calls with caches first try a
 * compiled step. Each layer's isLinear flag picks its mixer, its mask and its kind of cache, so a
 * cache list must follow layer order. Before loading, sanitize rewrites original-layout weights to
 * the names and shapes used here.
 */
#include "models/hybrid/qwen3_next.h"

#include <mlx/ops.h>

#include <algorithm>

#include "models/hybrid/cache_per_layer.h"
#include "models/hybrid/qwen3_next_decode_step.h"
#include "models/hybrid/qwen_hybrid_weights.h"
#include "platform/error/error.h"
#include "runtime/cache/attention_mask.h"
#include "runtime/cache/kv_cache_factories.h"
#include "runtime/cache/kv_cache_simple.h"
#include "runtime/cache/mamba_cache.h"
#include "runtime/generation/generate_parameters.h"

namespace corlith {

namespace mx = mlx::core;

Qwen3NextDecoderLayer::Qwen3NextDecoderLayer(const Qwen3NextConfiguration& args, int layerIndex)
    : isLinear(args.isLinearLayer(layerIndex)) {
  if (isLinear)
    registerModule("linear_attn", linearAttn, std::make_shared<Qwen3NextGatedDeltaNet>(args));
  else
    registerModule("self_attn", selfAttn, std::make_shared<Qwen3NextAttention>(args));
  registerModule("input_layernorm", inputLayernorm,
                 std::make_shared<nn::RMSNorm>(args.hiddenSize, args.rmsNormEps));
  registerModule("post_attention_layernorm", postAttentionLayernorm,
                 std::make_shared<nn::RMSNorm>(args.hiddenSize, args.rmsNormEps));
  // The block is held as a plain Module, and feedForward finds its real type by casting. A third
  // kind of block would need a branch there too, or it ends in the fatal error.
  if (args.isSparseLayer(layerIndex))
    registerModule<nn::Module>("mlp", mlp, std::make_shared<Qwen3NextSparseMoeBlock>(args));
  else
    registerModule<nn::Module>("mlp", mlp,
                               makeQwen3NextMLP(args.hiddenSize, args.intermediateSize,
                                                args.hiddenAct.value_or(nn::ActivationKind::silu)));
}

mx::array Qwen3NextDecoderLayer::feedForward(const mx::array& h) const {
  auto n = (*postAttentionLayernorm)(h);
  if (auto* sparse = dynamic_cast<const Qwen3NextSparseMoeBlock*>(mlp.get()))
    return mx::add(h, (*sparse)(n));
  if (auto* dense = dynamic_cast<const Qwen3NextMLP*>(mlp.get())) return mx::add(h, (*dense)(n));
  fatalError("Qwen3NextDecoderLayer: mlp is neither a sparse block nor an MLP but " +
             mlp->typeName());
}

GatedDeltaNetOutput Qwen3NextDecoderLayer::linearLayerBody(const mx::array& x,
                                                           const mx::array& convState,
                                                           const mx::array& recState) const {
  // Only the output is replaced below; the rest of the result stays as the delta net returned it.
  // The mixer's residual is added before feedForward, which adds its own.
  auto r = linearAttn->forward((*inputLayernorm)(x), convState, recState, std::nullopt);
  r.output = feedForward(mx::add(x, r.output));
  return r;
}

mx::array Qwen3NextDecoderLayer::attentionPostBody(const mx::array& x, const mx::array& attention,
                                                   const mx::array& gate) const {
  return feedForward(mx::add(x, selfAttn->mergeHeadsAndProject(attention, gate)));
}

mx::array Qwen3NextDecoderLayer::operator()(const mx::array& x,
                                            const AttentionMaskMode& attentionMask,
                                            const std::optional<mx::array>& ssmMask,
                                            KVCache* cache) const {
  auto n = (*inputLayernorm)(x);
  // The cast yields null when there is no cache or when it is not a MambaCache, so a list in the
  // wrong order is not reported here.
  auto r = isLinear ? (*linearAttn)(n, ssmMask, dynamic_cast<MambaCache*>(cache))
                    : (*selfAttn)(n, attentionMask, cache);
  return feedForward(mx::add(x, r));
}

Qwen3NextModelInner::Qwen3NextModelInner(const Qwen3NextConfiguration& args)
    : faIdx(args.firstFullAttentionLayer()) {
  registerModule("embed_tokens", embedTokens,
                 std::make_shared<nn::Embedding>(args.vocabularySize, args.hiddenSize));
  registerModuleList("layers", layers);
  for (int i = 0; i < args.hiddenLayers; ++i)
    layers.push_back(std::make_shared<Qwen3NextDecoderLayer>(args, i));
  registerModule("norm", norm, std::make_shared<nn::RMSNorm>(args.hiddenSize, args.rmsNormEps));
  std::vector<bool> linear;
  for (const auto& layer : layers) linear.push_back(layer->isLinear);
  // Finds the first linear layer: flags [false, true, true] give 1. With no linear layer the index
  // stays 0.
  if (auto first = std::find(linear.begin(), linear.end(), true); first != linear.end())
    ssmIdx = static_cast<int>(first - linear.begin());
  // The schedule is computed from the finished flags, so it has to follow the loop that builds the
  // layers.
  decodeSegments = CompiledDecodeSegment::schedule(linear);
  // The callbacks receive the model as owner instead of capturing it. The casts are unchecked, so
  // the owner passed in must be a Qwen3NextModelInner.
  compiledSegments = std::make_unique<CompiledDecodeSegmentCache>(
      static_cast<int>(decodeSegments.size()),
      [](nn::Module& owner, int s) {
        return qwen3NextSegmentState(static_cast<Qwen3NextModelInner&>(owner), s);
      },
      [](nn::Module& owner, int s, const CompiledTrace::Arrays& inputs) {
        return qwen3NextSegmentBody(static_cast<Qwen3NextModelInner&>(owner), s, inputs);
      });
}

mx::array Qwen3NextModelInner::operator()(const mx::array& inputs, const KVCacheList& cache) const {
  // An empty list means running without caches. A longer list is accepted and its extra entries
  // are ignored, while a shorter one would be indexed past its end.
  if (!cache.empty() && cache.size() < layers.size())
    fatalError("a cache list must hold one cache per layer: " + std::to_string(cache.size()) +
               " for " + std::to_string(layers.size()) + " layers");
  auto at = [&](size_t i) { return cache.empty() ? nullptr : cache[i].get(); };
  // The compiled step may decline by returning nothing, and the ordinary path below then handles
  // the token. Its result is returned as it is, so it must already include the final norm.
  if (compiledDecodeStepEnabled && !cache.empty() && inputs.ndim() == 2 && inputs.shape(1) == 1)
    if (auto h = qwen3NextDecodeStep(const_cast<Qwen3NextModelInner&>(*this), inputs, cache))
      return *h;
  auto h = (*embedTokens)(inputs);
  // One mask serves all layers of a kind, built from a single representative cache. This relies on
  // the caches of that kind having advanced by the same number of positions.
  auto attentionMask = createAttentionMask(h, at(faIdx));
  std::optional<mx::array> ssmMask;
  // Without caches, or when ssmIdx points at an attention cache because no layer is linear, the
  // cast gives null and no state-space mask is made.
  if (auto* mamba = dynamic_cast<const MambaCache*>(at(ssmIdx))) ssmMask = createSSMMask(h, mamba);
  for (size_t i = 0; i < layers.size(); ++i) {
    const auto& layer = *layers[i];
    h = layer.isLinear ? layer(h, AttentionMaskMode::none(), ssmMask, at(i))
                       : layer(h, attentionMask, std::nullopt, at(i));
  }
  return (*norm)(h);
}

Qwen3NextModel::Qwen3NextModel(const Qwen3NextConfiguration& c) : configuration(c) {
  kvHeads_.assign(static_cast<size_t>(c.hiddenLayers), c.kvHeads);
  registerModule("model", model, std::make_shared<Qwen3NextModelInner>(c));
  registerHead(c.tieWordEmbeddings, c.hiddenSize, c.vocabularySize);
}

KVCacheList Qwen3NextModel::newCache(const GenerateParameters* parameters) {
  // The first callback marks the layers that need an attention cache, and the second builds one
  // for them.
  return hybrid::layerCaches(
      model->layers.size(), [&](size_t i) { return !model->layers[i]->isLinear; },
      [&] { return makeAttentionKVCache(parameters); });
}

KVCacheList Qwen3NextModel::makeCache() const {
  return hybrid::layerCaches(
      model->layers.size(), [&](size_t i) { return !model->layers[i]->isLinear; },
      [] { return std::make_shared<KVCacheSimple>(); });
}

std::optional<ReasoningConfig> Qwen3NextModel::reasoningConfig() const {
  return QwenReasoningProtocol::tagged();
}

namespace {

using qwen_hybrid::holds;
using qwen_hybrid::isShiftedNorm;

// The original layout stores conv weights [C, 1, K] and experts one by one.
bool isOriginalLayout(const WeightMap& weights) {
  // Either sign is enough. A conv weight of shape [64, 1, 4] ends in 4 and marks the original
  // layout, while the converted [64, 4, 1] ends in 1. Expert keys under "mtp." do not count.
  for (const auto& [key, value] : weights) {
    if (holds(key, "conv1d.weight") && value.ndim() > 0 && value.shape(-1) != 1) return true;
    if (holds(key, ".mlp.experts.") && !holds(key, "mtp.")) return true;
  }
  return false;
}

// Joins each projection's per-expert tensors along a new first axis, so 3 experts of shape [8, 16]
// become one [3, 8, 16] tensor and expert e sits at index e.
void stackExperts(WeightMap& weights, int layers, int experts) {
  for (int l = 0; l < layers; ++l) {
    const std::string prefix = "model.layers." + std::to_string(l) + ".mlp.";
    for (const char* name : {"up_proj", "down_proj", "gate_proj"})
      for (const char* part : {"weight", "scales", "biases"}) {
        const std::string tail = std::string(".") + name + "." + part;
        // Expert 0 stands for the whole set: if it lacks this tensor, as in a dense layer or one
        // without scales and biases, the combination is skipped. If it has the tensor, every other
        // expert must have it too.
        if (!weights.count(prefix + "experts.0" + tail)) continue;
        std::vector<mx::array> stacked;
        for (int e = 0; e < experts; ++e) {
          auto key = prefix + "experts." + std::to_string(e) + tail;
          auto it = weights.find(key);
          if (it == weights.end()) throw nn::ModuleError::keyNotFound(key);
          stacked.push_back(it->second);
        }
        // Erased only after all were collected; the stacked vector holds its own array handles, so
        // the data outlives the map entries.
        for (int e = 0; e < experts; ++e)
          weights.erase(prefix + "experts." + std::to_string(e) + tail);
        weights.insert_or_assign(prefix + "switch_mlp" + tail, mx::stack(stacked, 0));
      }
  }
}

}  // namespace

WeightMap Qwen3NextModel::sanitize(WeightMap weights) {
  // Decided before stacking, which removes the per-expert keys this test looks for.
  const bool original = isOriginalLayout(weights);
  weights = filterLMHeadWeights(std::move(weights), configuration.tieWordEmbeddings);
  for (auto it = weights.begin(); it != weights.end();)
    it = holds(it->first, "mtp.") ? weights.erase(it) : std::next(it);
  // Converted weights must leave here. Going on would raise their norms again, turning a stored
  // 1.02 into 2.02.
  if (!original) return weights;
  if (configuration.numExperts > 0)
    stackExperts(weights, configuration.hiddenLayers, configuration.numExperts);
  for (auto& [key, value] : weights) {
    if (holds(key, "conv1d.weight")) {
      // Swaps the last two axes, [64, 1, 4] to [64, 4, 1]; a weight already ending in 1 is left
      // alone.
      if (value.ndim() == 3 && value.shape(-1) != 1) value = mx::moveaxis(value, 2, 1);
    } else if (isShiftedNorm(key) && value.ndim() == 1) {
      // Norms are stored as offsets from 1, so 0.02 becomes 1.02. The constant takes the weight's
      // own type, so a float16 norm is not widened.
      value = mx::add(value, mx::array(1.0f, value.dtype()));
    }
  }
  return weights;
}

}  // namespace corlith
