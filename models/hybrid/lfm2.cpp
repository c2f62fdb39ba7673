/*
 * Runs a decoder stack that mixes tokens by rotary attention in the listed layers and by a gated
 * short convolution in the others. A configuration is first reduced to a layout, from which the
 * constructors build everything, and a caller may also pass a layout directly. Token ids or ready
 * embeddings pass through the layers and a last norm, each layer using the cache at its own index.
 * Two masks, one for each kind of mixer, are prepared before the loop because the layers advance
 * the caches as they run.
 */
#include "models/hybrid/lfm2.h"

#include <mlx/ops.h>

#include <algorithm>

#include "models/hybrid/cache_per_layer.h"
#include "runtime/cache/attention_mask.h"
#include "runtime/cache/kv_cache_factories.h"
#include "runtime/cache/mamba_cache.h"
#include "runtime/generation/generate_parameters.h"
#include "runtime/layers/short_convolution.h"

namespace corlith {

namespace mx = mlx::core;

// Depthwise and unpadded: the forward pass puts K − 1 earlier rows in front, which keeps the
// convolution causal.
Lfm2ShortConv::Lfm2ShortConv(int hiddenSize, int kernel, bool bias) : kernel(kernel) {
  registerModule(
      "conv", conv,
      std::make_shared<nn::Conv1d>(hiddenSize, hiddenSize, kernel, 1, 0, 1, hiddenSize, bias));
  registerModule("in_proj", inProj, std::make_shared<nn::Linear>(hiddenSize, 3 * hiddenSize, bias));
  registerModule("out_proj", outProj, std::make_shared<nn::Linear>(hiddenSize, hiddenSize, bias));
}

mx::array Lfm2ShortConv::operator()(const mx::array& x, const std::optional<mx::array>& mask,
                                    MambaCache* cache) const {
  auto bcx = mx::split((*inProj)(x), 3, -1);
  // The projection yields three parts of equal width: the first and third multiply to form the
  // convolution's input, and the second gates its output.
  auto bx = mx::multiply(bcx[0], bcx[2]);
  // Masked positions are zeroed before the convolution, so they leak neither into later positions
  // nor into the state kept for the next call. The mask gains a last axis to cover all channels.
  if (mask) bx = mx::where(mx::expand_dims(*mask, -1), bx, mx::zeros_like(bx));
  const int B = bx.shape(0), T = bx.shape(1), D = bx.shape(2);
  std::optional<mx::array> state;
  if (cache) state = (*cache)[0];
  // Without kept state the sequence starts after K − 1 zero rows, two of them for K = 3.
  if (!state) state = mx::zeros({B, kernel - 1, D}, bx.dtype());
  // With K = 1 the kept state is empty: nothing of this call reaches the next one.
  auto r = layers::shortConvolution(*state, bx, *conv);
  if (cache) {
    cache->setSlot(0, r.convState);
    cache->advance(T);
  }
  return (*outProj)(mx::multiply(bcx[1], r.output));
}

// A layer is an attention layer when its index is in the list: with [2, 5], layers 2 and 5 attend
// and the rest convolve. Only the matching mixer is created; the other pointer stays null.
Lfm2DecoderLayer::Lfm2DecoderLayer(const Lfm2Layout& layout,
                                   const DenseTransformerOptions& attentionOptions, int layer)
    : isAttentionLayer(std::find(layout.fullAttnIdxs.begin(), layout.fullAttnIdxs.end(), layer) !=
                       layout.fullAttnIdxs.end()) {
  if (isAttentionLayer)
    registerModule("self_attn", attention,
                   std::make_shared<DenseAttention>(attentionOptions, layer));
  else
    registerModule(
        "conv", conv,
        std::make_shared<Lfm2ShortConv>(layout.hiddenSize, layout.convLCache, layout.convBias));
  registerModule("feed_forward", feedForward, layout.makeFeedForward(layer));
  registerModule("operator_norm", operatorNorm,
                 std::make_shared<nn::RMSNorm>(layout.hiddenSize, layout.normEps));
  registerModule("ffn_norm", ffnNorm,
                 std::make_shared<nn::RMSNorm>(layout.hiddenSize, layout.normEps));
}

mx::array Lfm2DecoderLayer::operator()(const mx::array& x, const AttentionMaskMode& attentionMask,
                                       const std::optional<mx::array>& convMask,
                                       KVCache* cache) const {
  auto r = (*operatorNorm)(x);
  // Each mixer gets its own mask, and a null cache stays null through the cast.
  auto y = isAttentionLayer ? (*attention)(r, {.mask = attentionMask, .cache = cache})
                            : (*conv)(r, convMask, dynamic_cast<MambaCache*>(cache));
  auto h = mx::add(x, y);
  return mx::add(h, (*feedForward)((*ffnNorm)(h)));
}

namespace {

// The attention layers' shape in the dense template's terms.
DenseTransformerOptions attentionOptions(const Lfm2Layout& layout) {
  DenseTransformerOptions o;
  o.hiddenSize = layout.hiddenSize;
  o.hiddenLayers = layout.hiddenLayers;
  o.attentionHeads = layout.attentionHeads;
  o.kvHeads = layout.kvHeads;
  o.headDim = layout.hiddenSize / layout.attentionHeads;
  o.vocabularySize = layout.vocabularySize;
  o.rmsNormEps = layout.normEps;
  o.qkNorm = QKNormPlacement::beforeRotation;
  // These keys replace the template's default names, so that the registered modules match the
  // checkpoint's.
  o.keys.oProj = "out_proj";
  o.keys.qNorm = "q_layernorm";
  o.keys.kNorm = "k_layernorm";
  const int headDim = o.headDim;
  // The layout is captured by value, so the factory stays valid after the caller's reference is
  // gone.
  o.makeRope = [headDim, layout](int) {
    return initializeRope(headDim, layout.ropeTheta, false, layout.ropeScaling,
                          layout.maxPositionEmbeddings);
  };
  return o;
}

}  // namespace

Lfm2ModelInner::Lfm2ModelInner(const Lfm2Layout& layout) {
  registerModule("embed_tokens", embedTokens,
                 std::make_shared<nn::Embedding>(layout.vocabularySize, layout.hiddenSize));
  registerModuleList("layers", layers);
  const auto options = attentionOptions(layout);
  for (int i = 0; i < layout.hiddenLayers; ++i)
    layers.push_back(std::make_shared<Lfm2DecoderLayer>(layout, options, i));
  registerModule("embedding_norm", embeddingNorm,
                 std::make_shared<nn::RMSNorm>(layout.hiddenSize, layout.normEps));
  // Picks the cache that sizes the attention mask: the first listed attention layer, so [2, 5]
  // gives 2. Without attention layers, index 0 is used if convolutions are unmasked; otherwise the
  // index stays unset and no attention mask is built.
  if (!layout.fullAttnIdxs.empty())
    maskCacheIndex = layout.fullAttnIdxs.front();
  else if (!layout.maskedConvolution)
    maskCacheIndex = 0;
  // Remembers the first convolution layer, whose cache yields the convolution mask: with the kinds
  // attention, convolution, convolution the index is 1. If masking is off it stays unset and the
  // convolutions run unmasked.
  if (layout.maskedConvolution)
    for (size_t i = 0; i < layers.size(); ++i)
      if (!layers[i]->isAttentionLayer) {
        firstConvIndex = static_cast<int>(i);
        break;
      }
}

mx::array Lfm2ModelInner::operator()(const mx::array& inputs, const KVCacheList& cache,
                                     const std::optional<mx::array>& inputEmbeddings) const {
  hybrid::requireOneCachePerLayer(cache, layers.size());
  // An unset index and an empty cache list both give null, so the code below needs no separate
  // path for a run without caches.
  auto at = [&](std::optional<int> i) -> KVCache* {
    if (!i || *i < 0 || static_cast<size_t>(*i) >= cache.size()) return nullptr;
    return cache[static_cast<size_t>(*i)].get();
  };
  // Given embeddings take the place of the lookup, and the token ids are then not read.
  auto h = inputEmbeddings ? *inputEmbeddings : (*embedTokens)(inputs);
  auto attentionMask =
      maskCacheIndex ? createAttentionMask(h, at(maskCacheIndex)) : AttentionMaskMode::none();
  std::optional<mx::array> convMask;
  // The cast gives null when there is no index or no cache, which leaves the mask absent.
  if (auto* mamba = dynamic_cast<const MambaCache*>(at(firstConvIndex)))
    convMask = createSSMMask(h, mamba);
  for (size_t i = 0; i < layers.size(); ++i)
    h = (*layers[i])(h, attentionMask, convMask, at(static_cast<int>(i)));
  return (*embeddingNorm)(h);
}

namespace {

Lfm2Layout lfm2Layout(const Lfm2Configuration& c) {
  Lfm2Layout l{.vocabularySize = c.vocabularySize,
               .hiddenSize = c.hiddenSize,
               .hiddenLayers = c.hiddenLayers,
               .attentionHeads = c.attentionHeads,
               .kvHeads = c.kvHeads,
               .normEps = c.rmsNormEps,
               .ropeTheta = c.ropeTheta,
               .ropeScaling = c.ropeScaling,
               .maxPositionEmbeddings = c.maxPositionEmbeddings,
               .convBias = c.convBias,
               .convLCache = c.convLCache,
               .fullAttnIdxs = c.fullAttnIdxs(),
               .tieWordEmbeddings = c.tieWordEmbeddings};
  const int input = c.blockInputWidth(), hidden = c.blockHiddenWidth();
  // The widths are computed once and captured; the layer index is ignored, so all layers get the
  // same shape.
  l.makeFeedForward = [input, hidden](int) {
    DenseModuleKeys keys;
    keys.gateProj = "w1";
    keys.downProj = "w2";
    keys.upProj = "w3";
    return std::make_shared<GatedMLP>(input, hidden, false, keys);
  };
  return l;
}

}  // namespace

Lfm2Model::Lfm2Model(const Lfm2Configuration& c) : Lfm2Model(lfm2Layout(c)) {}

Lfm2Model::Lfm2Model(const Lfm2Layout& layout) {
  registerModule("model", model, std::make_shared<Lfm2ModelInner>(layout));
  registerHead(layout.tieWordEmbeddings, layout.hiddenSize, layout.vocabularySize);
  // Convolution layers hold no keys or values and report 0 heads, which keeps the list aligned
  // with the layer indices.
  for (const auto& layer : model->layers)
    kvHeads_.push_back(layer->isAttentionLayer ? layout.kvHeads : 0);
}

// The predicate sees layers in stack order, matching the forward pass, which looks caches up by
// layer index.
KVCacheList Lfm2Model::newCache(const GenerateParameters* parameters) {
  return hybrid::layerCaches(
      model->layers.size(), [&](size_t i) { return model->layers[i]->isAttentionLayer; },
      [&] { return makeAttentionKVCache(parameters); });
}

// The kernel length moves to the middle axis: [1024, 1, 3] becomes [1024, 3, 1]. A second pass
// finds 3 < 1 false and changes nothing, so converted weights can be passed in again. With a
// kernel of 1 both axes are equal and no swap is needed.
WeightMap lfm2::swapConvolutionWeights(WeightMap weights) {
  for (auto& [key, value] : weights)
    if (key.find("conv.weight") != std::string::npos && value.ndim() == 3 &&
        value.shape(1) < value.shape(-1))
      value = mx::swapaxes(value, 1, 2);
  return weights;
}

WeightMap Lfm2Model::sanitize(WeightMap weights) {
  return lfm2::swapConvolutionWeights(std::move(weights));
}

}  // namespace corlith
