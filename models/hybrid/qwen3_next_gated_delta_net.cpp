#include "models/hybrid/qwen3_next_gated_delta_net.h"

#include <cmath>

#include <mlx/fast.h>
#include <mlx/ops.h>
#include <mlx/random.h>

#include "runtime/cache/mamba_cache.h"
#include "runtime/layers/gated_delta.h"
#include "runtime/nn/activations.h"

namespace corlith {

namespace mx = mlx::core;

Qwen3NextRMSNormGated::Qwen3NextRMSNormGated(int dimensions, float e)
    : weight(mx::ones({dimensions})), eps(e) {
  registerParameter("weight", weight);
}

mx::array Qwen3NextRMSNormGated::operator()(const mx::array& x, const std::optional<mx::array>& gate) const {
  auto y = mx::fast::rms_norm(x, weight, eps);
  if (!gate) return y;
  auto gated = mx::multiply(nn::silu(mx::astype(*gate, mx::float32)), mx::astype(y, mx::float32));
  return mx::astype(gated, x.dtype());
}

Qwen3NextGatedDeltaNet::Qwen3NextGatedDeltaNet(const Qwen3NextConfiguration& args)
    : hiddenSize(args.hiddenSize),
      numVHeads(args.linearNumValueHeads),
      numKHeads(args.linearNumKeyHeads),
      headKDim(args.linearKeyHeadDim),
      headVDim(args.linearValueHeadDim),
      keyDim(numKHeads * headKDim),
      valueDim(numVHeads * headVDim),
      convKernelSize(args.linearConvKernelDim),
      convDim(2 * keyDim + valueDim),
      dtBias(mx::ones({numVHeads})),
      ALog(mx::log(mx::random::uniform(0.0f, 16.0f, {numVHeads}))) {
  registerModule("conv1d", conv1d,
                 std::make_shared<nn::Conv1d>(convDim, convDim, convKernelSize, 1, 0, 1, convDim, false));
  registerModule("in_proj_qkvz", inProjQkvz,
                 std::make_shared<nn::Linear>(hiddenSize, 2 * keyDim + 2 * valueDim, false));
  registerModule("in_proj_ba", inProjBa, std::make_shared<nn::Linear>(hiddenSize, 2 * numVHeads, false));
  registerParameter("dt_bias", dtBias);
  registerParameter("A_log", ALog);
  registerModule("norm", norm, std::make_shared<Qwen3NextRMSNormGated>(headVDim, args.rmsNormEps));
  registerModule("out_proj", outProj, std::make_shared<nn::Linear>(valueDim, hiddenSize, false));
}

Qwen3NextGatedDeltaNet::Split Qwen3NextGatedDeltaNet::fixQueryKeyValueOrdering(const mx::array& qkvz,
                                                                              const mx::array& ba) const {
  const int B = qkvz.shape(0), S = qkvz.shape(1), r = numVHeads / numKHeads;
  auto parts = mx::split(mx::reshape(qkvz, {B, S, numKHeads, -1}),
                         mx::Shape{headKDim, 2 * headKDim, 2 * headKDim + r * headVDim}, -1);
  auto gates = mx::split(mx::reshape(ba, {B, S, numKHeads, -1}), mx::Shape{r}, -1);
  return {parts[0],
          parts[1],
          mx::reshape(parts[2], {B, S, numVHeads, headVDim}),
          mx::reshape(parts[3], {B, S, numVHeads, headVDim}),
          mx::reshape(gates[0], {B, S, numVHeads}),
          mx::reshape(gates[1], {B, S, numVHeads})};
}

GatedDeltaNetStates Qwen3NextGatedDeltaNet::zeroStates(int batch, mx::Dtype dtype) const {
  return {mx::zeros({batch, convKernelSize - 1, convDim}, dtype),
          mx::zeros({batch, numVHeads, headVDim, headKDim}, mx::float32)};
}

layers::ShortConvolutionResult Qwen3NextGatedDeltaNet::decodeConv(const mx::array& convState,
                                                                  const mx::array& qkv) const {
  return layers::shortConvolutionStep(convState, qkv, conv1d->weight);
}

layers::ShortConvolutionResult Qwen3NextGatedDeltaNet::generalConv(const mx::array& convState,
                                                                   const mx::array& qkv) const {
  return layers::shortConvolution(convState, qkv, *conv1d);
}

GatedDeltaNetOutput Qwen3NextGatedDeltaNet::forward(const mx::array& x, const mx::array& convState,
                                                    const std::optional<mx::array>& recState,
                                                    const std::optional<mx::array>& mask) const {
  const int B = x.shape(0), S = x.shape(1);
  auto p = fixQueryKeyValueOrdering((*inProjQkvz)(x), (*inProjBa)(x));
  auto mixed = mx::concatenate(
      {mx::reshape(p.q, {B, S, -1}), mx::reshape(p.k, {B, S, -1}), mx::reshape(p.v, {B, S, -1})}, -1);
  return mixProjected(mixed, p.z, p.b, p.a, convState, recState, mask);
}

GatedDeltaNetOutput Qwen3NextGatedDeltaNet::mixProjected(const mx::array& mixed0, const mx::array& z,
                                                         const mx::array& b, const mx::array& a,
                                                         const mx::array& convState,
                                                         const std::optional<mx::array>& recState,
                                                         const std::optional<mx::array>& mask) const {
  const int B = mixed0.shape(0), S = mixed0.shape(1);
  auto mixed = mixed0;
  layers::ShortConvolutionResult conv{mixed, convState};
  if (mask) {
    mixed = mx::where(mx::expand_dims(*mask, -1), mixed, mx::zeros({}, mixed.dtype()));
    conv = generalConv(convState, mixed);
  } else if (S == 1 && (mixed.dtype() == mx::float16 || mixed.dtype() == mx::bfloat16)) {
    conv = decodeConv(convState, mixed);
  } else {
    conv = generalConv(convState, mixed);
  }
  auto qkv = mx::split(nn::silu(conv.output), mx::Shape{keyDim, 2 * keyDim}, -1);
  auto q = mx::reshape(qkv[0], {B, S, numKHeads, headKDim});
  auto k = mx::reshape(qkv[1], {B, S, numKHeads, headKDim});
  auto v = mx::reshape(qkv[2], {B, S, numVHeads, headVDim});
  const float s = 1.0f / std::sqrt(static_cast<float>(headKDim));
  const auto dtype = mixed0.dtype();
  q = mx::multiply(mx::array(s * s, dtype), mx::fast::rms_norm(q, std::nullopt, 1e-6f));
  k = mx::multiply(mx::array(s, dtype), mx::fast::rms_norm(k, std::nullopt, 1e-6f));
  auto rule = layers::gatedDeltaUpdate(q, k, v, a, b, ALog, dtBias, recState, mask, !training());
  auto out = (*norm)(rule.y, z);
  out = (*outProj)(mx::reshape(out, {B, S, valueDim}));
  return {out, conv.convState, rule.state};
}

mx::array Qwen3NextGatedDeltaNet::operator()(const mx::array& x, const std::optional<mx::array>& mask,
                                             MambaCache* cache) const {
  std::optional<mx::array> convState, recState;
  if (cache) {
    convState = (*cache)[0];
    recState = (*cache)[1];
  }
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
