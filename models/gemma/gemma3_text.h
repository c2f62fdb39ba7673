// The Gemma 3 text model ("gemma3", "gemma3_text"): sliding-window and global layers as
// "layer_types" lists them (else one global layer every `sliding_window_pattern` layers), each kind
// with its own rotary base and mask; per-head query/key Gemma norms; float16-safe residual sums; an
// embedding factor rounded to the embedding's precision; logits soft-capped when the text model's
// "final_logit_softcapping" is set; window-sized and growing caches; prefill that never takes more
// than one window at a time. The configuration may sit under "text_config" and the weights under
// "language_model." (a checkpoint that holds more than the language model).
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "models/decoder_fields.h"
#include "models/gemma/gemma_blocks.h"
#include "models/llm_model.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/loading/string_or_number.h"

namespace corlith {

// The shared decoder fields, every one with a default, and Gemma 3's own.
struct Gemma3TextConfiguration : DecoderFields {
  Gemma3TextConfiguration() {
    hiddenSize = 1152;
    hiddenLayers = 26;
    intermediateSize = 6912;
    attentionHeads = 4;
    rmsNormEps = 1e-6f;
    vocabularySize = 262144;
    kvHeads = 1;
    ropeTheta = 1000000.0f;  // global layers
  }
  std::string modelType;
  int headDim = 256;
  float ropeLocalBaseFreq = 10000.0f;  // sliding layers
  bool ropeTraditional = false;        // kept for the round trip; the layout is never traditional
  float queryPreAttnScalar = 256.0f;
  int slidingWindow = 512;
  int slidingWindowPattern = 6;
  int maxPositionEmbeddings = 32768;
  // "sliding_attention" / "full_attention" per layer; when present it decides, whatever
  // sliding_window_pattern says (transformers' "_sliding_window_pattern" is never read back).
  std::optional<std::vector<std::string>> layerTypes;
  // Null or absent: no cap. The final cap is the text model's: a checkpoint of the whole
  // multimodal model ("text_config") is not capped, whatever its text record says.
  std::optional<float> finalLogitSoftcapping;
  std::optional<bool> attentionBias;  // absent: no biases
  // True makes an encoder (every token sees every other): refused.
  std::optional<bool> useBidirectionalAttention;
  std::optional<std::string> hiddenActivation;  // absent: the tanh GELU

  gemma::GemmaActivation activation() const;

  bool operator==(const Gemma3TextConfiguration&) const = default;

  static constexpr DecoderFieldRules decoderRules{.rmsNormEpsOptional = true,
                                                  .vocabularySizeOptional = true,
                                                  .sizesOptional = true,
                                                  .tieWordEmbeddingsWrittenWhenChanged = true};
  static constexpr auto codingFields() {
    using C = Gemma3TextConfiguration;
    return std::tuple_cat(
        std::make_tuple(requiredField("model_type", &C::modelType)),
        decoderCodingFields<C>(decoderRules),
        std::make_tuple(field("head_dim", &C::headDim),
                        field("rope_local_base_freq", &C::ropeLocalBaseFreq),
                        field("rope_traditional", &C::ropeTraditional),
                        field("query_pre_attn_scalar", &C::queryPreAttnScalar),
                        field("sliding_window", &C::slidingWindow),
                        field("sliding_window_pattern", &C::slidingWindowPattern),
                        field("max_position_embeddings", &C::maxPositionEmbeddings),
                        field("layer_types", &C::layerTypes),
                        field("final_logit_softcapping", &C::finalLogitSoftcapping),
                        field("attention_bias", &C::attentionBias),
                        field("use_bidirectional_attention", &C::useBidirectionalAttention),
                        field("hidden_activation", &C::hiddenActivation)));
  }

  // The whole config.json: every field from "text_config" when present (top-level keys then
  // ignored), else from the top level. Throws DecodingError (a missing "model_type", wrong
  // types, sizes the model cannot be built with).
  static Gemma3TextConfiguration decode(const JSONValue& json);
  // Flat, never under "text_config".
  JSONValue encode() const;

  // Layer i attends globally when layer_types says "full_attention", without a list when
  // (i + 1) mod pattern = 0.
  bool isGlobalLayer(int layer) const {
    if (layerTypes) return (*layerTypes)[layer] == "full_attention";
    return (layer + 1) % slidingWindowPattern == 0;
  }
  // The first layer of each kind (its cache gives that kind's mask); -1 when there is none.
  int firstLayer(bool global) const;
};

class Gemma3TextModel : public LLMModel {
 public:
  // Throws ModelFactoryError::invalidConfiguration for rope settings no rotary layer exists for.
  explicit Gemma3TextModel(const Gemma3TextConfiguration& configuration);
  std::string typeName() const override { return "Gemma3TextModel"; }

  using LLMModel::callAsFunction;
  using LLMModel::prepare;
  // Logits [B, L, vocabularySize].
  mlx::core::array callAsFunction(const mlx::core::array& inputs,
                                  const KVCacheList& cache) override;
  // Final hidden states of the decoder stack, without the output head.
  mlx::core::array hiddenStates(const mlx::core::array& inputs, const KVCacheList& cache) const;

  // Global layers: the attention cache (a growing one grows in steps of 1024); sliding layers:
  // a rotating cache of the window. Throws KVCacheConfigurationError.
  KVCacheList newCache(const GenerateParameters* parameters) override;
  // Chunks of at most `sliding_window` tokens (128 by default), leaving the last token; an empty
  // prompt is a notice and an empty result.
  PrepareResult prepare(const LMInput& input, const KVCacheList& cache,
                        const std::optional<LMOutput::State>& state,
                        const PrefillParameters& prefill) override;
  // Keeps only the "language_model." subtree when there is one, cuts the embedding and head to
  // the vocabulary, and ties the head to the embedding when the checkpoint has none (unless
  // "tie_word_embeddings" is false).
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;

  std::vector<nn::ModulePtr> loraLayers() const override;
  int vocabularySize() const { return configuration.vocabularySize; }

  const Gemma3TextConfiguration configuration;
  std::shared_ptr<gemma::GemmaModelInner> model;
  std::shared_ptr<nn::Linear> lmHead;
};

}  // namespace corlith
