/*
 * Runs the part of a gated delta token mixer that follows the input projections. operator()
 * fetches the carried states from the cache, calls the family's forward, which is expected to
 * project and call mixProjected, then stores the new states and advances the cache. Inside
 * mixProjected the joined queries, keys and values pass through the convolution, are split and
 * normalised, drive the recurrent rule and leave through the gated norm and output projection. A
 * checkpoint splits only the recurrent rule in two; the convolution still runs once over the full
 * length.
 */
#include "models/hybrid/gated_delta_mixer.h"

#include <mlx/fast.h>
#include <mlx/ops.h>
#include <mlx/random.h>

#include <cmath>

#include "runtime/cache/mamba_cache.h"
#include "runtime/layers/gated_delta.h"
#include "runtime/nn/activations.h"

namespace corlith {

namespace mx = mlx::core;

Qwen3NextRMSNormGated::Qwen3NextRMSNormGated(int dimensions, float e)
    : weight(mx::ones({dimensions})), eps(e) {
  registerParameter("weight", weight);
}

mx::array Qwen3NextRMSNormGated::operator()(const mx::array& x,
                                            const std::optional<mx::array>& gate) const {
  auto y = mx::fast::rms_norm(x, weight, eps);
  if (!gate) return y;
  // Both factors are widened before silu and the product, so a half-precision input is rounded
  // only once more, on the way out.
  auto gated = mx::multiply(nn::silu(mx::astype(*gate, mx::float32)), mx::astype(y, mx::float32));
  return mx::astype(gated, x.dtype());
}

// The widths derive from members declared earlier, so the declaration order in the class matters.
// With 4 key heads of 8 and 8 value heads of 8, keyDim is 32, valueDim 64 and convDim 2 · 32 + 64
// = 128.
GatedDeltaMixer::GatedDeltaMixer(const GatedDeltaMixerShape& s)
    : hiddenSize(s.hiddenSize),
      numVHeads(s.numVHeads),
      numKHeads(s.numKHeads),
      headKDim(s.headKDim),
      headVDim(s.headVDim),
      keyDim(numKHeads * headKDim),
      valueDim(numVHeads * headVDim),
      convKernelSize(s.convKernelSize),
      convDim(2 * keyDim + valueDim),
      convActivation(s.convActivation),
      dtBias(mx::ones({numVHeads})),
      ALog(mx::log(mx::random::uniform(0.0f, 16.0f, {numVHeads}))) {
  registerModule(
      "conv1d", conv1d,
      std::make_shared<nn::Conv1d>(convDim, convDim, convKernelSize, 1, 0, 1, convDim, false));
  registerParameter("dt_bias", dtBias);
  registerParameter("A_log", ALog);
  registerModule("norm", norm, std::make_shared<Qwen3NextRMSNormGated>(headVDim, s.rmsNormEps));
  registerModule("out_proj", outProj, std::make_shared<nn::Linear>(valueDim, hiddenSize, false));
}

GatedDeltaNetStates GatedDeltaMixer::zeroStates(int batch, mx::Dtype dtype) const {
  return {mx::zeros({batch, convKernelSize - 1, convDim}, dtype),
          mx::zeros({batch, numVHeads, headVDim, headKDim}, mx::float32)};
}

layers::ShortConvolutionResult GatedDeltaMixer::decodeConv(const mx::array& convState,
                                                           const mx::array& qkv) const {
  return layers::shortConvolutionStep(convState, qkv, conv1d->weight);
}

layers::ShortConvolutionResult GatedDeltaMixer::generalConv(const mx::array& convState,
                                                            const mx::array& qkv) const {
  return layers::shortConvolution(convState, qkv, *conv1d);
}

GatedDeltaNetOutput GatedDeltaMixer::mixProjected(const mx::array& mixed0, const mx::array& z,
                                                  const mx::array& b, const mx::array& a,
                                                  const mx::array& convState,
                                                  const std::optional<mx::array>& recState,
                                                  const std::optional<mx::array>& mask,
                                                  std::optional<int> checkpointAfter) const {
  const int B = mixed0.shape(0), S = mixed0.shape(1);
  const bool half = mixed0.dtype() == mx::float16 || mixed0.dtype() == mx::bfloat16;
  // The mask gains a last axis, [B, S, 1], to broadcast over all channels; the zero is made in the
  // input's dtype so the result keeps it.
  auto mixed =
      mask ? mx::where(mx::expand_dims(*mask, -1), mixed0, mx::zeros({}, mixed0.dtype())) : mixed0;
  auto conv =
      !mask && S == 1 && half ? decodeConv(convState, mixed) : generalConv(convState, mixed);
  // The two split points give three parts: q in [0, keyDim), k in [keyDim, 2 · keyDim) and v in
  // the rest, which is valueDim wide.
  auto qkv =
      mx::split(nn::activate(convActivation, conv.output), mx::Shape{keyDim, 2 * keyDim}, -1);
  auto q = mx::reshape(qkv[0], {B, S, numKHeads, headKDim});
  auto k = mx::reshape(qkv[1], {B, S, numKHeads, headKDim});
  auto v = mx::reshape(qkv[2], {B, S, numVHeads, headVDim});
  const float s = 1.0f / std::sqrt(static_cast<float>(headKDim));
  const auto dtype = mixed0.dtype();
  // x / sqrt(sum x^2 + 1e-6) as the reference normalises, written as s * rms_norm with the
  // epsilon of the mean (1e-6 / d), so small activations are not damped more.
  const float eps = 1e-6f / static_cast<float>(headKDim);
  // q takes the factor s twice and k once, so the score scale 1 / sqrt(d) is already in q. With
  // headKDim 64, s is 0.125: q is multiplied by 1/64 and k by 1/8. Typed scalars keep
  // half-precision inputs from being promoted to float32.
  q = mx::multiply(mx::array(s * s, dtype), mx::fast::rms_norm(q, std::nullopt, eps));
  k = mx::multiply(mx::array(s, dtype), mx::fast::rms_norm(k, std::nullopt, eps));
  const bool kernel = !training();
  // A checkpoint at 0 or below, or at S or beyond, is not an error: the rule runs once and the
  // checkpoint stays empty, so a caller must test it even after asking for one.
  if (!checkpointAfter || *checkpointAfter <= 0 || *checkpointAfter >= S) {
    // The rule takes a before b, while this method receives b before a. Both are [B, S, Hv], so a
    // swap would pass every shape check.
    auto rule = layers::gatedDeltaUpdate(q, k, v, a, b, ALog, dtBias, recState, mask, kernel);
    auto out = (*outProj)(mx::reshape((*norm)(rule.y, z), {B, S, valueDim}));
    return {out, conv.convState, rule.state, std::nullopt};
  }
  const int c = *checkpointAfter;
  auto part = [](const mx::array& x, int from, int to) {
    mx::Shape start(x.ndim(), 0), stop = x.shape();
    start[1] = from;
    stop[1] = to;
    return mx::slice(x, start, stop);
  };
  auto maskPart = [&](int from, int to) -> std::optional<mx::array> {
    if (!mask) return std::nullopt;
    return part(*mask, from, to);
  };
  auto first =
      layers::gatedDeltaUpdate(part(q, 0, c), part(k, 0, c), part(v, 0, c), part(a, 0, c),
                               part(b, 0, c), ALog, dtBias, recState, maskPart(0, c), kernel);
  // Starting from first.state makes the two runs equal to one unbroken run.
  auto second =
      layers::gatedDeltaUpdate(part(q, c, S), part(k, c, S), part(v, c, S), part(a, c, S),
                               part(b, c, S), ALog, dtBias, first.state, maskPart(c, S), kernel);
  auto y = mx::concatenate({first.y, second.y}, 1);
  auto out = (*outProj)(mx::reshape((*norm)(y, z), {B, S, valueDim}));
  // The K − 1 convolution inputs just before position c.
  auto joined = mx::concatenate({convState, mixed}, 1);
  // Joined index c is K − 1 places before input c, since the old state fills the front. With K = 4
  // and c = 2 the window is joined [2, 5): the last entry of the old state, then inputs 0 and 1.
  auto window = mx::contiguous(part(joined, c, c + convKernelSize - 1));
  return {out, conv.convState, second.state, GatedDeltaNetStates{window, first.state}};
}

mx::array GatedDeltaMixer::operator()(const mx::array& x, const std::optional<mx::array>& mask,
                                      MambaCache* cache) const {
  std::optional<mx::array> convState, recState;
  if (cache) {
    convState = (*cache)[0];
    recState = (*cache)[1];
  }
  // Only the convolution state needs explicit zeros; a missing recurrent state is passed on as
  // empty. The states are written back after forward, so it reads the old ones.
  if (!convState) convState = zeroStates(x.shape(0), x.dtype()).convState;
  auto r = forward(x, *convState, recState, mask);
  if (cache) {
    cache->setSlot(0, r.convState);
    cache->setSlot(1, r.recurrentState);
    cache->advance(x.shape(1));
  }
  return r.output;
}

}  // namespace corlith
