/*
 * Decodes and checks the size record, derives the feed-forward width and assembles options for the
 * shared dense decoder. The limit check and the MLP take that width from the same function, so
 * they agree on it. Normalisation sits inside the sublayers, which is why the options pair that
 * setting with a factory for an MLP carrying its own norm.
 */
#include "models/dense/lille130m.h"

#include <algorithm>
#include <cmath>

namespace corlith::lille130m {

namespace mx = mlx::core;

Lille130mConfiguration Lille130mConfiguration::decode(const JSONValue& json) {
  auto c = decodeFields<Lille130mConfiguration>(json);
  limits::checkDecoderShape({.vocabularySize = c.vocabularySize,
                             .hiddenLayers = c.hiddenLayers,
                             .hiddenSize = c.hiddenSize,
                             .attentionHeads = c.attentionHeads,
                             .kvHeads = c.kvHeads,
                             .headDim = c.headDim(),
                             .intermediateSize = feedForwardWidth(c.hiddenSize),
                             .layersKey = "n_layer",
                             .hiddenKey = "n_embd",
                             .headsKey = "n_head",
                             .kvHeadsKey = "n_kv_heads",
                             .headDimKey = "n_embd",
                             .intermediateKey = "n_embd"});
  // The rotation covers the whole head.
  limits::requireEven("n_embd", c.headDim());
  // Bounds the element count of the fused qkv weight: one query width per head plus a key and a
  // value width per key-value head, times the hidden size. With n_embd 640, 10 heads and 5
  // key-value heads that is (10 + 10) · 64 · 640 = 819200.
  limits::requireProductFits(
      "n_embd", {c.attentionHeads + 2 * int64_t{c.kvHeads}, c.headDim(), c.hiddenSize});
  return c;
}

JSONValue Lille130mConfiguration::encode() const { return encodeRecord(*this); }

// For hidden size 640, 5120 / 3 truncates to 1706, 1706 / 256 is about 6.66 and rounds to 7,
// giving 1792. A hidden size of 32 rounds to 0 multiples, so the lower bound makes the width 1.
int Lille130mConfiguration::feedForwardWidth(int hiddenSize) {
  int64_t q = (8 * static_cast<int64_t>(hiddenSize)) / 3;
  float r = std::round(static_cast<float>(q) / 256.0f);
  return static_cast<int>(std::max(1.0f, 256.0f * r));
}

Lille130mMLP::Lille130mMLP(int dimensions, int hiddenDimensions, float eps)
    : GatedMLP(dimensions, hiddenDimensions, false) {
  registerModule("norm", norm, std::make_shared<nn::RMSNorm>(dimensions, eps));
}

mx::array Lille130mMLP::operator()(const mx::array& x) const {
  return GatedMLP::operator()((*norm)(x));
}

DenseTransformerOptions lille130mOptions(const Lille130mConfiguration& c) {
  DenseTransformerOptions o;
  o.hiddenSize = c.hiddenSize;
  o.hiddenLayers = c.hiddenLayers;
  o.intermediateSize = Lille130mConfiguration::feedForwardWidth(c.hiddenSize);
  o.attentionHeads = c.attentionHeads;
  o.kvHeads = c.kvHeads;
  o.headDim = c.headDim();
  o.vocabularySize = c.vocabularySize;
  o.rmsNormEps = c.layerNormEps;
  // Goes together with makeMLP below: without that factory the feed-forward input would not be
  // normalised.
  o.blockNorms = DenseBlockNorms::inSublayers;
  o.qkvProjection = QKVProjection::fused;
  o.keys.model = "transformer";
  o.keys.embedTokens = "tok_embeddings";
  o.keys.selfAttn = "attention";
  o.keys.mlp = "feed_forward";
  o.keys.oProj = "out_proj";
  // One rotary layer is built here and shared by the decoder layers, since its settings do not
  // depend on the layer index.
  auto rope = std::make_shared<RoPE>(o.headDim, true, c.ropeTheta, 1.0f);
  o.makeRope = [rope](int) { return rope; };
  o.makeMLP = [e = c.hiddenSize, f = o.intermediateSize, eps = c.layerNormEps] {
    return std::make_shared<Lille130mMLP>(e, f, eps);
  };
  return o;
}

Lille130mModel::Lille130mModel(const Lille130mConfiguration& configuration)
    : DenseTransformerModel(lille130mOptions(configuration)), configuration(configuration) {}

WeightMap Lille130mModel::sanitize(WeightMap weights) {
  for (auto it = weights.begin(); it != weights.end();)
    it = it->first.find("rotary_emb") != std::string::npos ? weights.erase(it) : std::next(it);
  // The constant true, not the record's flag, makes the filter treat the head as tied.
  return filterLMHeadWeights(std::move(weights), true);
}

}  // namespace corlith::lille130m
