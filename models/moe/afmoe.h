// The AfMoE family ("afmoe"): one decoder layer per "layer_types" entry, "sliding_attention"
// layers rotating queries and keys over a sliding window, every other entry a full-attention
// layer without position embedding; per-head query/key norms, a sigmoid output gate on the
// attention ("gate_proj"), four norms per block, the embeddings times sqrt(hidden) with µP; a
// SwiGLU MLP in the first num_dense_layers layers and experts after, chosen by sigmoid (or
// softmax) scores steered by "expert_bias", optionally within the best groups, weighted by the
// plain scores (renormalised when route_norm, a single expert too), always times route_scale;
// "num_shared_experts" shared experts beside them (none at 0). Every key but "layer_types" has
// a fallback ("num_key_value_heads": the attention heads).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "models/decoder_fields.h"
#include "models/dense_transformer.h"
#include "models/moe/bias_routed_experts.h"
#include "runtime/cache/mixed_attention_layers.h"
#include "runtime/loading/language_model.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/loading/string_or_number.h"

namespace corlith {

// The shared decoder fields (64-bit sizes, every one with a fallback) and AfMoE's own.
struct AfMoEConfiguration : DecoderFields64 {
  AfMoEConfiguration() {
    vocabularySize = 200192;
    hiddenSize = 2048;
    intermediateSize = 6144;
    hiddenLayers = 32;
    attentionHeads = 16;
    kvHeads = 16;  // decoded: "num_key_value_heads", else the number of attention heads
    rmsNormEps = 1e-5f;
    tieWordEmbeddings = false;
  }
  std::string modelType = "afmoe";
  int64_t moeIntermediateSize = 1408;
  int64_t headDim = 128;
  int64_t maxPositionEmbeddings = 16384;
  std::optional<bool> attentionBias;  // absent: no biases
  int64_t numExperts = 64;
  int64_t numExpertsPerToken = 6;
  int64_t numSharedExperts = 2;
  int64_t numDenseLayers = 1;
  bool routeNorm = true;
  float routeScale = 1.0f;
  std::string scoreFunc = "sigmoid";
  int64_t nGroup = 1;
  int64_t topkGroup = 1;
  // Absent: every global_attn_every_n_layers-th of num_hidden_layers is full attention.
  std::vector<std::string> layerTypes;
  int64_t globalAttnEveryNLayers = 4;
  int64_t slidingWindow = 1024;
  bool mupEnabled = false;
  std::optional<nn::ActivationKind> hiddenAct;  // the MLPs' and experts'; absent: silu

  static constexpr DecoderFieldRules decoderRules{.kvHeadsDefaultToHeads = true,
                                                  .rmsNormEpsOptional = true,
                                                  .vocabularySizeOptional = true,
                                                  .sizesOptional = true};
  static constexpr auto codingFields() {
    using C = AfMoEConfiguration;
    return std::tuple_cat(
        std::make_tuple(field("model_type", &C::modelType)), decoderCodingFields<C>(decoderRules),
        std::make_tuple(
            field("moe_intermediate_size", &C::moeIntermediateSize), field("head_dim", &C::headDim),
            field("max_position_embeddings", &C::maxPositionEmbeddings),
            field("num_experts", &C::numExperts), field("attention_bias", &C::attentionBias),
            field("num_experts_per_tok", &C::numExpertsPerToken),
            field("num_shared_experts", &C::numSharedExperts),
            field("num_dense_layers", &C::numDenseLayers), field("route_norm", &C::routeNorm),
            field("route_scale", &C::routeScale), field("score_func", &C::scoreFunc),
            field("n_group", &C::nGroup), field("topk_group", &C::topkGroup),
            field("layer_types", &C::layerTypes),
            field("global_attn_every_n_layers", &C::globalAttnEveryNLayers),
            field("sliding_window", &C::slidingWindow), field("mup_enabled", &C::mupEnabled),
            field("hidden_act", &C::hiddenAct)));
  }

  // The whole config.json; throws DecodingError (keys, types, structural limits).
  static AfMoEConfiguration decode(const JSONValue& json);
  JSONValue encode() const;

  // Exactly "sliding_attention" slides; everything else is full attention.
  bool usesSliding(size_t layer) const;
  bool isExpertLayer(int64_t layer) const { return layer >= numDenseLayers; }
  MixedAttentionLayers attentionLayers() const;
  // sqrt(hidden_size) in float32 with µP, else 1.
  float embeddingScale() const;
};

moe::GroupLimitedRouterOptions afMoERouterOptions(const AfMoEConfiguration& c);
std::shared_ptr<moe::BiasRoutedExperts> makeAfMoEMoE(const AfMoEConfiguration& c);
DenseTransformerOptions afMoEOptions(const AfMoEConfiguration& c);

class AfMoEModel : public DenseTransformerModel {
 public:
  explicit AfMoEModel(const AfMoEConfiguration& configuration);
  std::string typeName() const override { return "AfMoEModel"; }

  // num_hidden_layers entries, however many layers "layer_types" builds.
  std::vector<int> kvHeads() const override;
  // A rotating cache of the window for each sliding layer, a full-attention cache otherwise.
  KVCacheList newCache(const GenerateParameters* parameters) override;
  // Rotary frequencies and a tied head dropped; per-expert tensors of layers num_dense_layers …
  // num_hidden_layers - 1 stacked into "mlp.experts.<proj>".
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;

  const AfMoEConfiguration configuration;
};

}  // namespace corlith
