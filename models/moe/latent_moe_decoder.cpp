/*
 * Runs token ids through an embedding, a stack of pre-norm layers and a final norm, then through
 * an output head. Each layer comes from the makeLayer callback, so a family chooses its attention
 * and whether the feed-forward is dense or expert-based. Mask and caches are handed down from the
 * stack, with one cache per layer or none at all. Two helpers work on weight names: one reads the
 * layer number, the other drops rotary frequency buffers.
 */
#include "models/moe/latent_moe_decoder.h"

#include <mlx/ops.h>

#include <charconv>

#include "platform/error/error.h"
#include "runtime/cache/attention_mask.h"
#include "runtime/cache/kv_cache.h"

namespace corlith {

namespace mx = mlx::core;

bool isExpertLayer(int layer, bool hasRoutedExperts, int64_t firstKDenseReplace,
                   int64_t moeLayerFreq) {
  // The frequency counts from layer 0, not from the first eligible layer: with 3 dense layers and
  // a frequency of 2, layers 4, 6 and 8 qualify but 3 doesn't. Testing for a positive frequency
  // first keeps the modulo from dividing by zero.
  return hasRoutedExperts && layer >= firstKDenseReplace && moeLayerFreq > 0 &&
         layer % moeLayerFreq == 0;
}

SharedExpertMoE::SharedExpertMoE(const SharedExpertMoEOptions& o) {
  registerModule("gate", gate,
                 std::make_shared<moe::ExpertGate>(o.experts, o.hiddenSize, o.correctionBias,
                                                   o.router, o.float32Logits));
  registerModule("switch_mlp", switchMLP,
                 std::make_shared<layers::SwitchGLU>(o.hiddenSize, o.moeIntermediateSize, o.experts,
                                                     o.activationKind));
  if (o.sharedIntermediateSize)
    registerModule("shared_experts", sharedExperts,
                   std::make_shared<GatedMLP>(o.hiddenSize, *o.sharedIntermediateSize, o.sharedBias,
                                              DenseModuleKeys(), o.activationKind));
}

mx::array SharedExpertMoE::operator()(const mx::array& x) const {
  auto [indices, weights] = (*gate)(x);
  // float32 router weights must not promote a half-precision stream.
  auto y = mx::astype(switchMLP->callAndWeightedReduce(x, indices, weights), x.dtype());
  // The shared experts see the same input as the routed ones, and their output is added without
  // any router weight.
  return sharedExperts ? mx::add(y, (*sharedExperts)(x)) : y;
}

LatentDecoderLayer::LatentDecoderLayer(std::shared_ptr<AttentionLayer> attention,
                                       std::shared_ptr<GatedMLP> dense,
                                       std::shared_ptr<SharedExpertMoE> experts, int hiddenSize,
                                       float rmsNormEps) {
  registerModule("self_attn", selfAttn, std::move(attention));
  // Both kinds register under "mlp", so weight names share that prefix. The member left null
  // steers the forward pass, and experts win if both are given.
  if (experts)
    registerModule("mlp", expertMLP, std::move(experts));
  else
    registerModule("mlp", denseMLP, std::move(dense));
  registerModule("input_layernorm", inputLayernorm,
                 std::make_shared<nn::RMSNorm>(hiddenSize, rmsNormEps));
  registerModule("post_attention_layernorm", postAttentionLayernorm,
                 std::make_shared<nn::RMSNorm>(hiddenSize, rmsNormEps));
}

mx::array LatentDecoderLayer::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                         KVCache* cache) const {
  // The residual adds the raw input, not the normed one; only the attention reads the normed copy.
  auto h = mx::add(x, (*selfAttn)((*inputLayernorm)(x), mask, cache));
  auto normed = (*postAttentionLayernorm)(h);
  return mx::add(h, expertMLP ? (*expertMLP)(normed) : (*denseMLP)(normed));
}

LatentDecoderInner::LatentDecoderInner(const LatentDecoderOptions& o) {
  registerModule("embed_tokens", embedTokens,
                 std::make_shared<nn::Embedding>(o.vocabularySize, o.hiddenSize));
  registerModuleList("layers", layers);
  for (int i = 0; i < o.hiddenLayers; ++i) layers.push_back(o.makeLayer(i));
  registerModule("norm", norm, std::make_shared<nn::RMSNorm>(o.hiddenSize, o.rmsNormEps));
}

mx::array LatentDecoderInner::operator()(const mx::array& inputs, const KVCacheList& cache) const {
  // An empty list means running without caches. A shorter list would be indexed past its end in
  // the loop below, while surplus caches are ignored.
  if (!cache.empty() && cache.size() < layers.size())
    fatalError("a cache list must hold one cache per layer: " + std::to_string(cache.size()) +
               " for " + std::to_string(layers.size()) + " layers");
  auto h = (*embedTokens)(inputs);
  // One mask, built from the first layer's cache, serves the whole stack, so the caches must stay
  // at the same position.
  auto mask = createAttentionMask(h, cache.empty() ? nullptr : cache[0].get());
  for (size_t i = 0; i < layers.size(); ++i)
    h = (*layers[i])(h, mask, cache.empty() ? nullptr : cache[i].get());
  return (*norm)(h);
}

LatentMoEModel::LatentMoEModel(const LatentDecoderOptions& o)
    : kvHeads_(static_cast<size_t>(o.hiddenLayers), o.kvHeads) {
  registerModule("model", model, std::make_shared<LatentDecoderInner>(o));
  // When tied, lmHead stays null, and head() then projects with the embedding matrix.
  if (!o.tieWordEmbeddings)
    registerModule("lm_head", lmHead,
                   std::make_shared<nn::Linear>(o.hiddenSize, o.vocabularySize, false));
}

mx::array LatentMoEModel::hiddenStates(const mx::array& inputs, const KVCacheList& cache) {
  return (*model)(inputs, cache);
}

mx::array LatentMoEModel::head(const mx::array& h) const {
  return lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
}

std::vector<nn::ModulePtr> LatentMoEModel::loraLayers() const {
  // Copies the pointers, not the layers, so changes made through the result reach the model
  // itself.
  return std::vector<nn::ModulePtr>(model->layers.begin(), model->layers.end());
}

std::optional<int64_t> decoderLayerIndex(const std::string& name) {
  constexpr std::string_view prefix = "model.layers.";
  if (!name.starts_with(prefix)) return std::nullopt;
  auto rest = std::string_view(name).substr(prefix.size());
  // Without a further dot, find returns npos and substr takes the rest, so "model.layers.12" and
  // "model.layers.12.mlp" both give "12".
  auto piece = rest.substr(0, rest.find('.'));
  int64_t n = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
  // The whole piece must be consumed: "12a" stops at the letter and is refused, as are an empty
  // piece and a number too large for int64.
  if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return n;
}

WeightMap removeRotaryEmbeddingBuffers(WeightMap weights) {
  // The loop header has no increment because erase invalidates the iterator and returns the next
  // one.
  for (auto it = weights.begin(); it != weights.end();)
    it = it->first.find("rotary_emb.inv_freq") != std::string::npos ? weights.erase(it)
                                                                    : std::next(it);
  return weights;
}

}  // namespace corlith
