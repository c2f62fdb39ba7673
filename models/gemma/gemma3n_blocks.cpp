/*
 * Builds the decoder layer of a model that carries several parallel hidden streams, stacked on
 * axis 0 as [n, B, L, H]. A layer first predicts all streams from each other, runs attention, a
 * low-rank side branch and the MLP on the active stream alone, then spreads the resulting change
 * back over all streams and mixes in the per-layer input. The last layers own no key or value
 * projections and read an earlier layer's cache, so that layer must have run on the same tokens
 * first. Masks are cut to the number of keys actually attended to.
 */
#include "models/gemma/gemma3n_blocks.h"

#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <cmath>

#include "platform/error/error.h"
#include "runtime/cache/attention_with_cache_update.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/cache/quantized_kv_cache.h"
#include "runtime/loading/model_factory_error.h"
#include "runtime/nn/activations.h"

namespace corlith {

namespace mx = mlx::core;

// --- AltUp ---------------------------------------------------------------------------------

Gemma3nAltUp::Gemma3nAltUp(const Gemma3nTextConfiguration& c)
    : correctOutputScale(mx::zeros({c.hiddenSize}, mx::float32)),
      routerInputScale(mx::array(1.0f / static_cast<float>(c.hiddenSize))),
      numInputs(c.altupNumInputs),
      activeIdx(c.altupActiveIdx),
      coefClip(c.altupCoefClip) {
  // Both coefficient layers start from the n router outputs. With four streams the prediction
  // layer yields 16 numbers, one for each pair of streams, and the correction layer four, one per
  // stream. The router input scale is derived from the hidden size and not registered, so it is
  // not a parameter to load.
  const int n = c.altupNumInputs;
  registerParameter("correct_output_scale", correctOutputScale);
  registerModule("correction_coefs", correctionCoefs, std::make_shared<nn::Linear>(n, n, false));
  registerModule("prediction_coefs", predictionCoefs,
                 std::make_shared<nn::Linear>(n, n * n, false));
  registerModule("modality_router", modalityRouter,
                 std::make_shared<nn::Linear>(c.hiddenSize, n, false));
  registerModule("router_norm", routerNorm,
                 std::make_shared<nn::RMSNorm>(c.hiddenSize, c.rmsNormEps));
}

// Gives n values between -1 and 1 for each token, which weigh the columns of the coefficient
// matrices. The tanh and what follows run in float32 whatever the model's precision.
mx::array Gemma3nAltUp::computeRouterModalities(const mx::array& x) const {
  // The scale is cast to the norm's type because a float32 array would promote a half-precision
  // product to float32.
  auto r = mx::multiply((*routerNorm)(x), mx::astype(routerInputScale, routerNorm->weight.dtype()));
  return mx::tanh(mx::astype((*modalityRouter)(r), mx::float32));
}

// Returns the matrix instead of applying the layer, so that the clip can act on the weights. The
// layer's stored weights stay unchanged.
mx::array Gemma3nAltUp::coefficients(const nn::Linear& layer) const {
  // A quantized coefficient layer is read as its dequantized matrix.
  auto* quantized = dynamic_cast<const nn::QuantizedLinear*>(&layer);
  auto w = mx::astype(quantized ? quantized->dequantizedWeight() : layer.weight, mx::float32);
  // Limits each weight to [-coefClip, coefClip] on every use; without a configured clip the
  // weights are used as they are.
  if (coefClip) w = mx::clip(w, mx::array(-*coefClip), mx::array(*coefClip));
  return w;
}

// Each stream becomes itself plus a token-dependent mix of all streams. Multiplying by the
// transposed weight is what a linear layer without bias does, since its weight is stored as
// [outputs, inputs].
mx::array Gemma3nAltUp::predict(const mx::array& streams) const {
  const int n = numInputs;
  auto m = computeRouterModalities(mx::take(streams, activeIdx, 0));          // [B, L, n]
  auto coefs = mx::matmul(m, mx::transpose(coefficients(*predictionCoefs)));  // [B, L, n²]
  auto shape = m.shape();
  shape.back() = n;
  shape.push_back(n);
  auto c = mx::reshape(coefs, shape);  // [B, L, n, n]: c[i][j] weighs stream j for stream i
  auto x = mx::astype(streams, mx::float32);
  // Per token: [H, n] · cᵀ gives, for every stream i, Σ_j c[i][j] · x_j.
  auto mixed = mx::matmul(mx::transpose(x, {1, 2, 3, 0}), mx::swapaxes(c, -1, -2));
  // Moves the streams back to axis 0 and adds the input, so the coefficients describe only a
  // change: if all are zero, the prediction equals the input.
  auto out = mx::add(mx::transpose(mixed, {3, 0, 1, 2}), x);
  // The mix was computed in float32; the cast keeps the following layers in the model's own
  // precision.
  return mx::astype(out, streams.dtype());
}

// Adds the active stream's change to every stream, weighted by 1 plus a learned coefficient. If a
// stream was predicted as 2, the active one moved from 2 to 5 and the coefficient is 0.1, the
// stream becomes 2 + 3 * 1.1 = 5.3. With zero coefficients the active stream ends up equal to the
// activated value.
mx::array Gemma3nAltUp::correct(const mx::array& predictions, const mx::array& activated) const {
  auto m = computeRouterModalities(activated);  // [B, L, n]
  auto k = mx::add(mx::matmul(m, mx::transpose(coefficients(*correctionCoefs))), mx::array(1.0f));
  // Measured against the predicted active stream, not the layer's input, because the prediction is
  // what the correction is added to.
  auto innovation = mx::subtract(activated, mx::take(predictions, activeIdx, 0));  // [B, L, H]
  auto perStream = mx::expand_dims(mx::transpose(k, {2, 0, 1}), -1);               // [n, B, L, 1]
  auto corrected = mx::add(predictions, mx::multiply(mx::expand_dims(innovation, 0), perStream));
  return mx::astype(corrected, activated.dtype());
}

// --- Laurel --------------------------------------------------------------------------------

Gemma3nTextLaurelBlock::Gemma3nTextLaurelBlock(const Gemma3nTextConfiguration& c) {
  registerModule("linear_left", linearLeft,
                 std::make_shared<nn::Linear>(c.hiddenSize, c.laurelRank, false));
  registerModule("linear_right", linearRight,
                 std::make_shared<nn::Linear>(c.laurelRank, c.hiddenSize, false));
  registerModule("post_laurel_norm", postLaurelNorm,
                 std::make_shared<nn::RMSNorm>(c.hiddenSize, c.rmsNormEps));
}

// The residual is added in here, so the result already contains x; the decoder layer sums it with
// the attention branch on that basis.
mx::array Gemma3nTextLaurelBlock::operator()(const mx::array& x) const {
  return mx::add(x, (*postLaurelNorm)((*linearRight)((*linearLeft)(x))));
}

// --- Attention -----------------------------------------------------------------------------

AttentionMaskMode gemma3nAdjustedAttentionMask(const AttentionMaskMode& mask, int keys) {
  // Keeps the leading `keys` columns of an array mask: ten columns over eight keys become the
  // first eight. Symbolic masks and arrays that are already narrow enough pass through, and the
  // dimension test comes first because a scalar has no last axis.
  if (!mask.isArray()) return mask;
  const auto& m = mask.maskArray();
  if (m.ndim() == 0 || m.shape(-1) <= keys) return mask;
  mx::Shape start(m.ndim(), 0), stop = m.shape();
  stop.back() = keys;
  return AttentionMaskMode::array(mx::slice(m, start, stop));
}

// The last numKvSharedLayers layers are the shared ones: with 30 layers and 10 shared, those are
// layers 20 to 29. The layer's kind picks the rotary base below, and an index beyond the type list
// throws.
Gemma3nAttention::Gemma3nAttention(const Gemma3nTextConfiguration& c, int l)
    : isSliding(c.resolvedLayerTypes().at(l) == "sliding_attention"),
      numHeads(c.attentionHeads),
      numKVHeads(c.kvHeads),
      headDim(c.headDim),
      layerIdx(l),
      isKvSharedLayer(l >= c.hiddenLayers - c.numKvSharedLayers) {
  const int h = c.hiddenSize, d = c.headDim;
  const bool bias = c.attentionBias.value_or(false);
  registerModule("q_proj", qProj, std::make_shared<nn::Linear>(h, numHeads * d, bias));
  // A KV-shared layer reads its keys and values from an earlier layer's cache: it has no
  // projections of its own (its checkpoint entries, where a folder has them, are dropped).
  if (!isKvSharedLayer) {
    registerModule("k_proj", kProj, std::make_shared<nn::Linear>(h, numKVHeads * d, bias));
    registerModule("v_proj", vProj, std::make_shared<nn::Linear>(h, numKVHeads * d, bias));
    registerModule("k_norm", kNorm, std::make_shared<nn::RMSNorm>(d, c.rmsNormEps));
  }
  registerModule("o_proj", oProj, std::make_shared<nn::Linear>(numHeads * d, h, bias));
  registerModule("q_norm", qNorm, std::make_shared<nn::RMSNorm>(d, c.rmsNormEps));
  registerModule("v_norm", vNorm, std::make_shared<gemma::RMSNoScale>(c.rmsNormEps));
  registerModule("rope", rope,
                 std::shared_ptr<RoPELayer>(std::make_shared<RoPE>(
                     d, false, isSliding ? c.ropeLocalBaseFreq : c.ropeTheta, 1.0f)));
}

namespace {

// Works for one offset common to the batch and for one per row. An offset of 10 after an append of
// 4 tokens gives 6, the position of the first of them.
std::optional<RoPEOffset> shiftedBack(const RoPEOffset& offset, int tokens) {
  if (offset.isScalar()) return RoPEOffset::scalar(offset.scalarValue() - tokens);
  return RoPEOffset::batch(mx::subtract(offset.batchValue(), mx::array(tokens, mx::int32)));
}

// Caches whose contents are plain keys and values, returned by `update` and held in `state`.
bool holdsPlainKeys(KVCache* cache) {
  return !dynamic_cast<QuantizedKVCacheProtocol*>(cache) &&
         !dynamic_cast<KVCacheAttentionProtocol*>(cache);
}

}  // namespace

mx::array Gemma3nAttention::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                       KVCache* cache) const {
  const int B = x.shape(0), L = x.shape(1);
  // The head count is inferred, so the same reshape serves the queries with numHeads and the keys
  // and values with numKVHeads. The norms that follow then act on each head separately.
  auto heads = [&](const mx::array& a) { return mx::reshape(a, {B, L, -1, headDim}); };
  auto queries = (*qNorm)(heads((*qProj)(x)));
  // Takes [B, heads, L, headDim] back to [B, L, heads * headDim] before the output projection.
  auto finish = [&](const mx::array& out) {
    return (*oProj)(mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B, L, -1}));
  };

  if (isKvSharedLayer && cache) {
    // The owner of the cache has appended this call's L tokens: rotate the queries at the
    // positions it used for them.
    auto offset = shiftedBack(cache->ropeOffset(), L);
    // Has to be tested before the plain state is read. If the quantized cache holds nothing yet,
    // control falls through to the throw below.
    if (auto* quantized = dynamic_cast<QuantizedKVCacheProtocol*>(cache)) {
      // Its state is packed words and scales, not keys: attend over the quantized content.
      if (auto held = quantized->getQuantizedState()) {
        auto q = applyRotaryPosition(*rope, mx::transpose(queries, {0, 2, 1, 3}), offset);
        auto m = gemma3nAdjustedAttentionMask(mask, held->first.wq.shape(-2));
        return finish(quantizedScaledDotProductAttention(q, held->first, held->second, scale, m,
                                                         quantized->groupSize(), quantized->bits(),
                                                         quantized->mode()));
      }
    } else if (auto state = cache->state(); state.size() >= 2) {
      // The cache argument is null here because the owner has already stored these keys and
      // values; passing the cache would append them a second time.
      auto q = applyRotaryPosition(*rope, mx::transpose(queries, {0, 2, 1, 3}), offset);
      auto m = gemma3nAdjustedAttentionMask(mask, state[0].shape(-2));
      return finish(attentionWithCacheUpdate(q, state[0], state[1], nullptr, scale, m));
    }
  }
  // Reached without a cache or with an empty one. Going on would use projections that the
  // constructor never created for this layer.
  if (isKvSharedLayer)
    throw ModelFactoryError::invalidConfiguration(
        "Gemma3n KV-shared layer " + std::to_string(layerIdx) +
        " needs the keys and values its source layer put in a plain or quantized cache");

  // Read before the update, which advances the offset: the new tokens start at the number of
  // positions already cached.
  std::optional<RoPEOffset> offset;
  if (cache) offset = cache->ropeOffset();
  // Keys are normalized per head and then rotated, with the heads moved ahead of the tokens so
  // that the rotation runs along the token axis. Values are normalized but not rotated, as they
  // carry no position.
  auto keys = mx::transpose((*kNorm)(heads((*kProj)(x))), {0, 2, 1, 3});
  keys = applyRotaryPosition(*rope, keys, offset);
  auto values = mx::transpose((*vNorm)(heads((*vProj)(x))), {0, 2, 1, 3});
  auto q = applyRotaryPosition(*rope, mx::transpose(queries, {0, 2, 1, 3}), offset);
  // These caches do their own update inside the attention call, so the key count is not known here
  // and the mask goes in uncut.
  if (cache && !holdsPlainKeys(cache))
    return finish(attentionWithCacheUpdate(q, keys, values, cache, scale, mask));
  // A plain cache is updated first, so that the mask can be cut to the keys it returns. The
  // attention call then gets a null cache, which keeps the tokens from being stored twice.
  if (cache) std::tie(keys, values) = cache->update(keys, values);
  auto m = gemma3nAdjustedAttentionMask(mask, keys.shape(-2));
  return finish(attentionWithCacheUpdate(q, keys, values, nullptr, scale, m));
}

