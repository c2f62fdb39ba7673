// What passes between a multi-token-prediction drafter, the target model that feeds it and
// the iterator that drives both: the drafter interfaces, the drafter's per-generation state,
// and the "mtp." entries of the model-output state.
#pragma once

#include <mlx/array.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/loading/language_model.h"
#include "runtime/loading/lm_output.h"
#include "runtime/loading/model_configuration.h"

namespace corlith {

class LogitSampler;
struct GenerateParameters;

using MTPSharedKV = std::map<std::string, std::pair<mlx::core::array, mlx::core::array>>;
using MTPNamedOffsets = std::map<std::string, int64_t>;

// The state keys. The target writes the hidden states and shared K/V when the emit flag is
// set; the iterator writes the flag and the checkpoint index.
extern const LMOutput::Key<mlx::core::array> mtpLastHiddenStatesKey;  // "mtp.lastHiddenStates"
extern const LMOutput::Key<MTPSharedKV> mtpSharedKVStatesKey;         // "mtp.sharedKVStates"
extern const LMOutput::Key<MTPNamedOffsets> mtpSharedKVOffsetsKey;    // "mtp.sharedKVOffsets"
extern const LMOutput::Key<mlx::core::array> mtpPositionDeltasKey;    // "mtp.positionDeltas"
extern const LMOutput::Key<bool> mtpEmitFlagKey;                      // "mtp.emitDrafterState"
extern const LMOutput::Key<int64_t> mtpCacheCheckpointIndexKey;       // "mtp.cacheCheckpointIndex"
extern const LMOutput::Key<MTPNamedOffsets>
    mtpSharedKVSourceIndicesKey;  // "mtp.sharedKVSourceIndices"

struct MTPDrafterState {
  KVCacheList cache;
  int64_t nextPosition = 0;
  std::optional<mlx::core::array> seedToken;
  std::optional<mlx::core::array> seedHidden;
  int64_t proposalAppended = 0;
};

class MTPDrafterModel : public BaseLanguageModel {
 public:
  virtual std::optional<int64_t> maximumBlockSize() const { return std::nullopt; }
  virtual bool requiresSharedTargetKV() const { return true; }
  virtual bool requiresPromptPrefill() const { return false; }
  virtual bool requiresGreedySampling() const { return false; }
  // blockSize - 1 drafted ids, any layout. `lastHidden`: the target's hidden state at the
  // position that produced `lastToken`.
  virtual mlx::core::array draftBlock(LanguageModel& target, const mlx::core::array& lastToken,
                                      const mlx::core::array& lastHidden,
                                      const MTPSharedKV& sharedKV,
                                      const std::optional<mlx::core::array>& positionDeltas,
                                      int64_t queryOffset, int64_t blockSize,
                                      LogitSampler& sampler) = 0;
};

// Drafters that keep caches of their own between rounds.
class StatefulMTPDrafterModel : public MTPDrafterModel {
 public:
  virtual MTPDrafterState makeState(const GenerateParameters* parameters) = 0;
  virtual void prepareDrafterState(LanguageModel& /*target*/,
                                   const mlx::core::array& /*promptTokens*/,
                                   const mlx::core::array& /*targetHidden*/,
                                   const mlx::core::array& /*firstBonus*/,
                                   const std::optional<mlx::core::array>& /*positionDeltas*/,
                                   MTPDrafterState& /*state*/, LogitSampler& /*sampler*/) {}
  virtual mlx::core::array draftBlock(LanguageModel& target, const mlx::core::array& lastToken,
                                      const mlx::core::array& lastHidden,
                                      const MTPSharedKV& sharedKV,
                                      const std::optional<mlx::core::array>& positionDeltas,
                                      int64_t queryOffset, int64_t blockSize,
                                      MTPDrafterState& state, LogitSampler& sampler) = 0;
  using MTPDrafterModel::draftBlock;
  // Default: trims the rejected drafts from the state's caches.
  virtual void commitDrafterState(LanguageModel& target, const mlx::core::array& targetHidden,
                                  const mlx::core::array& draftTokens, int64_t acceptedCount,
                                  const mlx::core::array& finalToken,
                                  const std::optional<mlx::core::array>& positionDeltas,
                                  MTPDrafterState& state, LogitSampler& sampler);
};

// How many trailing positions a target's own caches can take back natively.
class SpeculativeCacheRewindModel {
 public:
  virtual ~SpeculativeCacheRewindModel() = default;
  virtual int64_t maximumNativeTargetCacheRewind() const = 0;
};

struct MTPDrafterContext {
  ModelConfiguration configuration;
  std::shared_ptr<MTPDrafterModel> model;
};

}  // namespace corlith
