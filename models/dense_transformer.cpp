/*
 * Builds a configurable dense transformer decoder on MLX and runs it from token ids to logits.
 * DenseTransformerOptions decides which modules the constructors register, and the forward code
 * then branches on which of them exist. A call runs from DenseDecoderModel::forward through
 * DenseModelInner, which prepares the masks and per-layer steps, into the blocks and finally the
 * head. Where blocks are plain pre-norm with RMS norms, the residual sum is handed on unadded so
 * that the next norm and projections can absorb it in one node; other layouts go block by block.
 * Attention must rotate queries and keys before it updates the cache, because the rotation start
 * is read from that same cache.
 */
#include "models/dense_transformer.h"

#include <mlx/ops.h>

#include <array>
#include <cmath>
#include <optional>
#include <typeinfo>

#include "platform/error/error.h"
#include "runtime/cache/attention_mask.h"
#include "runtime/cache/attention_with_cache_update.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/cache/kv_cache_error.h"
#include "runtime/cache/mixed_attention_layers.h"
#include "runtime/generation/generate_parameters.h"
#include "runtime/nn/activations.h"
#include "runtime/nn/multi_projection.h"
#include "runtime/nn/rms_norm_kernel.h"
#include "runtime/nn/rope_kernel.h"

namespace corlith {

namespace mx = mlx::core;

namespace {

// The weightless kind has no parameters and so needs no dimension. Anything that is neither
// weightless nor layerNorm falls through to a weighted RMS norm.
nn::ModulePtr makeNorm(const DenseTransformerOptions& o, int dimensions) {
  if (o.normKind == DenseNormKind::weightless)
    return std::make_shared<WeightlessRMSNorm>(o.rmsNormEps);
  if (o.normKind == DenseNormKind::layerNorm)
    return std::make_shared<nn::LayerNorm>(dimensions, o.rmsNormEps, true, o.normBias);
  return std::make_shared<nn::RMSNorm>(dimensions, o.rmsNormEps);
}

// x · s in x's own type (a float32 scalar would promote half-precision activations).
mx::array scaled(const mx::array& x, float s) {
  // A scale of exactly 1 returns x itself, so families without a scale add no node to the graph.
  return s == 1.0f ? x : mx::multiply(x, mx::array(s, x.dtype()));
}

// An absent divisor leaves x untouched. The divisor is built in x's type for the same reason as in
// scaled.
mx::array divided(const mx::array& x, const std::optional<float>& d) {
  return d ? mx::divide(x, mx::array(*d, x.dtype())) : x;
}

// Query/key norms are RMS norms with weights whatever the block norms are, unless the family's
// norms have none.
nn::ModulePtr makeQKNorm(const DenseTransformerOptions& o, int dimensions) {
  // A layerNorm family also ends up with RMS norms here, since only the weightless kind is singled
  // out.
  if (o.normKind == DenseNormKind::weightless)
    return std::make_shared<WeightlessRMSNorm>(o.rmsNormEps);
  return std::make_shared<nn::RMSNorm>(dimensions, o.rmsNormEps);
}

// An empty list means all layers share the uniform value. A non-empty list must reach the layer's
// index, otherwise at() throws std::out_of_range.
int layerValue(const std::vector<int>& perLayer, int layer, int uniform) {
  return perLayer.empty() ? uniform : perLayer.at(static_cast<size_t>(layer));
}

// The DenseAttention constructor fills one of the two slots for a projection, so when linear is
// null the layer must be set; it is dereferenced without a check.
mx::array applyProjection(const std::shared_ptr<nn::Linear>& linear,
                          const std::shared_ptr<nn::UnaryLayer>& layer, const mx::array& x) {
  return linear ? (*linear)(x) : (*layer)(x);
}

}  // namespace

// The mean keeps its last axis so that it broadcasts over x. For x = (3, 4) the mean square is
// 12.5 and the factor about 0.283, giving roughly (0.85, 1.13). eps is added under the root, which
// keeps an all-zero row from dividing by zero.
mx::array WeightlessRMSNorm::operator()(const mx::array& x) const {
  auto meanSquare = mx::mean(mx::multiply(x, x), -1, true);
  return mx::multiply(x, mx::rsqrt(mx::add(meanSquare, mx::array(eps, x.dtype()))));
}

// Norms are held as plain modules, so the call is found by trying the concrete types in turn. The
// UnaryLayer case lets a family supply its own norm, for example through makeQKNorm; any other
// type ends in a fatal error.
mx::array applyNorm(const nn::Module& norm, const mx::array& x) {
  if (auto* rms = dynamic_cast<const nn::RMSNorm*>(&norm)) return (*rms)(x);
  if (auto* layer = dynamic_cast<const nn::LayerNorm*>(&norm)) return (*layer)(x);
  if (auto* plain = dynamic_cast<const WeightlessRMSNorm*>(&norm)) return (*plain)(x);
  if (auto* unary = dynamic_cast<const nn::UnaryLayer*>(&norm)) return (*unary)(x);
  fatalError("a dense-decoder norm must be an RMSNorm or a LayerNorm, not " + norm.typeName());
}

// Plain projections go in qProj, kProj, vProj and oProj, while a family's own go in the matching
// "Layer" slots. The fused paths test the plain slots, so filling the others is what turns fusion
// off. Without an explicit attentionScale the scale is headDim^-0.5, so a head of 64 gives 0.125.
DenseAttention::DenseAttention(const DenseTransformerOptions& o, int layer)
    : heads(layerValue(o.layerHeads, layer, o.attentionHeads)),
      kvHeads(layerValue(o.layerKVHeads, layer, o.kvHeads)),
      headDim(o.headDim),
      scale(o.attentionScale.value_or(std::pow(static_cast<float>(o.headDim), -0.5f))),
      qkNormPlacement(o.qkNorm),
      qkvProjection(o.qkvProjection),
      float32Queries(o.float32Queries),
      clipQKV(o.clipQKV) {
  const auto& k = o.keys;
  if (o.makeProjection) {
    // makeProjection is called once per projection, and there is no slot for a family layer that
    // yields all three at once.
    if (qkvProjection != QKVProjection::separate)
      fatalError("a family's own attention projections are separate, not fused");
    // Widths follow the head counts, not hiddenSize. With 32 query heads, 8 key-value heads and
    // headDim 128, the queries are 4096 wide and the keys and values 1024.
    registerModule(k.qProj, qProjLayer, o.makeProjection(o.hiddenSize, heads * headDim, o.qkvBias));
    registerModule(k.kProj, kProjLayer,
                   o.makeProjection(o.hiddenSize, kvHeads * headDim, o.qkvBias));
    registerModule(k.vProj, vProjLayer,
                   o.makeProjection(o.hiddenSize, kvHeads * headDim, o.qkvBias));
  } else if (qkvProjection == QKVProjection::separate) {
    registerModule(k.qProj, qProj,
                   std::make_shared<nn::Linear>(o.hiddenSize, heads * headDim, o.qkvBias));
    registerModule(k.kProj, kProj,
                   std::make_shared<nn::Linear>(o.hiddenSize, kvHeads * headDim, o.qkvBias));
    registerModule(k.vProj, vProj,
                   std::make_shared<nn::Linear>(o.hiddenSize, kvHeads * headDim, o.qkvBias));
  } else {
    // Both fused layouts have this same width and differ only in how project() cuts it. With 8
    // query heads, 2 key-value heads and headDim 64 it is (8 + 4) * 64 = 768.
    registerModule(
        k.qkvProj, qkvProj,
        std::make_shared<nn::Linear>(o.hiddenSize, (heads + 2 * kvHeads) * headDim, o.qkvBias));
  }
  if (o.makeProjection)
    registerModule(k.oProj, oProjLayer, o.makeProjection(heads * headDim, o.hiddenSize, o.oBias));
  else
    registerModule(k.oProj, oProj,
                   std::make_shared<nn::Linear>(heads * headDim, o.hiddenSize, o.oBias));
  // The norm's width must match the shape it will see. At the projection placement it covers all
  // heads joined, 512 for 8 heads of 64; at the other placements it runs on split heads and is 64
  // wide. A family's factory gets the head count and head size and decides for itself.
  if (o.qkNorm != QKNormPlacement::none) {
    bool whole = o.qkNorm == QKNormPlacement::projection;
    registerModule(k.qNorm, qNorm,
                   o.makeQKNorm ? o.makeQKNorm(heads, headDim)
                                : makeQKNorm(o, whole ? heads * headDim : headDim));
    registerModule(k.kNorm, kNorm,
                   o.makeQKNorm ? o.makeQKNorm(kvHeads, headDim)
                                : makeQKNorm(o, whole ? kvHeads * headDim : headDim));
  }
  // In this layout the block registers no norms, so the attention norms its own input in
  // operator().
  if (o.blockNorms == DenseBlockNorms::inSublayers)
    registerModule(k.attentionNorm, inputNorm, makeNorm(o, o.hiddenSize));
  // Sized for the merged heads, because it runs between the attention and the output projection.
  if (o.attentionSubNorm)
    registerModule(k.attentionSubNorm, subNorm,
                   std::make_shared<nn::RMSNorm>(heads * headDim, o.rmsNormEps));
  // The gate has the merged heads' width since it multiplies them elementwise before the output
  // projection.
  if (o.attentionOutputGate)
    registerModule(k.attentionGate, outputGate,
                   std::make_shared<nn::Linear>(o.hiddenSize, heads * headDim, false));
  // The layer index is passed on, so a family can give its layers different rotations.
  registerModule("rope", rope, o.makeRope(layer));
  // One value per query head, registered as a parameter so that it takes part in weight loading;
  // without the option, sinks is passed to the attention kernels unset.
  if (o.attentionSinks) {
    sinks = mx::zeros({heads}, mx::float32);
    registerParameter("sinks", sinks);
  }
}

// The un-normed x goes on to attendProjected, so with inSublayers an output gate reads the input
// as it was before inputNorm.
mx::array DenseAttention::operator()(const mx::array& x, const AttentionStep& step) const {
  auto [q, k, v] = project(inputNorm ? applyNorm(*inputNorm, x) : x);
  return attendProjected(x, q, k, v, step);
}

// The fused node gives back the sum and the projections but not the normed input. An output gate
// would need that input, and an own input norm would have to run in between, so both rule the
// fusion out. The three plain Linear layers must exist because their weights go straight into the
// node.
bool DenseAttention::projectionsTakeNormedSum() const {
  return !inputNorm && !outputGate && qkvProjection == QKVProjection::separate && qProj && kProj &&
         vProj;
}

// Rotation can move into the projection node only if nothing has to happen between the two.
// Clipping and the projection and beforeRotation norms all sit there; a norm after rotation does
// not interfere, since attendHeads applies it later.
bool DenseAttention::projectionsRotate(KVCache* cache) const {
  return !clipQKV &&
         (qkNormPlacement == QKNormPlacement::none ||
          qkNormPlacement == QKNormPlacement::afterRotation) &&
         plainRotation(cache);
}

// The attention kernel can take the output projection along only when no cast, gate or sub-norm
// comes between them, and when oProj is a plain Linear. The queries must already be float32.
bool DenseAttention::attentionProjectsOutput(const mx::array& q) const {
  return oProj && !float32Queries && !outputGate && !subNorm && q.dtype() == mx::float32;
}

// Returns the sum a + b and the attention's output for its norm. Both nullopt returns come before
// any attention runs, so the cache has not been updated and the caller can take the unfused path
// with the same step.
std::optional<std::array<mx::array, 2>> DenseAttention::fromNormedSum(
    const mx::array& a, const mx::array& b, const nn::RMSNorm& norm,
    const AttentionStep& step) const {
  if (!projectionsTakeNormedSum()) return std::nullopt;
  // One position: the values come out as their heads [1, kvHeads, 1, D].
  const bool one = a.ndim() == 3 && a.shape(0) == 1 && a.shape(1) == 1;
  // This order fixes the results' order: o[0] is the sum, then queries, keys and values.
  const std::vector<const nn::Linear*> layers{qProj.get(), kProj.get(), vProj.get()};
  // First try to have the node rotate the queries and keys as well. Its results are then ready for
  // attendHeads; sending them through attendProjected would rotate them twice.
  if (projectionsRotate(step.cache)) {
    if (auto outs = nn::projectNormedSumTogether(a, b, norm.weight, norm.eps, layers, std::nullopt,
                                                 one ? kvHeads : 0, plainRotation(step.cache))) {
      const auto& o = *outs;
      return std::array<mx::array, 2>{
          o[0], attendHeads(a, o[1], o[2], valueHeads(o[3], a.shape(0), a.shape(1)), step)};
    }
  }
  // The second try projects without rotating, so attendProjected still has clipping, norms and
  // rotation to do.
  auto outs = nn::projectNormedSumTogether(a, b, norm.weight, norm.eps, layers, std::nullopt,
                                           one ? kvHeads : 0);
  if (!outs) return std::nullopt;
  const auto& o = *outs;
  return std::array<mx::array, 2>{o[0], attendProjected(a, o[1], o[2], o[3], step)};
}

// Describes the rotation as plain numbers for the fused kernels, or returns nullopt when one set
// of numbers cannot describe it.
std::optional<nn::RopeHeads> DenseAttention::plainRotation(KVCache* cache) const {
  const auto& anyRope = *rope;
  // The exact type is required, because a class derived from RoPE may rotate differently and its
  // override would be bypassed.
  const auto* plainRope =
      typeid(anyRope) == typeid(RoPE) ? static_cast<const RoPE*>(&anyRope) : nullptr;
  if (!plainRope) return std::nullopt;
  // Without a cache, positions start at 0. A batch offset holds separate starts per row, which the
  // single offset field cannot carry.
  RoPEOffset offset = cache ? cache->ropeOffset() : RoPEOffset::scalar(0);
  if (offset.isBatch()) return std::nullopt;
  return nn::RopeHeads{heads,
                       kvHeads,
                       plainRope->dims,
                       plainRope->traditional,
                       plainRope->base,
                       plainRope->scale,
                       static_cast<int>(offset.scalarValue())};
}

// Turns [B, L, H·D] into [B, H, L, D]. Four dimensions mean the fused projection already produced
// heads. For length 1 swapping the two axes moves no data, so a reshape is enough.
mx::array DenseAttention::valueHeads(mx::array v, int batch, int length) const {
  if (v.ndim() == 4) return v;
  return length == 1 ? mx::reshape(v, {batch, kvHeads, 1, -1})
                     : mx::transpose(mx::reshape(v, {batch, length, kvHeads, -1}), {0, 2, 1, 3});
}

// Takes flat projections and brings them to rotated heads. x supplies the batch and length and is
// passed on for the output gate; from fromNormedSum it is just one term of the sum, which is fine
// because that path excludes a gate.
mx::array DenseAttention::attendProjected(const mx::array& x, mx::array q, mx::array k, mx::array v,
                                          const AttentionStep& step) const {
  const int B = x.shape(0), L = x.shape(1);
  // This norm spans all heads of a position together, so it has to run before the split.
  if (qkNormPlacement == QKNormPlacement::projection) {
    q = applyNorm(*qNorm, q);
    k = applyNorm(*kNorm, k);
  }
  // Clamps to [-c, c]: with a limit of 8, 9.5 becomes 8 and -12 becomes -8. It follows the
  // projection norm and precedes the rotation, and unlike the norms it covers the values too.
  if (clipQKV) {
    auto low = mx::array(-*clipQKV, q.dtype()), high = mx::array(*clipQKV, q.dtype());
    q = mx::clip(q, low, high);
    k = mx::clip(k, low, high);
    v = mx::clip(v, low, high);
  }
  // The plain rotary layer at one start rotates the projections' heads where they lie and
  // writes them [B, H, L, D]: no reshape or transpose node for the queries and keys.
  std::optional<nn::RopeHeads> rotation;
  // A beforeRotation norm needs the heads split but not yet rotated, a point the combined kernel
  // does not expose, so that placement takes the longer path below.
  if (qkNormPlacement != QKNormPlacement::beforeRotation) rotation = plainRotation(step.cache);
  if (rotation) {
    const nn::RopeHeads& r = *rotation;
    auto pair = nn::ropeHeadsPair(q, k, r.queryHeads, r.keyHeads, r.dims, r.traditional, r.base,
                                  r.scale, r.offset);
    q = pair[0];
    k = pair[1];
    v = valueHeads(v, B, L);
  } else {
    if (L == 1 && qkNormPlacement != QKNormPlacement::beforeRotation) {
      // One position: a reshape alone does what reshape and transpose would.
      q = mx::reshape(q, {B, heads, 1, -1});
      k = mx::reshape(k, {B, kvHeads, 1, -1});
      // The values may already be heads from a fused one-position projection.
      if (v.ndim() != 4) v = mx::reshape(v, {B, kvHeads, 1, -1});
    } else {
      q = mx::reshape(q, {B, L, heads, -1});
      k = mx::reshape(k, {B, L, kvHeads, -1});
      v = mx::reshape(v, {B, L, kvHeads, -1});
      // Normed before the transpose, while the heads are still contiguous.
      if (qkNormPlacement == QKNormPlacement::beforeRotation) {
        q = applyNorm(*qNorm, q);
        k = applyNorm(*kNorm, k);
      }
      q = mx::transpose(q, {0, 2, 1, 3});
      k = mx::transpose(k, {0, 2, 1, 3});
      v = mx::transpose(v, {0, 2, 1, 3});
    }
    // Both rotations come before attendHeads stores the keys, so queries and keys start from the
    // same cache offset.
    q = applyRotaryPosition(*rope, q, step.cache);
    k = applyRotaryPosition(*rope, k, step.cache);
  }
  return attendHeads(x, q, k, v, step);
}

// Expects rotated heads [B, H, L, D] and finishes the attention through the output projection.
// input matters only to the gate, whose rows must match the output's.
mx::array DenseAttention::attendHeads(const mx::array& input, mx::array q, mx::array k, mx::array v,
                                      const AttentionStep& step) const {
  KVCache* cache = step.cache;
  const AttentionMaskMode& mask = step.mask;
  // The scale is applied before an afterRotation norm, so that norm sees the scaled queries.
  if (step.queryScale) q = mx::multiply(q, *step.queryScale);
  if (qkNormPlacement == QKNormPlacement::afterRotation) {
    q = applyNorm(*qNorm, q);
    k = applyNorm(*kNorm, k);
  }
  if (float32Queries) q = mx::astype(q, mx::float32);
  // Every position's keys and values go to the cache; only the trailing ones attend.
  mx::array x = input;
  // queryRows of 0 means all rows. Asking for 1 of 512 positions trims q to one row while k and v
  // keep all 512, so the cache still receives the full prompt. x is trimmed alongside so that the
  // gate still lines up.
  if (step.queryRows > 0 && step.queryRows < q.shape(2) && attendsTrailingQueries(cache, mask)) {
    q = lastPositionRows(q, step.queryRows);
    x = lastPositionRows(x, step.queryRows);
  }
  if (attentionProjectsOutput(q)) {
    const int B = q.shape(0), L = q.shape(2);
    // The projection's input width is heads times value size, over B * L rows. If either step
    // declines, the general path below does the same work in separate nodes.
    if (auto product =
            nn::LayerProduct::of(*oProj, q.shape(1) * v.shape(3), static_cast<std::size_t>(B) * L))
      if (auto projected =
              attentionWithCacheUpdateProjected(q, k, v, cache, scale, mask, sinks, *product))
        return *projected;
  }
  // [B, L, H·Dv]: the plain cache's kernel writes the heads side by side itself.
  auto out = attentionWithCacheUpdateMergingHeads(q, k, v, cache, scale, mask, sinks);
  // Goes back to the values' type, so that the wider queries do not promote the rest of the block.
  if (float32Queries) out = mx::astype(out, v.dtype());
  if (outputGate) out = mx::multiply(out, mx::sigmoid((*outputGate)(x)));
  if (subNorm) out = (*subNorm)(out);
  return applyProjection(oProj, oProjLayer, out);
}

// Gives queries, keys and values as flat [B, L, heads * headDim] arrays whichever way the weights
// are stored, so callers need not know the layout.
std::array<mx::array, 3> DenseAttention::project(const mx::array& x) const {
  if (qkvProjection == QKVProjection::separate) {
    // Three plain Linear layers can share one call; a family's own layers are run one by one.
    if (qProj && kProj && vProj) {
      auto qkv = nn::projectTogether(x, {qProj.get(), kProj.get(), vProj.get()});
      return {qkv[0], qkv[1], qkv[2]};
    }
    return {applyProjection(qProj, qProjLayer, x), applyProjection(kProj, kProjLayer, x),
            applyProjection(vProj, vProjLayer, x)};
  }
  auto p = (*qkvProj)(x);
  if (qkvProjection == QKVProjection::fused) {
    // The split points are offsets along the last axis. With 8 query heads, 2 key-value heads and
    // headDim 64, they are 512 and 640 in a width of 768.
    auto parts = mx::split(p, mx::Shape{heads * headDim, (heads + kvHeads) * headDim}, -1);
    return {parts[0], parts[1], parts[2]};
  }
  // Per key-value head: its G query heads, then its key head, then its value head.
  const int B = x.shape(0), L = x.shape(1), groups = heads / kvHeads;
  // With 8 query heads and 2 key-value heads, groups is 4 and the shape is [B, L, 2, 6, headDim].
  // Cutting axis 3 at 4 and 5 leaves four query heads, one key head and one value head per group.
  // heads must be a multiple of kvHeads for the reshape to fit.
  p = mx::reshape(p, {B, L, kvHeads, groups + 2, headDim});
  auto parts = mx::split(p, mx::Shape{groups, groups + 1}, 3);
  return {mx::reshape(parts[0], {B, L, heads * headDim}),
          mx::reshape(parts[1], {B, L, kvHeads * headDim}),
          mx::reshape(parts[2], {B, L, kvHeads * headDim})};
}

// Computes down(activation(gate(x)) * up(x)); gate and up therefore share one shape, and down maps
// back to the model width.
GatedMLP::GatedMLP(int dimensions, int hiddenDimensions, bool bias, const DenseModuleKeys& keys,
                   nn::ActivationKind activation)
    : activation(activation) {
  registerModule(keys.gateProj, gateProj,
                 std::make_shared<nn::Linear>(dimensions, hiddenDimensions, bias));
  registerModule(keys.downProj, downProj,
                 std::make_shared<nn::Linear>(hiddenDimensions, dimensions, bias));
  registerModule(keys.upProj, upProj,
                 std::make_shared<nn::Linear>(dimensions, hiddenDimensions, bias));
}

// Returns a + b and the MLP's output for its norm, or nullopt when the caller must add and norm by
// itself. The fused kernels are asked for a SiLU gate, hence the gateFuses() test first.
std::optional<std::array<mx::array, 2>> GatedMLP::fromNormedSum(const mx::array& a,
                                                                const mx::array& b,
                                                                const nn::RMSNorm& norm) const {
  if (!gateFuses()) return std::nullopt;
  // Tries the whole MLP in one node; if that is declined, gate and up are fused and down runs as
  // its own step.
  if (downProj) {
    if (auto whole = nn::projectNormedSumGatedThen(a, b, norm.weight, norm.eps, *gateProj, *upProj,
                                                   nn::SigmoidGate::silu, *downProj))
      return whole;
  }
  auto outs = nn::projectNormedSumTogether(a, b, norm.weight, norm.eps,
                                           {gateProj.get(), upProj.get()}, nn::SigmoidGate::silu);
  if (!outs) return std::nullopt;
  return std::array<mx::array, 2>{(*outs)[0], (*downProj)((*outs)[1])};
}

mx::array GatedMLP::operator()(const mx::array& x) const {
  // This path works for any activation, at the cost of separate activation and multiply nodes.
  if (!gateFuses()) {
    auto gateUp = nn::projectTogether(x, {gateProj.get(), upProj.get()});
    return (*downProj)(mx::multiply(nn::activate(activation, gateUp[0]), gateUp[1]));
  }
  if (auto gated = nn::projectGatedTogether(x, *gateProj, *upProj, nn::SigmoidGate::silu))
    return (*downProj)(*gated);
  // Reached when the gated kernel declines; swiglu yields the same gated product from two separate
  // projections.
  auto gateUp = nn::projectTogether(x, {gateProj.get(), upProj.get()});
  return (*downProj)(nn::swiglu(gateUp[0], gateUp[1]));
}

// Registers the norms its layout uses and leaves the other norm pointers null, so operator() must
// not touch a norm outside its own case.
DenseTransformerBlock::DenseTransformerBlock(const DenseTransformerOptions& o, int layer)
    : blockNorms(o.blockNorms), residualScale(o.residualScale) {
  const auto& k = o.keys;
  registerModule(k.selfAttn, selfAttn, std::make_shared<DenseAttention>(o, layer));
  // A per-layer factory wins over the shared one, and GatedMLP is the default. A mixed stack can
  // thus give some layers a different feed-forward.
  registerModule(k.mlp, mlp,
                 o.makeLayerMLP ? o.makeLayerMLP(layer)
                 : o.makeMLP    ? o.makeMLP()
                                : std::make_shared<GatedMLP>(o.hiddenSize, o.intermediateSize,
                                                          o.mlpBias, o.keys, o.mlpActivation));
  using N = DenseBlockNorms;
  if (blockNorms == N::inSublayers) return;
  // preNorm gets the input and post-attention norms, postNorm the post-attention and
  // post-feed-forward norms, parallel just the input norm, and sandwich all four. The names are
  // weight keys and do not fix the position: sandwich uses the post-attention norm on the MLP's
  // input, while postNorm uses it on the attention's output.
  if (blockNorms != N::postNorm)
    registerModule(k.inputNorm, inputLayernorm, makeNorm(o, o.hiddenSize));
  if (blockNorms != N::parallel)
    registerModule(k.postAttentionNorm, postAttentionLayernorm, makeNorm(o, o.hiddenSize));
  if (blockNorms == N::postNorm || blockNorms == N::sandwich)
    registerModule(k.postFeedForwardNorm, postFeedForwardLayernorm, makeNorm(o, o.hiddenSize));
  if (blockNorms == N::sandwich)
    registerModule(k.postSelfAttentionNorm, postSelfAttentionLayernorm, makeNorm(o, o.hiddenSize));
}

mx::array DenseTransformerBlock::operator()(const mx::array& input,
                                            const AttentionStep& step) const {
  // The attention's rows (fewer than the input's where it attended the trailing ones only)
  // are the rows the rest of the block computes.
  auto attend = [&](const mx::array& a) { return (*selfAttn)(a, step); };
  // Throughout, the residual is cut to r's row count before it is added, since the attention may
  // have returned fewer rows than it was given.
  switch (blockNorms) {
    // Norms the sublayers' outputs; the attention and the MLP read the raw stream.
    case DenseBlockNorms::postNorm: {
      auto r = attend(input);
      auto h = mx::add(lastPositionRows(input, r.shape(1)),
                       scaled(applyNorm(*postAttentionLayernorm, r), residualScale));
      return mx::add(h, scaled(applyNorm(*postFeedForwardLayernorm, (*mlp)(h)), residualScale));
    }
    // One norm feeds both the attention and the MLP, and their sum is scaled once. The MLP does
    // not see the attention's result.
    case DenseBlockNorms::parallel: {
      auto n = applyNorm(*inputLayernorm, input);
      auto r = attend(n);
      return mx::add(scaled(mx::add(r, (*mlp)(lastPositionRows(n, r.shape(1)))), residualScale),
                     lastPositionRows(input, r.shape(1)));
    }
    // Norms both the input and the output of each sublayer, scaling after the output norm.
    case DenseBlockNorms::sandwich: {
      auto r = attend(applyNorm(*inputLayernorm, input));
      auto h = mx::add(lastPositionRows(input, r.shape(1)),
                       scaled(applyNorm(*postSelfAttentionLayernorm, r), residualScale));
      r = (*mlp)(applyNorm(*postAttentionLayernorm, h));
      return mx::add(h, scaled(applyNorm(*postFeedForwardLayernorm, r), residualScale));
    }
    // The block applies no norm here: the attention has its own, and the MLP receives h as it is.
    case DenseBlockNorms::inSublayers: {
      auto r = attend(input);
      auto h = mx::add(lastPositionRows(input, r.shape(1)), scaled(r, residualScale));
      return mx::add(h, scaled((*mlp)(h), residualScale));
    }
    case DenseBlockNorms::preNorm:
      break;
  }
  auto r = attend(applyNorm(*inputLayernorm, input));
  const mx::array x = lastPositionRows(input, r.shape(1));
  // The plain RMS norm takes the residual sum along: one node for the add and the norm.
  const auto& postNorm = *postAttentionLayernorm;
  // Tested by exact type because addRmsNorm reads the weight and eps directly and would skip a
  // derived class's own call.
  if (typeid(postNorm) == typeid(nn::RMSNorm)) {
    const auto& norm = static_cast<const nn::RMSNorm&>(postNorm);
    auto [h, normed] = nn::addRmsNorm(x, scaled(r, residualScale), norm.weight, norm.eps);
    return mx::add(h, scaled((*mlp)(normed), residualScale));
  }
  auto h = mx::add(x, scaled(r, residualScale));
  r = (*mlp)(applyNorm(*postAttentionLayernorm, h));
  return mx::add(h, scaled(r, residualScale));
}

// One norm instance serves as the final norm, the norm after each pass and the embedding norm,
// whichever the options enable.
DenseModelInner::DenseModelInner(const DenseTransformerOptions& o)
    : embeddingScale(o.embeddingScale),
      normalizeEmbeddings(o.normalizeEmbeddings),
      loops(o.loops),
      normEachPass(o.normEachPass),
      mixedLayers(o.mixedLayers),
      queryScale(o.queryScale) {
  registerModule(o.keys.embedTokens, embedTokens,
                 std::make_shared<nn::Embedding>(o.vocabularySize, o.hiddenSize));
  registerModuleList(o.keys.layers, layers);
  for (int i = 0; i < o.hiddenLayers; ++i)
    layers.push_back(std::make_shared<DenseTransformerBlock>(o, i));
  registerModule(o.keys.norm, norm, makeNorm(o, o.hiddenSize));
}

// The embedding scale applies to looked-up tokens. Callers of fromEmbeddings must pass embeddings
// that are already scaled.
mx::array DenseModelInner::operator()(const mx::array& inputs, const KVCacheList& cache,
                                      int lastPositions) const {
  return fromEmbeddings(scaled((*embedTokens)(inputs), embeddingScale), cache, lastPositions);
}

namespace {

// Gives nullptr for a missing norm, a different kind of norm or a class derived from RMSNorm, so a
// non-null result may be used through its weight and eps alone.
const nn::RMSNorm* plainRMSNorm(const nn::ModulePtr& m) {
  if (!m) return nullptr;
  const nn::Module& module = *m;
  return typeid(module) == typeid(nn::RMSNorm) ? static_cast<const nn::RMSNorm*>(m.get()) : nullptr;
}

bool isPlainPreNormBlock(const DenseTransformerBlock& block) {
  return block.blockNorms == DenseBlockNorms::preNorm && plainRMSNorm(block.inputLayernorm) &&
         plainRMSNorm(block.postAttentionLayernorm);
}

// The blocks run as one chain whose residual adds the next norm takes along: plain pre-norm
// RMS blocks only, closed once by a plain RMS norm (not after every pass).
bool chainsBlocks(const DenseModelInner& inner) {
  // A norm after each pass would have to see the finished sum between passes, which breaks the
  // chain. Zero passes or an empty stack leave no first block to start it.
  if (inner.normEachPass || inner.loops <= 0 || !plainRMSNorm(inner.norm) || inner.layers.empty())
    return false;
  for (const auto& layer : inner.layers)
    if (!isPlainPreNormBlock(*layer)) return false;
  return true;
}

// A block's input in a chain of pre-norm blocks: the residual stream and its input norm, or
// a residual sum not yet made (a + b), which the block's projections add and normalize in
// their own node.
struct ChainInput {
  mx::array a, b;  // the stream and its norm, or the two terms of the sum
  bool pending;
};

// One pre-norm block of the chain: its output as a pending sum (the next block, or the final
// norm, adds and normalizes it). Each residual add and the norm after it are one node with
// the projections that read the norm, where they take it along; else one node of their own.
ChainInput preNormBlockInChain(const DenseTransformerBlock& block, const ChainInput& in,
                               const AttentionStep& step) {
  // Both pointers are dereferenced unchecked; chainsBlocks has to have accepted the stack first.
  const auto& inputNorm = *plainRMSNorm(block.inputLayernorm);
  const auto& post = *plainRMSNorm(block.postAttentionLayernorm);
  std::optional<mx::array> x, r;
  // Later blocks arrive pending. The first block of the first pass does not: its in.b is already
  // normed and goes straight into the attention.
  if (in.pending) {
    if (auto fused = block.selfAttn->fromNormedSum(in.a, in.b, inputNorm, step)) {
      x = (*fused)[0];
      r = (*fused)[1];
    } else {
      // Runs the attention for the first time, as a declined fromNormedSum has not used the step,
      // so the cache is updated once.
      auto [sum, normed] = nn::addRmsNorm(in.a, in.b, inputNorm.weight, inputNorm.eps);
      x = sum;
      r = (*block.selfAttn)(normed, step);
    }
  } else {
    x = in.a;
    r = (*block.selfAttn)(in.b, step);
  }
  // The residual stream's rows that the attention gave (the trailing ones, or all).
  x = lastPositionRows(*x, r->shape(1));
  // The scale goes on the attention's output before the sum, because the fused node adds its two
  // terms as they are.
  const mx::array attended = scaled(*r, block.residualScale);
  // A family's own feed-forward takes the add-and-norm node and then runs unfused.
  const auto* gated = dynamic_cast<const GatedMLP*>(block.mlp.get());
  // On success the first result is the stream including the attention, and the second is the MLP's
  // output, left unadded for the next block.
  if (gated)
    if (auto fused = gated->fromNormedSum(*x, attended, post))
      return {(*fused)[0], scaled((*fused)[1], block.residualScale), true};
  auto [h, m] = nn::addRmsNorm(*x, attended, post.weight, post.eps);
  return {h, scaled((*block.mlp)(m), block.residualScale), true};
}

}  // namespace

// Shared entry for token and embedding input. Returns final-normed hidden states, possibly just
// the trailing lastPositions rows; 0 asks for all of them.
mx::array DenseModelInner::fromEmbeddings(const mx::array& embeddings, const KVCacheList& cache,
                                          int lastPositions) const {
  // Looped stacks reuse their layers but not their caches: 12 layers run twice need 24. An empty
  // list means no caching, while a shorter one is rejected before the indexing below can run past
  // its end.
  const size_t perPass = layers.size(), needed = perPass * static_cast<size_t>(loops);
  if (!cache.empty() && cache.size() < needed)
    throw KVCacheError("a cache list must hold one cache per layer and pass: " +
                       std::to_string(cache.size()) + " for " + std::to_string(needed));
  auto h = normalizeEmbeddings ? applyNorm(*norm, embeddings) : embeddings;
  std::vector<AttentionMaskMode> masks;
  // A mixed stack gets one mask per layer; otherwise a single mask, built from the first cache,
  // serves the whole stack.
  if (mixedLayers) {
    masks = mixedLayers->masks(h, cache);
    if (masks.size() < layers.size()) fatalError("a mixed stack must classify every layer");
  } else
    masks.assign(1, createAttentionMask(h, cache.empty() ? nullptr : cache[0].get()));
  // Computed before the blocks run, while the first cache still holds the offset from before this
  // call. It is cast to h's type so that it does not promote the queries.
  std::optional<mx::array> qScale;
  if (queryScale)
    if ((qScale = queryScale(cache.empty() ? 0 : cache[0]->offset(), h.shape(1))))
      qScale = mx::astype(*qScale, h.dtype());
  // Passes advance through the cache list in blocks of perPass: with 12 layers, pass 1 and layer 3
  // use cache 15. The step holds pointers to the caches and to the local qScale, so it must not
  // outlive this call.
  auto step = [&](int pass, size_t i) {
    return AttentionStep{
        .mask = masks[mixedLayers ? i : 0],
        .cache = cache.empty() ? nullptr : cache[pass * perPass + i].get(),
        .queryScale = qScale ? &*qScale : nullptr,
        // Past the last block's attention only the rows asked for matter: its other
        // positions' outputs feed nothing (their keys and values are cached before it).
        .queryRows = pass == loops - 1 && i + 1 == perPass ? lastPositions : 0};
  };
  if (chainsBlocks(*this)) {
    // The first input norm runs here, because there is no sum yet for it to absorb.
    ChainInput in{h, applyNorm(*layers[0]->inputLayernorm, h), false};
    for (int pass = 0; pass < loops; ++pass)
      for (size_t i = 0; i < perPass; ++i) in = preNormBlockInChain(*layers[i], in, step(pass, i));
    const auto& last = *plainRMSNorm(norm);
    if (!in.pending) return applyNorm(last, in.a);
    // addRmsNorm returns the sum and its norm; only the norm is wanted after the last block.
    return nn::addRmsNorm(in.a, in.b, last.weight, last.eps)[1];
  }
  for (int pass = 0; pass < loops; ++pass) {
    for (size_t i = 0; i < perPass; ++i) h = (*layers[i])(h, step(pass, i));
    if (normEachPass) h = applyNorm(*norm, h);
  }
  // With normEachPass the last pass has already applied this norm, and a second application would
  // change the result.
  return normEachPass ? h : applyNorm(*norm, h);
}

// An untied model gets its own head. A tied one projects through the embedding table and, if the
// head has a bias, registers just that bias under the head's key.
DenseDecoderModel::DenseDecoderModel(const DenseTransformerOptions& o)
    : vocabularySize_(o.vocabularySize),
      tieWordEmbeddings_(o.tieWordEmbeddings),
      hiddenDivisor_(o.hiddenDivisor),
      logitsDivisor_(o.logitsDivisor),
      logitsScale_(o.logitsScale),
      logitsSoftcap_(o.logitsSoftcap) {
  registerModule(o.keys.model, model, std::make_shared<DenseModelInner>(o));
  if (!o.tieWordEmbeddings)
    registerModule(o.keys.lmHead, lmHead,
                   std::make_shared<nn::Linear>(o.hiddenSize, o.vocabularySize, o.lmHeadBias));
  else if (o.lmHeadBias)
    registerModule(o.keys.lmHead, tiedHeadBias, std::make_shared<TiedHeadBias>(o.vocabularySize));
}

// Zeros leave the logits unchanged until a bias is loaded.
TiedHeadBias::TiedHeadBias(int vocabularySize) : bias(mx::zeros({vocabularySize})) {
  registerParameter("bias", bias);
}

// Logits for all positions: 0 as the last argument of forward means no trimming. The incoming
// state is ignored.
LMOutput DenseDecoderModel::callAsFunction(const LMInput::Text& input, const KVCacheList& cache,
                                           const std::optional<LMOutput::State>&) {
  return LMOutput(forward(input.tokens, cache, std::nullopt, 0));
}

mx::array DenseDecoderModel::callAsFunction(const mx::array& inputs, const KVCacheList& cache) {
  return forward(inputs, cache, std::nullopt, 0);
}

mx::array DenseDecoderModel::callAsFunction(const mx::array& inputs, const KVCacheList& cache,
                                            const std::optional<mx::array>& inputEmbeddings) {
  return forward(inputs, cache, inputEmbeddings, 0);
}

// The count is raised to at least 1, because 0 would make forward return all positions.
LMOutput DenseDecoderModel::lastPositionLogits(const LMInput::Text& input, const KVCacheList& cache,
                                               const std::optional<LMOutput::State>&,
                                               int positions) {
  return LMOutput(forward(input.tokens, cache, std::nullopt, std::max(positions, 1)));
}

// When inputEmbeddings is given, inputs is not read and the embedding scale is not applied.
mx::array DenseDecoderModel::forward(const mx::array& inputs, const KVCacheList& cache,
                                     const std::optional<mx::array>& inputEmbeddings,
                                     int lastPositions) {
  auto hidden = inputEmbeddings ? model->fromEmbeddings(*inputEmbeddings, cache, lastPositions)
                                : (*model)(inputs, cache, lastPositions);
  // The last block gave only the rows asked for where its attention could; otherwise they
  // are sliced after the final norm (each row's norm is the full call's). Either way the head
  // (by far the widest product for a short stack and a large vocabulary) sees those rows only.
  if (lastPositions > 0) hidden = lastPositionRows(hidden, lastPositions);
  return head(hidden);
}

// The order is fixed: hidden divisor, projection, tied bias, logits divisor, logits scale, soft
// cap. The bias is therefore divided and scaled together with the logits.
mx::array DenseDecoderModel::head(const mx::array& hidden) const {
  auto h = divided(hidden, hiddenDivisor_);
  if (!lmHead && !tieWordEmbeddings_)
    fatalError("Model configuration error: Neither tied embeddings nor lm_head is available");
  auto projected = lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
  if (tiedHeadBias) projected = mx::add(projected, tiedHeadBias->bias);
  auto logits = divided(projected, logitsDivisor_);
  if (logitsScale_) logits = scaled(logits, *logitsScale_);
  // An absent, zero or negative cap turns capping off, which also keeps the division below away
  // from zero.
  if (!logitsSoftcap_ || *logitsSoftcap_ <= 0) return logits;
  // In float32 whatever the model's type, so a half-precision head cannot overflow the cap.
  auto c = mx::array(*logitsSoftcap_, mx::float32);
  // Squashes logits smoothly into (-c, c): with a cap of 30, a logit of 60 becomes 30 * tanh(2),
  // about 28.9, while small logits hardly change. The result stays in float32.
  return mx::multiply(c, mx::tanh(mx::divide(mx::astype(logits, mx::float32), c)));
}

// Hands out the blocks themselves as shared pointers, so changes made through the list affect this
// model.
std::vector<nn::ModulePtr> DenseDecoderModel::loraLayers() const {
  return std::vector<nn::ModulePtr>(model->layers.begin(), model->layers.end());
}

// Keeps one key-value head count per layer, taken from the per-layer list or else the uniform
// count.
DenseTransformerModel::DenseTransformerModel(const DenseTransformerOptions& o)
    : DenseDecoderModel(o) {
  for (int i = 0; i < o.hiddenLayers; ++i)
    kvHeads_.push_back(layerValue(o.layerKVHeads, i, o.kvHeads));
}

// A mixed stack makes its own caches, since the cache kinds must agree with the masks it later
// builds for its layers.
KVCacheList DenseTransformerModel::newCache(const GenerateParameters* parameters) {
  if (model->mixedLayers) return model->mixedLayers->makeCaches(parameters);
  return DenseDecoderModel::newCache(parameters);
}

// An absent list passes. Otherwise its length must equal the layer count and its names must be the
// two known kinds; prefix makes the reported key match a nested record.
void checkLayerTypes(const std::optional<std::vector<std::string>>& layerTypes, int layers,
                     const std::string& prefix) {
  if (!layerTypes) return;
  const std::string key = prefix + "layer_types";
  if (static_cast<int>(layerTypes->size()) != layers)
    throw DecodingError::dataCorrupted(
        key, key + " must name every layer: " + std::to_string(layerTypes->size()) + " for " +
                 std::to_string(layers) + " layers");
  for (const auto& kind : *layerTypes)
    if (kind != "sliding_attention" && kind != "full_attention")
      throw DecodingError::dataCorrupted(key, "Unknown layer type: " + kind);
}

// Returns null when there is no window or no layer slides, which sends the model down the uniform
// single-mask path. An empty isSliding makes all layers slide.
std::shared_ptr<const MixedAttentionLayers> slidingLayers(
    int layers, std::optional<int64_t> window, const std::function<bool(size_t layer)>& isSliding) {
  if (!window) return nullptr;
  auto mixed = MixedAttentionLayers::classify(
      static_cast<size_t>(std::max(layers, 0)),
      [&](size_t i) { return !isSliding || isSliding(i); }, window);
  if (!mixed.firstLayer(AttentionLayerKind::sliding)) return nullptr;
  return std::make_shared<const MixedAttentionLayers>(std::move(mixed));
}

// Drops stored rotary frequencies wherever the name appears in a key. erase returns the following
// iterator, so the loop header must not advance by itself.
WeightMap removeRotaryInverseFrequencies(WeightMap weights) {
  for (auto it = weights.begin(); it != weights.end();)
    it = it->first.find("self_attn.rotary_emb.inv_freq") != std::string::npos ? weights.erase(it)
                                                                              : std::next(it);
  return weights;
}

}  // namespace corlith
