/*
 * Checks decoded model sizes and throws at the first one that can't be used. Signs are tested
 * before the products and divisions built on them, and each failure names a configuration key. Two
 * early returns narrow the work: models without expert layers skip all expert checks, and those
 * without group-limited routing skip the group checks.
 */
#include "models/moe/latent_configuration_limits.h"

#include <string>

#include "runtime/loading/configuration_limits.h"
#include "runtime/loading/record_decoding.h"

namespace corlith::limits {

// With 3 leading dense layers, a 3-layer model has no expert layers while a 4-layer one passes
// this test.
bool hasExpertLayers(const LatentMoEShape& s) {
  return s.routedExperts && s.firstKDenseReplace < s.hiddenLayers;
}

void checkLatentMoEShape(const LatentMoEShape& s) {
  requirePositive("vocab_size", s.vocabularySize);
  requireNonNegative("num_hidden_layers", s.hiddenLayers);
  requirePositive("hidden_size", s.hiddenSize);
  requirePositive("num_attention_heads", s.attentionHeads);
  requirePositive("num_key_value_heads", s.kvHeads);
  // A product of one factor is a plain range check on the count itself.
  requireProductFits("num_hidden_layers", {s.hiddenLayers});
  requireProductFits("num_key_value_heads", {s.kvHeads});
  requireProductFits("max_position_embeddings", {s.maxPositionEmbeddings});
  requirePositive("kv_lora_rank", s.kvLoraRank);
  requireNonNegative("qk_nope_head_dim", s.qkNopeHeadDim);
  requirePositive("qk_rope_head_dim", s.qkRopeHeadDim);
  requireEven("qk_rope_head_dim", s.qkRopeHeadDim);
  requirePositive("v_head_dim", s.vHeadDim);
  const int64_t qkHeadDim = s.qkNopeHeadDim + s.qkRopeHeadDim;
  requireProductFits("qk_nope_head_dim", {s.attentionHeads, qkHeadDim});
  // Matches the output width of kv_b_proj, which carries an unrotated key part and a value for
  // each head.
  requireProductFits("v_head_dim", {s.attentionHeads, s.qkNopeHeadDim + s.vHeadDim});
  requireProductFits("kv_lora_rank", {s.hiddenSize, s.kvLoraRank + s.qkRopeHeadDim});
  // The element count of the o_proj weight, not just its width.
  requireProductFits("num_attention_heads", {s.attentionHeads, s.vHeadDim, s.hiddenSize});
  requireProductFits("vocab_size", {s.vocabularySize, s.hiddenSize});
  if (s.qLoraRank) {
    requirePositive("q_lora_rank", *s.qLoraRank);
    requireProductFits("q_lora_rank", {*s.qLoraRank, s.attentionHeads, qkHeadDim});
    requireProductFits("q_lora_rank", {*s.qLoraRank, s.hiddenSize});
  }
  requirePositive("intermediate_size", s.intermediateSize);
  requireProductFits("intermediate_size", {s.hiddenSize, s.intermediateSize});
  // Past this point routedExperts is known to hold a value, which the dereferences below rely on.
  // Dense models may carry unusable expert settings without being refused.
  if (!hasExpertLayers(s)) return;
  requirePositive("moe_layer_freq", s.moeLayerFreq);
  requirePositive("n_routed_experts", *s.routedExperts);
  requirePositive("moe_intermediate_size", s.moeIntermediateSize);
  requireProductFits("moe_intermediate_size",
                     {*s.routedExperts, s.moeIntermediateSize, s.hiddenSize});
  requirePositive("num_experts_per_tok", s.expertsPerToken);
  if (s.expertsPerToken > *s.routedExperts)
    throw DecodingError::dataCorrupted(
        "num_experts_per_tok", "num_experts_per_tok must not exceed n_routed_experts; received " +
                                   std::to_string(s.expertsPerToken) + " for " +
                                   std::to_string(*s.routedExperts));
  // Zero shared experts is accepted, unlike zero routed experts.
  if (s.sharedExperts) {
    requireNonNegative("n_shared_experts", *s.sharedExperts);
    requireProductFits("n_shared_experts", {s.moeIntermediateSize, *s.sharedExperts, s.hiddenSize});
  }
  if (!s.groupLimited) return;
  // Divisibility is settled before the division below. With 64 experts, 8 groups hold 8 each; 64
  // groups hold 1 each and fail where the minimum is 2.
  requireDivides("n_group", s.groupCount, "n_routed_experts", *s.routedExperts);
  if (*s.routedExperts / s.groupCount < s.minExpertsPerGroup)
    throw DecodingError::dataCorrupted(
        "n_group", "n_group must leave at least " + std::to_string(s.minExpertsPerGroup) +
                       " experts per group; received " + std::to_string(s.groupCount) + " for " +
                       std::to_string(*s.routedExperts));
  requirePositive("topk_group", s.keptGroups);
  if (s.keptGroups > s.groupCount)
    throw DecodingError::dataCorrupted(
        "topk_group", "topk_group must not exceed n_group; received " +
                          std::to_string(s.keptGroups) + " for " + std::to_string(s.groupCount));
}

}  // namespace corlith::limits
