// Structural limits of a model configuration, checked while it is decoded: sizes a module tree
// cannot be built with (a zero head count that divides, a negative layer count, a product that
// overflows) are refused as a decoding error naming the key, so a hostile config.json ends as an
// error line and never as a crash or an unbounded allocation. Every family uses these checks.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

namespace corlith::limits {

// Each throws DecodingError::dataCorrupted(key, "<key> must ...").
void requirePositive(const std::string& key, int64_t value);
void requireNonNegative(const std::string& key, int64_t value);
void requireEven(const std::string& key, int64_t value);
// divisor > 0 and dividend % divisor == 0; the message names both keys.
void requireDivides(const std::string& divisorKey, int64_t divisor, const std::string& dividendKey,
                    int64_t dividend);
// Product of non-negative factors, refused (naming key) once it passes INT32_MAX.
int64_t requireProductFits(const std::string& key, std::initializer_list<int64_t> factors);

// The shape every attention-based decoder shares. Optional fields are checked only when set.
struct DecoderShape {
  int64_t vocabularySize = 1;
  int64_t hiddenLayers = 0;
  int64_t hiddenSize = 1;
  int64_t attentionHeads = 1;
  int64_t kvHeads = 1;
  int64_t headDim = 1;
  std::optional<int64_t> intermediateSize;
  // Keys as the family's config.json names them.
  std::string vocabularyKey = "vocab_size";
  std::string layersKey = "num_hidden_layers";
  std::string hiddenKey = "hidden_size";
  std::string headsKey = "num_attention_heads";
  std::string kvHeadsKey = "num_key_value_heads";
  std::string headDimKey = "head_dim";
  std::string intermediateKey = "intermediate_size";
};

// vocab > 0, layers >= 0, hidden > 0, heads > 0, kv heads > 0 dividing heads, head width > 0,
// heads x width, kv heads x width, hidden x intermediate and vocab x hidden within int32.
void checkDecoderShape(const DecoderShape& shape);

}  // namespace corlith::limits
