// The OpenELM family ("openelm"): a dense decoder whose layers differ: each has its own query
// and key/value head counts and feed-forward width, derived while decoding from linear
// multiplier ranges and a divisibility rule. Queries, keys and values come from one fused
// projection (head slots in that order), queries and keys are RMS-normed per head, the
// feed-forward is always gated with one fused gate|up projection, and the stack sits under
// "transformer". The weights load unchanged.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "models/dense/dense_feed_forwards.h"
#include "models/dense_transformer.h"
#include "runtime/loading/record_decoding.h"

namespace corlith::openelm {

// The nearest multiple of divisor to v (halves up), at least minValue (divisor when absent),
// raised by one divisor when that falls more than 10 % below v; single precision.
int makeDivisible(float v, int divisor, std::optional<float> minValue = std::nullopt);

// a, a + s, a + 2s, ... (s = (b − a) / (count − 1), each value one fused multiply-add) while
// they stay at or below b, each rounded to two decimals (halves away from zero).
std::vector<float> multiplierSequence(float a, float b, int64_t count);

struct OpenElmConfiguration {
  std::string modelType;
  int headDimensions = 0;
  int numTransformerLayers = 0;
  int modelDim = 0;
  int vocabularySize = 0;
  int ffnDimDivisor = 0;
  std::vector<int> numQueryHeads;  // derived, one per layer
  std::vector<int> kvHeads;        // derived, one per layer
  bool ffnWithGlu = true;          // kept and written back; the feed-forward is always gated
  bool normalizeQkProjections = true;
  bool shareInputOutputLayers = true;
  float rmsNormEps = 1e-6f;
  float ropeTheta = 10000.0f;
  bool ropeTraditional = false;
  int numGqaGroups = 4;
  std::vector<float> ffnMultipliers;  // derived from 0.5 ... 4.0, written as "ffn_multipliers"
  std::vector<float> qkvMultiplier = {0.5f, 1.0f};

  bool operator==(const OpenElmConfiguration&) const = default;

  // The six required keys, then the three flags; "ffn_multipliers" is never read. Throws
  // DecodingError for sizes outside the structural limits.
  static OpenElmConfiguration decode(const JSONValue& json);
  // Ten keys: the six sizes, the derived "ffn_multipliers", the three flags.
  JSONValue encode() const;

  // The feed-forward width of layer i.
  int ffnWidth(int layer) const;
};

// proj_2(silu(g) · u) where proj_1(x) = g | u.
using FeedForwardNetwork = FusedGatedMLP;

using MultiHeadCausalAttention = DenseAttention;
using OpenELMTransformerDecoderLayer = DenseTransformerBlock;
using OpenELMModelInner = DenseModelInner;

DenseTransformerOptions openELMOptions(const OpenElmConfiguration& c);

class OpenELMModel : public DenseTransformerModel {
 public:
  explicit OpenELMModel(const OpenElmConfiguration& configuration);
  std::string typeName() const override { return "OpenELMModel"; }

  const OpenElmConfiguration configuration;
};

}  // namespace corlith::openelm
