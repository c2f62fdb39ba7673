/*
 * Runs one Gemma 4 decoder layer: the normalised input goes through attention, then through a
 * dense MLP, with routed experts beside it when enabled, then through an optional per-layer input,
 * and each step adds a normalised branch to the residual stream. Attention either projects keys
 * and values and passes them through the cache, or attends over a state the caller hands in.
 * Either way it returns that state with its rotary offset, so the caller can feed both to a later
 * layer. The constructors choose the submodules from the configuration and the layer index, and
 * the forward passes branch on which of them exist.
 */
#include "models/gemma/gemma4_blocks.h"

#include <mlx/compile.h>
#include <mlx/fast.h>
#include <mlx/ops.h>

#include <cmath>

#include "models/gemma/gemma3n_blocks.h"  // gemma3nAdjustedAttentionMask
#include "platform/error/error.h"
#include "runtime/cache/attention_with_cache_update.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/cache/quantized_kv_cache.h"
#include "runtime/layers/rope.h"
#include "runtime/loading/model_factory_error.h"
#include "runtime/nn/activations.h"

namespace corlith {

namespace mx = mlx::core;
using layers::Gemma4SharedKVState;

namespace {

// The norm weight is an input of the graph, not a captured constant, so one compiled graph serves
// the norms of different layers. The epsilon is fixed inside it, which is why the decoder layer
// refuses a configuration with another value.
std::vector<mx::array> addRMSNormGraph(const std::vector<mx::array>& in) {
  return {mx::add(in[0], mx::fast::rms_norm(in[1], in[2], 1e-6f))};
}
std::vector<mx::array> geluMulGraph(const std::vector<mx::array>& in) {
  return {mx::multiply(nn::geluApproximate(in[0]), in[1])};
}

}  // namespace

// Function-local statics: the compilation happens once, safely under concurrent first use.
mx::array gemma4AddRMSNorm(const mx::array& residual, const mx::array& x, const mx::array& weight) {
  // Shapeless keeps the trace valid when the sequence length changes, as between a prompt and
  // single-token steps; otherwise each new length would be traced again.
  static const auto fn = mx::compile(addRMSNormGraph, /*shapeless=*/true);
  return fn({residual, x, weight})[0];
}

mx::array gemma4GeluMul(const mx::array& a, const mx::array& b) {
  static const auto fn = mx::compile(geluMulGraph, /*shapeless=*/true);
  return fn({a, b})[0];
}

gemma::GemmaActivation gemma4Activation(const Gemma4TextConfiguration& c) {
  if (!c.hiddenActivation) return gemma::GemmaActivation::geluApproximate;
  return gemma::gemmaActivationNamed(c.keyPrefix + "hidden_activation", *c.hiddenActivation);
}

mx::array gemma4ActivationMul(gemma::GemmaActivation activation, const mx::array& a,
                              const mx::array& b) {
  // Only the tanh form has a compiled graph; the exact GELU runs as two ordinary operations.
  if (activation == gemma::GemmaActivation::geluApproximate) return gemma4GeluMul(a, b);
  return mx::multiply(nn::gelu(a), b);
}

// --- Attention -----------------------------------------------------------------------------

namespace {

// Runs inside the constructors' initialiser lists, so a layer_types list that is too short ends in
// a configuration error before the index is used.
std::string layerTypeOf(const Gemma4TextConfiguration& c, int layerIdx) {
  if (layerIdx < 0 || layerIdx >= static_cast<int>(c.layerTypes.size()))
    throw ModelFactoryError::invalidConfiguration("Gemma4 layer_types has no entry for layer " +
                                                  std::to_string(layerIdx));
  return c.layerTypes[static_cast<size_t>(layerIdx)];
}

// The shared state carries the mode as a name, written by quantizationModeName in the attention
// below, so a name that does not parse is a programming error and not bad input.
QuantizationMode modeNamed(const std::string& name) {
  if (auto mode = quantizationModeNamed(name)) return *mode;
  fatalError("Gemma4 shared K/V state has an unknown quantization mode " + name);
}

// The shared state has its own triple type, whose first array is `packed` where the cache's is
// `wq`. These two helpers convert in both directions and leave the contents alone.
Gemma4SharedKVState::QuantizedTriple shared(const QuantizedTriple& t) {
  return {t.wq, t.scales, t.biases};
}
QuantizedTriple fromShared(const Gemma4SharedKVState::QuantizedTriple& t) {
  return {t.packed, t.scales, t.biases};
}

}  // namespace

// The initialisers build on each other: isSliding reads layerType, and the head width and useKeqV
// read isSliding. Members initialise in declaration order, so that order in the class must be
// kept.
Gemma4Attention::Gemma4Attention(const Gemma4TextConfiguration& c, int l)
    : layerIdx(l),
      layerType(layerTypeOf(c, l)),
      isSliding(layerType == "sliding_attention"),
      effectiveHeadDim(isSliding ? c.headDim : c.globalHeadDim),
      nHeads(c.attentionHeads),
      nKvHeads(c.kvHeads),
      useKeqV(c.attentionKeqV && !isSliding) {
  // Only full layers with shared keys and values take the global head count; the others keep
  // kvHeads. With 4 global heads of width 512, k_proj is 2048 wide.
  if (useKeqV && c.numGlobalKeyValueHeads) nKvHeads = *c.numGlobalKeyValueHeads;
  const int h = c.hiddenSize, d = effectiveHeadDim;
  const bool shared = c.isKvShared(l), bias = c.attentionBias.value_or(false);
  registerModule("q_proj", qProj, std::make_shared<nn::Linear>(h, nHeads * d, bias));
  // A null kProj or kNorm is how the forward pass notices a shared layer that was called without a
  // state. A null vProj alone tells it to take the values from the key projection.
  if (!shared) {
    registerModule("k_proj", kProj, std::make_shared<nn::Linear>(h, nKvHeads * d, bias));
    if (!useKeqV)
      registerModule("v_proj", vProj, std::make_shared<nn::Linear>(h, nKvHeads * d, bias));
  }
  registerModule("o_proj", oProj, std::make_shared<nn::Linear>(nHeads * d, h, bias));
  registerModule("q_norm", qNorm, std::make_shared<nn::RMSNorm>(d, c.rmsNormEps));
  if (!shared) registerModule("k_norm", kNorm, std::make_shared<nn::RMSNorm>(d, c.rmsNormEps));
  registerModule("v_norm", vNorm, std::make_shared<gemma::RMSNoScale>(c.rmsNormEps));
  // Only full layers get the proportional scaling with its partial factor; sliding layers rotate
  // with their own theta and no scaling.
  std::optional<RoPEScalingConfig> scaling;
  if (!isSliding)
    scaling = RoPEScalingConfig{
        {"type", StringOrNumber::string("proportional")},
        {"partial_rotary_factor", StringOrNumber::float_(c.fullPartialRotaryFactor)}};
  registerModule("rope", rope,
                 initializeRope(d, isSliding ? c.slidingRopeTheta : c.fullRopeTheta, false, scaling,
                                c.maxPositionEmbeddings));
}

Gemma4AttentionResult Gemma4Attention::operator()(
    const mx::array& x, const AttentionMaskMode& mask, KVCache* cache,
    const Gemma4SharedKVState* sharedKV, const std::optional<RoPEOffset>& positionOffset) const {
  const int B = x.shape(0), L = x.shape(1), d = effectiveHeadDim;
  // The −1 lets one lambda split both queries and keys, whose head counts can differ: with d =
  // 256, a [B, 5, 2048] projection becomes [B, 5, 8, 256] and a [B, 5, 512] one becomes [B, 5, 2,
  // 256].
  auto heads = [&](const mx::array& a) { return mx::reshape(a, {B, L, -1, d}); };
  auto q = (*qNorm)(heads((*qProj)(x)));

  // Read before the update: the position of this call's first token.
  std::optional<RoPEOffset> offset = positionOffset;
  // An offset from the caller wins, so a KV-shared layer can rotate its queries at the position
  // its borrowed keys were computed for. With 10 tokens cached and 3 new ones the offset is 10;
  // read after the update it would have moved on.
  if (!offset && cache) offset = cache->ropeOffset();

  std::optional<Gemma4SharedKVState> state;
  if (sharedKV) {
    state = *sharedKV;
  } else {
    if (!kProj || !kNorm)
      fatalError("Gemma4Attention layer " + std::to_string(layerIdx) +
                 " computed its own K/V but has no k_proj/k_norm; " +
                 "KV-shared layers must be passed `sharedKV`.");
    auto kRaw = heads((*kProj)(x));
    auto keys = applyRotaryPosition(*rope, mx::transpose((*kNorm)(kRaw), {0, 2, 1, 3}), offset);
    // With K=V the values start from the raw key projection, before k_norm and rotation. Values
    // get their own norm and are not rotated in either case.
    auto v = vProj ? heads((*vProj)(x)) : kRaw;
    auto values = mx::transpose((*vNorm)(v), {0, 2, 1, 3});
    // A quantized cache is recognised first because it returns packed triples. Group size, bits
    // and mode are stored with them, so a later layer can attend over the state without reaching
    // for this cache.
    if (auto* quantized = dynamic_cast<QuantizedKVCacheProtocol*>(cache)) {
      auto [qk, qv] = quantized->updateQuantized(keys, values);
      state = Gemma4SharedKVState{Gemma4SharedKVState::Quantized{
          shared(qk), shared(qv), quantized->groupSize(), quantized->bits(),
          quantizationModeName(quantized->mode())}};
    } else {
      // The new keys and values are replaced by what the cache returns, so the state covers
      // earlier tokens too. Without a cache it covers this call's tokens only.
      if (cache) std::tie(keys, values) = cache->update(keys, values);
      state = Gemma4SharedKVState{Gemma4SharedKVState::Regular{keys, values}};
    }
  }

  // Queries must use the same offset as the keys, since rotary attention depends on the distance
  // between the two positions.
  auto queries = applyRotaryPosition(*rope, mx::transpose(q, {0, 2, 1, 3}), offset);
  // The key length can exceed L and is known only once the state is settled, so the mask is
  // adjusted here and not earlier.
  auto m = gemma3nAdjustedAttentionMask(mask, state->sequenceLength());
  // An mlx array has no default constructor, so the queries serve as a placeholder that both
  // branches overwrite.
  mx::array out = queries;
  if (auto* r = std::get_if<Gemma4SharedKVState::Regular>(&state->storage)) {
    out = fusedAttention(queries, r->keys, r->values, scale, m);
  } else {
    const auto& qs = std::get<Gemma4SharedKVState::Quantized>(state->storage);
    out = quantizedScaledDotProductAttention(queries, fromShared(qs.keys), fromShared(qs.values),
                                             scale, m, qs.groupSize, qs.bits, modeNamed(qs.mode));
  }
  // Brings [B, heads, L, d] back to [B, L, heads · d], the input width of o_proj.
  out = (*oProj)(mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B, L, -1}));
  return {out, std::move(*state), offset};
}

