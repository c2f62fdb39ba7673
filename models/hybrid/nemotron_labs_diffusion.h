// The block-diffusion language model ("nemotron_labs_diffusion"): a Llama-style decoder stack
// under "encoder" whose attention runs causally or bidirectionally, and a separate, never tied
// "diffusion_head". To the generation engine it is an ordinary causal model; its bidirectional
// passes, its fast adapter toggle and its three greedy generation loops (autoregressive, block
// diffusion, self-speculative) serve callers that want diffusion decoding.
#pragma once

#include <mlx/array.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "models/decoder_fields.h"
#include "models/dense_transformer.h"
#include "platform/error/error.h"
#include "runtime/layers/rope.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/loading/string_or_number.h"

namespace corlith::nld {

// The shared decoder fields and the diffusion model's own; its head is never tied, so
// "tie_word_embeddings" is read and unused.
struct NemotronLabsDiffusionConfiguration : DecoderFields {
  NemotronLabsDiffusionConfiguration() {
    ropeTheta = 1000000.0f;  // "rope_theta", else the map's "rope_theta", else 1e6
    tieWordEmbeddings = false;
  }
  std::string modelType = "nemotron_labs_diffusion";
  std::optional<int> headDimensions;
  std::optional<int> maxPositionEmbeddings;
  std::optional<RoPEScalingConfig> ropeParameters;
  bool attentionBias = false;
  bool mlpBias = false;
  int maskTokenId = 100;
  int blockSize = 32;
  std::string dlmParadigm = "bidirectional";
  std::optional<int> slidingWindow;
  float attentionDropout = 0;

  bool operator==(const NemotronLabsDiffusionConfiguration&) const = default;

  static constexpr DecoderFieldRules decoderRules{.kvHeadsDefaultToHeads = true};
  static constexpr auto codingFields() {
    using C = NemotronLabsDiffusionConfiguration;
    return std::tuple_cat(
        std::make_tuple(field("model_type", &C::modelType)), decoderCodingFields<C>(decoderRules),
        std::make_tuple(field("head_dim", &C::headDimensions),
                        field("max_position_embeddings", &C::maxPositionEmbeddings),
                        field("rope_parameters", &C::ropeParameters),
                        field("attention_bias", &C::attentionBias), field("mlp_bias", &C::mlpBias),
                        field("mask_token_id", &C::maskTokenId), field("block_size", &C::blockSize),
                        field("dlm_paradigm", &C::dlmParadigm),
                        field("sliding_window", &C::slidingWindow),
                        field("attention_dropout", &C::attentionDropout)));
  }

  // The whole config.json; throws DecodingError (keys, types, structural limits).
  static NemotronLabsDiffusionConfiguration decode(const JSONValue& json);
  JSONValue encode() const;

  int resolvedHeadDimensions() const {
    return headDimensions ? *headDimensions
                          : (attentionHeads != 0 ? hiddenSize / attentionHeads : 0);
  }
  // The rotary base: the map's "rope_theta" when it reads as a float, else ropeTheta.
  float rotaryBase() const;
};

// 1 + beta * ln(1 + floor(p / maximum)) for p = start ..< stop, as a column [stop - start, 1].
mlx::core::array nlsLlama4AttentionScale(int start, int stop, float beta,
                                         int maxPositionEmbeddings);

class NemotronLabsDiffusionAttention : public nn::Module {
 public:
  explicit NemotronLabsDiffusionAttention(const NemotronLabsDiffusionConfiguration& c);
  // Queries are multiplied by attnScale (broadcast against [B, heads, L, headDim]) after the
  // rotation.
  mlx::core::array operator()(const mlx::core::array& x, const mlx::core::array& attnScale,
                              const AttentionMaskMode& mask, KVCache* cache) const;
  std::string typeName() const override { return "NemotronLabsDiffusionAttention"; }

  int nHeads, nKVHeads, headDim;
  float scale;
  std::shared_ptr<nn::Linear> qProj, kProj, vProj, oProj;
  std::shared_ptr<RoPELayer> rope;
};

using NemotronLabsDiffusionMLP = GatedMLP;

class NemotronLabsDiffusionDecoderLayer : public nn::Module {
 public:
  explicit NemotronLabsDiffusionDecoderLayer(const NemotronLabsDiffusionConfiguration& c);
  std::string typeName() const override { return "NemotronLabsDiffusionDecoderLayer"; }