// --- MLP -----------------------------------------------------------------------------------

Gemma3nMLP::Gemma3nMLP(const Gemma3nTextConfiguration& c, int l)
    : hiddenSize(c.hiddenSize),
      intermediateSize(static_cast<int>(c.intermediateSize[static_cast<size_t>(l)])),
      activationSparsity(c.activationSparsityPattern ? c.activationSparsityPattern->at(l) : 0.0f) {
  registerModule("gate_proj", gateProj,
                 std::make_shared<nn::Linear>(hiddenSize, intermediateSize, false));
  registerModule("up_proj", upProj,
                 std::make_shared<nn::Linear>(hiddenSize, intermediateSize, false));
  registerModule("down_proj", downProj,
                 std::make_shared<nn::Linear>(intermediateSize, hiddenSize, false));
  // Turns the sparsity share into a number of standard deviations, the normal quantile sqrt(2) *
  // erfinv(2s - 1): 0.95 gives about 1.645 and 0.5 gives 0. A sparsity of zero leaves it unset,
  // and the plain GELU is used.
  if (activationSparsity > 0.0f) {
    auto s = mx::array(activationSparsity, mx::float32);
    auto m =
        mx::multiply(mx::array(std::sqrt(2.0f)),
                     mx::erfinv(mx::subtract(mx::multiply(mx::array(2.0f), s), mx::array(1.0f))));
    // Evaluated once now, so that later calls reuse the value instead of carrying its lazy graph
    // along.
    mx::eval(m);
    stdMultiplier = m;
  }
}

