/*
 * Runs a decoder whose attention mixes each key and value with its predecessor before rotation.
 * Because that mixing needs the row before the current input, every layer carries two caches: one
 * with the last unmixed rows, one with the attention history. newCache pairs them in a fixed
 * order, the attention reads them by position, and the inner model takes its masks from the
 * attention half. Weight loading also normalises the output head.
 */
#include "models/hybrid/baichuan_m1.h"

#include <mlx/ops.h>

#include <cmath>

#include "models/hybrid/cache_per_layer.h"
#include "runtime/cache/attention_with_cache_update.h"
#include "runtime/cache/cache_list.h"
#include "runtime/cache/mamba_cache.h"
#include "runtime/generation/generate_parameters.h"

namespace corlith {

namespace mx = mlx::core;

// Members initialise in declaration order, so headDim can use numHeads, and scale and the kernels
// can use what precedes them.
BaichuanM1Attention::BaichuanM1Attention(const BaichuanM1Configuration& args, int layer)
    : isSWA(args.isSlidingLayer(layer)),
      numHeads(args.layerHeads(layer)),
      numKVHeads(args.layerKvHeads(layer)),
      headDim(args.hiddenSize / numHeads),
      scale(std::pow(static_cast<float>(headDim), -0.5f)),
      convK(mx::zeros({1, 1, numKVHeads, 1, args.convWindow}, mx::float32)),
      convV(mx::zeros({1, 1, numKVHeads, 1, args.convWindow}, mx::float32)) {
  const int D = args.hiddenSize;
  // One projection yields queries, keys and values together. With hidden size 4096, 32 heads and 8
  // key/value heads, headDim is 128 and the output is 4096 + 2 · 1024 = 6144 wide. The call splits
  // it at numHeads · headDim, so the hidden size must be divisible by the head count.
  registerModule("W_pack", wPack,
                 std::make_shared<nn::Linear>(D, D + 2 * numKVHeads * headDim, false));
  registerModule("o_proj", oProj, std::make_shared<nn::Linear>(numHeads * headDim, D, false));
  rope = initializeRope(headDim, args.ropeTheta, false, std::nullopt, std::nullopt);
  registerParameter("conv_k", convK);
  registerParameter("conv_v", convV);
}

// Computes the convolution as a shifted copy times one tap plus the input times the other. For one
// head with rows 1, 2, 3, previous row 5, w0 = 2 and w1 = 1, the shifted rows are 5, 1, 2 and the
// result is 11, 4, 7.
mx::array BaichuanM1Attention::customConvolution(const mx::array& u, const mx::array& w,
                                                 const std::optional<mx::array>& state) {
  const int B = u.shape(0), H = u.shape(1), L = u.shape(2), Dh = u.shape(3);
  // Casting the taps to the input's dtype keeps float32 kernels from promoting half-precision
  // activations. After the squeeze each tap is [1, H, 1, 1] and broadcasts over batch, length and
  // head width.
  auto taps = mx::astype(mx::reshape(w, {1, H, w.shape(-1), 1, 1}), u.dtype());
  auto w0 = mx::squeeze(mx::slice(taps, {0, 0, 0, 0, 0}, {1, H, 1, 1, 1}), 2);
  auto w1 = mx::squeeze(mx::slice(taps, {0, 0, 1, 0, 0}, {1, H, 2, 1, 1}), 2);
  auto prev = state ? mx::astype(*state, u.dtype()) : mx::zeros({B, H, 1, Dh}, u.dtype());
  // A single-token step has no earlier row of its own, so the previous row is the whole shifted
  // input.
  auto shifted =
      L < 2 ? prev : mx::concatenate({prev, mx::slice(u, {0, 0, 0, 0}, {B, H, L - 1, Dh})}, 2);
  return mx::add(mx::multiply(shifted, w0), mx::multiply(u, w1));
}

mx::array BaichuanM1Attention::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                          KVCache* cache) const {
  const int B = x.shape(0), L = x.shape(1), D = numHeads * headDim, kvWidth = numKVHeads * headDim;
  auto p = mx::split((*wPack)(x), {D, D + kvWidth}, -1);
  auto heads = [&](const mx::array& a, int n) {
    return mx::transpose(mx::reshape(a, {B, L, n, headDim}), {0, 2, 1, 3});
  };
  auto q = heads(p[0], numHeads), k = heads(p[1], numKVHeads), v = heads(p[2], numKVHeads);
  KVCache* attentionCache = nullptr;
  MambaCache* previous = nullptr;
  // The child order must match newCache: 0 holds the convolution rows, 1 the attention cache. With
  // another cache kind both pointers stay null and the convolution starts from zeros.
  if (auto* list = dynamic_cast<CacheList*>(cache)) {
    attentionCache = (*list)[1].get();
    previous = dynamic_cast<MambaCache*>((*list)[0].get());
  }
  auto kc = customConvolution(k, convK, previous ? (*previous)[0] : std::nullopt);
  auto vc = customConvolution(v, convV, previous ? (*previous)[1] : std::nullopt);
  // Queries and keys are both rotated before the attention call updates the cache, so they take
  // their positions from the same cache state.
  q = applyRotaryPosition(*rope, q, attentionCache);
  kc = applyRotaryPosition(*rope, kc, attentionCache);
  // Through the shared entry, so a quantized attention cache stores and attends its own way.
  auto out = attentionWithCacheUpdate(q, kc, vc, attentionCache, scale, mask);
  // The rows saved are the raw k and v, not the convolved kc and vc, because the next call
  // convolves them itself; saving the outputs would apply the taps twice. This must follow the
  // reads above. An empty input leaves the slots as they were.
  if (previous && L >= 1) {
    previous->setSlot(0, mx::slice(k, {0, 0, L - 1, 0}, {B, numKVHeads, L, headDim}));
    previous->setSlot(1, mx::slice(v, {0, 0, L - 1, 0}, {B, numKVHeads, L, headDim}));
  }
  return (*oProj)(mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B, L, numHeads * headDim}));
}

