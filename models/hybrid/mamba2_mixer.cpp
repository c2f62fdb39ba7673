/*
 * Runs the Mamba-2 mixer from input projection to output, and holds the list and weight
 * conversions used around loading it. operator() splits one projection into gate, convolution
 * input and time steps, passes the middle part through applyConv and feeds the result to the
 * selective scan. With a cache, applyConv reads and writes slot 0, the scan's state passes through
 * slot 1, and the cache advances last, after both steps have read the row lengths.
 */
#include "models/hybrid/mamba2_mixer.h"

#include <mlx/fast.h>
#include <mlx/ops.h>

#include <algorithm>
#include <cmath>

#include "runtime/cache/mamba_cache.h"
#include "runtime/layers/selective_scan.h"
#include "runtime/layers/short_convolution.h"
#include "runtime/nn/activations.h"

namespace corlith {

namespace mx = mlx::core;

std::pair<float, float> timeStepLimitPair(const std::vector<float>& limit) {
  if (limit.empty()) return {0.0f, kUnboundedTimeStep};
  if (limit.size() == 1) return {limit[0], kUnboundedTimeStep};
  return {limit[0], limit[1]};
}

// An empty list is returned as an empty list, not as none. {0.001, inf} becomes {0.001}, while
// {inf} yields none, because an infinite value is dropped only from the upper place.
std::optional<std::vector<float>> writtenTimeStepLimit(const std::vector<float>& limit) {
  std::vector<float> out(limit.begin(), limit.begin() + std::min<size_t>(limit.size(), 2));
  if (out.size() == 2 && std::isinf(out[1]) && out[1] > 0) out.pop_back();
  if (!std::all_of(out.begin(), out.end(), [](float v) { return std::isfinite(v); }))
    return std::nullopt;
  return out;
}

nn::WeightMap swapConvWeightAxes(nn::WeightMap weights) {
  // The last-dimension test lets the pass run twice: [192, 1, 4] becomes [192, 4, 1], which then
  // ends in 1 and is left alone.
  for (auto& [key, value] : weights)
    if (key.find("conv1d.weight") != std::string::npos && value.ndim() == 3 && value.shape(-1) != 1)
      value = mx::swapaxes(value, 1, 2);
  return weights;
}

Mamba2RMSNormGated::Mamba2RMSNormGated(int dimensions, float e, int g)
    : weight(mx::ones({dimensions})), eps(e), groupSize(g) {
  registerParameter("weight", weight);
}

mx::array Mamba2RMSNormGated::operator()(const mx::array& x,
                                         const std::optional<mx::array>& gate) const {
  auto h = gate ? mx::multiply(x, nn::silu(*gate)) : x;
  // With x [B, L, 128] and groupSize 64 the shape becomes [B, L, -1, 64], which reshape resolves
  // to [B, L, 2, 64], so the norm over the last axis sees one group at a time. groupSize must
  // divide the channel count.
  auto grouped = h.shape();
  grouped.back() = groupSize;
  grouped.insert(grouped.end() - 1, -1);
  auto y = mx::fast::rms_norm(mx::reshape(h, grouped), mx::ones({groupSize}, mx::float32), eps);
  return mx::multiply(weight, mx::reshape(y, h.shape()));
}

Mamba2Mixer::Mamba2Mixer(const Mamba2MixerShape& s, std::string typeName)
    : numHeads(s.numHeads),
      hiddenSize(s.hiddenSize),
      ssmStateSize(s.ssmStateSize),
      convKernelSize(s.convKernel),
      intermediateSize(s.numHeads * s.headDim),
      numGroups(s.nGroups),
      headDim(s.headDim),
      convDim(intermediateSize + 2 * s.nGroups * s.ssmStateSize),
      timeStepLimit(s.timeStepLimit),
      chunkSize(s.chunkSize),
      normBeforeGate(s.normBeforeGate),
      perRowLengths(s.perRowLengths),
      convActivation(s.convActivation),
      dtBias(mx::ones({s.numHeads})),
      aLog(mx::log(mx::arange(1, s.numHeads + 1, mx::float32))),
      D(mx::ones({s.numHeads})),
      typeName_(std::move(typeName)) {
  // Padding is 0 because applyConv prepends K − 1 rows: L + K − 1 rows in give L rows out, and no
  // output sees a later input.
  registerModule("conv1d", conv1d,
                 std::make_shared<nn::Conv1d>(convDim, convDim, convKernelSize, 1, 0, 1, convDim,
                                              s.useConvBias));
  // For 8 heads of width 16, 2 groups and state size 16, intermediateSize is 128 and convDim is
  // 128 + 2·2·16 = 192, so this projects to 128 + 192 + 8 = 328 channels.
  registerModule(
      "in_proj", inProj,
      std::make_shared<nn::Linear>(hiddenSize, intermediateSize + convDim + numHeads, s.useBias));
  registerModule("out_proj", outProj,
                 std::make_shared<nn::Linear>(intermediateSize, hiddenSize,
                                              s.outProjBias.value_or(s.useBias)));
  registerParameter("dt_bias", dtBias);
  registerParameter("A_log", aLog);
  registerParameter("D", D);
  if (s.gatedNorm)
    registerModule("norm", norm,
                   std::make_shared<Mamba2RMSNormGated>(intermediateSize, s.eps, s.normGroupSize));
}

mx::array Mamba2Mixer::applyConv(const mx::array& input, const std::optional<mx::array>& mask,
                                 MambaCache* cache) const {
  const int B = input.shape(0), C = input.shape(2);
  // Padded positions are zeroed here, before they can enter the convolution window or the stored
  // state.
  auto xBC =
      mask ? mx::where(mx::expand_dims(*mask, -1), input, mx::zeros({}, input.dtype())) : input;
  std::optional<mx::array> stored = cache ? (*cache)[0] : std::nullopt;
  auto state = stored ? *stored : mx::zeros({B, std::max(convKernelSize - 1, 0), C}, xBC.dtype());
  const auto* lengths =
      perRowLengths && cache && cache->currentLengths() ? &*cache->currentLengths() : nullptr;
  if (!lengths) {
    auto conv = layers::shortConvolution(state, xBC, *conv1d);
    if (cache) cache->setSlot(0, conv.convState);
    return nn::activate(convActivation, conv.output);
  }
  // Row b keeps padded rows start_b … start_b + K − 2: the inputs ending at its last real token.
  auto padded = mx::concatenate({mx::astype(state, xBC.dtype()), xBC}, 1);
  const int kept = std::max(convKernelSize - 1, 0), T = padded.shape(1);
  // padded holds the kept state rows, then L inputs, so a length n selects rows n to n + kept − 1.
  // With K = 4, L = 5 and n = 2 those are rows 2, 3 and 4: the newest state row and the two real
  // inputs. The clip to [0, L] keeps the window inside padded.
  auto starts = mx::clip(mx::astype(*lengths, mx::int32), mx::array(0), mx::array(T - kept));
  auto rows = mx::add(mx::reshape(starts, {B, 1, 1}),
                      mx::reshape(mx::arange(kept, mx::int32), {1, kept, 1}));
  cache->setSlot(
      0, mx::contiguous(mx::take_along_axis(padded, mx::broadcast_to(rows, {B, kept, C}), 1)));
  return nn::activate(convActivation, (*conv1d)(padded));
}

mx::array Mamba2Mixer::operator()(const mx::array& x, const std::optional<mx::array>& mask,
                                  MambaCache* cache) const {
  const int B = x.shape(0), L = x.shape(1);
  const int groupWidth = numGroups * ssmStateSize;
  // The shape lists cut positions, not sizes: of 328 channels, cuts at 128 and 320 leave 128 for
  // the gate, 192 for the convolution and 8 time steps.
  auto parts = mx::split((*inProj)(x), mx::Shape{intermediateSize, intermediateSize + convDim}, -1);
  auto xBC = applyConv(parts[1], mask, cache);
  auto pieces = mx::split(xBC, mx::Shape{intermediateSize, intermediateSize + groupWidth}, -1);
  layers::SelectiveScanInputs in{
      .x = mx::reshape(pieces[0], {B, L, numHeads, headDim}),
      .ALog = aLog,
      .B = mx::reshape(pieces[1], {B, L, numGroups, ssmStateSize}),
      .C = mx::reshape(pieces[2], {B, L, numGroups, ssmStateSize}),
      .D = D,
      .dt = parts[2],
      .dtBias = dtBias,
      .state = cache ? (*cache)[1] : std::nullopt,
      .timeStepLimit = timeStepLimit,
      .mask = mask,
      .lengths = perRowLengths && cache ? cache->currentLengths() : std::nullopt,
      .step = chunkSize};
  auto [y, state] = layers::ssmUpdate(in);
  if (cache) {
    cache->setSlot(1, state);
    cache->advance(L);
  }
  y = mx::reshape(y, {B, L, intermediateSize});
  if (!norm) return (*outProj)(mx::multiply(y, nn::silu(parts[0])));
  if (normBeforeGate) return (*outProj)(mx::multiply((*norm)(y), nn::silu(parts[0])));
  // The norm applies silu to the gate itself, so it takes parts[0] raw.
  return (*outProj)((*norm)(y, parts[0]));
}

}  // namespace corlith
