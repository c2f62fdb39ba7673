// The configuration of the Gemma 3n text family ("gemma3n"). Every key but the optional ones is
// required, with no defaults, but for those an older writer may leave out: without
// "layer_types" every fifth layer is full, without "sliding_window" it is 512. A full Gemma 3n
// config.json keeps these keys under "text_config"; a text-only one has them at the top level.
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

// The shared decoder fields (a width per layer allowed; "rope_scaling" kept as strings, which no
// layer reads) and Gemma 3n's own. Default-constructed: a small configuration for library use
// (the factory never uses it).
struct Gemma3nTextConfiguration
    : BasicDecoderFields<int, std::map<std::string, std::string>, IntOrIntArray> {
  Gemma3nTextConfiguration() {
    hiddenSize = 512;
    hiddenLayers = 4;
    intermediateSize = IntOrIntArray(std::vector<int64_t>{8192, 8192, 8192, 8192});
    attentionHeads = 8;
    rmsNormEps = 1e-6f;
    vocabularySize = 262400;
    kvHeads = 2;
    ropeTheta = 1000000.0f;  // every layer but the sliding ones
  }
  std::string modelType = "gemma3n";
  int headDim = 64;
  int numKvSharedLayers = 0;
  std::optional<float> queryPreAttnScalar;  // kept for the round trip; no layer reads it
  int vocabSizePerLayerInput = 262144;
  int slidingWindow = 512;  // below 1: 4096
  int maxPositionEmbeddings = 32768;
  float ropeLocalBaseFreq = 10000.0f;  // sliding layers
  float finalLogitSoftcapping = 30.0f;
  std::optional<std::vector<std::string>> layerTypes = std::vector<std::string>{
      "sliding_attention", "sliding_attention", "sliding_attention", "full_attention"};
  std::optional<std::vector<float>> activationSparsityPattern =
      std::vector<float>{0.95f, 0.95f, 0.0f, 0.0f};
  int hiddenSizePerLayerInput = 256;
  int altupNumInputs = 4;
  std::optional<float> altupCoefClip = 120.0f;
  bool altupCorrectScale = true;
  int altupActiveIdx = 0;
  int laurelRank = 64;
  std::optional<int> slidingWindowPattern;  // kept; no layer reads it
  std::optional<bool> attentionBias;        // absent: no biases

  // Not coded: the key prefix the values were read under ("text_config." or empty), so that
  // refusals name the key as the file has it.
  std::string keyPrefix;

  // The coded fields only: a nested and a flat file with the same values are equal.
  bool operator==(const Gemma3nTextConfiguration& other) const;

  static constexpr DecoderFieldRules decoderRules{.ropeThetaRequired = true,
                                                  .tieWordEmbeddingsWrittenWhenChanged = true};
  static constexpr auto codingFields() {
    using C = Gemma3nTextConfiguration;
    return std::tuple_cat(
        std::make_tuple(requiredField("model_type", &C::modelType)),
        decoderCodingFields<C>(decoderRules),
        std::make_tuple(requiredField("head_dim", &C::headDim),
                        requiredField("num_kv_shared_layers", &C::numKvSharedLayers),
                        field("query_pre_attn_scalar", &C::queryPreAttnScalar),
                        requiredField("vocab_size_per_layer_input", &C::vocabSizePerLayerInput),
                        field("sliding_window", &C::slidingWindow),
                        requiredField("max_position_embeddings", &C::maxPositionEmbeddings),
                        requiredField("rope_local_base_freq", &C::ropeLocalBaseFreq),
                        requiredField("final_logit_softcapping", &C::finalLogitSoftcapping),
                        field("layer_types", &C::layerTypes),
                        field("activation_sparsity_pattern", &C::activationSparsityPattern),
                        requiredField("hidden_size_per_layer_input", &C::hiddenSizePerLayerInput),
                        requiredField("altup_num_inputs", &C::altupNumInputs),
                        field("altup_coef_clip", &C::altupCoefClip),
                        requiredField("altup_correct_scale", &C::altupCorrectScale),
                        requiredField("altup_active_idx", &C::altupActiveIdx),
                        requiredField("laurel_rank", &C::laurelRank),
                        field("sliding_window_pattern", &C::slidingWindowPattern),
                        field("attention_bias", &C::attentionBias)));
  }

  // Every key from "text_config" when the object has one (top-level keys then ignored), else
  // from the top level. Throws DecodingError: a missing required key, a value of the wrong
  // type.
  static Gemma3nTextConfiguration decode(const JSONValue& json);
  // Flat, never under "text_config"; optional keys only when set.
  JSONValue encode() const;

  // The structural limits the layers need, checked when a model is created: one layer type,
  // sparsity entry and per-layer width (when a list) per layer, shared layers within 0...N,
  // at least one stream and an active stream among them, key/value heads dividing the heads,
  // sizes whose products fit. Throws DecodingError naming the key.
  void checkBuildable() const;

  // The layer types, or the default list when the configuration has none.
  std::vector<std::string> resolvedLayerTypes() const;
  // Without "layer_types" (absent or null) every fifth layer is full, the others slide, as
  // the reference derives them.
  static std::vector<std::string> defaultLayerTypes(int layers);
  // The sliding window the caches and the sliding mask use (4096 for a value below 1).
  int effectiveSlidingWindow() const { return slidingWindow > 0 ? slidingWindow : 4096; }
};

}  // namespace corlith
