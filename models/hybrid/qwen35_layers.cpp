/*
 * Runs a decoder layer: normalise, mix tokens, add the residual, then normalise, feed forward and
 * add again. One-position calls without a state-space mask go through compiled traces when the
 * cache suits them; other calls take the general paths. The traces receive and return plain
 * arrays, so reading and updating the cache stays with the code around them. An expert block also
 * has a trace of its own, which is used only when no layer trace surrounds it.
 */
#include "models/hybrid/qwen35_layers.h"

#include <mlx/ops.h>

#include "platform/error/error.h"
#include "runtime/cache/attention_with_cache_update.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/cache/mamba_cache.h"
#include "runtime/layers/rope.h"

namespace corlith {

namespace mx = mlx::core;

Qwen35Attention::Qwen35Attention(const Qwen35TextConfiguration& args)
    : Qwen3NextAttention(gatedAttentionShape(args)) {}

Qwen35SparseMoeBlock::Qwen35SparseMoeBlock(const Qwen35TextConfiguration& args)
    : Qwen3NextSparseMoeBlock(sparseMoeShape(args)),
      compiledForward(
          [](nn::Module& owner, const CompiledTrace::Arrays& in) -> CompiledTrace::Arrays {
            // The block arrives as `owner` on each call, so the lambda captures no pointer to it.
            return {static_cast<Qwen35SparseMoeBlock&>(owner).forward(in[0])};
          }) {}

mx::array Qwen35SparseMoeBlock::forward(const mx::array& x) const {
  auto routed = route(x);
  const int hidden = x.shape(-1);
  // The number of positions over all leading axes: an input of shape [2, 3, 8] has 48 / 8 = 6
  // rows. The reduction works on these rows, and the result takes the input's shape again before
  // the shared expert is added.
  const int n = static_cast<int>(x.size() / static_cast<size_t>(hidden));
  auto y = switchMlp->callAndWeightedReduce(mx::reshape(x, {n, hidden}),
                                            mx::reshape(routed.indices, {n, topK}),
                                            mx::reshape(routed.scores, {n, topK}), true);
  // The sigmoid keeps the shared expert's weight between 0 and 1, independent of the routed
  // scores.
  auto shared = mx::multiply((*sharedExpert)(x), mx::sigmoid((*sharedExpertGate)(x)));
  return mx::add(mx::reshape(y, x.shape()), shared);
}

mx::array Qwen35SparseMoeBlock::operator()(const mx::array& x) {
  // The rank is tested first because a one-dimensional input has no axis 1 to ask for.
  return x.ndim() >= 2 && x.shape(1) == 1 ? compiledForward(*this, x) : forward(x);
}

namespace {

CompiledTrace::State layerState() {
  // A function and not a fixed list, because the fused projection can be prepared or dropped after
  // the layer is built, which changes the modules to report.
  return [](nn::Module& owner) { return static_cast<Qwen35DecoderLayer&>(owner).traceState(); };
}

Qwen35DecoderLayer& asLayer(nn::Module& owner) { return static_cast<Qwen35DecoderLayer&>(owner); }

std::optional<RoPEOffset> rotaryOffset(std::optional<int> positionOffset, const KVCache* cache) {
  // An explicit position wins over the cache's own offset; with neither, the rotary call receives
  // no offset.
  if (positionOffset) return RoPEOffset::scalar(*positionOffset);
  if (cache) return cache->ropeOffset();
  return std::nullopt;
}

}  // namespace

Qwen35DecoderLayer::Qwen35DecoderLayer(const Qwen35TextConfiguration& args, int layerIdx,
                                       bool forceFullAttention)
    : isLinear(!forceFullAttention && args.isLinearLayer(layerIdx)),
      compiledLinearLayer(
          [](nn::Module& owner, const CompiledTrace::Arrays& in) -> CompiledTrace::Arrays {
            // Inputs are the hidden state, convolution state and recurrent state, in the order
            // decodeLinearLayer passes them; it stores results 1 and 2 in cache slots 0 and 1.
            auto r = asLayer(owner).linearLayerBody(in[0], in[1], in[2]);
            return {r.output, r.convState, r.recurrentState};
          },
          layerState()),
      compiledAttentionPre(
          [](nn::Module& owner, const CompiledTrace::Arrays& in) -> CompiledTrace::Arrays {
            auto& layer = asLayer(owner);
            auto p = layer.selfAttn->projectPreRope((*layer.inputLayernorm)(in[0]));
            // decodeAttentionLayer reads these by position: 0 queries, 1 gate, 2 keys, 3 values.
            // Reordering them here means changing the indices there.
            return {p.queries, p.gate, p.keys, p.values};
          },
          layerState()),
      compiledAttentionPost(
          [](nn::Module& owner, const CompiledTrace::Arrays& in) -> CompiledTrace::Arrays {
            return {asLayer(owner).attentionPostBody(in[0], in[1], in[2])};
          },
          layerState()) {
  // Just one mixer is created and the other pointer stays null, so code that touches a mixer has
  // to go by isLinear or test the pointer.
  if (isLinear)
    registerModule("linear_attn", linearAttn, std::make_shared<Qwen35GatedDeltaNet>(args));
  else
    registerModule("self_attn", selfAttn, std::make_shared<Qwen35Attention>(args));
  registerModule("input_layernorm", inputLayernorm,
                 std::make_shared<nn::RMSNorm>(args.hiddenSize, args.rmsNormEps));
  registerModule("post_attention_layernorm", postAttentionLayernorm,
                 std::make_shared<nn::RMSNorm>(args.hiddenSize, args.rmsNormEps));
  if (args.hasExperts())
    registerModule<nn::Module>("mlp", mlp, std::make_shared<Qwen35SparseMoeBlock>(args));
  else
    registerModule<nn::Module>("mlp", mlp,
                               makeQwen3NextMLP(args.hiddenSize, args.intermediateSize,
                                                args.hiddenAct.value_or(nn::ActivationKind::silu)));
}

std::vector<nn::Module*> Qwen35DecoderLayer::traceState() {
  std::vector<nn::Module*> modules{this};
  // The fused projection is no child of the tree, so its arrays join the inputs themselves.
  if (linearAttn && linearAttn->fusedInputProjectionEnabled &&
      linearAttn->fusedInputProjection.isPrepared())
    modules.push_back(linearAttn->fusedInputProjection.fused().get());
  return modules;
}

mx::array Qwen35DecoderLayer::feedForward(const mx::array& h, bool insideTrace) const {
  auto n = (*postAttentionLayernorm)(h);
  // Inside a layer trace the block's plain forward is used, so its own trace is not entered from
  // within another. Outside, its call operator chooses by length.
  if (auto* sparse = dynamic_cast<Qwen35SparseMoeBlock*>(mlp.get()))
    return mx::add(h, insideTrace ? sparse->forward(n) : (*sparse)(n));
  if (auto* dense = dynamic_cast<const Qwen3NextMLP*>(mlp.get())) return mx::add(h, (*dense)(n));
  // No return follows, so this relies on fatalError not coming back.
  fatalError("Qwen35DecoderLayer: mlp is neither a sparse block nor an MLP but " + mlp->typeName());
}

Qwen35LinearLayerResult Qwen35DecoderLayer::linearLayerBody(const mx::array& x,
                                                            const mx::array& convState,
                                                            const mx::array& recState) const {
  // Both states must be given, as no zeros are filled in here. The new states go back as results
  // and the cache is left alone, which lets this body run inside a trace.
  auto r =
      linearAttn->forward((*inputLayernorm)(x), convState, recState, std::nullopt, std::nullopt);
  return {feedForward(mx::add(x, r.output), true), r.convState, r.recurrentState};
}

mx::array Qwen35DecoderLayer::attentionPostBody(const mx::array& x, const mx::array& attention,
                                                const mx::array& gate) const {
  // The residual is the layer's input before normalisation, so callers must pass the same x that
  // went into the projections.
  return feedForward(mx::add(x, selfAttn->mergeHeadsAndProject(attention, gate)), true);
}

mx::array Qwen35DecoderLayer::operator()(const mx::array& x, const AttentionMaskMode& attentionMask,
                                         const std::optional<mx::array>& ssmMask, KVCache* cache,
                                         std::optional<int> positionOffset,
                                         std::optional<int> checkpointAfter) {
  // A linear layer whose cache is null or of another type falls through to the general path, as
  // does an attention layer without a plain cache. Dropping checkpointAfter on the fast path loses
  // nothing: with one position no value lies strictly between 0 and 1.
  if (x.shape(1) == 1 && !ssmMask) {
    if (isLinear) {
      if (auto* mamba = dynamic_cast<MambaCache*>(cache)) return decodeLinearLayer(x, *mamba);
    } else if (cache && usesPlainAttentionCacheRoute(*cache)) {
      return decodeAttentionLayer(x, attentionMask, *cache, positionOffset);
    }
  }
  return isLinear ? generalLinearLayer(x, ssmMask, cache, checkpointAfter)
                  : generalAttentionLayer(x, attentionMask, cache, positionOffset);
}

mx::array Qwen35DecoderLayer::generalLinearLayer(const mx::array& x,
                                                 const std::optional<mx::array>& ssmMask,
                                                 KVCache* cache,
                                                 std::optional<int> checkpointAfter) {
  if (!linearAttn) fatalError("Qwen35DecoderLayer: a linear layer without linear_attn");
  auto n = (*inputLayernorm)(x);
  // A null cache or one of another type gives null here. The layer then starts from empty state
  // and the new states are discarded.
  auto* mamba = dynamic_cast<MambaCache*>(cache);
  std::optional<mx::array> convState, recState;
  if (mamba) {
    convState = (*mamba)[0];
    recState = (*mamba)[1];
  }
  // Only the convolution state needs zeros, since forward accepts an absent recurrent state.
  if (!convState) convState = linearAttn->zeroStates(n.shape(0), n.dtype()).convState;
  auto r = linearAttn->forward(n, *convState, recState, ssmMask, checkpointAfter);
  if (mamba) {
    mamba->setSlot(0, r.convState);
    mamba->setSlot(1, r.recurrentState);
    // With 5 positions and checkpointAfter 3, the states after position 3 are saved as the
    // checkpoint, while the slots hold those after position 5 and the cache advances by 5.
    if (r.checkpoint && checkpointAfter)
      mamba->saveSpeculativeCheckpoint(r.checkpoint->convState, r.checkpoint->recurrentState,
                                       *checkpointAfter);
    mamba->advance(x.shape(1));
  }
  return feedForward(mx::add(x, r.output), false);
}

mx::array Qwen35DecoderLayer::generalAttentionLayer(const mx::array& x,
                                                    const AttentionMaskMode& mask, KVCache* cache,
                                                    std::optional<int> positionOffset) {
  if (!selfAttn) fatalError("Qwen35DecoderLayer: a full-attention layer without self_attn");
  auto p = selfAttn->projectPreRope((*inputLayernorm)(x));
  // Read before attentionWithCacheUpdate, which adds the new keys and values to the cache. Queries
  // and keys share this one offset: with positionOffset 7, three positions rotate as 7, 8 and 9.
  // Values are not rotated.
  auto offset = rotaryOffset(positionOffset, cache);
  auto queries = applyRotaryPosition(*selfAttn->rope, p.queries, offset);
  auto keys = applyRotaryPosition(*selfAttn->rope, p.keys, offset);
  auto attention = attentionWithCacheUpdate(queries, keys, p.values, cache, selfAttn->scale, mask);
  return feedForward(mx::add(x, selfAttn->mergeHeadsAndProject(attention, p.gate)), false);
}

mx::array Qwen35DecoderLayer::decodeLinearLayer(const mx::array& x, MambaCache& cache) {
  std::optional<mx::array> conv = cache[0], rec = cache[1];
  // The compiled trace takes exactly three arrays, so unlike the general path an absent recurrent
  // state is also replaced by zeros. A state that is already present is kept.
  if (!conv || !rec) {
    auto zero = linearAttn->zeroStates(x.shape(0), x.dtype());
    if (!conv) conv = zero.convState;
    if (!rec) rec = zero.recurrentState;
  }
  auto out = compiledLinearLayer(*this, {x, *conv, *rec});
  // The slots are replaced only after the trace call has returned, and then the cache moves on by
  // the one position it consumed.
  cache.setSlot(0, out[1]);
  cache.setSlot(1, out[2]);
  cache.advance(1);
  return out[0];
}

mx::array Qwen35DecoderLayer::decodeAttentionLayer(const mx::array& x,
                                                   const AttentionMaskMode& mask, KVCache& cache,
                                                   std::optional<int> positionOffset) {
  // The attention runs as two traces with the cache work between them. The gate, p[1], is carried
  // past the attention call and used only in the second trace.
  auto p = compiledAttentionPre(*this, CompiledTrace::Arrays{x});
  auto offset = rotaryOffset(positionOffset, &cache);
  auto queries = applyRotaryPosition(*selfAttn->rope, p[0], offset);
  auto keys = applyRotaryPosition(*selfAttn->rope, p[2], offset);
  auto attention = attentionWithCacheUpdate(queries, keys, p[3], &cache, selfAttn->scale, mask);
  // x is passed again, unnormalised, because the second trace adds the residual itself.
  return compiledAttentionPost(*this, CompiledTrace::Arrays{x, attention, p[1]})[0];
}

}  // namespace corlith