// --- MLP, router, experts ------------------------------------------------------------------

int gemma4MLPWidth(const Gemma4TextConfiguration& c, int l) {
  return c.intermediateSize * (c.isKvShared(l) && c.useDoubleWideMlp ? 2 : 1);
}

Gemma4TextRouter::Gemma4TextRouter(const Gemma4TextConfiguration& c)
    : topKExperts(c.topKExperts.value_or(0)),
      hiddenSize(c.hiddenSize),
      rmsNormEps(c.rmsNormEps),
      rootSize(std::pow(static_cast<float>(c.hiddenSize), -0.5f)),
      scaleWeight(mx::ones({c.hiddenSize}, mx::float32)),
      perExpertScale(mx::ones({c.numExperts.value_or(0)}, mx::float32)) {
  // The initialisers above replace missing counts with 0 so that construction gets as far as this
  // check without dereferencing an empty optional.
  if (!c.numExperts || !c.topKExperts)
    throw ModelFactoryError::invalidConfiguration(
        "Gemma4 MoE router requires numExperts and topKExperts in config");
  registerModule("proj", proj, std::make_shared<nn::Linear>(c.hiddenSize, *c.numExperts, false));
  registerParameter("scale", scaleWeight);
  registerParameter("per_expert_scale", perExpertScale);
}

