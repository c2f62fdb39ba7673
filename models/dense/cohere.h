// The Cohere family ("cohere"): parallel blocks (one LayerNorm with a scale and no offset feeding
// attention and MLP side by side), no projection biases, with "use_qk_norm" per-head query and
// key LayerNorms (a scale per head and feature, no offset) before the rotation, the traditional
// (adjacent-pair) rotary layer always ("rope_traditional" is never read and always written
// true) with any "rope_scaling", and the embedding as output head unless "tie_word_embeddings"
// is false (then "lm_head"), its logits times "logit_scale". The weight filter changes nothing.
#pragma once

#include <optional>
#include <tuple>

#include "models/decoder_fields.h"
#include "models/dense_transformer.h"
#include "runtime/loading/record_decoding.h"

namespace corlith::cohere {

// The shared decoder fields (the norm epsilon under "layer_norm_eps") and Cohere's own.
struct CohereConfiguration : DecoderFields {
  CohereConfiguration() { ropeTheta = 500000.0f; }
  float logitScale = 0.0625f;
  bool useQKNorm = false;
  std::optional<int> maxPositionEmbeddings;
  std::optional<bool> attentionBias;            // absent: no biases
  std::optional<nn::ActivationKind> hiddenAct;  // the MLP's; absent: silu

  bool operator==(const CohereConfiguration&) const = default;

  static constexpr DecoderFieldRules decoderRules{.normEpsKey = "layer_norm_eps",
                                                  .tieWordEmbeddingsWrittenWhenChanged = true};
  // "rope_traditional" is not among them: it is only written, always true.
  static constexpr auto codingFields() {
    using C = CohereConfiguration;
    return std::tuple_cat(
        decoderCodingFields<C>(decoderRules),
        std::make_tuple(field("logit_scale", &C::logitScale), field("use_qk_norm", &C::useQKNorm),
                        field("max_position_embeddings", &C::maxPositionEmbeddings),
                        field("hidden_act", &C::hiddenAct),
                        field("attention_bias", &C::attentionBias)));
  }

  static CohereConfiguration decode(const JSONValue& json);
  JSONValue encode() const;

  int headDim() const { return attentionHeads != 0 ? hiddenSize / attentionHeads : 0; }
};

using CohereAttention = DenseAttention;
using CohereMLP = GatedMLP;
using CohereTransformerBlock = DenseTransformerBlock;
using CohereModelInner = DenseModelInner;

DenseTransformerOptions cohereOptions(const CohereConfiguration& c);

class CohereModel : public DenseTransformerModel {
 public:
  explicit CohereModel(const CohereConfiguration& configuration);
  std::string typeName() const override { return "CohereModel"; }

  const CohereConfiguration configuration;
};

}  // namespace corlith::cohere
