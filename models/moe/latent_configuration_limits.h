// The structural limits of the latent-attention expert configurations (DeepSeek-V2/V3, GLM-4
// MoE Lite), checked right after decoding through runtime/loading/configuration_limits.h: a
// record the module tree cannot be built from is a DecodingError naming the key.
#pragma once

#include <cstdint>
#include <optional>

namespace corlith::limits {

struct LatentMoEShape {
  int64_t vocabularySize = 1;
  int64_t hiddenSize = 1;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 1;
  int64_t moeIntermediateSize = 1;
  int64_t attentionHeads = 1;
  int64_t kvHeads = 1;
  int64_t maxPositionEmbeddings = 0;
  std::optional<int64_t> qLoraRank;  // checked only when the low-rank query path exists
  int64_t kvLoraRank = 1;
  int64_t qkNopeHeadDim = 0;
  int64_t qkRopeHeadDim = 2;
  int64_t vHeadDim = 1;
  std::optional<int64_t> routedExperts;
  std::optional<int64_t> sharedExperts;
  int64_t expertsPerToken = 1;
  int64_t firstKDenseReplace = 0;
  int64_t moeLayerFreq = 1;
  // Group-limited choice: groupCount groups, keptGroups of them used.
  bool groupLimited = false;
  int64_t groupCount = 1;
  int64_t keptGroups = 1;
  int64_t minExpertsPerGroup = 1;  // 2 where groups rank by their two best experts
};

// True when some layer is an expert layer.
bool hasExpertLayers(const LatentMoEShape& s);

// vocab, hidden, intermediate, heads, kv heads, kv_lora_rank, v_head_dim positive; layers,
// qk_nope_head_dim not negative; layer, head and position counts within int32; qk_rope_head_dim
// positive and even; q_lora_rank positive when used; every projection width within int32; with
// expert layers: moe_layer_freq >= 1, n_routed_experts >= 1, num_experts_per_tok in 1 …
// n_routed_experts, n_shared_experts >= 0, and for the group-limited choice n_group dividing
// n_routed_experts into groups of at least minExpertsPerGroup and topk_group in 1 … n_group.
void checkLatentMoEShape(const LatentMoEShape& s);

}  // namespace corlith::limits