BaichuanM1DecoderLayer::BaichuanM1DecoderLayer(const BaichuanM1Configuration& args, int layer) {
  registerModule("self_attn", attention, std::make_shared<BaichuanM1Attention>(args, layer));
  registerModule("mlp", mlp,
                 std::make_shared<GatedMLP>(args.hiddenSize, args.intermediateSize, false));
  registerModule("input_layernorm", inputLayernorm,
                 std::make_shared<nn::RMSNorm>(args.hiddenSize, args.rmsNormEps));
  registerModule("post_attention_layernorm", postAttentionLayernorm,
                 std::make_shared<nn::RMSNorm>(args.hiddenSize, args.rmsNormEps));
}

mx::array BaichuanM1DecoderLayer::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                             KVCache* cache) const {
  auto h = mx::add(x, (*attention)((*inputLayernorm)(x), mask, cache));
  return mx::add(h, (*mlp)((*postAttentionLayernorm)(h)));
}

BaichuanM1ModelInner::BaichuanM1ModelInner(const BaichuanM1Configuration& args)
    : mixedLayers(std::make_shared<MixedAttentionLayers>(MixedAttentionLayers::classify(
          static_cast<size_t>(args.hiddenLayers),
          [&args](size_t i) { return args.isSlidingLayer(static_cast<int>(i)); },
          args.slidingWindow))) {
  registerModule("embed_tokens", embedTokens,
                 std::make_shared<nn::Embedding>(args.vocabularySize, args.hiddenSize));
  registerModuleList("layers", layers);
  for (int i = 0; i < args.hiddenLayers; ++i)
    layers.push_back(std::make_shared<BaichuanM1DecoderLayer>(args, i));
  registerModule("norm", norm, std::make_shared<nn::RMSNorm>(args.hiddenSize, args.rmsNormEps));
}

mx::array BaichuanM1ModelInner::operator()(const mx::array& inputs,
                                           const KVCacheList& cache) const {
  hybrid::requireOneCachePerLayer(cache, layers.size());
  auto h = (*embedTokens)(inputs);
  // The masks follow each layer's own attention cache (child 1 of its list).
  std::vector<std::shared_ptr<KVCache>> attentionCaches;
  // One layer cache that is not a CacheList discards the whole collection, so masks are never
  // built from a partly filled list.
  for (size_t i = 0; i < cache.size() && i < layers.size(); ++i) {
    auto* list = dynamic_cast<CacheList*>(cache[i].get());
    if (!list) {
      attentionCaches.clear();
      break;
    }
    attentionCaches.push_back((*list)[1]);
  }
  auto masks = mixedLayers->masks(h, attentionCaches);
  for (size_t i = 0; i < layers.size(); ++i)
    h = (*layers[i])(h, masks[i], cache.empty() ? nullptr : cache[i].get());
  return (*norm)(h);
}

BaichuanM1Model::BaichuanM1Model(const BaichuanM1Configuration& c) : configuration(c) {
  kvHeads_.assign(static_cast<size_t>(c.hiddenLayers), c.kvHeads);
  registerModule("model", model, std::make_shared<BaichuanM1ModelInner>(c));
  registerHead(c.tieWordEmbeddings, c.hiddenSize, c.vocabularySize);
}

// Each attention cache, made to suit its layer's class, becomes child 1 behind a fresh MambaCache.
KVCacheList BaichuanM1Model::newCache(const GenerateParameters* parameters) {
  KVCacheList caches;
  for (auto& attention : model->mixedLayers->makeCaches(parameters))
    caches.push_back(CacheList::of(std::make_shared<MambaCache>(), attention));
  return caches;
}

// Scales every head row by its own length: a row 3, 4 has norm 5 and becomes about 0.6, 0.8. The
// small added constant keeps an all-zero row from dividing by zero. A quantized weight holds
// packed codes rather than real values, so arithmetic on it would corrupt the head.
WeightMap BaichuanM1Model::sanitize(WeightMap weights) {
  auto head = weights.find("lm_head.weight");
  if (head != weights.end() && !weights.count("lm_head.scales")) {
    auto w = mx::astype(head->second, mx::float32);
    auto norm = mx::sqrt(mx::sum(mx::multiply(w, w), -1, true));
    head->second = mx::divide(w, mx::add(norm, mx::array(1e-7f)));
  }
  return filterLMHeadWeights(std::move(weights), configuration.tieWordEmbeddings);
}

}  // namespace corlith
