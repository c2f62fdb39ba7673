// Draft-model speculative decoding: a small draft model guesses up to numDraftTokens tokens,
// the main model checks them in one forward pass, and the iterator keeps the longest prefix
// on which the main model's own samples agree, plus the main model's sample after it. Every
// token handed out is a main-model sample, so greedy output equals plain greedy decoding.
//
// Both caches are rolled back by trimming, so every layer cache must be trimmable. Used by one
// thread at a time (the generation's worker); not copyable (it shares the sampler's state).
#pragma once

#include <mlx/array.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/generation/generate_parameters.h"
#include "runtime/generation/speculative_decoding_telemetry.h"
#include "runtime/generation/step_queue.h"
#include "runtime/generation/token_iterator_protocol.h"
#include "runtime/loading/language_model.h"

namespace corlith {

class KVCacheStorage;
class LogitProcessor;
class LogitSampler;

class SpeculativeTokenIterator : public TokenIteratorProtocol,
                                 public GenerationFinalizingTokenIterator {
 public:
  // Caches given or made by each model, one plan from the parameters.
  SpeculativeTokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> mainModel,
                           std::shared_ptr<LanguageModel> draftModel,
                           std::optional<KVCacheList> mainCache,
                           std::optional<KVCacheList> draftCache,
                           std::optional<LMOutput::State> mainState,
                           const GenerateParameters& parameters, int64_t numDraftTokens,
                           const GenerationComponents& components = {});
  // Over storages the caller keeps across turns (both with the same plan).
  SpeculativeTokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> mainModel,
                           std::shared_ptr<LanguageModel> draftModel,
                           std::shared_ptr<KVCacheStorage> mainCacheStorage,
                           std::shared_ptr<KVCacheStorage> draftCacheStorage,
                           std::optional<LMOutput::State> mainState,
                           const GenerateParameters& parameters, int64_t numDraftTokens,
                           const GenerationComponents& components = {});
  ~SpeculativeTokenIterator() override;
  SpeculativeTokenIterator(const SpeculativeTokenIterator&) = delete;
  SpeculativeTokenIterator& operator=(const SpeculativeTokenIterator&) = delete;

  std::optional<int> next() override;
  std::optional<int64_t> maxTokens() const override { return maxTokens_; }
  int64_t tokenCount() const override { return telemetry_.emittedTokenCount; }
  double promptPrefillTime() const override { return promptPrefillTime_; }
  void setPromptPrefillTime(double seconds) { promptPrefillTime_ = seconds; }
  std::shared_ptr<const SpeculativeDecodingTelemetry> speculativeDecodingTelemetry() const override;
  void discardGeneratedToken() override { telemetry_.discardGeneratedToken(); }
  // Trims from both caches the accepted tokens that were never handed out.
  void finalizeGeneration() override;

  const std::optional<LMOutput::State>& state() const { return state_; }
  const std::shared_ptr<KVCacheStorage>& mainCacheStorage() const { return mainStorage_; }
  const std::shared_ptr<KVCacheStorage>& draftCacheStorage() const { return draftStorage_; }

  // Prefills both models; run once by construction.
  void prepare(const LMInput& input, const PrefillParameters& prefill);

 private:
  void setUp(const LMInput& input, const GenerateParameters& parameters,
             const GenerationComponents& components);
  void speculateRound();
  mlx::core::array lastPosition(const mlx::core::array& logits) const;

  std::shared_ptr<LanguageModel> mainModel_;
  std::shared_ptr<LanguageModel> draftModel_;
  std::optional<LMOutput::State> state_;
  std::shared_ptr<KVCacheStorage> mainStorage_;
  std::shared_ptr<KVCacheStorage> draftStorage_;
  StepQueue draftSteps_;
  std::optional<LMInput::Text> y_;
  std::optional<LMInput::Text> draftY_;
  std::unique_ptr<LogitProcessor> processor_;
  std::shared_ptr<LogitSampler> sampler_;
  std::optional<int64_t> maxTokens_;
  int64_t numDraftTokens_ = 0;
  std::vector<int> pendingTokens_;
  size_t pendingIndex_ = 0;
  int64_t mainCommittedPendingTokenCount_ = 0;
  int64_t draftCommittedPendingTokenCount_ = 0;
  // Greedy, without logit processors: the next round's first draft step can be queued before a
  // round's verification is read, as if every draft were accepted; tried only after a round
  // that accepted every draft, so a draft that often misses seldom pays for a dropped step.
  bool runsAhead_ = false;
  bool lastRoundAcceptedAll_ = true;
  struct DraftAhead {
    mlx::core::array token;
    std::optional<LMOutput::State> state;
  };
  std::optional<DraftAhead> ahead_;
  double promptPrefillTime_ = 0;
  SpeculativeDecodingTelemetry telemetry_;
};

}  // namespace corlith
