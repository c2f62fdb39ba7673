// The StarCoder2 family ("starcoder2"): the pre-norm decoder with LayerNorms (scale and bias)
// whatever "norm_type" says, a bias on all four attention projections and both MLP layers
// unless "use_bias" is false, a c_fc/c_proj MLP with
// the GELU "hidden_act" names (the tanh form unless it says "gelu"), the split-half rotary layer
// over the whole head with any "rope_scaling", every layer limited to "sliding_window" positions
// when that is set, and a tied head unless the record says otherwise. The weight filter is the
// lm-head filter only.
#pragma once

#include <string>
#include <tuple>

#include "models/decoder_fields.h"
#include "models/dense_transformer.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/loading/string_or_number.h"

namespace corlith::starcoder2 {

// The shared decoder fields (the norm epsilon under "norm_epsilon") and Starcoder2's own.
struct Starcoder2Configuration : DecoderFields {
  Starcoder2Configuration() {
    rmsNormEps = 1e-5f;  // a LayerNorm's
    vocabularySize = 49152;
    ropeTheta = 10000.0f;
  }
  int maxPositionEmbeddings = 16384;    // scalings that need it
  std::string normType = "layer_norm";  // kept and written back; every norm is a LayerNorm
  std::string hiddenAct = "gelu_pytorch_tanh";
  std::optional<int64_t> slidingWindow;  // every layer, when present
  std::optional<bool> storedUseBias;     // absent: biases
  bool useBias() const { return storedUseBias.value_or(true); }

  bool operator==(const Starcoder2Configuration&) const = default;

  static constexpr DecoderFieldRules decoderRules{
      .rmsNormEpsOptional = true, .vocabularySizeOptional = true, .normEpsKey = "norm_epsilon"};
  static constexpr auto codingFields() {
    using C = Starcoder2Configuration;
    return std::tuple_cat(
        decoderCodingFields<C>(decoderRules),
        std::make_tuple(field("max_position_embeddings", &C::maxPositionEmbeddings),
                        field("norm_type", &C::normType), field("hidden_act", &C::hiddenAct),
                        field("sliding_window", &C::slidingWindow),
                        field("use_bias", &C::storedUseBias)));
  }

  static Starcoder2Configuration decode(const JSONValue& json);
  JSONValue encode() const;

  int headDim() const { return attentionHeads != 0 ? hiddenSize / attentionHeads : 0; }
};

using Starcoder2Attention = DenseAttention;
using Starcoder2TransformerBlock = DenseTransformerBlock;
using Starcoder2ModelInner = DenseModelInner;

DenseTransformerOptions starcoder2Options(const Starcoder2Configuration& c);

class Starcoder2Model : public DenseTransformerModel {
 public:
  explicit Starcoder2Model(const Starcoder2Configuration& configuration);
  std::string typeName() const override { return "Starcoder2Model"; }

  bool tieWordEmbeddings() const { return configuration.tieWordEmbeddings; }
  // The lm-head filter only.
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;

  const Starcoder2Configuration configuration;
};

}  // namespace corlith::starcoder2
