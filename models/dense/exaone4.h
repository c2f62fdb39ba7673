// The Exaone 4 family ("exaone4"): post-norm blocks (no input norm), per-head query/key norms
// before the rotation, and, with a "sliding_window_pattern", local layers ("L": a sliding window,
// rotary positions, a rotating cache) and global layers (any other letter: every position, no
// positional signal at all). The pattern is a string of letters or, as transformers writes it,
// an integer n (n - 1 local layers, then a global one; 0, written with a null window: none
// local); a "layer_types" list decides over either. Without a pattern or list every layer is
// global with rotary positions, and so is every layer when "sliding_window" is null: the
// reference rotates all layers of a model without a window, whatever their kind.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "models/decoder_fields.h"
#include "models/dense_transformer.h"
#include "runtime/cache/mixed_attention_layers.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/loading/string_or_number.h"

namespace corlith::exaone4 {

// The shared decoder fields and EXAONE 4's own.
struct Exaone4Configuration : DecoderFields {
  Exaone4Configuration() {
    ropeTheta = 10000.0f;
    tieWordEmbeddings = false;
  }
  int maxPositionEmbeddings = 0;
  int headDim = 0;
  std::optional<int64_t> slidingWindow;
  std::optional<StringOrNumber> slidingWindowPattern;
  std::optional<std::vector<std::string>> layerTypes;
  // Not coded: "sliding_window" present and null (absent leaves the global layers unrotated).
  bool slidingWindowNull = false;

  std::optional<nn::ActivationKind> hiddenAct;  // the MLP's; absent: silu

  bool operator==(const Exaone4Configuration&) const = default;

  static constexpr DecoderFieldRules decoderRules{.tieWordEmbeddingsRequired = true};
  static constexpr auto codingFields() {
    using C = Exaone4Configuration;
    return std::tuple_cat(
        decoderCodingFields<C>(decoderRules),
        std::make_tuple(requiredField("max_position_embeddings", &C::maxPositionEmbeddings),
                        field("head_dim", &C::headDim), field("sliding_window", &C::slidingWindow),
                        field("sliding_window_pattern", &C::slidingWindowPattern),
                        field("layer_types", &C::layerTypes), field("hidden_act", &C::hiddenAct)));
  }

  // Without "head_dim" the width is hidden_size / num_attention_heads. Refuses an empty pattern, a
  // negative count, a list of the wrong length or an unknown kind.
  static Exaone4Configuration decode(const JSONValue& json);
  JSONValue encode() const;

  // Layer i is local when layer_types says "sliding_attention", else when the pattern's
  // character at i mod its length is "L".
  bool isLocal(int layer) const;
  bool patterned() const { return slidingWindowPattern || layerTypes; }
  // Every layer rotates, except the global layers of a patterned stack with a window.
  bool usesRope(int layer) const { return slidingWindowNull || !patterned() || isLocal(layer); }
  MixedAttentionLayers attentionLayers() const;
};

using Exaone4Attention = DenseAttention;
using Exaone4MLP = GatedMLP;
using Exaone4TransformerBlock = DenseTransformerBlock;
using Exaone4ModelInner = DenseModelInner;

DenseTransformerOptions exaone4Options(const Exaone4Configuration& c);

class Exaone4Model : public DenseTransformerModel {
 public:
  explicit Exaone4Model(const Exaone4Configuration& configuration);
  std::string typeName() const override { return "Exaone4Model"; }

  // Rotating caches of the window for local layers (when there is a window).
  KVCacheList newCache(const GenerateParameters* parameters) override;

  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;

  const Exaone4Configuration configuration;
};

}  // namespace corlith::exaone4
