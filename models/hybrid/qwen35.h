// The Qwen3.5 models: the text decoder ("qwen3_5_text") and the wrappers of the multimodal
// checkpoint layout, whose text weights sit under "model.language_model" beside vision weights
// that are dropped ("qwen3_5"; "qwen3_5_moe" also unpacks experts stored as one gate-and-up
// tensor per layer).
//
// The text model emits what a multi-token-prediction drafter reads when the call's state asks
// for it (mtpEmitFlagKey): the final hidden states and the first full-attention layer's keys
// and values; with mtpCacheCheckpointIndexKey the linear layers save speculative checkpoints,
// so one rejected position can be rewound natively.
#pragma once

#include <mlx/array.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/hybrid/qwen35_configuration.h"
#include "models/hybrid/qwen35_layers.h"
#include "models/llm_model.h"
#include "runtime/generation/mtp_drafter.h"
#include "runtime/nn/embedding.h"
#include "runtime/nn/normalization.h"

namespace corlith {

// "embed_tokens", "layers", "norm".
class Qwen35TextModelInner : public nn::Module, public CompiledTraceHolding {
 public:
  explicit Qwen35TextModelInner(const Qwen35TextConfiguration& args);
  std::string typeName() const override { return "Qwen35TextModelInner"; }

  // Hidden states [B, L, hidden]; a non-empty cache list holds one entry (possibly null) per
  // layer. checkpointAfter reaches the linear layers. One position with caches and the final
  // norm goes through the compiled step when the caches suit it.
  mlx::core::array forward(const mlx::core::array& inputs, const KVCacheList& cache,
                           bool applyFinalNorm, std::optional<int> checkpointAfter = std::nullopt);

  std::shared_ptr<nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<Qwen35DecoderLayer>> layers;
  std::shared_ptr<nn::RMSNorm> norm;
  int ssmIdx = 0;  // the layer whose cache gives the state-space mask
  int faIdx;       // the first full-attention layer: attention mask and shared keys and values
  // The compiled one-position step (qwen35_decode_step.h); off only to compare against.
  std::vector<CompiledDecodeSegment> decodeSegments;
  std::unique_ptr<CompiledDecodeSegmentCache> compiledSegments;
  bool compiledDecodeStepEnabled = true;
  std::vector<CompiledTraceInvalidating*> compiledTraces() override {
    return {compiledSegments.get()};
  }
};

// {"full_attention": (keys, values)} of layer `fullAttentionIndex`'s cache when its state is
// exactly those two arrays; empty without caches, for an index past them, or for a cache that
// stores more (a quantized one).
MTPSharedKV qwen35SharedKVState(const KVCacheList& cache, int fullAttentionIndex);
// {"full_attention": that cache's offset}; absent without caches or for an index past them.
std::optional<MTPNamedOffsets> qwen35SharedKVOffsets(const KVCacheList& cache,
                                                     int fullAttentionIndex);

// The text model's parameterless preparation: fuses every linear layer's input projections;
// the first failure stops and is passed on.
void prepareQwen35FusedProjections(Qwen35TextModelInner& model);

class Qwen35TextModel : public LLMModel,
                        public KVCacheDimensionProvider,
                        public SpeculativeCacheRewindModel {
 public:
  explicit Qwen35TextModel(const Qwen35TextConfiguration& configuration);
  std::string typeName() const override { return "Qwen35TextModel"; }

  using LLMModel::callAsFunction;
  mlx::core::array callAsFunction(const mlx::core::array& inputs,
                                  const KVCacheList& cache) override;
  // With mtpEmitFlagKey true in the state: the state back with the drafter entries set
  // (hidden states after the final norm, shared keys and values, offsets, source indices);
  // otherwise no state.
  LMOutput callAsFunction(const LMInput::Text& input, const KVCacheList& cache,
                          const std::optional<LMOutput::State>& state) override;
  // lm_head, or the embedding as a linear layer when tied.
  mlx::core::array logits(const mlx::core::array& hidden) const;

  // A MambaCache per linear layer, the parameters' attention cache per full-attention layer.
  KVCacheList newCache(const GenerateParameters* parameters) override;
  using LLMModel::prepare;
  void prepare() override { prepareQwen35FusedProjections(*model); }

  // Drops "mtp." weights and a tied lm_head; a checkpoint in the unconverted layout (some conv
  // weight [C, 1, K]) gets its conv weights as [C, K, 1] and its RMS norms (not the gated ones)
  // raised by 1.
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;

  std::vector<int> kvHeads() const override { return kvHeads_; }
  int vocabularySize() const { return configuration.vocabularySize; }
  std::vector<nn::ModulePtr> loraLayers() const override;
  std::optional<ToolCallFormatName> toolCallFormat() const override { return "qwen3_5"; }
  std::optional<ReasoningConfig> reasoningConfig() const override;
  int64_t maximumNativeTargetCacheRewind() const override { return 1; }

  const Qwen35TextConfiguration configuration;
  std::shared_ptr<Qwen35TextModelInner> model;
  std::shared_ptr<nn::Linear> lmHead;  // null when tied

 private:
  std::vector<int> kvHeads_;
};

// "language_model" → Qwen35TextModel.
class Qwen35Model : public LLMModel,
                    public KVCacheDimensionProvider,
                    public SpeculativeCacheRewindModel {
 public:
  explicit Qwen35Model(const Qwen35Configuration& configuration);
  std::string typeName() const override { return "Qwen35Model"; }

  using LLMModel::callAsFunction;
  mlx::core::array callAsFunction(const mlx::core::array& inputs,
                                  const KVCacheList& cache) override;
  LMOutput callAsFunction(const LMInput::Text& input, const KVCacheList& cache,
                          const std::optional<LMOutput::State>& state) override;
  KVCacheList newCache(const GenerateParameters* parameters) override;
  using LLMModel::prepare;
  void prepare() override { prepareQwen35FusedProjections(*languageModel->model); }

  // Vision keys ("vision_tower…", "model.visual…") dropped, "model.language_model" read as
  // "language_model.model", every other key put under "language_model."; then the text
  // model's sanitize under that prefix.
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;

  std::vector<int> kvHeads() const override { return languageModel->kvHeads(); }
  int vocabularySize() const { return languageModel->vocabularySize(); }
  std::vector<nn::ModulePtr> loraLayers() const override { return languageModel->loraLayers(); }
  std::optional<ToolCallFormatName> toolCallFormat() const override { return "qwen3_5"; }
  std::optional<ReasoningConfig> reasoningConfig() const override {
    return languageModel->reasoningConfig();
  }
  int64_t maximumNativeTargetCacheRewind() const override { return 1; }

  const Qwen35Configuration configuration;
  std::shared_ptr<Qwen35TextModel> languageModel;

 protected:
  // The key rewriting alone.
  static WeightMap rewriteKeys(WeightMap weights);
};

// Checkpoints whose experts are packed per layer: "mlp.experts.gate_up_proj" [E, 2·I, H] (gate
// rows, then up rows) and "mlp.experts.down_proj" become the switch layer's three weights.
class Qwen35MoEModel : public Qwen35Model {
 public:
  using Qwen35Model::Qwen35Model;
  std::string typeName() const override { return "Qwen35MoEModel"; }

  // Packed experts with quantization companions (".scales", ".biases") or an odd row count are
  // refused with a ModelFactoryError::invalidConfiguration naming the key.
  WeightMap sanitize(WeightMap weights) override;
  using Qwen35Model::sanitize;
};

}  // namespace corlith
