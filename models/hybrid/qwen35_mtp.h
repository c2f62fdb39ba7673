// The Qwen3.5 multi-token-prediction drafter: the checkpoint's own "mtp." module (a short stack
// of full-attention Qwen3.5 layers fed the target's hidden state beside the embedding of the
// token that follows it), borrowing the target's output head and, unless the checkpoint has
// its own, the target's token embedding.
#pragma once
#include <mlx/array.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/hybrid/qwen35_configuration.h"
#include "models/hybrid/qwen35_layers.h"
#include "platform/error/error.h"
#include "runtime/generation/mtp_drafter.h"
#include "runtime/generation/qwen_mtp_helpers.h"
#include "runtime/nn/embedding.h"
#include "runtime/nn/linear.h"
#include "runtime/nn/normalization.h"

namespace corlith {

// "embed_tokens" (only with dedicated embeddings), "fc", "layers", "norm",
// "pre_fc_norm_embedding", "pre_fc_norm_hidden".
class Qwen35MTPPredictor : public nn::Module {
 public:
  explicit Qwen35MTPPredictor(const Qwen35TextConfiguration& c);
  std::string typeName() const override { return "Qwen35MTPPredictor"; }
  // One KVCacheSimple per layer.
  KVCacheList newCache() const;
  // inputsEmbeds and hiddenStates [B, T, hidden], the first row at positionOffset.
  mlx::core::array operator()(const mlx::core::array& inputsEmbeds,
                              const mlx::core::array& hiddenStates, const KVCacheList& cache,
                              int64_t positionOffset);

  std::shared_ptr<nn::Embedding> embedTokens;  // null without dedicated embeddings
  std::shared_ptr<nn::Linear> fc;
  std::vector<std::shared_ptr<Qwen35DecoderLayer>> layers;
  std::shared_ptr<nn::RMSNorm> norm, preFCNormEmbedding, preFCNormHidden;
};

// A target that is no Qwen3.5 model.
class Qwen35MTPTargetError : public Error {
 public:
  static Qwen35MTPTargetError unsupportedTarget(const std::string& typeName);

 private:
  using Error::Error;
};

class Qwen35MTPDraftModel : public StatefulMTPDrafterModel {
 public:
  Qwen35MTPDraftModel(const Qwen35TextConfiguration& configuration, bool preconvertedNorms);
  Qwen35MTPDraftModel(const Qwen35Configuration& configuration, bool preconvertedNorms)
      : Qwen35MTPDraftModel(configuration.textConfig, preconvertedNorms) {}
  std::string typeName() const override { return "Qwen35MTPDraftModel"; }

  // Only the "mtp." weights, experts stacked, norms shifted by 1 unless preconverted.
  WeightMap sanitize(WeightMap weights) override;
  using StatefulMTPDrafterModel::sanitize;

  std::optional<int64_t> maximumBlockSize() const override { return 2; }
  bool requiresSharedTargetKV() const override { return false; }
  bool requiresPromptPrefill() const override { return true; }
  bool requiresGreedySampling() const override { return true; }

  // On a fresh predictor cache; nothing survives the call.
  mlx::core::array draftBlock(LanguageModel& target, const mlx::core::array& lastToken,
                              const mlx::core::array& lastHidden, const MTPSharedKV& sharedKV,
                              const std::optional<mlx::core::array>& positionDeltas,
                              int64_t queryOffset, int64_t blockSize,
                              LogitSampler& sampler) override;
  MTPDrafterState makeState(const GenerateParameters* parameters) override;
  // Feeds the prompt shifted by one (ending with the bonus) beside the target's hidden states
  // and leaves the next proposal as the seed.
  void prepareDrafterState(LanguageModel& target, const mlx::core::array& promptTokens,
                           const mlx::core::array& targetHidden, const mlx::core::array& firstBonus,
                           const std::optional<mlx::core::array>& positionDeltas,
                           MTPDrafterState& state, LogitSampler& sampler) override;
  // A waiting seed is handed out as the whole block, whatever the block size.
  mlx::core::array draftBlock(LanguageModel& target, const mlx::core::array& lastToken,
                              const mlx::core::array& lastHidden, const MTPSharedKV& sharedKV,
                              const std::optional<mlx::core::array>& positionDeltas,
                              int64_t queryOffset, int64_t blockSize, MTPDrafterState& state,
                              LogitSampler& sampler) override;
  using StatefulMTPDrafterModel::draftBlock;
  // Trims rejected positions, feeds the accepted-but-unfed drafts and the final token, seeds.
  void commitDrafterState(LanguageModel& target, const mlx::core::array& targetHidden,
                          const mlx::core::array& draftTokens, int64_t acceptedCount,
                          const mlx::core::array& finalToken,
                          const std::optional<mlx::core::array>& positionDeltas,
                          MTPDrafterState& state, LogitSampler& sampler) override;

  const Qwen35TextConfiguration configuration;
  const bool preconvertedNorms;
  std::shared_ptr<Qwen35MTPPredictor> mtp;

 private:
  struct TargetParts {
    const nn::Embedding* embedding;
    const nn::Linear* head;  // null when tied
  };
  // Throws Qwen35MTPTargetError for any other target.
  static TargetParts targetParts(LanguageModel& target);
  const nn::Embedding& inputEmbedding(const TargetParts& parts) const;
  MTPForward forward();
};

}  // namespace corlith