std::pair<mx::array, mx::array> Gemma4TextRouter::operator()(const mx::array& x) const {
  // The learned scale and H^(−1/2) are folded into the norm's weight, so one call normalises and
  // scales; for H = 1024 the factor is 1/32. The cast keeps float32 parameters from widening a
  // half-precision input.
  auto w = mx::astype(mx::multiply(scaleWeight, mx::array(rootSize)), x.dtype());
  auto logits = (*proj)(mx::fast::rms_norm(x, w, rmsNormEps));
  const int k = topKExperts;
  // Partitioning at −k moves the k largest logits into the last k places. With 8 experts and k = 2
  // the slice below takes places 6 and 7.
  auto partitioned = mx::argpartition(logits, -k, -1);
  const int e = logits.shape(-1);
  mx::Shape start(partitioned.ndim(), 0), stop = partitioned.shape();
  start.back() = e - k;
  auto indices = mx::astype(mx::slice(partitioned, start, stop), mx::uint32);
  // The softmax covers the chosen logits only, so the probabilities sum to 1 before the expert
  // scales apply. Two equal logits with scales 1 and 0.5 give weights 0.5 and 0.25, and nothing
  // renormalises them.
  auto probs = mx::softmax(mx::take_along_axis(logits, indices, -1), -1);
  auto weights = mx::multiply(probs, mx::astype(mx::take(perExpertScale, indices), probs.dtype()));
  return {indices, weights};
}

