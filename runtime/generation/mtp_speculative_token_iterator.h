// Multi-token-prediction speculative decoding: a drafter proposes a block from the main
// model's own hidden states, the main model verifies the block in one pass (on a staged cache
// round, or on its own caches when a target with state-space layers can rewind them), and the
// caches are committed to the accepted tokens. When a round cannot run (the main
// model emits no drafter state, the cache cannot stage, the sampling mode does not suit the
// drafter) the iterator continues one token per main pass for good ("passthrough"), with one
// notice and the reason in the completion record.
#pragma once

#include <mlx/array.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/generation/generate_parameters.h"
#include "runtime/generation/mtp_drafter.h"
#include "runtime/generation/speculative_decoding_telemetry.h"
#include "runtime/generation/token_iterator_protocol.h"

namespace corlith {

class KVCacheStorage;
class LogitProcessor;
class LogitSampler;

// Brings the shared K/V entries of `state` in step with caches that lost `discarding`
// positions; `lengths(sourceIndex)` is that cache's retained length. False when the state
// does not say which cache an entry came from.
bool reconcileSharedKVState(std::optional<LMOutput::State>& state, int64_t discarding,
                            const std::function<int64_t(int64_t)>& lengths);

// The block size a round uses: the request, lowered to the drafter's maximum, then to one more
// than the smallest rotating window among the caches' leaves (composites looked through; a
// window below 1 allows 2).
int64_t mtpEffectiveBlockSize(int64_t requested, std::optional<int64_t> drafterMaximum,
                              const KVCacheList& caches);

class MTPSpeculativeTokenIterator : public TokenIteratorProtocol,
                                    public GenerationFinalizingTokenIterator,
                                    public MTPStatsCollecting {
 public:
  // A block size below 2 drafts nothing and is refused (SpeculativeDecodingError).
  MTPSpeculativeTokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> mainModel,
                              std::shared_ptr<MTPDrafterModel> drafter,
                              std::optional<KVCacheList> mainCache,
                              const GenerateParameters& parameters, int64_t blockSize,
                              const GenerationComponents& components = {});
  ~MTPSpeculativeTokenIterator() override;
  MTPSpeculativeTokenIterator(const MTPSpeculativeTokenIterator&) = delete;
  MTPSpeculativeTokenIterator& operator=(const MTPSpeculativeTokenIterator&) = delete;

  std::optional<int> next() override;
  std::optional<int64_t> maxTokens() const override { return maxTokens_; }
  int64_t tokenCount() const override { return telemetry_.emittedTokenCount; }
  double promptPrefillTime() const override { return promptPrefillTime_; }
  void setPromptPrefillTime(double seconds) { promptPrefillTime_ = seconds; }
  std::shared_ptr<const SpeculativeDecodingTelemetry> speculativeDecodingTelemetry() const override;
  void discardGeneratedToken() override { telemetry_.discardGeneratedToken(); }
  void finalizeGeneration() override;

  int64_t proposedDraftTokens() const override { return proposedCount_; }
  int64_t acceptedDraftTokens() const override { return acceptedCount_; }
  std::optional<std::string> passthroughReason() const override { return passthroughReason_; }

  int64_t blockSize() const { return blockSize_; }
  bool isPassthrough() const { return passthrough_; }
  std::optional<int64_t> lastRoundAccepted() const { return lastRoundAccepted_; }
  const std::shared_ptr<KVCacheStorage>& mainCacheStorage() const { return storage_; }

 private:
  void prepare(const LMInput& input, const PrefillParameters& prefill);
  void speculateRound();
  std::optional<int> passthroughStep();
  void switchToPassthrough(const std::string& reason);
  mlx::core::array sampleAt(const mlx::core::array& logits, int position);
  LMOutput forward(const LMInput::Text& text, const KVCacheList& caches,
                   std::optional<LMOutput::State> state);
  int64_t storageLength(int64_t sourceIndex) const;
  // The target's own caches can take back `positions` (state-space layers by checkpoint).
  bool canRewindNatively(int64_t positions) const;
  void reconcileOrPassthrough(int64_t discarding);

  std::shared_ptr<LanguageModel> mainModel_;
  std::shared_ptr<MTPDrafterModel> drafter_;
  StatefulMTPDrafterModel* statefulDrafter_ = nullptr;
  std::optional<LMInput::Text> y_;
  std::optional<LMOutput::State> mainState_;
  std::shared_ptr<KVCacheStorage> storage_;
  std::optional<MTPDrafterState> drafterState_;
  std::unique_ptr<LogitProcessor> processor_;
  std::shared_ptr<LogitSampler> sampler_;
  std::optional<int64_t> maxTokens_;
  int64_t blockSize_ = 2;
  std::vector<int> pendingTokens_;
  size_t pendingIndex_ = 0;
  int64_t committedPendingTokenCount_ = 0;
  bool passthrough_ = false;
  bool passthroughLoggedOnce_ = false;
  std::optional<int64_t> lastRoundAccepted_;
  bool lastCommitWasRound_ = false;
  std::optional<mlx::core::array> lastVerificationHidden_;
  double promptPrefillTime_ = 0;
  SpeculativeDecodingTelemetry telemetry_;
  int64_t acceptedCount_ = 0;
  int64_t proposedCount_ = 0;
  std::optional<std::string> passthroughReason_;
};

}  // namespace corlith
