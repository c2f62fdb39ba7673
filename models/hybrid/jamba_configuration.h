// The configuration of Jamba ("jamba"): attention layers without positions and Mamba-1 mixers,
// chosen by period and offset (or a block-type list), each followed by a dense MLP or, every
// expert_layer_period layers, a routed expert block.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "models/decoder_fields.h"
#include "runtime/loading/record_decoding.h"

namespace corlith {

// The shared decoder fields and Jamba's own; its attention has no positions, so the rotary
// base and scaling are read as the reference reads them, and unused.
struct JambaConfiguration : DecoderFields {
  std::string modelType;
  int attnLayerOffset = 0;
  int attnLayerPeriod = 0;
  int expertLayerOffset = 0;
  int expertLayerPeriod = 0;
  int mambaDConv = 0;
  int mambaDState = 0;
  int mambaExpand = 0;
  int numExperts = 0;
  int numExpertsPerTok = 0;
  int maxPositionEmbeddings = 0;
  std::optional<int> mambaDtRank;
  bool mambaProjBias = false;
  bool mambaConvBias = true;
  std::optional<std::vector<std::string>> layersBlockType;
  // The MLPs', the experts' and the convolution's; absent: silu.
  std::optional<nn::ActivationKind> hiddenAct;

  static constexpr DecoderFieldRules decoderRules{};
  static constexpr auto codingFields() {
    using C = JambaConfiguration;
    return std::tuple_cat(
        std::make_tuple(requiredField("model_type", &C::modelType)),
        decoderCodingFields<C>(decoderRules),
        std::make_tuple(
            requiredField("attn_layer_offset", &C::attnLayerOffset),
            requiredField("attn_layer_period", &C::attnLayerPeriod),
            requiredField("expert_layer_offset", &C::expertLayerOffset),
            requiredField("expert_layer_period", &C::expertLayerPeriod),
            requiredField("mamba_d_conv", &C::mambaDConv),
            requiredField("mamba_d_state", &C::mambaDState),
            requiredField("mamba_expand", &C::mambaExpand),
            requiredField("num_experts", &C::numExperts),
            requiredField("num_experts_per_tok", &C::numExpertsPerTok),
            requiredField("max_position_embeddings", &C::maxPositionEmbeddings),
            field("mamba_dt_rank", &C::mambaDtRank), field("mamba_proj_bias", &C::mambaProjBias),
            field("mamba_conv_bias", &C::mambaConvBias),
            field("layers_block_type", &C::layersBlockType), field("hidden_act", &C::hiddenAct)));
  }

  // Decodes, fills the time-step rank (ceil(H / 16)) and the block types (attention where
  // i mod attn_layer_period == attn_layer_offset), and checks the structural limits (a
  // DecodingError naming the key).
  static JambaConfiguration decode(const JSONValue& json);
  JSONValue encode() const;

  nn::ActivationKind activation() const { return hiddenAct.value_or(nn::ActivationKind::silu); }
  int headDim() const { return hiddenSize / attentionHeads; }
  int mambaInnerWidth() const { return mambaExpand * hiddenSize; }
  bool isAttentionLayer(int i) const {
    return (*layersBlockType)[static_cast<size_t>(i)] == "attention";
  }
  bool isSparseLayer(int i) const {
    return numExperts >= 2 && i % expertLayerPeriod == expertLayerOffset;
  }
};

}  // namespace corlith
