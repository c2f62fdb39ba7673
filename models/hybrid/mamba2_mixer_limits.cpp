/*
 * Rejects mixer sizes that are not positive, do not divide or multiply past the limit, before a
 * mixer is built from them.
 */
#include "models/hybrid/mamba2_mixer_limits.h"

#include "runtime/loading/configuration_limits.h"

namespace corlith::hybrid {

void checkMamba2MixerLimits(const Mamba2MixerLimits& m) {
  limits::requirePositive(m.headsKey, m.heads);
  limits::requirePositive(m.headDimKey, m.headDim);
  limits::requirePositive(m.stateKey, m.stateSize);
  limits::requirePositive(m.convKey, m.convKernel);
  limits::requireDivides(m.groupsKey, m.groups, m.headsKey, m.heads);
  const auto inner = limits::requireProductFits(m.headDimKey, {m.heads, m.headDim});
  const auto groups = limits::requireProductFits(m.stateKey, {2, m.groups, m.stateSize});
  // The second factor is in_proj's output width: 2·128 + 64 + 8 = 328 for 8 heads of 16, 2 groups
  // and state size 16.
  limits::requireProductFits(m.hiddenKey, {m.hiddenSize, 2 * inner + groups + m.heads});
  limits::requireProductFits(m.convKey, {inner + groups, m.convKernel});
}

}  // namespace corlith::hybrid
