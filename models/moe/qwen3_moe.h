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

#include "models/decoder_fields.h"
#include "models/dense_transformer.h"
#include "models/moe/softmax_routed_moe.h"
#include "runtime/loading/language_model.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/loading/string_or_number.h"

namespace corlith {

// The shared decoder fields and Qwen3 MoE's own.
struct Qwen3MoEConfiguration : public DecoderFields, public ModelConfigurationValidating {
  Qwen3MoEConfiguration() {
    ropeTheta = 10000.0f;
    tieWordEmbeddings = false;
  }
  std::string modelType = "qwen3_moe";
  int numExperts = 0;
  int numExpertsPerToken = 0;
  int decoderSparseStep = 0;
  std::vector<int> mlpOnlyLayers;
  int moeIntermediateSize = 0;
  int headDim = 0;
  int maxPositionEmbeddings = 32768;
  bool normTopkProb = false;
  std::optional<bool> attentionBias;  // absent: no biases
  bool useSlidingWindow = false;
  std::optional<int64_t> slidingWindow;
  std::optional<nn::ActivationKind> hiddenAct;  // the MLPs' and experts'; absent: silu
  // The window every layer keeps, as the reference reads the two keys.
  std::optional<int64_t> attentionWindow() const {
    return useSlidingWindow ? slidingWindow : std::nullopt;
  }

  static constexpr DecoderFieldRules decoderRules{};
  static constexpr auto codingFields() {
    using C = Qwen3MoEConfiguration;
    return std::tuple_cat(
        std::make_tuple(field("model_type", &C::modelType)), decoderCodingFields<C>(decoderRules),
        std::make_tuple(
            requiredField("num_experts", &C::numExperts),
            requiredField("num_experts_per_tok", &C::numExpertsPerToken),
            requiredField("decoder_sparse_step", &C::decoderSparseStep),
            requiredField("mlp_only_layers", &C::mlpOnlyLayers),
            requiredField("moe_intermediate_size", &C::moeIntermediateSize),
            requiredField("head_dim", &C::headDim),
            field("max_position_embeddings", &C::maxPositionEmbeddings),
            field("attention_bias", &C::attentionBias), field("norm_topk_prob", &C::normTopkProb),
            field("use_sliding_window", &C::useSlidingWindow),
            field("sliding_window", &C::slidingWindow), field("hidden_act", &C::hiddenAct)));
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
