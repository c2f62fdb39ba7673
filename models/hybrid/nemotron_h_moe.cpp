/*
 * Runs the feed-forward step of a hybrid decoder block, either as a plain two-layer MLP or as a
 * mixture of experts. In the mixture, the gate picks k experts and k weights for each token, the
 * stacked experts run on those picks alone, and their outputs are summed by weight into one vector
 * per token. A latent size wraps the experts in a projection down and a projection back. The
 * shared MLP, when present, reads the unprojected input and is added last.
 */
#include "models/hybrid/nemotron_h_moe.h"

#include <mlx/ops.h>

#include "runtime/layers/switch_glu.h"
#include "runtime/nn/activations.h"

namespace corlith {

namespace mx = mlx::core;

NemotronHMLP::NemotronHMLP(int hidden, int width, bool bias, nn::ActivationKind activation)
    : activation(activation) {
  registerModule("up_proj", upProj, std::make_shared<nn::Linear>(hidden, width, bias));
  registerModule("down_proj", downProj, std::make_shared<nn::Linear>(width, hidden, bias));
}

mx::array NemotronHMLP::operator()(const mx::array& x) const {
  return (*downProj)(nn::activate(activation, (*upProj)(x)));
}

NemotronHSwitchMLP::NemotronHSwitchMLP(int in, int hidden, int experts,
                                       nn::ActivationKind activation)
    : inputDims(in), hiddenDims(hidden), numExperts(experts), activation(activation) {
  registerModule("fc1", fc1, std::make_shared<layers::SwitchLinear>(in, hidden, experts, false));
  registerModule("fc2", fc2, std::make_shared<layers::SwitchLinear>(hidden, in, experts, false));
}

mx::array NemotronHSwitchMLP::operator()(const mx::array& input, const mx::array& indices) const {
  // [B, L, D] becomes [B, L, 1, 1, D], so that one token broadcasts against its k chosen experts
  // as a single-row matrix.
  auto x = mx::expand_dims(input, {-2, -3});
  // The count is of (token, expert) pairs: 16 tokens with k = 4 make 64 and stay unsorted, 17 make
  // 68 and are sorted.
  const bool sort = static_cast<size_t>(indices.size()) > layers::kSortThreshold;
  auto idx = indices;
  std::optional<mx::array> inverse;
  if (sort) {
    auto sorted = layers::gatherSort(x, indices);
    x = sorted.x;
    idx = sorted.indices;
    inverse = sorted.inverseOrder;
  }
  auto h = nn::activate(activation, (*fc1)(x, idx, sort));
  auto y = (*fc2)(h, idx, sort);
  // Outputs are still in expert order here; without this step they would meet the weights of other
  // tokens. The shape of indices also restores the [B, L, k] layout.
  if (inverse) y = layers::scatterUnsort(y, *inverse, indices.shape());
  return mx::squeeze(y, -2);
}

moe::GroupLimitedRouterOptions nemotronHRouterOptions(const NemotronHConfiguration& c) {
  moe::GroupLimitedRouterOptions o;
  o.topK = c.numExpertsPerTok;
  // A single group leaves nothing to choose between, so the group limit applies from two groups
  // up.
  o.limitGroups = c.nGroup > 1;
  o.groupCount = c.nGroup;
  o.keptGroups = c.topkGroup;
  o.scoreFunction = moe::RouterScoreFunction::sigmoid;
  o.groupRanking = moe::GroupRanking::topTwoSum;
  o.weightSource = moe::RouterWeightSource::scores;
  o.renormalize = c.normTopkProb;
  o.epsilon = 1e-20f;
  o.scalingFactor = c.routedScalingFactor;
  o.scaling = moe::RouterScaling::always;
  return o;
}

NemotronHMoE::NemotronHMoE(const NemotronHConfiguration& c)
    : numExpertsPerTok(c.numExpertsPerTok), hasSharedExperts(c.nSharedExperts.value_or(0) > 0) {
  registerModule("gate", gate,
                 std::make_shared<moe::ExpertGate>(c.nRoutedExperts, c.hiddenSize, true,
                                                   nemotronHRouterOptions(c), true));
  // The gate scores the full hidden size while the experts work at this width: hidden 4096 with
  // latent 1024 gives experts that map 1024 to 1024.
  const int routedWidth = c.moeLatentSize.value_or(c.hiddenSize);
  registerModule("switch_mlp", switchMlp,
                 std::make_shared<NemotronHSwitchMLP>(routedWidth, c.moeIntermediateSize,
                                                      c.nRoutedExperts, c.mlpHiddenAct));
  // One MLP is built whatever the positive count; its width comes from the configuration and is
  // not multiplied by "n_shared_experts".
  if (hasSharedExperts)
    registerModule("shared_experts", sharedExperts,
                   std::make_shared<NemotronHMLP>(c.hiddenSize, c.moeSharedExpertIntermediateSize,
                                                  c.mlpBias, c.mlpHiddenAct));
  if (c.moeLatentSize) {
    registerModule("fc1_latent_proj", fc1LatentProj,
                   std::make_shared<nn::Linear>(c.hiddenSize, *c.moeLatentSize, c.mlpBias));
    registerModule("fc2_latent_proj", fc2LatentProj,
                   std::make_shared<nn::Linear>(*c.moeLatentSize, c.hiddenSize, c.mlpBias));
  }
}

mx::array NemotronHMoE::operator()(const mx::array& x) const {
  auto [indices, weights] = (*gate)(x);
  // The latent projections are linear, so the weighted sum may come before the way back.
  auto y = (*switchMlp)(fc1LatentProj ? (*fc1LatentProj)(x) : x, indices);
  // The weights gain a last axis to scale whole vectors, and the sum removes the k axis. The cast
  // undoes the promotion that float32 weights cause on half-precision expert outputs.
  auto out = mx::astype(mx::sum(mx::multiply(y, mx::expand_dims(weights, -1)), -2), y.dtype());
  if (fc2LatentProj) out = (*fc2LatentProj)(out);
  return sharedExperts ? mx::add(out, (*sharedExperts)(x)) : out;
}

}  // namespace corlith
