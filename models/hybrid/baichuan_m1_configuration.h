// The configuration of Baichuan-M1 ("baichuan_m1"): grouped-query attention with a packed
// W_pack projection and a two-tap key/value convolution on every layer, sliding-window
// attention (with its own head counts) on the listed layers.
#pragma once

#include <optional>
#include <tuple>
#include <vector>

#include "runtime/loading/record_decoding.h"

namespace corlith {

struct BaichuanM1Configuration {
  int vocabularySize = 0;
  int hiddenSize = 0;
  int intermediateSize = 0;
  int hiddenLayers = 0;
  int attentionHeads = 0;
  int kvHeads = 0;
  float ropeTheta = 0;
  int slidingWindow = 0;
  std::vector<int> slidingWindowLayers;
  int convWindow = 0;
  float rmsNormEps = 0;
  std::optional<int> swaAttentionHeads;
  std::optional<int> swaKvHeads;
  bool tieWordEmbeddings = false;

  static constexpr auto codingFields() {
    using C = BaichuanM1Configuration;
    return std::make_tuple(
        requiredField("vocab_size", &C::vocabularySize), requiredField("hidden_size", &C::hiddenSize),
        requiredField("intermediate_size", &C::intermediateSize),
        requiredField("num_hidden_layers", &C::hiddenLayers),
        requiredField("num_attention_heads", &C::attentionHeads),
        requiredField("num_key_value_heads", &C::kvHeads), requiredField("rope_theta", &C::ropeTheta),
        requiredField("sliding_window", &C::slidingWindow),
        requiredField("sliding_window_layers", &C::slidingWindowLayers),
        requiredField("conv_window", &C::convWindow), requiredField("rms_norm_eps", &C::rmsNormEps),
        field("num_swa_attention_heads", &C::swaAttentionHeads),
        field("num_swa_key_value_heads", &C::swaKvHeads),
        requiredField("tie_word_embeddings", &C::tieWordEmbeddings));
  }

  // Decodes and checks the structural limits (a DecodingError naming the key): each layer's
  // heads dividing hidden_size and its key/value heads dividing its heads, a convolution of at
  // least two taps, a window of at least 1 when a layer slides.
  static BaichuanM1Configuration decode(const JSONValue& json);
  JSONValue encode() const;

  bool isSlidingLayer(int i) const;
  int layerHeads(int i) const { return isSlidingLayer(i) && swaAttentionHeads ? *swaAttentionHeads : attentionHeads; }
  int layerKvHeads(int i) const { return isSlidingLayer(i) && swaKvHeads ? *swaKvHeads : kvHeads; }
};

}  // namespace corlith
