/*
 * Routes each layer's attention by the kind of its cache, so that storing the new keys and values
 * and attending over them happen in one call. A plain cache is first offered a combined
 * append-and-attend step, and only if it declines does the update run separately, followed by
 * attention over what the update returned. Caches that attend themselves take over completely,
 * while quantized ones hand back compressed triples for the quantized attention here. Both
 * attention functions try the project's own kernel before composing the result from MLX
 * operations. The order of the type checks decides which route a cache takes.
 */
#include "runtime/cache/attention_with_cache_update.h"

#include <mlx/mlx.h>

#include <stdexcept>
#include <string>
#include <typeinfo>

#include "platform/error/error.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/cache/kv_cache_simple.h"
#include "runtime/cache/turboquant/turbo_quant_kv_cache.h"
#include "runtime/nn/attention_kernel.h"
#include "runtime/nn/quantized_matmul.h"

namespace corlith {

namespace mx = mlx::core;

mx::array fusedAttention(const mx::array& queries, const mx::array& keys, const mx::array& values,
                         float scale, const AttentionMaskMode& mask,
                         const std::optional<mx::array>& sinkLogits) {
  const bool causal = mask.isCausal();
  // Stays empty for the symbolic kinds, so the kernel learns of the causal rule only through the
  // flag.
  std::optional<mx::array> maskArray;
  if (!mask.masks().empty()) maskArray = mask.masks().front();
  if (nn::attentionKernelEnabled() &&
      nn::attentionKernelSupports(queries, keys, values, causal, maskArray, sinkLogits))
    return nn::attentionKernel(queries, keys, values, scale, causal, maskArray, sinkLogits);
  // In the queries' type, so float32 sinks neither promote nor get refused beside bf16 heads.
  std::optional<mx::array> sinks;
  if (sinkLogits) sinks = mx::astype(*sinkLogits, queries.dtype());
  switch (mask.kind()) {
    case AttentionMaskMode::Kind::none:
      return mx::fast::scaled_dot_product_attention(queries, keys, values, scale, "", {}, sinks);
    case AttentionMaskMode::Kind::causal:
      return mx::fast::scaled_dot_product_attention(queries, keys, values, scale, "causal", {},
                                                    sinks);
    case AttentionMaskMode::Kind::array:
    case AttentionMaskMode::Kind::arrays:
      // The fused kernel takes one mask array; a list applies its first one.
      if (mask.masks().empty())
        return mx::fast::scaled_dot_product_attention(queries, keys, values, scale, "", {}, sinks);
      return mx::fast::scaled_dot_product_attention(queries, keys, values, scale, "array",
                                                    mask.masks().front(), sinks);
  }
  return mx::fast::scaled_dot_product_attention(queries, keys, values, scale, "", {}, sinks);
}

namespace {

// The plain cache itself (not a subclass with its own update): it can append and attend in one
// node.
KVCacheSimple* plainCache(KVCache* cache) {
  // The null test must come first, because typeid on a dereferenced null pointer throws
  // std::bad_typeid. The exact type comparison turns subclasses away, which a dynamic_cast would
  // let through.
  return cache && typeid(*cache) == typeid(KVCacheSimple) ? static_cast<KVCacheSimple*>(cache)
                                                          : nullptr;
}

// Every cache kind's own route, the update and the attention as separate nodes.
mx::array updateThenAttend(const mx::array& queries, const mx::array& keys, const mx::array& values,
                           KVCache* cache, float scale, const AttentionMaskMode& mask,
                           const std::optional<mx::array>& sinks) {
  if (!cache) return fusedAttention(queries, keys, values, scale, mask, sinks);
  // Checked before any update, so a refused call leaves the cache without the new rows.
  if (sinks &&
      (dynamic_cast<TurboQuantKVCache*>(cache) || dynamic_cast<KVCacheAttentionProtocol*>(cache)))
    throw std::invalid_argument("attention sinks need a plain, rotating or quantized KV cache");
  // TurboQuant: decoding steps and every step after compression attend over the codes;
  // multi-token steps of the raw phase keep the fused kernel over the raw buffers.
  if (auto* turbo = dynamic_cast<TurboQuantKVCache*>(cache)) {
    if (queries.shape(2) < 2 || turbo->isCompressed())
      return turbo->compressedAttention(queries, keys, values, scale, mask);
    // The raw phase returns ordinary arrays, so a prompt of several tokens can use the same
    // attention as an uncompressed cache.
    auto [k, v] = turbo->update(keys, values);
    return fusedAttention(queries, k, v, scale, mask);
  }
  if (auto* attends = dynamic_cast<KVCacheAttentionProtocol*>(cache))
    return attends->updateAndAttend(queries, keys, values, scale, mask);
  // The group size, bits and mode are read from the cache after the update, so they describe the
  // triples it has just returned.
  if (auto* quantized = dynamic_cast<QuantizedKVCacheProtocol*>(cache)) {
    auto [qk, qv] = quantized->updateQuantized(keys, values);
    return quantizedScaledDotProductAttention(queries, qk, qv, scale, mask, quantized->groupSize(),
                                              quantized->bits(), quantized->mode(), sinks);
  }
  auto [k, v] = cache->update(keys, values);
  return fusedAttention(queries, k, v, scale, mask, sinks);
}

}  // namespace

mx::array attentionWithCacheUpdate(const mx::array& queries, const mx::array& keys,
                                   const mx::array& values, KVCache* cache, float scale,
                                   const AttentionMaskMode& mask,
                                   const std::optional<mx::array>& sinks) {
  // An empty result means the cache declined and stored nothing, so the fallback can run its own
  // update without adding the rows twice.
  if (auto* plain = plainCache(cache))
    if (auto out = plain->appendAndAttend(queries, keys, values, scale, mask, sinks)) return *out;
  return updateThenAttend(queries, keys, values, cache, scale, mask, sinks);
}

mx::array attentionWithCacheUpdateMergingHeads(const mx::array& queries, const mx::array& keys,
                                               const mx::array& values, KVCache* cache, float scale,
                                               const AttentionMaskMode& mask,
                                               const std::optional<mx::array>& sinks) {
  // The extra true asks for merged heads, so a result from this route is returned as it is,
  // without the transpose below.
  if (auto* plain = plainCache(cache))
    if (auto out = plain->appendAndAttend(queries, keys, values, scale, mask, sinks, true))
      return *out;
  // The append route declined (it would again): the update and attention as separate nodes.
  auto out = updateThenAttend(queries, keys, values, cache, scale, mask, sinks);
  const int b = out.shape(0), l = out.shape(2);
  // One position: [B, Hq, 1, Dv] already has the merged layout.
  if (l == 1) return mx::reshape(out, {b, 1, -1});
  // The head axis has to sit beside the value width before the reshape, or values of different
  // positions would be mixed. For example, [1, 8, 5, 64] becomes [1, 5, 8, 64] and then [1, 5,
  // 512].
  return mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {b, l, -1});
}

