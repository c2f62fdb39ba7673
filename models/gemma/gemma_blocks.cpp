/*
 * Builds and runs Gemma decoder stacks from per-layer options. The inner model embeds and scales
 * the ids, passes them through the layers with their masks and caches, and norms the result.
 * Optional parts are settled at construction, and the forward passes test whether a norm or cap is
 * present. Attention takes one of two routes: uncapped scores go to the shared helper that also
 * updates the cache, while capped scores update the cache here and are then computed step by step.
 */
#include "models/gemma/gemma_blocks.h"

#include <mlx/ops.h>

#include <algorithm>
#include <limits>
#include <string>

#include "models/dense/dense_feed_forwards.h"
#include "platform/error/error.h"
#include "runtime/cache/attention_with_cache_update.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/cache/quantized_kv_cache.h"
#include "runtime/nn/activations.h"
#include "runtime/nn/soft_cap.h"

namespace corlith::gemma {

namespace mx = mlx::core;

GemmaAttention::GemmaAttention(const GemmaAttentionOptions& o)
    : heads(o.heads),
      kvHeads(o.kvHeads),
      headDim(o.headDim),
      scale(o.scale),
      logitSoftCap(o.logitSoftCap) {
  // The head width is independent of the hidden size: 8 heads of 256 give 2048 query columns even
  // when the hidden size differs, and o_proj maps them back. Keys and values are narrower when
  // kvHeads is below heads.
  registerModule("q_proj", qProj,
                 std::make_shared<nn::Linear>(o.hiddenSize, heads * headDim, o.bias));
  registerModule("k_proj", kProj,
                 std::make_shared<nn::Linear>(o.hiddenSize, kvHeads * headDim, o.bias));
  registerModule("v_proj", vProj,
                 std::make_shared<nn::Linear>(o.hiddenSize, kvHeads * headDim, o.bias));
  registerModule("o_proj", oProj,
                 std::make_shared<nn::Linear>(heads * headDim, o.hiddenSize, o.bias));
  if (o.qkNorm) {
    registerModule("q_norm", qNorm, std::make_shared<GemmaNorm>(headDim, o.rmsNormEps));
    registerModule("k_norm", kNorm, std::make_shared<GemmaNorm>(headDim, o.rmsNormEps));
  }
  registerModule("rope", rope, o.rope);
}

mx::array GemmaAttention::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                     KVCache* cache) const {
  const int B = x.shape(0), L = x.shape(1);
  // Turns [B, L, n * headDim] into [B, n, L, headDim]. The query and key norms are headDim wide,
  // so they can only follow this split.
  auto heads4 = [&](const mx::array& a, int n) {
    return mx::transpose(mx::reshape(a, {B, L, n, -1}), {0, 2, 1, 3});
  };
  auto q = heads4((*qProj)(x), heads);
  auto k = heads4((*kProj)(x), kvHeads);
  auto v = heads4((*vProj)(x), kvHeads);
  if (qNorm) {
    q = (*qNorm)(q);
    k = (*kNorm)(k);
  }
  // Both rotations must precede the cache update, because they take their starting position from
  // the cache and the update moves it on.
  q = applyRotaryPosition(*rope, q, cache);
  k = applyRotaryPosition(*rope, k, cache);
  // Only a placeholder, as an MLX array has no default constructor; both branches replace it.
  mx::array out = q;
  if (logitSoftCap) {
    // The cast gives null for a null cache as well, so this chain covers quantized, plain and
    // absent caches. Without a cache, k and v remain those of the current input.
    if (auto* quantized = dynamic_cast<QuantizedKVCacheProtocol*>(cache)) {
      // The capped scores need plain keys: attend over the dequantized cache.
      auto [qk, qv] = quantized->updateQuantized(k, v);
      const char* mode = quantizationModeName(quantized->mode());
      auto plain = [&](const QuantizedTriple& t) {
        return mx::dequantize(t.wq, t.scales, t.biases, quantized->groupSize(), quantized->bits(),
                              mode);
      };
      k = plain(qk);
      v = plain(qv);
    } else if (cache) {
      std::tie(k, v) = cache->update(k, v);
    }
    out = softCappedAttention(q, k, v, scale, *logitSoftCap, mask);
  } else {
    // This helper updates the cache itself; updating it beforehand as well would store the same
    // keys twice.
    out = attentionWithCacheUpdate(q, k, v, cache, scale, mask);
  }
  return (*oProj)(mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B, L, -1}));
}

