// The shared-expert block of the records that route by sigmoid scores steered with a learned
// correction bias under "topk_method" "noaux_tc" (GLM-4 MoE, GLM-4 MoE Lite, MiMo-V2-Flash).
// Such records name its sizes alike ("n_routed_experts", "n_shared_experts",
// "num_experts_per_tok", "moe_intermediate_size", "n_group", "topk_group"), so one check and one
// builder serve them all:
//
//   if (hasExpertLayer && c.nRoutedExperts) moe::checkSteeredExperts(c);           // decoding
//   auto m = moe::steeredExpertOptions(c, "GLM4MoE", "GLM4MoE requires nRoutedExperts",
//                                      routerOptions);                            // building
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "models/moe/latent_moe_decoder.h"

namespace corlith::moe {

struct SteeredExpertSizes {
  std::optional<int64_t> routedExperts, sharedExperts;
  int64_t expertsPerToken = 0, moeIntermediateSize = 0, hiddenSize = 0;
  int64_t groupCount = 0, keptGroups = 0;
  std::string topkMethod;
};

template <class Record>
SteeredExpertSizes steeredExpertSizes(const Record& c) {
  return {c.nRoutedExperts, c.nSharedExperts, c.numExpertsPerTok, c.moeIntermediateSize,
          c.hiddenSize,     c.nGroup,         c.topkGroup,        c.topkMethod};
}

// The structural limits of a record with routed experts (DecodingError naming the key): k within
// the experts, a positive expert width, shared experts within int32, groups when n_group > 1.
void checkSteeredExperts(const SteeredExpertSizes& s);
template <class Record>
void checkSteeredExperts(const Record& c) {
  checkSteeredExperts(steeredExpertSizes(c));
}

// The block's options: float32 gate logits, a correction bias, shared experts n x the expert
// width when n >= 1. Refused with ModelFactoryError::invalidConfiguration: without routed
// experts (`missingExpertsMessage`), or for a "topk_method" other than "noaux_tc" (naming
// `blockName`).
SharedExpertMoEOptions steeredExpertOptions(const SteeredExpertSizes& s,
                                            const std::string& blockName,
                                            const std::string& missingExpertsMessage,
                                            const GroupLimitedRouterOptions& router);
template <class Record>
SharedExpertMoEOptions steeredExpertOptions(const Record& c, const std::string& blockName,
                                            const std::string& missingExpertsMessage,
                                            const GroupLimitedRouterOptions& router) {
  return steeredExpertOptions(steeredExpertSizes(c), blockName, missingExpertsMessage, router);
}

}  // namespace corlith::moe
