// The configurations of the Gemma 4 family: the text decoder's ("gemma4_text",
// "gemma4_unified_text") and the multimodal wrapper's ("gemma4", "gemma4_unified"), which holds
// the text one under "text_config" or, in a flat file, at its top level. Every key is optional
// (absent or null gives the default; "final_logit_softcapping" absent or null: no cap);
// "layer_types" is derived from the sliding-window pattern when absent and always written back;
// the rotary bases and the full layers' partial factor come from "rope_parameters" and are
// never written. The unified models have neither per-layer inputs nor experts, whatever the
// file says: their reference configuration has no such keys.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "models/decoder_fields.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/loading/string_or_number.h"

namespace corlith {

// The shared decoder fields, every one with a default, and Gemma 4's own. Its rotary settings
// are per layer kind in "rope_parameters": a top-level "rope_theta" or "rope_scaling" is refused.
struct Gemma4TextConfiguration : DecoderFields {
  Gemma4TextConfiguration() {
    hiddenSize = 1536;
    hiddenLayers = 35;
    intermediateSize = 6144;
    attentionHeads = 8;
    rmsNormEps = 1e-6f;
    vocabularySize = 262144;
    kvHeads = 1;
  }
  std::string modelType = "gemma4_text";
  int headDim = 256;
  int globalHeadDim = 512;
  float globalPartialRotaryFactor = 0.25f;  // carried; full layers read fullPartialRotaryFactor
  int vocabSizePerLayerInput = 262144;
  std::optional<int> numGlobalKeyValueHeads;  // full layers, only with attentionKeqV
  int numKvSharedLayers = 20;
  int hiddenSizePerLayerInput = 256;  // 0 or less: no per-layer inputs
  int slidingWindow = 512;
  int slidingWindowPattern = 5;
  int maxPositionEmbeddings = 131072;  // carried
  bool attentionKeqV = false;
  std::optional<float> finalLogitSoftcapping;  // empty: logits not capped
  bool useDoubleWideMlp = true;
  bool enableMoEBlock = false;
  std::optional<int> numExperts;
  std::optional<int> topKExperts;
  std::optional<int> moeIntermediateSize;
  std::vector<std::string> layerTypes;
  std::optional<bool> attentionBias;                     // absent: no biases
  std::optional<std::string> hiddenActivation;           // absent: the tanh GELU
  std::optional<std::string> useBidirectionalAttention;  // only "vision" (causal for text)
  std::optional<std::map<std::string, std::map<std::string, StringOrNumber>>> ropeParameters;

  // Derived from "rope_parameters" while decoding; not written.
  float slidingRopeTheta = 10000.0f;
  float fullRopeTheta = 1000000.0f;
  float fullPartialRotaryFactor = 1.0f;

  // Not coded: the key prefix of the values ("text_config." or empty), for refusals, and
  // whether the layer types were derived from the pattern.
  std::string keyPrefix;
  bool layerTypesDerived = false;

  bool operator==(const Gemma4TextConfiguration& other) const;

  static constexpr DecoderFieldRules decoderRules{.rmsNormEpsOptional = true,
                                                  .vocabularySizeOptional = true,
                                                  .sizesOptional = true,
                                                  .ropeThetaWrittenWhenChanged = true};
  static constexpr auto codingFields() {
    using C = Gemma4TextConfiguration;
    return std::tuple_cat(
        std::make_tuple(field("model_type", &C::modelType)), decoderCodingFields<C>(decoderRules),
        std::make_tuple(
            field("head_dim", &C::headDim), field("global_head_dim", &C::globalHeadDim),
            field("global_partial_rotary_factor", &C::globalPartialRotaryFactor),
            field("vocab_size_per_layer_input", &C::vocabSizePerLayerInput),
            field("num_global_key_value_heads", &C::numGlobalKeyValueHeads),
            field("num_kv_shared_layers", &C::numKvSharedLayers),
            field("hidden_size_per_layer_input", &C::hiddenSizePerLayerInput),
            field("sliding_window", &C::slidingWindow),
            field("sliding_window_pattern", &C::slidingWindowPattern),
            field("max_position_embeddings", &C::maxPositionEmbeddings),
            field("attention_k_eq_v", &C::attentionKeqV),
            field("final_logit_softcapping", &C::finalLogitSoftcapping),
            field("use_double_wide_mlp", &C::useDoubleWideMlp),
            field("enable_moe_block", &C::enableMoEBlock), field("num_experts", &C::numExperts),
            field("top_k_experts", &C::topKExperts),
            field("moe_intermediate_size", &C::moeIntermediateSize),
            field("layer_types", &C::layerTypes), field("attention_bias", &C::attentionBias),
            field("hidden_activation", &C::hiddenActivation),
            field("use_bidirectional_attention", &C::useBidirectionalAttention),
            field("rope_parameters", &C::ropeParameters)));
  }

  // From an object (the top level of a text config.json, or the wrapper's "text_config").
  // Throws DecodingError for a value of the wrong type.
  // `unified`: the text decoder of a unified model, whatever its own model type says.
  static Gemma4TextConfiguration decode(const JSONValue& json, const std::string& path = "",
                                        bool unified = false);
  JSONValue encode() const;

  // What the layers need, checked when a model is created. Throws
  // ModelFactoryError::invalidConfiguration for the family's refusals (epsilon other than 1e-6,
  // an activation that is no GELU, bidirectional attention over all tokens,
  // too few layer types, a type other than the two kinds, shared count outside 0...N, a shared
  // layer type with no source below the shared layers, expert counts missing) and DecodingError
  // naming the key for the structural limits (sizes not positive, products that do not fit, heads
  // not divisible).
  void checkBuildable() const;

  // First KV-shared layer: N − numKvSharedLayers.
  int firstKvSharedLayerIdx() const { return hiddenLayers - numKvSharedLayers; }
  bool isKvShared(int layer) const {
    return firstKvSharedLayerIdx() > 0 && layer >= firstKvSharedLayerIdx();
  }
};

// "gemma4_unified" and "gemma4_unified_text".
bool isGemma4Unified(const std::string& modelType);

// p − 1 sliding layers then one full layer, repeated to n entries; empty for n ≤ 0 or a
// pattern below 1 (which never reaches n; the model refuses it).
std::vector<std::string> gemma4DerivedLayerTypes(int pattern, int layers);

// Every norm of a decoder layer and its fused residual norm use 1e-6: throws
// ModelFactoryError::invalidConfiguration for any other rms_norm_eps.
void requireGemma4Epsilon(const Gemma4TextConfiguration& config);

struct Gemma4Configuration {
  std::string modelType = "gemma4";
  Gemma4TextConfiguration textConfig;
  int vocabSize = 262144;

  bool operator==(const Gemma4Configuration& other) const = default;

  // Nested under "text_config" or flat. A nested text vocabulary is replaced by the top-level
  // "vocab_size" only when the top level has one.
  static Gemma4Configuration decode(const JSONValue& json);
  JSONValue encode() const;
};

}  // namespace corlith
