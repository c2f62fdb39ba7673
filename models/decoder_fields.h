// The decoder settings the dense and expert families state under the same keys, read by one
// list: a family's record derives from `DecoderFields` (or `DecoderFields64`), lists
// `decoderCodingFields<Family>(Family::decoderRules)` with its own fields, decodes through
// `decodeDecoderRecord`, and sets its own defaults where the reference's differ (in its
// constructor), so that what is read, required and defaulted for these keys is written once.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>

#include "runtime/layers/rope.h"
#include "runtime/loading/record_decoding.h"

namespace corlith {

// `Size` is the sizes' type (64-bit for the records that read them so); `RopeScaling` the
// type "rope_scaling" reads into (factor arrays for the long-context families); `Width` the
// type of "intermediate_size" (a width per layer for the families that allow one).
template <class Size, class RopeScaling = RoPEScalingConfig, class Width = Size>
struct BasicDecoderFields {
  Size hiddenSize = 0;                     // "hidden_size"
  Size hiddenLayers = 0;                   // "num_hidden_layers"
  Width intermediateSize{};                // "intermediate_size"
  Size attentionHeads = 0;                 // "num_attention_heads"
  Size kvHeads = 0;                        // "num_key_value_heads"
  float rmsNormEps = 0;                    // "rms_norm_eps"
  Size vocabularySize = 0;                 // "vocab_size"
  float ropeTheta = 10000.0f;              // "rope_theta"
  std::optional<RopeScaling> ropeScaling;  // "rope_scaling"
  bool tieWordEmbeddings = true;           // "tie_word_embeddings"

  bool operator==(const BasicDecoderFields&) const = default;
};
using DecoderFields = BasicDecoderFields<int>;
using DecoderFields64 = BasicDecoderFields<int64_t>;

// Where the families read the shared keys differently.
struct DecoderFieldRules {
  // An absent or null "num_key_value_heads" is the attention heads' count (as the reference
  // reads it); otherwise the key is required.
  bool kvHeadsDefaultToHeads = false;
  // Records whose loader refuses a folder without these keys.
  bool ropeThetaRequired = false;
  bool tieWordEmbeddingsRequired = false;
  // Records whose reference gives "rms_norm_eps" a default: an absent or null key keeps the
  // record's value.
  bool rmsNormEpsOptional = false;
  // Likewise for "vocab_size".
  bool vocabularySizeOptional = false;
  // The key of the norm epsilon (`rmsNormEps`), for families whose norms state it otherwise.
  std::string_view normEpsKey = "rms_norm_eps";
  // Records that take their layer count from another key when "num_hidden_layers" is absent.
  bool hiddenLayersOptional = false;
  // Likewise for "intermediate_size" (a family that then sets the width from other keys).
  bool intermediateSizeOptional = false;
  // Records whose reference gives every size a default: each of the five sizes above
  // (hidden, layers, intermediate, heads, key/value heads) keeps the record's value when absent
  // (kvHeadsDefaultToHeads still applies to "num_key_value_heads").
  bool sizesOptional = false;
  // Records that write "rope_theta" / "tie_word_embeddings" back only when the value is not
  // the record's default (an absent key reads back the same), through encodeDecoderRecord.
  bool ropeThetaWrittenWhenChanged = false;
  bool tieWordEmbeddingsWrittenWhenChanged = false;
};

// The shared keys of record `C` (derived from DecoderFields or DecoderFields64): the sizes,
// "rms_norm_eps" and "vocab_size" required (unless the rules make them optional), the rotary
// base, scaling and tie flag keeping C's defaults unless the rules require them.
template <class C>
constexpr auto decoderCodingFields(DecoderFieldRules rules = {}) {
  using Size = decltype(C::hiddenSize);
  return std::make_tuple(
      CodingField<C, Size>{"hidden_size", &C::hiddenSize, !rules.sizesOptional},
      CodingField<C, Size>{"num_hidden_layers", &C::hiddenLayers,
                           !rules.hiddenLayersOptional && !rules.sizesOptional},
      CodingField<C, decltype(C::intermediateSize)>{
          "intermediate_size", &C::intermediateSize,
          !rules.intermediateSizeOptional && !rules.sizesOptional},
      CodingField<C, Size>{"num_attention_heads", &C::attentionHeads, !rules.sizesOptional},
      CodingField<C, Size>{"num_key_value_heads", &C::kvHeads,
                           !rules.kvHeadsDefaultToHeads && !rules.sizesOptional},
      CodingField<C, float>{rules.normEpsKey, &C::rmsNormEps, !rules.rmsNormEpsOptional},
      CodingField<C, Size>{"vocab_size", &C::vocabularySize, !rules.vocabularySizeOptional},
      CodingField<C, float>{"rope_theta", &C::ropeTheta, rules.ropeThetaRequired},
      CodingField<C, decltype(C::ropeScaling)>{"rope_scaling", &C::ropeScaling, false},
      CodingField<C, bool>{"tie_word_embeddings", &C::tieWordEmbeddings,
                           rules.tieWordEmbeddingsRequired});
}

// Record `C` read by its list (decodeFields), then the shared defaults that follow from other
// keys (`C::decoderRules`).
template <class C>
C decodeDecoderRecord(const JSONValue& json, const std::string& path = "") {
  C c = decodeFields<C>(json, path);
  if constexpr (C::decoderRules.kvHeadsDefaultToHeads) {
    const JSONValue* kv = json.asObject().find("num_key_value_heads");
    if (!kv || kv->isNull()) c.kvHeads = c.attentionHeads;
  }
  return c;
}

// Record `C` written by its list, less the shared keys `C::decoderRules` writes only when
// changed.
template <class C>
JSONValue encodeDecoderRecord(const C& c) {
  JSONValue out = encodeRecord(c);
  const C defaults{};
  if (C::decoderRules.ropeThetaWrittenWhenChanged && c.ropeTheta == defaults.ropeTheta)
    out.mutableObject().erase("rope_theta");
  if (C::decoderRules.tieWordEmbeddingsWrittenWhenChanged &&
      c.tieWordEmbeddings == defaults.tieWordEmbeddings)
    out.mutableObject().erase("tie_word_embeddings");
  return out;
}

}  // namespace corlith
