// The Gemma 2 family ("gemma2"): Gemma norms before and after attention and MLP, queries scaled
// by a configured scalar, attention scores and output logits capped with tanh, the embedding as
// output head. System messages never reach its chat template.
#pragma once

#include <string>
#include <tuple>

#include "models/gemma/gemma_tied_model.h"
#include "runtime/loading/record_decoding.h"

namespace corlith {

struct Gemma2Configuration {
  int hiddenSize = 0;
  int hiddenLayers = 0;
  int intermediateSize = 0;
  int attentionHeads = 0;
  int headDimensions = 0;
  float rmsNormEps = 0;
  int vocabularySize = 0;
  int kvHeads = 0;
  float ropeTheta = 10000.0f;
  bool ropeTraditional = false;
  // Defaults for configurations built in code; config.json must state all three.
  float attnLogitSoftcapping = 50.0f;
  float finalLogitSoftcapping = 30.0f;
  float queryPreAttnScalar = 144.0f;

  bool operator==(const Gemma2Configuration&) const = default;

  static constexpr auto codingFields() {
    using C = Gemma2Configuration;
    return std::make_tuple(
        requiredField("hidden_size", &C::hiddenSize),
        requiredField("num_hidden_layers", &C::hiddenLayers),
        requiredField("intermediate_size", &C::intermediateSize),
        requiredField("num_attention_heads", &C::attentionHeads),
        requiredField("head_dim", &C::headDimensions),
        requiredField("rms_norm_eps", &C::rmsNormEps),
        requiredField("vocab_size", &C::vocabularySize),
        requiredField("num_key_value_heads", &C::kvHeads), field("rope_theta", &C::ropeTheta),
        field("rope_traditional", &C::ropeTraditional),
        requiredField("attn_logit_softcapping", &C::attnLogitSoftcapping),
        requiredField("final_logit_softcapping", &C::finalLogitSoftcapping),
        requiredField("query_pre_attn_scalar", &C::queryPreAttnScalar));
  }

  // The whole config.json. Throws DecodingError (missing keys, wrong types, sizes the model
  // cannot be built with).
  static Gemma2Configuration decode(const JSONValue& json);
  JSONValue encode() const;
};

class Gemma2Model : public gemma::GemmaTiedModel {
 public:
  explicit Gemma2Model(const Gemma2Configuration& configuration);
  std::string typeName() const override { return "Gemma2Model"; }

  using LLMModel::callAsFunction;
  // Capped logits [B, L, vocabularySize] through the embedding table.
  mlx::core::array callAsFunction(const mlx::core::array& inputs,
                                  const KVCacheList& cache) override;

  const Gemma2Configuration configuration;
  float logitSoftCap;
};

// The mask every Gemma 2 layer uses: a boolean [L, p + L] causal array at the first cache's
// offset (none for one token); a bounded cache gives its own array, which matches the keys it
// returns once it has wrapped.
AttentionMaskMode gemma2AttentionMask(const mlx::core::array& inputs, const KVCacheList& cache);

}  // namespace corlith
