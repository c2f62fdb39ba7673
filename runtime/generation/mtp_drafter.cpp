/*
 * Defines the keys under which the target model, the drafter and the iterator pass drafter state
 * to one another, and the default step that takes rejected drafts back out of a stateful drafter's
 * own caches.
 */
#include "runtime/generation/mtp_drafter.h"

#include "runtime/cache/prompt/prompt_cache_list_operations.h"

namespace corlith {

const LMOutput::Key<mlx::core::array> mtpLastHiddenStatesKey("mtp.lastHiddenStates");
const LMOutput::Key<MTPSharedKV> mtpSharedKVStatesKey("mtp.sharedKVStates");
const LMOutput::Key<MTPNamedOffsets> mtpSharedKVOffsetsKey("mtp.sharedKVOffsets");
const LMOutput::Key<mlx::core::array> mtpPositionDeltasKey("mtp.positionDeltas");
const LMOutput::Key<bool> mtpEmitFlagKey("mtp.emitDrafterState");
const LMOutput::Key<int64_t> mtpCacheCheckpointIndexKey("mtp.cacheCheckpointIndex");
const LMOutput::Key<MTPNamedOffsets> mtpSharedKVSourceIndicesKey("mtp.sharedKVSourceIndices");

void StatefulMTPDrafterModel::commitDrafterState(LanguageModel&, const mlx::core::array&,
                                                 const mlx::core::array& draftTokens,
                                                 int64_t acceptedCount, const mlx::core::array&,
                                                 const std::optional<mlx::core::array>&,
                                                 MTPDrafterState& state, LogitSampler&) {
  // A scalar has no last axis, so it counts as no drafts. With 3 drafts and 1 accepted, 2
  // positions are trimmed; with all accepted the caches stay as they are.
  int64_t drafted = draftTokens.ndim() == 0 ? 0 : draftTokens.shape(-1);
  int64_t rejected = drafted - acceptedCount;
  if (rejected >= 1) trimPromptCache(state.cache, static_cast<int>(rejected));
}

}  // namespace corlith
