// The Gemma 2 family ("gemma2"): Gemma norms before and after attention and MLP, queries scaled
// by a configured scalar, attention scores and output logits capped with tanh (no cap where the
// key is null), the GELU "hidden_activation" names, sliding-window layers ("layer_types", else
// every other layer from the first) limited to "sliding_window" positions with rotating caches,
// the embedding as output head. System messages never reach its chat template.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "models/decoder_fields.h"
#include "models/gemma/gemma_tied_model.h"
#include "runtime/cache/mixed_attention_layers.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/loading/string_or_number.h"

namespace corlith {

// The shared decoder fields and Gemma 2's own.
struct Gemma2Configuration : DecoderFields {
  int headDimensions = 0;
  bool ropeTraditional = false;
  // transformers' defaults where config.json has no key; a null key is no cap.
  std::optional<float> attnLogitSoftcapping = 50.0f;
  std::optional<float> finalLogitSoftcapping = 30.0f;
  float queryPreAttnScalar = 256.0f;
  std::string hiddenActivation = "gelu_pytorch_tanh";
  std::optional<int64_t> slidingWindow = 4096;  // null: no window
  std::optional<std::vector<std::string>> layerTypes;
  std::optional<int> maxPositionEmbeddings;
  std::optional<bool> attentionBias;  // absent: no biases

  bool operator==(const Gemma2Configuration&) const = default;

  static constexpr DecoderFieldRules decoderRules{};
  static constexpr auto codingFields() {
    using C = Gemma2Configuration;
    return std::tuple_cat(
        decoderCodingFields<C>(decoderRules),
        std::make_tuple(requiredField("head_dim", &C::headDimensions),
                        field("rope_traditional", &C::ropeTraditional),
                        field("attn_logit_softcapping", &C::attnLogitSoftcapping),
                        field("final_logit_softcapping", &C::finalLogitSoftcapping),
                        field("query_pre_attn_scalar", &C::queryPreAttnScalar),
                        field("hidden_activation", &C::hiddenActivation),
                        field("sliding_window", &C::slidingWindow),
                        field("layer_types", &C::layerTypes),
                        field("max_position_embeddings", &C::maxPositionEmbeddings),
                        field("attention_bias", &C::attentionBias)));
  }

  // The whole config.json. Throws DecodingError (missing keys, wrong types, sizes the model
  // cannot be built with, a layer list of the wrong length or with an unknown kind) and
  // ModelFactoryError for an activation it has none for.
  static Gemma2Configuration decode(const JSONValue& json);
  JSONValue encode() const;

  bool isSlidingLayer(int layer) const;
};

class Gemma2Model : public gemma::GemmaTiedModel {
 public:
  explicit Gemma2Model(const Gemma2Configuration& configuration);
  std::string typeName() const override { return "Gemma2Model"; }

  using LLMModel::callAsFunction;
  // Capped logits [B, L, vocabularySize] through the embedding table.
  mlx::core::array callAsFunction(const mlx::core::array& inputs,
                                  const KVCacheList& cache) override;

  // Sliding layers: a rotating cache of the window.
  KVCacheList newCache(const GenerateParameters* parameters) override;

  const Gemma2Configuration configuration;
  std::optional<float> logitSoftCap;
  std::shared_ptr<const MixedAttentionLayers> mixedLayers;  // null without sliding layers
};

// The mask every Gemma 2 layer uses without sliding layers: a boolean [L, p + L] causal array
// at the first cache's offset (none for one token); a bounded cache gives its own array, which
// matches the keys it returns once it has wrapped.
AttentionMaskMode gemma2AttentionMask(const mlx::core::array& inputs, const KVCacheList& cache);

}  // namespace corlith