Gemma4TextExperts::Gemma4TextExperts(const Gemma4TextConfiguration& c) {
  if (!c.numExperts || !c.moeIntermediateSize)
    throw ModelFactoryError::invalidConfiguration(
        "Gemma4 MoE experts require numExperts and moeIntermediateSize in config");
  const auto activation = gemma4Activation(c);
  const bool approximate = activation == gemma::GemmaActivation::geluApproximate;
  auto glu =
      std::make_shared<layers::SwitchGLU>(c.hiddenSize, *c.moeIntermediateSize, *c.numExperts,
                                          approximate ? nn::geluApproximate : nn::gelu, false);
  // The product uses the same activation as the function passed to the constructor above; keep the
  // two in step.
  glu->activationProduct = [activation](const mx::array& gate, const mx::array& up) {
    return gemma4ActivationMul(activation, gate, up);
  };
  registerModule("switch_glu", switchGlu, glu);
}

mx::array Gemma4TextExperts::operator()(const mx::array& x, const mx::array& topKIndices,
                                        const mx::array& topKWeights) const {
  // Each token is routed on its own, so batch and length are flattened into rows: B = 2 and L = 5
  // give 10 rows of width H, each with its k indices and weights.
  const int B = x.shape(0), L = x.shape(1), H = x.shape(2), k = topKIndices.shape(-1);
  // Σ over the chosen experts of weight · expert(x): the weighted sum fused with the unsort
  // where the switch layer can.
  auto out = switchGlu->callAndWeightedReduce(
      mx::reshape(x, {B * L, H}), mx::reshape(topKIndices, {B * L, k}),
      mx::astype(mx::reshape(topKWeights, {B * L, k}), x.dtype()));
  return mx::reshape(out, {B, L, H});
}

// --- Decoder layer -------------------------------------------------------------------------

namespace {

// Returns its argument so that the epsilon check can sit inside the initialiser list, ahead of the
// allocation of any submodule.
const Gemma4TextConfiguration& epsChecked(const Gemma4TextConfiguration& c) {
  requireGemma4Epsilon(c);
  return c;
}

}  // namespace