  std::shared_ptr<NemotronLabsDiffusionAttention> selfAttn;
  std::shared_ptr<NemotronLabsDiffusionMLP> mlp;
  std::shared_ptr<nn::RMSNorm> inputLayernorm, postAttentionLayernorm;
};

class NemotronLabsDiffusionEncoder : public nn::Module {
 public:
  explicit NemotronLabsDiffusionEncoder(const NemotronLabsDiffusionConfiguration& c);
  // Normalised hidden states [B, L, hidden]. Bidirectional: no mask at all. A non-empty cache
  // list must hold a cache per layer (else ModelFactoryError::invalidConfiguration).
  mlx::core::array operator()(const mlx::core::array& inputs, const KVCacheList& cache,
                              bool bidirectional) const;
  std::string typeName() const override { return "NemotronLabsDiffusionEncoder"; }

  std::shared_ptr<nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<NemotronLabsDiffusionDecoderLayer>> layers;
  std::shared_ptr<nn::RMSNorm> norm;

 private:
  NemotronLabsDiffusionConfiguration args_;
};

// Arguments the generation loops refuse before running anything.
class DiffusionGenerationError : public Error {
 public:
  static DiffusionGenerationError invalidBlockLength(int blockLength);
  static DiffusionGenerationError invalidTokenLimit(int maxNewTokens);
  static DiffusionGenerationError tokenLimitNotMultipleOfBlock(int maxNewTokens, int blockLength);
  static DiffusionGenerationError emptyPrompt();
  static DiffusionGenerationError tokenIdOutOfRange(int64_t id);
  static DiffusionGenerationError modelHasNoLayers();

 private:
  using Error::Error;
};

// A loop's answer: the prompt followed by the generated ids, and the number of model passes.
struct DiffusionResult {
  std::vector<int> tokens;
  int nfe = 0;
};

class NemotronLabsDiffusionModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  explicit NemotronLabsDiffusionModel(const NemotronLabsDiffusionConfiguration& configuration);
  std::string typeName() const override { return "NemotronLabsDiffusionModel"; }

  using LLMModel::callAsFunction;
  // The causal pass: logits [B, L, vocabularySize].
  mlx::core::array callAsFunction(const mlx::core::array& inputs,
                                  const KVCacheList& cache) override;
  mlx::core::array bidirectionalLogits(const mlx::core::array& inputs);
  // Appends the L positions to every cache, as any pass with caches does.
  mlx::core::array bidirectionalLogits(const mlx::core::array& inputs, const KVCacheList& cache);

  // Drops "rotary_emb.inv_freq" entries and everything under "base_model.".
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;

  std::vector<int> kvHeads() const override { return kvHeads_; }
  int vocabularySize() const { return configuration.vocabularySize; }
  std::vector<nn::ModulePtr> loraLayers() const override;

  // Forgets the remembered adapter layers: the next toggle looks for them again.
  void invalidateLoRACache() { cachedLoraLayers_.reset(); }
  // Switches every adapter layer of the model on or off (found once, then remembered).
  void setLoRAEnabledFast(bool enabled);

  // Greedy causal decoding, one token per pass.
  DiffusionResult arGenerate(const std::vector<int64_t>& promptIds, int maxNewTokens,
                             std::optional<int64_t> eosTokenId = std::nullopt);
  // Blocks of mask tokens filled over bidirectional denoising passes, each committed causally.
  DiffusionResult diffusionGenerate(
      const std::vector<int64_t>& promptIds, int maxNewTokens, int blockLength,
      std::optional<float> threshold = std::nullopt,
      std::optional<int64_t> eosTokenId = std::nullopt,
      const std::function<void(const std::vector<int>&, int)>& onStep = {});
  // Drafts a block with the adapters on, verifies it causally with them off; every accepted
  // token is the causal model's greedy choice. Leaves the adapters off on every exit.
  DiffusionResult linearSpecGenerate(
      const std::vector<int64_t>& promptIds, int maxNewTokens, int blockLength, float threshold = 0,
      std::optional<int64_t> eosTokenId = std::nullopt,
      const std::function<void(const std::vector<int>&, int)>& onAccept = {});

  // maskCount div steps per step, the first (maskCount mod steps) one more.
  static std::vector<int> numTransferTokensPerStep(int maskCount, int steps);

  const NemotronLabsDiffusionConfiguration configuration;
  std::shared_ptr<NemotronLabsDiffusionEncoder> encoder;
  std::shared_ptr<nn::Linear> diffusionHead;

 private:
  KVCacheList makeUnboundedCache() const;
  std::vector<int> checkedPrompt(const std::vector<int64_t>& promptIds,
                                 std::optional<int64_t> eosTokenId) const;

  std::vector<int> kvHeads_;
  std::optional<std::vector<nn::ModulePtr>> cachedLoraLayers_;
};

}  // namespace corlith::nld
