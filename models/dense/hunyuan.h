// The Hunyuan dense family ("hunyuan_v1_dense"): the dense decoder whose head width comes from
// "head_dim" or "attention_head_dim", whose four attention projections share one bias flag,
// whose rotary layer is the NTK-alpha kind for a "dynamic" scaling with an "alpha" (base raised
// by it), else the one its "rope_scaling" names, and whose
// per-head query/key norms ("query_layernorm", "key_layernorm", on by default) follow the
// rotation. Rotary frequency tensors are not dropped.
#pragma once

#include <optional>
#include <tuple>

#include "models/decoder_fields.h"
#include "models/dense_transformer.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/loading/string_or_number.h"

namespace corlith::hunyuan {

// The shared decoder fields and Hunyuan's own.
struct HunyuanConfiguration : DecoderFields {
  HunyuanConfiguration() { tieWordEmbeddings = false; }
  int headDim = 0;  // "head_dim", else "attention_head_dim", else hidden / heads
  bool attentionBias = false;
  bool useQkNorm = true;
  int maxPositionEmbeddings = 32768;  // scalings that need it

  std::optional<nn::ActivationKind> hiddenAct;  // the MLP's; absent: silu

  bool operator==(const HunyuanConfiguration&) const = default;

  static constexpr DecoderFieldRules decoderRules{};
  static constexpr auto codingFields() {
    using C = HunyuanConfiguration;
    return std::tuple_cat(
        decoderCodingFields<C>(decoderRules),
        std::make_tuple(field("head_dim", &C::headDim), field("attention_bias", &C::attentionBias),
                        field("use_qk_norm", &C::useQkNorm),
                        field("max_position_embeddings", &C::maxPositionEmbeddings),
                        field("hidden_act", &C::hiddenAct)));
  }

  // Also refuses a head width the NTK-alpha layer cannot rotate (odd, or 2 and below).
  static HunyuanConfiguration decode(const JSONValue& json);
  JSONValue encode() const;

  // The "alpha" of a "dynamic" scaling when it reads as a nonzero number (the reference's
  // NTK-alpha rotation), else none.
  std::optional<float> scalingAlpha() const;
};

using HunyuanAttention = DenseAttention;
using HunyuanMLP = GatedMLP;
using HunyuanTransformerBlock = DenseTransformerBlock;
using HunyuanModelInner = DenseModelInner;

DenseTransformerOptions hunyuanOptions(const HunyuanConfiguration& c);

class HunyuanModel : public DenseTransformerModel {
 public:
  explicit HunyuanModel(const HunyuanConfiguration& configuration);
  std::string typeName() const override { return "HunyuanModel"; }

  // The lm-head filter only.
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;

  const HunyuanConfiguration configuration;
};

}  // namespace corlith::hunyuan
