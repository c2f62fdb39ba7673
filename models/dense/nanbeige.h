// The Nanbeige family ("nanbeige"): the dense decoder whose layer stack runs several passes
// over the same weights, each pass with caches of its own (passes × layers caches, pass-major).
// The pass count is len(loop_loss_weights) + 1 when that list is non-empty, else num_loops.
// The final norm closes every pass unless skip_loop_final_norm, when it runs once at the end.
// The model reports no key/value heads: it makes its own caches.
#pragma once

#include <optional>
#include <tuple>
#include <vector>

#include "models/decoder_fields.h"
#include "models/dense_transformer.h"
#include "runtime/loading/language_model.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/loading/string_or_number.h"

namespace corlith::nanbeige {

// The shared decoder fields and Nanbeige's own.
struct NanbeigeConfiguration : public DecoderFields, public ModelConfigurationValidating {
  NanbeigeConfiguration() { tieWordEmbeddings = false; }
  std::optional<int> headDim;
  std::optional<int> maxPositionEmbeddings;
  bool attentionBias = false;
  bool mlpBias = false;
  int numLoops = 1;
  std::optional<std::vector<float>> loopLossWeights;
  bool skipLoopFinalNorm = false;
  bool enableDoubleLoopSplit = false;
  bool loopShareKV = false;
  bool enableDepthAttention = false;

  static constexpr DecoderFieldRules decoderRules{};
  static constexpr auto codingFields() {
    using C = NanbeigeConfiguration;
    return std::tuple_cat(
        decoderCodingFields<C>(decoderRules),
        std::make_tuple(field("head_dim", &C::headDim),
                        field("max_position_embeddings", &C::maxPositionEmbeddings),
                        field("attention_bias", &C::attentionBias), field("mlp_bias", &C::mlpBias),
                        field("num_loops", &C::numLoops),
                        field("loop_loss_weights", &C::loopLossWeights),
                        field("skip_loop_final_norm", &C::skipLoopFinalNorm),
                        field("enable_double_loop_split", &C::enableDoubleLoopSplit),
                        field("loop_share_kv", &C::loopShareKV),
                        field("enable_depth_attention", &C::enableDepthAttention)));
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
