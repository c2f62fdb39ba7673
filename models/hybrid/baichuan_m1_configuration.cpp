/*
 * Turns a JSON record into a Baichuan-M1 configuration and refuses one whose head counts,
 * key/value heads or convolution window do not fit together. decode reads the fields first and
 * then checks them; the sliding layers' own head counts are checked only if isSlidingLayer finds
 * such a layer in the stack.
 */
#include "models/hybrid/baichuan_m1_configuration.h"

#include <algorithm>

#include "models/dense_transformer.h"
#include "runtime/loading/configuration_limits.h"

namespace corlith {

BaichuanM1Configuration BaichuanM1Configuration::decode(const JSONValue& json) {
  auto c = decodeDecoderRecord<BaichuanM1Configuration>(json);
  // Has to come first: the next check already divides by this count.
  limits::requirePositive("num_attention_heads", c.attentionHeads);
  // The rotary width is checked once the heads are known to tile hidden_size.
  checkDenseShape(c, c.hiddenSize / c.attentionHeads, "hidden_size", {.rotatesWholeHead = false});
  // The packed projection's query part is hidden_size wide: the heads must tile it.
  limits::requireDivides("num_attention_heads", c.attentionHeads, "hidden_size", c.hiddenSize);
  limits::requireEven("hidden_size", c.hiddenSize / c.attentionHeads);
  limits::requirePositive("conv_window", c.convWindow);
  if (c.convWindow < 2)
    throw DecodingError::dataCorrupted(
        "conv_window", "conv_window must be at least 2; received " + std::to_string(c.convWindow));
  bool slides = false;
  // Only indices below num_hidden_layers count, so a list naming just layers outside the stack
  // skips the sliding checks.
  for (int i = 0; i < c.hiddenLayers; ++i) slides = slides || c.isSlidingLayer(i);
  if (slides) {
    limits::requirePositive("sliding_window", c.slidingWindow);
    if (c.swaAttentionHeads) {
      limits::requireDivides("num_swa_attention_heads", *c.swaAttentionHeads, "hidden_size",
                             c.hiddenSize);
      limits::requireEven("hidden_size", c.hiddenSize / *c.swaAttentionHeads);
    }
    // Each override falls back on its own. With hidden_size 3072, 32 heads, 8 key/value heads and
    // 12 sliding heads, 8 is tested against 12 and refused, although it divides 32.
    const int heads = c.swaAttentionHeads.value_or(c.attentionHeads);
    const int kv = c.swaKvHeads.value_or(c.kvHeads);
    limits::requireDivides(c.swaKvHeads ? "num_swa_key_value_heads" : "num_key_value_heads", kv,
                           c.swaAttentionHeads ? "num_swa_attention_heads" : "num_attention_heads",
                           heads);
    limits::requireProductFits(c.swaKvHeads ? "num_swa_key_value_heads" : "num_key_value_heads",
                               {kv, c.convWindow});
  }
  limits::requireProductFits("num_key_value_heads", {c.kvHeads, c.convWindow});
  return c;
}

JSONValue BaichuanM1Configuration::encode() const { return encodeRecord(*this); }

bool BaichuanM1Configuration::isSlidingLayer(int i) const {
  return std::find(slidingWindowLayers.begin(), slidingWindowLayers.end(), i) !=
         slidingWindowLayers.end();
}

}  // namespace corlith
