// The configuration of Baichuan-M1 ("baichuan_m1"): grouped-query attention with a packed
// W_pack projection and a two-tap key/value convolution on every layer, sliding-window
// attention (with its own head counts) on the listed layers.
#pragma once

#include <optional>
#include <tuple>
#include <vector>

#include "models/decoder_fields.h"
#include "runtime/loading/record_decoding.h"

namespace corlith {

// The shared decoder fields and Baichuan-M1's own.
struct BaichuanM1Configuration : DecoderFields {
  BaichuanM1Configuration() {
    ropeTheta = 0;
    tieWordEmbeddings = false;
  }
  int slidingWindow = 0;
  std::vector<int> slidingWindowLayers;
  int convWindow = 0;
  std::optional<int> swaAttentionHeads;
  std::optional<int> swaKvHeads;

  static constexpr DecoderFieldRules decoderRules{.ropeThetaRequired = true,
                                                  .tieWordEmbeddingsRequired = true};
  static constexpr auto codingFields() {
    using C = BaichuanM1Configuration;
    return std::tuple_cat(
        decoderCodingFields<C>(decoderRules),
        std::make_tuple(requiredField("sliding_window", &C::slidingWindow),
                        requiredField("sliding_window_layers", &C::slidingWindowLayers),
                        requiredField("conv_window", &C::convWindow),
                        field("num_swa_attention_heads", &C::swaAttentionHeads),
                        field("num_swa_key_value_heads", &C::swaKvHeads)));
  }

  // Decodes and checks the structural limits (a DecodingError naming the key): each layer's
  // heads dividing hidden_size and its key/value heads dividing its heads, a convolution of at
  // least two taps, a window of at least 1 when a layer slides.
  static BaichuanM1Configuration decode(const JSONValue& json);
  JSONValue encode() const;

  bool isSlidingLayer(int i) const;
  int layerHeads(int i) const {
    return isSlidingLayer(i) && swaAttentionHeads ? *swaAttentionHeads : attentionHeads;
  }
  int layerKvHeads(int i) const { return isSlidingLayer(i) && swaKvHeads ? *swaKvHeads : kvHeads; }
};

}  // namespace corlith
