/*
 * Builds the projections of a selective state-space mixer and runs its recurrence as a plain loop
 * over positions. The forward pass splits the input projection into a signal and a gate, convolves
 * the signal, hands it to ssmStep, then gates and projects the result. It alone touches the cache:
 * both slots are read before the work and written after it, so that the next call continues where
 * this one ended.
 */
#include "models/hybrid/jamba_mamba_mixer.h"

#include <mlx/ops.h>

#include "runtime/cache/mamba_cache.h"
#include "runtime/layers/short_convolution.h"
#include "runtime/nn/activations.h"

namespace corlith {

namespace mx = mlx::core;

// Each row of aLog starts as log(1) to log(N), so with N = 4 the scan begins with A = -1, -2, -3,
// -4. The time-step rank must already be filled.
JambaMambaMixer::JambaMambaMixer(const JambaConfiguration& args)
    : intermediateSize(args.mambaInnerWidth()),
      ssmStateSize(args.mambaDState),
      convKernelSize(args.mambaDConv),
      timeStepRank(*args.mambaDtRank),
      convActivation(args.activation()),
      aLog(mx::broadcast_to(
          mx::log(mx::arange(1.0f, static_cast<float>(args.mambaDState) + 1.0f, 1.0f)),
          {args.mambaInnerWidth(), args.mambaDState})),
      d(mx::ones({args.mambaInnerWidth()})) {
  const int H = args.hiddenSize, I = intermediateSize, N = ssmStateSize, R = timeStepRank;
  registerModule("in_proj", inProj, std::make_shared<nn::Linear>(H, 2 * I, args.mambaProjBias));
  // One group per channel and no padding: the caller supplies the K − 1 rows of left context.
  registerModule(
      "conv1d", conv1d,
      std::make_shared<nn::Conv1d>(I, I, convKernelSize, 1, 0, 1, I, args.mambaConvBias));
  registerModule("x_proj", xProj, std::make_shared<nn::Linear>(I, R + 2 * N, false));
  registerModule("dt_proj", dtProj, std::make_shared<nn::Linear>(R, I, true));
  registerModule("out_proj", outProj, std::make_shared<nn::Linear>(I, H, args.mambaProjBias));
  registerModule("dt_layernorm", dtLayernorm, std::make_shared<nn::RMSNorm>(R, args.rmsNormEps));
  registerModule("b_layernorm", bLayernorm, std::make_shared<nn::RMSNorm>(N, args.rmsNormEps));
  registerModule("c_layernorm", cLayernorm, std::make_shared<nn::RMSNorm>(N, args.rmsNormEps));
  // Broadcasting repeats one row by strides; this gives the parameter its own full [I, N] storage.
  aLog = mx::contiguous(aLog);
  registerParameter("A_log", aLog);
  registerParameter("D", d);
}

JambaMambaMixer::ScanResult JambaMambaMixer::ssmStep(const mx::array& u,
                                                     const std::optional<mx::array>& state) const {
  const int B = u.shape(0), L = u.shape(1), I = intermediateSize, N = ssmStateSize,
            R = timeStepRank;
  // The negated exponential keeps A below zero, so with a positive time step the factors in dA
  // stay under 1 and old state decays.
  auto a = mx::negative(mx::exp(aLog));
  // The numbers are cut positions, not widths: R = 3 and N = 16 cut 35 columns at 3 and 19, giving
  // 3, 16 and 16.
  auto p = mx::split((*xProj)(u), {R, R + N}, -1);
  auto delta = (*dtLayernorm)(p[0]);
  auto bm = (*bLayernorm)(p[1]);
  auto cm = (*cLayernorm)(p[2]);
  // logaddexp(x, 0) is log(1 + e^x), which keeps time steps positive; x = 0 gives about 0.693.
  delta = mx::logaddexp((*dtProj)(delta), mx::array(0.0f, u.dtype()));
  auto dBx = mx::multiply(mx::expand_dims(mx::multiply(delta, u), -1),
                          mx::expand_dims(bm, -2));  // [B, L, I, N]
  auto dA = mx::exp(mx::multiply(mx::expand_dims(delta, -1), a));
  auto at = [&](const mx::array& v, int t) {
    return mx::squeeze(mx::slice(v, {0, t, 0, 0}, {B, t + 1, I, N}), 1);
  };
  std::optional<mx::array> h = state;
  std::vector<mx::array> outputs;
  outputs.reserve(static_cast<size_t>(L));
  for (int t = 0; t < L; ++t) {
    // An absent state counts as zero, so its term drops out at the first position. L must be at
    // least 1 for a final state to exist.
    h = h ? mx::add(mx::multiply(at(dA, t), *h), at(dBx, t)) : at(dBx, t);
    auto c = mx::squeeze(mx::slice(cm, {0, t, 0}, {B, t + 1, N}), 1);            // [B, N]
    outputs.push_back(mx::squeeze(mx::matmul(*h, mx::expand_dims(c, -1)), -1));  // [B, I]
  }
  auto y = mx::add(mx::stack(outputs, 1), mx::multiply(d, u));
  return {y, *h};
}

mx::array JambaMambaMixer::operator()(const mx::array& x, MambaCache* cache) const {
  auto xz = mx::split((*inProj)(x), 2, -1);
  const auto& xs = xz[0];
  const int B = xs.shape(0), L = xs.shape(1);
  std::optional<mx::array> convState, scanState;
  if (cache) {
    convState = (*cache)[0];
    scanState = (*cache)[1];
  }
  if (!convState) convState = mx::zeros({B, convKernelSize - 1, intermediateSize}, xs.dtype());
  // The state keeps exactly K − 1 inputs: with K = 1 it stays empty, so the next call's
  // convolution still returns one row per position.
  auto conv = layers::shortConvolution(*convState, xs, *conv1d);
  auto u = nn::activate(convActivation, conv.output);
  auto scan = ssmStep(u, scanState);
  auto z = xz[1];
  auto out = (*outProj)(mx::multiply(mx::multiply(z, mx::sigmoid(z)), scan.y));
  if (cache) {
    cache->setSlot(0, conv.convState);
    cache->setSlot(1, scan.state);
    cache->advance(L);
  }
  return out;
}

}  // namespace corlith