std::optional<mx::array> attentionWithCacheUpdateProjected(
    const mx::array& queries, const mx::array& keys, const mx::array& values, KVCache* cache,
    float scale, const AttentionMaskMode& mask, const std::optional<mx::array>& sinks,
    const nn::LayerProduct& then) {
  // There is no fallback here: the empty result goes to the caller, which then runs attention and
  // projection itself.
  if (auto* plain = plainCache(cache))
    return plain->appendAndAttend(queries, keys, values, scale, mask, sinks, true, &then);
  return std::nullopt;
}

namespace {

// Inserts an axis of length 1 before the last two, so [B, Hkv, L, D] becomes [B, Hkv, 1, L, D] and
// broadcasts over the query heads of a group.
mx::array expandGrouped(const mx::array& a) { return mx::expand_dims(a, -3); }

// All parts of the triple get the same extra axis, since the scales and biases must keep matching
// the packed weights. Absent biases stay absent.
QuantizedTriple expandGrouped(const QuantizedTriple& t) {
  QuantizedTriple out{expandGrouped(t.wq), expandGrouped(t.scales), std::nullopt};
  if (t.biases) out.biases = expandGrouped(*t.biases);
  return out;
}

}  // namespace

mx::array quantizedScaledDotProductAttention(const mx::array& queries,
                                             const QuantizedTriple& quantizedKeys,
                                             const QuantizedTriple& quantizedValues, float scale,
                                             const AttentionMaskMode& mask, int groupSize, int bits,
                                             QuantizationMode mode,
                                             const std::optional<mx::array>& sinks) {
  // The kernel's row type takes biases as a plain array, so both triples must have them before
  // they are dereferenced.
  if (nn::attentionKernelEnabled() && mode == QuantizationMode::affine && quantizedKeys.biases &&
      quantizedValues.biases) {
    nn::QuantizedRows keys{quantizedKeys.wq, quantizedKeys.scales, *quantizedKeys.biases};
    nn::QuantizedRows values{quantizedValues.wq, quantizedValues.scales, *quantizedValues.biases};
    std::optional<mx::array> maskArray;
    if (!mask.masks().empty()) maskArray = mask.masks().front();
    if (nn::attentionKernelSupportsQuantized(queries, keys, values, groupSize, bits, maskArray,
                                             sinks))
      return nn::quantizedAttentionKernel(queries, keys, values, groupSize, bits, scale,
                                          mask.isCausal(), maskArray, sinks);
  }
  int b = queries.shape(0), hq = queries.shape(1), l = queries.shape(2), d = queries.shape(3);
  int hkv = quantizedKeys.wq.shape(-3);
  // The zero test comes first because the remainder would otherwise divide by zero.
  if (hkv == 0 || hq % hkv != 0)
    fatalError("quantizedScaledDotProductAttention needs query heads (" + std::to_string(hq) +
               ") to be a whole multiple of key/value heads (" + std::to_string(hkv) + ")");
  // Query heads per key/value head: 8 query heads over 2 key/value heads give r = 4, and query
  // heads 0 to 3 share the first one.
  int r = hq / hkv;
  const char* modeName = quantizationModeName(mode);

  // Scaling the queries gives the same scores as scaling the product. The scalar takes the
  // queries' type so that it does not promote them.
  auto q = queries * mx::array(scale, queries.dtype());
  QuantizedTriple keys = quantizedKeys;
  QuantizedTriple values = quantizedValues;
  if (r > 1) {
    q = mx::reshape(q, {b, hkv, r, l, d});
    keys = expandGrouped(quantizedKeys);
    values = expandGrouped(quantizedValues);
  }

  auto scores = nn::quantizedMatmul(q, keys.wq, keys.scales, keys.biases, true, groupSize, bits,
                                    modeName, {.roundActivations = false});
  // The lowest finite value is used instead of minus infinity, so a row with every key masked
  // still gives finite weights and not NaN.
  auto fill = mx::array(-mx::finfo(scores.dtype()).max, scores.dtype());
  auto applyMask = [&](mx::array m) {
    // A four-axis mask needs the group axis as well, or its batch axis would line up with the
    // key/value heads. A two-axis mask broadcasts without it.
    if (r > 1 && m.ndim() == 4) m = mx::expand_dims(m, -3);
    if (m.dtype() == mx::bool_) {
      scores = mx::where(m, scores, fill);
    } else {
      scores = scores + m;
    }
  };
  switch (mask.kind()) {
    case AttentionMaskMode::Kind::array:
    case AttentionMaskMode::Kind::arrays:
      if (!mask.masks().empty()) applyMask(mask.masks().front());
      break;
    case AttentionMaskMode::Kind::causal: {
      int ql = scores.shape(-2), kl = scores.shape(-1);
      // Queries are aligned with the last keys. With 2 queries and 5 keys the rows are 3 and 4, so
      // the first query sees keys 0 to 3 and the second sees all five.
      auto rows = mx::reshape(mx::arange(kl - ql, kl, mx::int32), {ql, 1});
      auto columns = mx::reshape(mx::arange(0, kl, mx::int32), {1, kl});
      scores = mx::where(mx::greater_equal(rows, columns), scores, fill);
      break;
    }
    case AttentionMaskMode::Kind::none:
      break;
  }
  // Sinks join the softmax as one more column per row, then leave with it.
  if (sinks) {
    auto shape = scores.shape();
    shape.back() = 1;
    // The logits are in query-head order, and the grouped shape keeps it: with 2 key/value heads
    // and r = 4, head 5 lands in group 1 at place 1.
    auto perHead = r > 1 ? mx::Shape{hkv, r, 1, 1} : mx::Shape{hq, 1, 1};
    auto column = mx::broadcast_to(mx::reshape(mx::astype(*sinks, scores.dtype()), perHead), shape);
    scores = mx::concatenate({scores, column}, -1);
  }
  auto p = mx::softmax(scores, -1, /*precise=*/sinks.has_value());
  if (sinks) {
    auto stop = p.shape();
    stop.back() -= 1;
    // The sink's column has no value row to multiply, so it must go before the product. The
    // remaining weights are not normalised again and sum to less than one by the share the sink
    // took.
    p = mx::slice(p, mx::Shape(p.ndim(), 0), stop);
  }
  auto out = nn::quantizedMatmul(p, values.wq, values.scales, values.biases, false, groupSize, bits,
                                 modeName);
  // The values' width, which latent attention makes narrower than the keys'.
  if (r > 1) out = mx::reshape(out, {b, hq, l, -1});
  return out;
}

bool attendsTrailingQueries(const KVCache* cache, const AttentionMaskMode& mask) {
  // The causal rule and the kernels align the queries with the last keys; other caches may
  // take a short query block for a decoding step.
  return (mask.isNone() || mask.isCausal()) && (!cache || typeid(*cache) == typeid(KVCacheSimple));
}

bool usesPlainAttentionCacheRoute(const KVCache& cache) {
  // Casting pointers gives null when the type does not match, where a reference cast would throw
  // std::bad_cast.
  return dynamic_cast<const QuantizedKVCacheProtocol*>(&cache) == nullptr &&
         dynamic_cast<const TurboQuantKVCache*>(&cache) == nullptr;
}

}  // namespace corlith
