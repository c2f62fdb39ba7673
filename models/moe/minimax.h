// The MiniMax family ("minimax"): a pre-norm decoder whose every feed-forward is a routed expert
// block "block_sparse_moe". Query and key RMS norms (when "use_qk_norm") span the whole
// projection, before the split into heads; the rotary step covers the first "rotary_dim"
// features of each head. The router scores every expert with a sigmoid of float32 logits, picks
// the k best by score plus "e_score_correction_bias", and weights them by their plain scores
// renormalised with epsilon 1e-20 (also for k = 1). Checkpoints may ship block-scaled 8-bit
// float weights ("weight_scale_inv") and one "w1"/"w2"/"w3" matrix per expert.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "models/decoder_fields.h"
#include "models/dense_transformer.h"
#include "models/moe/common/group_limited_router.h"
#include "runtime/layers/switch_glu.h"
#include "runtime/loading/language_model.h"
#include "runtime/loading/record_decoding.h"

namespace corlith {

// The shared decoder fields (64-bit sizes) and MiniMax's own.
struct MiniMaxConfiguration : DecoderFields64 {
  MiniMaxConfiguration() {
    ropeTheta = 0;
    tieWordEmbeddings = false;
  }
  std::string modelType = "minimax";
  int64_t maxPositionEmbeddings = 0;
  int64_t numExpertsPerTok = 0;
  int64_t numLocalExperts = 0;
  int64_t sharedIntermediateSize = 0;
  int64_t rotaryDim = 0;
  std::string scoringFunc = "sigmoid";  // read, never used: scores are always sigmoid
  std::optional<int64_t> headDim;
  bool useQkNorm = true;

  // A scaling other than the default is refused where the folder is read.
  static constexpr DecoderFieldRules decoderRules{.ropeThetaRequired = true,
                                                  .tieWordEmbeddingsRequired = true};
  static constexpr auto codingFields() {
    using C = MiniMaxConfiguration;
    return std::tuple_cat(
        std::make_tuple(requiredField("model_type", &C::modelType)),
        decoderCodingFields<C>(decoderRules),
        std::make_tuple(requiredField("max_position_embeddings", &C::maxPositionEmbeddings),
                        requiredField("num_experts_per_tok", &C::numExpertsPerTok),
                        requiredField("num_local_experts", &C::numLocalExperts),
                        requiredField("shared_intermediate_size", &C::sharedIntermediateSize),
                        requiredField("rotary_dim", &C::rotaryDim),
                        requiredField("scoring_func", &C::scoringFunc),
                        field("head_dim", &C::headDim),
                        requiredField("use_qk_norm", &C::useQkNorm)));
  }

  // The whole config.json; throws DecodingError (keys, types, structural limits).
  static MiniMaxConfiguration decode(const JSONValue& json);
  JSONValue encode() const;

  // "head_dim", else hidden_size / num_attention_heads (0 without heads).
  int resolvedHeadDim() const;
};

namespace moe {

// "gate" (hidden -> experts, float32 input), "switch_mlp" and "e_score_correction_bias".
class MiniMaxSparseMoeBlock : public DenseFeedForward {
 public:
  MiniMaxSparseMoeBlock(int hiddenSize, int intermediateSize, int experts, int topK);
  std::string typeName() const override { return "SparseMoeBlock"; }

  // x [..., hidden] → the chosen experts (in no particular order) and their weights in x's type.
  RoutedExperts route(const mlx::core::array& x) const;
  mlx::core::array operator()(const mlx::core::array& x) const override;

  int numExpertsPerTok;
  std::shared_ptr<nn::Linear> gate;
  std::shared_ptr<layers::SwitchGLU> switchMlp;
  mlx::core::array eScoreCorrectionBias;
};

}  // namespace moe

DenseTransformerOptions miniMaxOptions(const MiniMaxConfiguration& c);

class MiniMaxModel : public DenseTransformerModel {
 public:
  explicit MiniMaxModel(const MiniMaxConfiguration& configuration);
  std::string typeName() const override { return "MiniMaxModel"; }

  // Tied head dropped; block-scaled 8-bit weights dequantised (their scales dropped, also those
  // without a weight); per-expert w1/w2/w3 stacked when layer 0 holds them.
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;

  const MiniMaxConfiguration configuration;
};

}  // namespace corlith
