// The GPT-OSS family ("gpt_oss"): a pre-norm mixture-of-experts decoder whose attention heads
// each carry a learned sink logit, whose layers alternate sliding-window and full attention
// after "layer_types", whose rotary layer is always YaRN, and whose experts are gated units
// clamped at "swiglu_limit" with slope "swiglu_alpha", biases on every projection and on the
// router (softmax over the k chosen logits).
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "models/decoder_fields.h"
#include "models/dense_transformer.h"
#include "runtime/cache/mixed_attention_layers.h"
#include "runtime/layers/switch_glu.h"
#include "runtime/loading/record_decoding.h"

namespace corlith::gptoss {

// The shared decoder fields and GPT-OSS's own. A record built in code starts from the
// published model's sizes.
struct GPTOSSConfiguration : DecoderFields {
  GPTOSSConfiguration() {
    hiddenLayers = 36;
    vocabularySize = 201088;
    rmsNormEps = 1e-5f;
    hiddenSize = 2880;
    intermediateSize = 2880;
    attentionHeads = 64;
    kvHeads = 8;
    ropeTheta = 150000.0f;
    tieWordEmbeddings = false;
  }
  std::string modelType = "gpt_oss";
  int localExperts = 128;
  int expertsPerToken = 4;
  int headDim = 64;
  int slidingWindow = 128;
  std::optional<std::vector<std::string>> layerTypes;
  float swigluAlpha = 1.702f;
  float swigluLimit = 7.0f;
  bool attentionBias = true;           // the query, key, value and output projections'
  int maxPositionEmbeddings = 131072;  // where a "dynamic" scaling starts to grow the base

  bool operator==(const GPTOSSConfiguration&) const = default;

  static constexpr DecoderFieldRules decoderRules{};
  static constexpr auto codingFields() {
    using C = GPTOSSConfiguration;
    return std::tuple_cat(
        std::make_tuple(requiredField("model_type", &C::modelType)),
        decoderCodingFields<C>(decoderRules),
        std::make_tuple(
            requiredField("num_local_experts", &C::localExperts),
            field("num_experts_per_tok", &C::expertsPerToken),
            requiredField("head_dim", &C::headDim),
            defaultedField("sliding_window", &C::slidingWindow),
            field("layer_types", &C::layerTypes), field("swiglu_alpha", &C::swigluAlpha),
            field("swiglu_limit", &C::swigluLimit), field("attention_bias", &C::attentionBias),
            field("max_position_embeddings", &C::maxPositionEmbeddings)));
  }

  // The whole config.json; throws DecodingError for missing or mistyped keys and for shapes
  // no model can be built from (heads, experts, a layer-type list of the wrong length).
  static GPTOSSConfiguration decode(const JSONValue& json);
  JSONValue encode() const;

  // "layer_types", else the even layers slide and the odd ones are full.
  std::vector<std::string> resolvedLayerTypes() const;
  // Only "full_attention" exactly is full; any other entry slides.
  static bool isFullAttention(const std::string& type) { return type == "full_attention"; }
  MixedAttentionLayers attentionLayers() const;
};

// The YaRN parameters the family reads from "rope_scaling" (a missing map means factor 1).
struct GPTOSSYarnParameters {
  float factor = 1.0f;
  int originalMaxPositionEmbeddings = 4096;
  float betaFast = 32.0f;
  float betaSlow = 1.0f;
  bool truncate = true;  // "truncate": false keeps the correction range unrounded
};
GPTOSSYarnParameters yarnParameters(const std::optional<RoPEScalingConfig>& ropeScaling);

// xGlu clipped above at `limit`, xLinear to [-limit, limit]; xGlu · σ(alpha · xGlu) · (xLinear +
// 1).
mlx::core::array swiglu(const mlx::core::array& xLinear, const mlx::core::array& xGlu,
                        float alpha = 1.702f, float limit = 7.0f);
// The same as one compiled shape-independent graph, built once per process.
mlx::core::array compiledSwiglu(const mlx::core::array& xLinear, const mlx::core::array& xGlu,
                                float alpha = 1.702f, float limit = 7.0f);

// "gate_proj", "up_proj", "down_proj" with biases; the clamped unit between them.
class SwiGLUSwitchGLU : public layers::SwitchGLU {
 public:
  SwiGLUSwitchGLU(int inputDims, int hiddenDims, int numExperts, float alpha = 1.702f,
                  float limit = 7.0f);
  std::string typeName() const override { return "SwiGLUSwitchGLU"; }
};

// "router" (hidden → experts, with bias) and "experts".
class MLPBlock : public DenseFeedForward {
 public:
  MLPBlock(int hiddenSize, int intermediateSize, int experts, int expertsPerToken,
           float swigluAlpha = 1.702f, float swigluLimit = 7.0f);
  std::string typeName() const override { return "MLPBlock"; }
  mlx::core::array operator()(const mlx::core::array& x) const override;

  int numExpertsPerTok;
  std::shared_ptr<nn::Linear> router;
  std::shared_ptr<SwiGLUSwitchGLU> experts;
};

DenseTransformerOptions gptOssOptions(const GPTOSSConfiguration& c);

class GPTOSSModel : public DenseTransformerModel {
 public:
  explicit GPTOSSModel(const GPTOSSConfiguration& configuration);
  std::string typeName() const override { return "GPTOSSModel"; }

  // One cache per layer type: a rotating cache of the window for sliding layers.
  KVCacheList newCache(const GenerateParameters* parameters) override;
  // The published layout (MXFP4-packed, interleaved gate/up) rewritten; gpt_oss_conversion.h.
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;
  std::shared_ptr<const MessageGenerator> messageGenerator(
      const Tokenizer& tokenizer) const override;
  std::optional<ToolCallFormatName> toolCallFormat() const override { return "gpt_oss"; }

  const GPTOSSConfiguration configuration;
  const std::vector<std::string> layerTypes;
};

}  // namespace corlith::gptoss
