/*
 * Validates the expert sizes of a decoded record and turns them into options for a shared-expert
 * block. The two steps are separate: checkSteeredExperts works on 64-bit sizes, and
 * steeredExpertOptions later narrows them to int without a range check of its own, so the check
 * has to come first.
 */
#include "models/moe/steered_expert_block.h"

#include "models/moe/bias_routed_experts.h"
#include "models/moe/softmax_routed_moe.h"
#include "runtime/loading/configuration_limits.h"
#include "runtime/loading/model_factory_error.h"

namespace corlith::moe {

void checkSteeredExperts(const SteeredExpertSizes& s) {
  if (!s.routedExperts) return;
  checkExpertRouting("n_routed_experts", *s.routedExperts, "num_experts_per_tok", s.expertsPerToken,
                     s.moeIntermediateSize, s.hiddenSize);
  limits::requirePositive("moe_intermediate_size", s.moeIntermediateSize);
  if (s.sharedExperts)
    limits::requireProductFits("n_shared_experts",
                               {*s.sharedExperts, s.moeIntermediateSize, s.hiddenSize});
  // The router masks groups even when there is one: zero kept groups would keep no expert.
  limits::requirePositive("topk_group", s.keptGroups);
  // A single group holds all the experts, so there is no split to check.
  if (s.groupCount > 1)
    checkExpertGroups("n_routed_experts", *s.routedExperts, s.groupCount, s.keptGroups);
}

SharedExpertMoEOptions steeredExpertOptions(const SteeredExpertSizes& s,
                                            const std::string& blockName,
                                            const std::string& missingExpertsMessage,
                                            const GroupLimitedRouterOptions& router) {
  // This must precede the dereference of routedExperts below.
  if (!s.routedExperts) throw ModelFactoryError::invalidConfiguration(missingExpertsMessage);
  if (s.topkMethod != "noaux_tc")
    throw ModelFactoryError::invalidConfiguration(
        blockName + " supports only topk_method \"noaux_tc\"; received \"" + s.topkMethod + "\"");
  SharedExpertMoEOptions m;
  m.hiddenSize = static_cast<int>(s.hiddenSize);
  m.moeIntermediateSize = static_cast<int>(s.moeIntermediateSize);
  m.experts = static_cast<int>(*s.routedExperts);
  // The shared experts become one wider layer: 2 experts of width 1408 give 2816. An absent or
  // zero count leaves sharedIntermediateSize at its default.
  if (s.sharedExperts && *s.sharedExperts >= 1)
    m.sharedIntermediateSize = static_cast<int>(s.moeIntermediateSize * *s.sharedExperts);
  // The router is copied as given; expertsPerToken, groupCount and keptGroups are not read here,
  // so the caller must already have put them into it.
  m.router = router;
  m.correctionBias = true;
  m.float32Logits = true;
  return m;
}

}  // namespace corlith::moe
