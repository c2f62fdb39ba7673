#include "models/dense_transformer.h"

#include <cmath>

#include <mlx/ops.h>

#include "platform/error/error.h"
#include "runtime/cache/attention_mask.h"
#include "runtime/cache/attention_with_cache_update.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/nn/activations.h"

namespace corlith {

namespace mx = mlx::core;

DenseAttention::DenseAttention(const DenseTransformerOptions& o)
    : heads(o.attentionHeads),
      kvHeads(o.kvHeads),
      headDim(o.headDim),
      scale(std::pow(static_cast<float>(o.headDim), -0.5f)) {
  registerModule("q_proj", qProj, std::make_shared<nn::Linear>(o.hiddenSize, heads * headDim, o.qkvBias));
  registerModule("k_proj", kProj, std::make_shared<nn::Linear>(o.hiddenSize, kvHeads * headDim, o.qkvBias));
  registerModule("v_proj", vProj, std::make_shared<nn::Linear>(o.hiddenSize, kvHeads * headDim, o.qkvBias));
  registerModule("o_proj", oProj, std::make_shared<nn::Linear>(heads * headDim, o.hiddenSize, o.oBias));
  if (o.qkNorm) {
    registerModule("q_norm", qNorm, std::make_shared<nn::RMSNorm>(headDim, o.rmsNormEps));
    registerModule("k_norm", kNorm, std::make_shared<nn::RMSNorm>(headDim, o.rmsNormEps));
  }
  registerModule("rope", rope, o.makeRope());
}

mx::array DenseAttention::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  const int B = x.shape(0), L = x.shape(1);
  auto q = mx::reshape((*qProj)(x), {B, L, heads, -1});
  auto k = mx::reshape((*kProj)(x), {B, L, kvHeads, -1});
  auto v = mx::reshape((*vProj)(x), {B, L, kvHeads, -1});
  if (qNorm) {
    q = (*qNorm)(q);
    k = (*kNorm)(k);
  }
  q = mx::transpose(q, {0, 2, 1, 3});
  k = mx::transpose(k, {0, 2, 1, 3});
  v = mx::transpose(v, {0, 2, 1, 3});
  q = applyRotaryPosition(*rope, q, cache);
  k = applyRotaryPosition(*rope, k, cache);
  auto out = attentionWithCacheUpdate(q, k, v, cache, scale, mask);
  out = mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B, L, -1});
  return (*oProj)(out);
}

GatedMLP::GatedMLP(int dimensions, int hiddenDimensions, bool bias) {
  registerModule("gate_proj", gateProj, std::make_shared<nn::Linear>(dimensions, hiddenDimensions, bias));
  registerModule("down_proj", downProj, std::make_shared<nn::Linear>(hiddenDimensions, dimensions, bias));
  registerModule("up_proj", upProj, std::make_shared<nn::Linear>(dimensions, hiddenDimensions, bias));
}

mx::array GatedMLP::operator()(const mx::array& x) const {
  return (*downProj)(mx::multiply(nn::silu((*gateProj)(x)), (*upProj)(x)));
}

DenseTransformerBlock::DenseTransformerBlock(const DenseTransformerOptions& o) {
  registerModule("self_attn", selfAttn, std::make_shared<DenseAttention>(o));
  registerModule("mlp", mlp, std::make_shared<GatedMLP>(o.hiddenSize, o.intermediateSize, o.mlpBias));
  registerModule("input_layernorm", inputLayernorm, std::make_shared<nn::RMSNorm>(o.hiddenSize, o.rmsNormEps));
  registerModule("post_attention_layernorm", postAttentionLayernorm,
                 std::make_shared<nn::RMSNorm>(o.hiddenSize, o.rmsNormEps));
}

mx::array DenseTransformerBlock::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                            KVCache* cache) const {
  auto h = mx::add(x, (*selfAttn)((*inputLayernorm)(x), mask, cache));
  return mx::add(h, (*mlp)((*postAttentionLayernorm)(h)));
}

DenseModelInner::DenseModelInner(const DenseTransformerOptions& o) {
  registerModule("embed_tokens", embedTokens, std::make_shared<nn::Embedding>(o.vocabularySize, o.hiddenSize));
  registerModuleList("layers", layers);
  for (int i = 0; i < o.hiddenLayers; ++i) layers.push_back(std::make_shared<DenseTransformerBlock>(o));
  registerModule("norm", norm, std::make_shared<nn::RMSNorm>(o.hiddenSize, o.rmsNormEps));
}

mx::array DenseModelInner::operator()(const mx::array& inputs, const KVCacheList& cache) const {
  if (!cache.empty() && cache.size() < layers.size())
    fatalError("a cache list must hold one cache per layer: " + std::to_string(cache.size()) + " for " +
               std::to_string(layers.size()) + " layers");
  auto h = (*embedTokens)(inputs);
  auto mask = createAttentionMask(h, cache.empty() ? nullptr : cache[0].get());
  for (size_t i = 0; i < layers.size(); ++i)
    h = (*layers[i])(h, mask, cache.empty() ? nullptr : cache[i].get());
  return (*norm)(h);
}

DenseTransformerModel::DenseTransformerModel(const DenseTransformerOptions& o)
    : vocabularySize_(o.vocabularySize), kvHeads_(static_cast<size_t>(o.hiddenLayers), o.kvHeads) {
  registerModule("model", model, std::make_shared<DenseModelInner>(o));
  if (!o.tieWordEmbeddings)
    registerModule("lm_head", lmHead, std::make_shared<nn::Linear>(o.hiddenSize, o.vocabularySize, false));
}

mx::array DenseTransformerModel::callAsFunction(const mx::array& inputs, const KVCacheList& cache) {
  auto h = (*model)(inputs, cache);
  return lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
}

std::vector<nn::ModulePtr> DenseTransformerModel::loraLayers() const {
  return std::vector<nn::ModulePtr>(model->layers.begin(), model->layers.end());
}

WeightMap removeRotaryInverseFrequencies(WeightMap weights) {
  for (auto it = weights.begin(); it != weights.end();)
    it = it->first.find("self_attn.rotary_emb.inv_freq") != std::string::npos ? weights.erase(it)
                                                                                : std::next(it);
  return weights;
}

}  // namespace corlith