// The cap acts on the scores between the matrix product and the softmax, which a fused attention
// kernel does not expose, so each step is written out. Expects [B, heads, length, headDim], with H
// a multiple of the key heads.
mx::array softCappedAttention(const mx::array& queries, const mx::array& keys,
                              const mx::array& values, float scale, float cap,
                              const AttentionMaskMode& mask) {
  const int B = queries.shape(0), H = queries.shape(1), L = queries.shape(2);
  const int D = queries.shape(3), kvHeads = keys.shape(1);
  const int repeats = H / kvHeads;
  auto q = mx::multiply(queries, mx::array(scale, queries.dtype()));
  auto k = keys, v = values;
  // Key heads are shared by broadcasting, not copying: 8 query heads over 4 key heads become [B,
  // 4, 2, L, D] against [B, 4, 1, S, D].
  if (repeats > 1) {
    q = mx::reshape(q, {B, kvHeads, repeats, L, D});
    k = mx::expand_dims(k, 2);
    v = mx::expand_dims(v, 2);
  }
  // The cap comes before the mask. In the other order, an excluded score would be squashed to
  // about -cap and still receive weight in the softmax.
  auto scores = nn::softCap(mx::matmul(q, mx::swapaxes(k, -1, -2)), cap);
  if (mask.isArray()) {
    const auto& m = mask.maskArray();
    // Boolean masks exclude; additive masks are added.
    if (m.dtype() == mx::bool_) {
      auto lowest = mx::array(std::numeric_limits<float>::lowest(), scores.dtype());
      scores = mx::where(m, scores, lowest);
    } else {
      scores = mx::add(scores, mx::astype(m, scores.dtype()));
    }
  } else if (mask.isCausal()) {
    // S counts cached and new keys, and the L queries are the last L positions. With S = 5 and L =
    // 2 the rows are 3 and 4: the first sees columns 0 to 3, the second all five.
    const int S = k.shape(-2);
    auto rows = mx::reshape(mx::arange(S - L, S, mx::int32), {L, 1});
    auto columns = mx::reshape(mx::arange(0, S, mx::int32), {1, S});
    auto lowest = mx::array(std::numeric_limits<float>::lowest(), scores.dtype());
    scores = mx::where(mx::greater_equal(rows, columns), scores, lowest);
  }
  // The precise form does the softmax of half-precision scores in float32.
  auto weights = mx::softmax(scores, -1, /*precise=*/true);
  auto out = mx::matmul(weights, v);
  // Folds key heads and repeats back into H in the order in which they were split.
  if (repeats > 1) out = mx::reshape(out, {B, H, L, -1});
  return out;
}

GemmaActivation gemmaActivationNamed(const std::string& key, const std::string& name) {
  return geluKindNamed(key, name) == GELUKind::exact ? GemmaActivation::gelu
                                                     : GemmaActivation::geluApproximate;
}

GemmaMLP::GemmaMLP(int dimensions, int hiddenDimensions, GemmaActivation a)
    : GatedMLP(dimensions, hiddenDimensions, false), activation(a) {}

// Only the gate branch passes through the activation; it then scales the linear up branch element
// by element.
mx::array GemmaMLP::operator()(const mx::array& x) const {
  auto gate = (*gateProj)(x);
  gate = activation == GemmaActivation::gelu ? nn::gelu(gate) : nn::geluApproximate(gate);
  return (*downProj)(mx::multiply(gate, (*upProj)(x)));
}

GemmaDecoderLayer::GemmaDecoderLayer(const GemmaLayerOptions& o) : clipResidual(o.clipResidual) {
  const int h = o.attention.hiddenSize;
  const float eps = o.attention.rmsNormEps;
  registerModule("self_attn", selfAttn, std::make_shared<GemmaAttention>(o.attention));
  registerModule("mlp", mlp, std::make_shared<GemmaMLP>(h, o.intermediateSize, o.activation));
  registerModule("input_layernorm", inputLayernorm, std::make_shared<GemmaNorm>(h, eps));
  registerModule("post_attention_layernorm", postAttentionLayernorm,
                 std::make_shared<GemmaNorm>(h, eps));
  // The presence of these two norms also selects the residual layout in the forward pass.
  if (o.sandwichNorms) {
    registerModule("pre_feedforward_layernorm", preFeedforwardLayernorm,
                   std::make_shared<GemmaNorm>(h, eps));
    registerModule("post_feedforward_layernorm", postFeedforwardLayernorm,
                   std::make_shared<GemmaNorm>(h, eps));
  }
}