// Approximates a top-k choice without sorting, taking each token's gate values as normally
// distributed. With mean 0, deviation 2 and a multiplier of 1.645 the cutoff is 3.29: a gate of 5
// enters the GELU as 1.71, and one of 3 becomes 0. Survivors are therefore shifted down by the
// cutoff, not passed on unchanged.
mx::array Gemma3nMLP::geluTopK(const mx::array& x, const mx::array& stdMultiplier) {
  auto mean = mx::mean(x, -1, /*keepdims=*/true);
  auto deviation = mx::std(x, -1, /*keepdims=*/true, /*ddof=*/0);
  auto cutoff =
      mx::add(mean, mx::multiply(deviation, mx::astype(stdMultiplier, deviation.dtype())));
  return nn::geluApproximate(mx::maximum(mx::subtract(x, cutoff), mx::array(0.0f, x.dtype())));
}

mx::array Gemma3nMLP::operator()(const mx::array& x) const {
  auto gate = (*gateProj)(x);
  auto a = activationSparsity > 0.0f && stdMultiplier ? geluTopK(gate, *stdMultiplier)
                                                      : nn::geluApproximate(gate);
  return (*downProj)(mx::multiply(a, (*upProj)(x)));
}

// --- Decoder layer -------------------------------------------------------------------------

