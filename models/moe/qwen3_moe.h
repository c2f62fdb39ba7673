// The Qwen3 MoE family ("qwen3_moe"): the Qwen3 decoder (per-head query/key RMS norms before
// the rotary layer) whose layers carry either the dense gated MLP or a sparse expert block
// routed by a softmax over all experts, the k best kept and optionally renormalised. Layer i has
// experts when it is not in "mlp_only_layers", "num_experts" >= 1 and (i + 1) is a multiple of
// "decoder_sparse_step". The expert count is "num_local_experts" (as today's tools write it) or
// "num_experts". With "use_sliding_window" every layer attends over "sliding_window" positions.
#pragma once

#include <optional>
#include <tuple>
#include <vector>

#include "models/dense_transformer.h"
#include "models/moe/softmax_routed_moe.h"
#include "runtime/loading/language_model.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/loading/string_or_number.h"

namespace corlith {

struct Qwen3MoEConfiguration : public ModelConfigurationValidating {
  std::string modelType = "qwen3_moe";
  int hiddenSize = 0;
  int hiddenLayers = 0;
  int intermediateSize = 0;
  int attentionHeads = 0;
  int numExperts = 0;
  int numExpertsPerToken = 0;
  int decoderSparseStep = 0;
  std::vector<int> mlpOnlyLayers;
  int moeIntermediateSize = 0;
  float rmsNormEps = 0;
  int vocabularySize = 0;
  int kvHeads = 0;
  int headDim = 0;
  float ropeTheta = 1000000.0f;
  bool tieWordEmbeddings = false;
  int maxPositionEmbeddings = 32768;
  bool normTopkProb = false;
  std::optional<RoPEScalingConfig> ropeScaling;
  std::optional<bool> attentionBias;  // absent: no biases
  bool useSlidingWindow = false;
  std::optional<int64_t> slidingWindow;
  // The window every layer keeps, as the reference reads the two keys.
  std::optional<int64_t> attentionWindow() const {
    return useSlidingWindow ? slidingWindow : std::nullopt;
  }

  static constexpr auto codingFields() {
    using C = Qwen3MoEConfiguration;
    return std::make_tuple(
        field("model_type", &C::modelType), requiredField("hidden_size", &C::hiddenSize),
        requiredField("num_hidden_layers", &C::hiddenLayers),
        requiredField("intermediate_size", &C::intermediateSize),
        requiredField("num_attention_heads", &C::attentionHeads),
        requiredField("num_experts", &C::numExperts),
        requiredField("num_experts_per_tok", &C::numExpertsPerToken),
        requiredField("decoder_sparse_step", &C::decoderSparseStep),
        requiredField("mlp_only_layers", &C::mlpOnlyLayers),
        requiredField("moe_intermediate_size", &C::moeIntermediateSize),
        requiredField("rms_norm_eps", &C::rmsNormEps),
        requiredField("vocab_size", &C::vocabularySize),
        requiredField("num_key_value_heads", &C::kvHeads), requiredField("head_dim", &C::headDim),
        field("rope_theta", &C::ropeTheta), field("tie_word_embeddings", &C::tieWordEmbeddings),
        field("attention_bias", &C::attentionBias),
        field("max_position_embeddings", &C::maxPositionEmbeddings),
        field("norm_topk_prob", &C::normTopkProb), field("rope_scaling", &C::ropeScaling),
        field("use_sliding_window", &C::useSlidingWindow),
        field("sliding_window", &C::slidingWindow));
  }

  // The whole config.json; throws DecodingError (keys, types, structural limits).
  static Qwen3MoEConfiguration decode(const JSONValue& json);
  JSONValue encode() const;

  // The rope settings under "Qwen3MoEConfiguration.rope_scaling"; throws invalidConfiguration.
  void validateModelConfiguration() const override;

  // Whether layer i carries the expert block.
  bool isExpertLayer(int layer) const;
};

using Qwen3MoEMLP = GatedMLP;
using Qwen3MoESparseMoeBlock = moe::SoftmaxRoutedMoE;

DenseTransformerOptions qwen3MoEOptions(const Qwen3MoEConfiguration& c);

class Qwen3MoEModel : public DenseTransformerModel {
 public:
  explicit Qwen3MoEModel(const Qwen3MoEConfiguration& configuration);
  std::string typeName() const override { return "Qwen3MoEModel"; }

  // Tied heads dropped; per-expert "weight", "scales" and "biases" of any layer stacked.
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;
  std::optional<ReasoningConfig> reasoningConfig() const override;

  const Qwen3MoEConfiguration configuration;
};

}  // namespace corlith
