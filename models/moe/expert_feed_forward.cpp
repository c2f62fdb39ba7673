/*
 * The constructor lets SharedExpertMoE build the modules, then registers them as this module's own
 * children. A call mixes the experts by the gate's output and adds the shared experts' output when
 * they exist.
 */
#include "models/moe/expert_feed_forward.h"

#include <mlx/ops.h>

#include "models/moe/bias_routed_experts.h"

namespace corlith::moe {

ExpertFeedForward::ExpertFeedForward(const SharedExpertMoEOptions& o)
    : block(std::make_shared<SharedExpertMoE>(o)) {
  registerModule("gate", gate, block->gate);
  registerModule("switch_mlp", switchMLP, block->switchMLP);
  if (block->sharedExperts) registerModule("shared_experts", sharedExperts, block->sharedExperts);
}

mlx::core::array ExpertFeedForward::operator()(const mlx::core::array& x) const {
  auto y = moe::mixExperts(*switchMLP, x, (*gate)(x));
  return sharedExperts ? mlx::core::add(y, (*sharedExperts)(x)) : y;
}

}  // namespace corlith::moe