Gemma3nDecoderLayer::Gemma3nDecoderLayer(const Gemma3nTextConfiguration& c, int l)
    : hiddenSize(c.hiddenSize),
      layerIdx(l),
      hiddenSizePerLayerInput(c.hiddenSizePerLayerInput),
      activeIdx(c.altupActiveIdx),
      correctScale(c.altupCorrectScale) {
  const int h = c.hiddenSize, p = c.hiddenSizePerLayerInput;
  const float eps = c.rmsNormEps;
  registerModule("self_attn", selfAttn, std::make_shared<Gemma3nAttention>(c, l));
  registerModule("mlp", mlp, std::make_shared<Gemma3nMLP>(c, l));
  registerModule("input_layernorm", inputLayernorm, std::make_shared<nn::RMSNorm>(h, eps));
  registerModule("post_attention_layernorm", postAttentionLayernorm,
                 std::make_shared<nn::RMSNorm>(h, eps));
  registerModule("pre_feedforward_layernorm", preFeedforwardLayernorm,
                 std::make_shared<nn::RMSNorm>(h, eps));
  registerModule("post_feedforward_layernorm", postFeedforwardLayernorm,
                 std::make_shared<nn::RMSNorm>(h, eps));
  registerModule("altup", altup, std::make_shared<Gemma3nAltUp>(c));
  registerModule("laurel", laurel, std::make_shared<Gemma3nTextLaurelBlock>(c));
  registerModule("per_layer_input_gate", perLayerInputGate,
                 std::make_shared<nn::Linear>(h, p, false));
  registerModule("per_layer_projection", perLayerProjection,
                 std::make_shared<nn::Linear>(p, h, false));
  registerModule("post_per_layer_input_norm", postPerLayerInputNorm,
                 std::make_shared<nn::RMSNorm>(h, eps));
}