Gemma4DecoderLayer::Gemma4DecoderLayer(const Gemma4TextConfiguration& c, int l)
    : layerIdx(l),
      layerType(layerTypeOf(epsChecked(c), l)),
      hiddenSizePerLayerInput(c.hiddenSizePerLayerInput),
      enableMoE(c.enableMoEBlock),
      activation(gemma4Activation(c)),
      layerScalar(mx::ones({1}, mx::float16)) {
  const int h = c.hiddenSize, p = c.hiddenSizePerLayerInput;
  // Each call makes a new module; handing out one shared instance would tie the weights of the
  // different norms together.
  auto norm = [&] { return std::make_shared<nn::RMSNorm>(h, 1e-6f); };
  registerModule("self_attn", selfAttn, std::make_shared<Gemma4Attention>(c, l));
  registerModule("mlp", mlp,
                 std::make_shared<gemma::GemmaMLP>(h, gemma4MLPWidth(c, l), activation));
  registerModule("input_layernorm", inputLayernorm, norm());
  registerModule("post_attention_layernorm", postAttentionLayernorm, norm());
  registerModule("pre_feedforward_layernorm", preFeedforwardLayernorm, norm());
  registerModule("post_feedforward_layernorm", postFeedforwardLayernorm, norm());
  // The experts do not replace the dense MLP: both run, and each has its own norm before and
  // after.
  if (enableMoE) {
    registerModule("router", router, std::make_shared<Gemma4TextRouter>(c));
    registerModule("experts", experts, std::make_shared<Gemma4TextExperts>(c));
    registerModule("post_feedforward_layernorm_1", postFeedforwardLayernorm1, norm());
    registerModule("post_feedforward_layernorm_2", postFeedforwardLayernorm2, norm());
    registerModule("pre_feedforward_layernorm_2", preFeedforwardLayernorm2, norm());
  }
  // With a width of 0 these three stay null and the forward pass skips the per-layer step.
  if (p >= 1) {
    registerModule("per_layer_input_gate", perLayerInputGate,
                   std::make_shared<nn::Linear>(h, p, false));
    registerModule("per_layer_projection", perLayerProjection,
                   std::make_shared<nn::Linear>(p, h, false));
    registerModule("post_per_layer_input_norm", postPerLayerInputNorm, norm());
  }
  // Starts at 1, so the output is unscaled until a stored value replaces it.
  registerParameter("layer_scalar", layerScalar);
}

Gemma4AttentionResult Gemma4DecoderLayer::operator()(
    const mx::array& x, const AttentionMaskMode& mask, KVCache* cache,
    const std::optional<mx::array>& perLayerInput, const Gemma4SharedKVState* sharedKV,
    const std::optional<RoPEOffset>& positionOffset) const {
  auto attention = (*selfAttn)((*inputLayernorm)(x), mask, cache, sharedKV, positionOffset);
  // The norm's weight is read on each call and given to the fused graph, so the module itself is
  // not invoked here.
  auto h = gemma4AddRMSNorm(x, attention.output, postAttentionLayernorm->weight);
  if (enableMoE && router && experts && postFeedforwardLayernorm1 && postFeedforwardLayernorm2 &&
      preFeedforwardLayernorm2) {
    // The dense branch, the router and the experts all start from the same h, so h may be
    // reassigned only after both branches are done. Their sum is normalised once more before it
    // joins the residual.
    auto h1 = (*postFeedforwardLayernorm1)((*mlp)((*preFeedforwardLayernorm)(h)));
    // The router reads the residual stream itself.
    auto [indices, weights] = (*router)(h);
    auto h2 =
        (*postFeedforwardLayernorm2)((*experts)((*preFeedforwardLayernorm2)(h), indices, weights));
    h = gemma4AddRMSNorm(h, mx::add(h1, h2), postFeedforwardLayernorm->weight);
  } else {
    h = gemma4AddRMSNorm(h, (*mlp)((*preFeedforwardLayernorm)(h)),
                         postFeedforwardLayernorm->weight);
  }
  if (perLayerInputGate && perLayerProjection && postPerLayerInputNorm && perLayerInput) {
    // The gate narrows h from H to P features, the activated result is multiplied by this layer's
    // input, and the projection widens it back to H.
    auto g = gemma4ActivationMul(activation, (*perLayerInputGate)(h), *perLayerInput);
    h = gemma4AddRMSNorm(h, (*perLayerProjection)(g), postPerLayerInputNorm->weight);
  }
  // The scalar multiplies the whole residual stream, not just the last branch. The result reuses
  // the attention's record, so state and offset pass through unchanged.
  attention.output = mx::multiply(h, layerScalar);
  return attention;
}

}  // namespace corlith
