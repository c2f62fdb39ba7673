// The NanoChat family ("nanochat"): a dense decoder without norm weights: every norm is a plain
// RMS normalisation, the embeddings are normed before the first layer, queries and keys are
// normed per head after the rotation, the MLP is c_proj(relu(c_fc(x))²) and the logits are
// soft-capped with tanh in float32. Each layer's rotary module holds its frequencies as a
// loaded parameter and turns the opposite way to the usual embedding. GPT-style names under
// "transformer"; the output head is always its own matrix. A folder in transformers' layout
// ("model.embed_tokens", "model.layers.N.self_attn.q_proj", "mlp.fc1", no frequencies) loads
// renamed, each layer given the frequencies of "rope_theta". "final_logit_softcapping" (its
// key) decides over "logits_softcap"; null there means no cap.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "models/decoder_fields.h"
#include "models/dense_transformer.h"
#include "runtime/loading/record_decoding.h"

namespace corlith::nanochat {

// The shared decoder fields and NanoChat's own.
struct NanoChatConfiguration : DecoderFields {
  NanoChatConfiguration() {
    rmsNormEps = 1e-5f;
    tieWordEmbeddings = false;
  }
  std::string modelType = "nanochat";
  int maxPositionEmbeddings = 0;
  float logitsSoftcap = 15.0f;
  std::optional<float> finalLogitSoftcapping;  // transformers' key; null: no cap
  bool finalLogitSoftcappingNull = false;
  std::string hiddenAct = "relu2";
  bool attentionBias = false;

  bool operator==(const NanoChatConfiguration&) const = default;

  static constexpr DecoderFieldRules decoderRules{.kvHeadsDefaultToHeads = true,
                                                  .rmsNormEpsOptional = true};
  static constexpr auto codingFields() {
    using C = NanoChatConfiguration;
    return std::tuple_cat(
        std::make_tuple(field("model_type", &C::modelType)), decoderCodingFields<C>(decoderRules),
        std::make_tuple(requiredField("max_position_embeddings", &C::maxPositionEmbeddings),
                        field("logits_softcap", &C::logitsSoftcap),
                        field("final_logit_softcapping", &C::finalLogitSoftcapping),
                        field("hidden_act", &C::hiddenAct),
                        field("attention_bias", &C::attentionBias)));
  }

  // Throws DecodingError for sizes outside the structural limits (the head width must be even).
  static NanoChatConfiguration decode(const JSONValue& json);
  JSONValue encode() const;

  int headDim() const { return attentionHeads != 0 ? hiddenSize / attentionHeads : 0; }
  std::optional<float> softcap() const;
};

// The split-half rotation with explicit frequencies "freqs" [dimensions / 2], initially
// −θ^(j / half): pair j turns by p / freqs[j] at position p.
class NanoChatRoPE : public RoPELayer {
 public:
  NanoChatRoPE(int dimensions, float base);
  mlx::core::array operator()(const mlx::core::array& x, int offset) const override;
  mlx::core::array operator()(const mlx::core::array& x,
                              const mlx::core::array& offsets) const override;
  std::optional<mlx::core::array> periods() const override { return freqs; }
  std::string typeName() const override { return "NanoChatRoPE"; }

  int dimensions;
  mlx::core::array freqs;
};

// c_proj(relu(c_fc(x))²).
class NanoChatMLP : public DenseFeedForward {
 public:
  NanoChatMLP(int dimensions, int hiddenDimensions);
  mlx::core::array operator()(const mlx::core::array& x) const override;
  std::string typeName() const override { return "NanoChatMLP"; }

  std::shared_ptr<nn::Linear> fc, proj;
};

using NanoChatAttention = DenseAttention;
using NanoChatBlock = DenseTransformerBlock;
using NanoChatModelInner = DenseModelInner;

DenseTransformerOptions nanoChatOptions(const NanoChatConfiguration& c);

class NanoChatModel : public DenseTransformerModel {
 public:
  explicit NanoChatModel(const NanoChatConfiguration& configuration);
  std::string typeName() const override { return "NanoChatModel"; }

  // transformers' layout renamed to this one, with each layer's rotary frequencies.
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;

  const NanoChatConfiguration configuration;
};

}  // namespace corlith::nanochat
