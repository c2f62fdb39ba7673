// The Nanbeige family ("nanbeige"): the dense decoder whose layer stack runs several passes
// over the same weights, each pass with caches of its own (passes × layers caches, pass-major).
// The pass count is len(loop_loss_weights) + 1 when that list is non-empty, else num_loops.
// The final norm closes every pass unless skip_loop_final_norm, when it runs once at the end.
// The model reports no key/value heads: it makes its own caches.
#pragma once

#include <optional>
#include <tuple>
#include <vector>

#include "models/dense_transformer.h"
#include "runtime/loading/language_model.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/loading/string_or_number.h"

namespace corlith::nanbeige {

struct NanbeigeConfiguration : public ModelConfigurationValidating {
  int hiddenSize = 0;
  int hiddenLayers = 0;
  int intermediateSize = 0;
  int attentionHeads = 0;
  float rmsNormEps = 0;
  int vocabularySize = 0;
  int kvHeads = 0;
  std::optional<int> headDim;
  std::optional<int> maxPositionEmbeddings;
  float ropeTheta = 10000.0f;
  std::optional<RoPEScalingConfig> ropeScaling;
  bool attentionBias = false;
  bool mlpBias = false;
  bool tieWordEmbeddings = false;
  int numLoops = 1;
  std::optional<std::vector<float>> loopLossWeights;
  bool skipLoopFinalNorm = false;
  bool enableDoubleLoopSplit = false;
  bool loopShareKV = false;
  bool enableDepthAttention = false;

  static constexpr auto codingFields() {
    using C = NanbeigeConfiguration;
    return std::make_tuple(
        requiredField("hidden_size", &C::hiddenSize),
        requiredField("num_hidden_layers", &C::hiddenLayers),
        requiredField("intermediate_size", &C::intermediateSize),
        requiredField("num_attention_heads", &C::attentionHeads),
        requiredField("rms_norm_eps", &C::rmsNormEps),
        requiredField("vocab_size", &C::vocabularySize),
        requiredField("num_key_value_heads", &C::kvHeads), field("head_dim", &C::headDim),
        field("max_position_embeddings", &C::maxPositionEmbeddings),
        field("rope_theta", &C::ropeTheta), field("rope_scaling", &C::ropeScaling),
        field("attention_bias", &C::attentionBias), field("mlp_bias", &C::mlpBias),
        field("tie_word_embeddings", &C::tieWordEmbeddings), field("num_loops", &C::numLoops),
        field("loop_loss_weights", &C::loopLossWeights),
        field("skip_loop_final_norm", &C::skipLoopFinalNorm),
        field("enable_double_loop_split", &C::enableDoubleLoopSplit),
        field("loop_share_kv", &C::loopShareKV),
        field("enable_depth_attention", &C::enableDepthAttention));
  }

  // Throws DecodingError for sizes outside the structural limits (a negative pass count, more
  // than INT32_MAX caches among them).
  static NanbeigeConfiguration decode(const JSONValue& json);
  JSONValue encode() const;

  // The rope-scaling check ("NanbeigeConfiguration.rope_scaling"), then the loop options the
  // runtime does not implement; both throw ModelFactoryError::invalidConfiguration.
  void validateModelConfiguration() const override;

  int resolvedHeadDim() const;
  int passCount() const;
};

using NanbeigeAttention = DenseAttention;
using NanbeigeMLP = GatedMLP;
using NanbeigeTransformerBlock = DenseTransformerBlock;
using NanbeigeModelInner = DenseModelInner;

DenseTransformerOptions nanbeigeOptions(const NanbeigeConfiguration& c);

class NanbeigeModel : public DenseDecoderModel {
 public:
  // Validates the record again (a caller may build it without the model-type table).
  explicit NanbeigeModel(const NanbeigeConfiguration& configuration);
  std::string typeName() const override { return "NanbeigeModel"; }

  // Passes × layers attention caches, pass-major.
  KVCacheList newCache(const GenerateParameters* parameters) override;
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;
  std::optional<ToolCallFormatName> toolCallFormat() const override { return "xml_function"; }
  std::optional<ReasoningConfig> reasoningConfig() const override;

  const NanbeigeConfiguration configuration;
};

}  // namespace corlith::nanbeige