mx::array GemmaDecoderLayer::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                        KVCache* cache) const {
  auto add = [this](const mx::array& a, const mx::array& b) {
    return clipResidual ? layers::gemma::clipResidual(a, b) : mx::add(a, b);
  };
  auto r = (*selfAttn)((*inputLayernorm)(x), mask, cache);
  // The post-attention norm has two roles. Here, without sandwich norms, it is applied to the
  // MLP's input; below, it norms the attention output before the residual add, and the
  // feed-forward pair surrounds the MLP.
  if (!preFeedforwardLayernorm) {
    auto h = add(x, r);
    return add(h, (*mlp)((*postAttentionLayernorm)(h)));
  }
  auto h = add(x, (*postAttentionLayernorm)(r));
  r = (*mlp)((*preFeedforwardLayernorm)(h));
  return add(h, (*postFeedforwardLayernorm)(r));
}

// Rounds the factor to the precision of the table, so the scale matches what a half-precision
// model multiplies by: 55.4256 becomes 55.5 in bfloat16.
mx::array embeddingFactor(float factor, const nn::Embedding& table) {
  mx::Dtype type = table.weight.dtype();
  // A quantized table's weight holds packed integers, so its floating type has to be read from the
  // scales.
  if (const auto* quantized = dynamic_cast<const nn::QuantizedEmbedding*>(&table))
    type = quantized->scales.dtype();
  if (!mx::issubdtype(type, mx::floating)) type = mx::float32;
  return mx::astype(mx::array(factor), type);
}

GemmaModelInner::GemmaModelInner(int vocabularySize, int hiddenSize, float rmsNormEps, float scale,
                                 const std::vector<GemmaLayerOptions>& layerOptions)
    : embedScale(scale) {
  registerModule("embed_tokens", embedTokens,
                 std::make_shared<nn::Embedding>(vocabularySize, hiddenSize));
  registerModuleList("layers", layers);
  for (const auto& o : layerOptions) layers.push_back(std::make_shared<GemmaDecoderLayer>(o));
  registerModule("norm", norm, std::make_shared<GemmaNorm>(hiddenSize, rmsNormEps));
}

mx::array GemmaModelInner::operator()(const mx::array& inputs, const KVCacheList& cache,
                                      const std::vector<AttentionMaskMode>& masks) const {
  // An empty list means running without caches. A shorter one would be indexed past its end in the
  // loop below; surplus entries are ignored.
  if (!cache.empty() && cache.size() < layers.size())
    fatalError("a cache list must hold one cache per layer: " + std::to_string(cache.size()) +
               " for " + std::to_string(layers.size()) + " layers");
  auto h = (*embedTokens)(inputs);
  // The factor is already rounded to the table's type, and the cast to h's type keeps the product
  // from being promoted.
  h = mx::multiply(h, mx::astype(embeddingFactor(embedScale, *embedTokens), h.dtype()));
  if (masks.size() != 1 && masks.size() != layers.size())
    fatalError("one mask, or one per layer, expected: " + std::to_string(masks.size()));
  for (size_t i = 0; i < layers.size(); ++i)
    h = (*layers[i])(h, masks[masks.size() == 1 ? 0 : i], cache.empty() ? nullptr : cache[i].get());
  return (*norm)(h);
}

std::vector<GemmaLayerOptions> repeatedLayers(
    int count, const GemmaLayerOptions& layer,
    const std::function<std::shared_ptr<RoPELayer>()>& makeRope) {
  std::vector<GemmaLayerOptions> layers(static_cast<size_t>(std::max(count, 0)), layer);
  // Copying the options copies only the pointer to the rotary layer, so each entry is given a new
  // one; otherwise all layers would hold the same module. A negative count yields an empty list.
  for (auto& o : layers) o.attention.rope = makeRope();
  return layers;
}

std::vector<nn::ModulePtr> gemmaLoRALayers(const GemmaModelInner& inner) {
  return std::vector<nn::ModulePtr>(inner.layers.begin(), inner.layers.end());
}

}  // namespace corlith::gemma
