// The Phi family ("phi"): parallel blocks (one LayerNorm with bias feeding attention and MLP
// side by side, (attention + mlp) + x), a bias on every projection, the rotary layer over only
// trunc(partial_rotary_factor x head width) features, queries raised to float32 for the
// attention, a GELU fc1/fc2 MLP ("hidden_act": the tanh form unless it says "gelu"),
// "final_layernorm" and a biased "lm_head" that always exists. With "qk_layernorm" the heads'
// queries and keys pass per-head LayerNorms ("q_layernorm", "k_layernorm") before rotating; any
// "rope_scaling" applies to the rotated features. The weight filter changes nothing.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "models/decoder_fields.h"
#include "models/dense_transformer.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/loading/string_or_number.h"

namespace corlith::phi {

// The shared decoder fields (the norm epsilon under "layer_norm_eps") and Phi's own.
struct PhiConfiguration : DecoderFields {
  // A record built directly holds these; decoding never uses them.
  PhiConfiguration() {
    vocabularySize = 51200;
    hiddenSize = 2560;
    attentionHeads = 32;
    hiddenLayers = 32;
    kvHeads = 32;  // decoded: "num_key_value_heads", else the head count
    intermediateSize = 10240;
    rmsNormEps = 1e-5f;
    tieWordEmbeddings = false;  // the head keeps its own bias
  }
  int maxPositionalEmbeddings = 2048;
  float partialRotaryFactor = 0.4f;  // decoded: 0.5 when absent
  bool qkLayernorm = false;
  std::string hiddenAct = "gelu_new";

  bool operator==(const PhiConfiguration&) const = default;

  static constexpr DecoderFieldRules decoderRules{.kvHeadsDefaultToHeads = true,
                                                  .normEpsKey = "layer_norm_eps"};
  static constexpr auto codingFields() {
    using C = PhiConfiguration;
    return std::tuple_cat(
        decoderCodingFields<C>(decoderRules),
        std::make_tuple(requiredField("max_position_embeddings", &C::maxPositionalEmbeddings),
                        defaultedField("partial_rotary_factor", &C::partialRotaryFactor),
                        field("qk_layernorm", &C::qkLayernorm),
                        field("hidden_act", &C::hiddenAct)));
  }

  // Also refuses a hidden size the head count does not divide ("hidden_size must be divisible
  // by num_heads") and a rotary width outside the head.
  static PhiConfiguration decode(const JSONValue& json);
  JSONValue encode() const;

  int headDim() const { return attentionHeads != 0 ? hiddenSize / attentionHeads : 0; }
  int ropeDims() const;
};

using PhiAttention = DenseAttention;
using PhiDecoderLayer = DenseTransformerBlock;
using PhiModelInner = DenseModelInner;

DenseTransformerOptions phiOptions(const PhiConfiguration& c);

class PhiModel : public DenseTransformerModel {
 public:
  explicit PhiModel(const PhiConfiguration& configuration);
  std::string typeName() const override { return "PhiModel"; }

  const PhiConfiguration configuration;
};

}  // namespace corlith::phi