// The steps depend on each other: predict before the active stream is taken, correct only after
// the MLP, and the per-layer input last, since it is gated by the corrected active stream.
mx::array Gemma3nDecoderLayer::operator()(const mx::array& input, const AttentionMaskMode& mask,
                                          KVCache* cache,
                                          const std::optional<mx::array>& perLayerInput) const {
  auto x = input.ndim() == 1 ? mx::expand_dims(input, 0) : input;
  auto predictions = altup->predict(x);
  auto active = mx::take(predictions, activeIdx, 0);
  auto normed = (*inputLayernorm)(active);
  // The low-rank branch and attention both read the same normalized input, so neither sees the
  // other's result.
  auto laurelOut = (*laurel)(normed);
  auto attn = (*postAttentionLayernorm)((*selfAttn)(normed, mask, cache));
  auto gated = mx::add(active, attn);
  // Scales the sum of the two branches by 1/sqrt(2), about 0.707, to offset the growth from adding
  // them. The constant is made in the stream's type to avoid promotion.
  auto mixed = mx::multiply(mx::add(gated, laurelOut), mx::rsqrt(mx::array(2.0f, active.dtype())));
  auto ffw = (*postFeedforwardLayernorm)((*mlp)((*preFeedforwardLayernorm)(mixed)));
  auto out = mx::add(mixed, ffw);
  auto corrected = altup->correct(predictions, out);
  auto first = mx::take(corrected, activeIdx, 0);
  if (correctScale) first = mx::multiply(first, altup->correctOutputScale);
  first = nn::geluApproximate((*perLayerInputGate)(first));
  // The optional is dereferenced just below, so a missing per-layer input has to stop here.
  if (!perLayerInput)
    fatalError(
        "per_layer_input is required but was nil. This should never happen in normal operation.");
  // The gate brought the stream down to hiddenSizePerLayerInput values, so the per-layer input
  // needs that width too; the projection after it restores the hidden size.
  first = mx::multiply(first, *perLayerInput);
  first = (*postPerLayerInputNorm)((*perLayerProjection)(first));
  const int n = corrected.shape(0);
  // With a single stream there is nothing to add the per-layer term to, and the slice from index 1
  // would be empty.
  if (n < 2) return corrected;
  // Stream 0 goes on as corrected; every later stream gains the same per-layer term, broadcast
  // over axis 0.
  auto head = mx::slice(corrected, {0, 0, 0, 0},
                        {1, corrected.shape(1), corrected.shape(2), corrected.shape(3)});
  auto rest = mx::slice(corrected, {1, 0, 0, 0}, corrected.shape());
  return mx::concatenate({head, mx::add(rest, mx::expand_dims(first, 0))}, 0);
}

}  // namespace corlith
