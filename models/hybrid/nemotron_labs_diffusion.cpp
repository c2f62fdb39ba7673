/*
 * Decodes the model's configuration, builds a pre-norm decoder stack with rotary attention and its
 * own output head, and runs it with a causal mask or with none. The encoder derives the mask, the
 * position offset and the query scale once per pass from the first cache and hands them to every
 * layer, so the caches of one list must advance together. Each attention call then rotates by its
 * own cache's offset and extends that cache. The model class also filters weight names and toggles
 * adapter layers through a remembered list.
 */
#include "models/hybrid/nemotron_labs_diffusion.h"

#include <mlx/ops.h>

#include <cmath>

#include "runtime/adapters/lora_layer.h"
#include "runtime/cache/attention_mask.h"
#include "runtime/cache/attention_with_cache_update.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/loading/configuration_limits.h"
#include "runtime/loading/model_factory_error.h"

namespace corlith::nld {

namespace mx = mlx::core;

NemotronLabsDiffusionConfiguration NemotronLabsDiffusionConfiguration::decode(
    const JSONValue& json) {
  auto c = decodeDecoderRecord<NemotronLabsDiffusionConfiguration>(json);
  // A top-level "rope_theta" is kept as decoded. Without it the base is set to 1e6, and a numeric
  // entry in the map then replaces that.
  if (keyAbsent(json, "rope_theta")) {
    c.ropeTheta = 1000000.0f;
    if (c.ropeParameters)
      if (auto it = c.ropeParameters->find("rope_theta"); it != c.ropeParameters->end())
        if (auto f = it->second.asFloat()) c.ropeTheta = *f;
  }
  limits::requirePositive("vocab_size", c.vocabularySize);
  limits::requireNonNegative("num_hidden_layers", c.hiddenLayers);
  limits::requirePositive("hidden_size", c.hiddenSize);
  // The head count divides the hidden size only when "head_dim" is missing, so zero has to be
  // refused in that case before the head size is resolved below.
  if (!c.headDimensions) limits::requirePositive("num_attention_heads", c.attentionHeads);
  checkDenseShape(c, c.resolvedHeadDimensions(), "head_dim");
  return c;
}

JSONValue NemotronLabsDiffusionConfiguration::encode() const { return encodeRecord(*this); }

float NemotronLabsDiffusionConfiguration::rotaryBase() const {
  // The map wins here even over an explicit top-level "rope_theta"; an absent or non-numeric entry
  // falls back to the field.
  if (ropeParameters && !ropeParameters->empty())
    if (auto it = ropeParameters->find("rope_theta"); it != ropeParameters->end())
      if (auto f = it->second.asFloat()) return *f;
  return ropeTheta;
}

mx::array nlsLlama4AttentionScale(int start, int stop, float beta, int maxPositionEmbeddings) {
  // Positions are absolute, and the floor makes the scale a staircase. With beta 0.1 and a maximum
  // of 16384, positions 0 to 16383 give 1, and position 16384 gives 1 + 0.1 * ln 2, about 1.069.
  auto positions = mx::arange(static_cast<float>(start), static_cast<float>(stop), mx::float32);
  auto scale = mx::add(
      mx::array(1.0f),
      mx::multiply(
          mx::array(beta),
          mx::log(mx::add(mx::array(1.0f),
                          mx::floor(mx::divide(
                              positions, mx::array(static_cast<float>(maxPositionEmbeddings))))))));
  return mx::reshape(scale, {stop - start, 1});
}

// ---------------------------------------------------------------------------------------------
// Network

NemotronLabsDiffusionAttention::NemotronLabsDiffusionAttention(
    const NemotronLabsDiffusionConfiguration& c)
    : nHeads(c.attentionHeads),
      nKVHeads(c.kvHeads),
      headDim(c.resolvedHeadDimensions()),
      scale(std::pow(static_cast<float>(headDim), -0.5f)) {
  // The projected width is heads times head size, which need not equal the hidden size: 32 heads
  // of 128 give 4096 even when the hidden size is 3072. "o_proj" maps back.
  registerModule("q_proj", qProj,
                 std::make_shared<nn::Linear>(c.hiddenSize, nHeads * headDim, c.attentionBias));
  registerModule("k_proj", kProj,
                 std::make_shared<nn::Linear>(c.hiddenSize, nKVHeads * headDim, c.attentionBias));
  registerModule("v_proj", vProj,
                 std::make_shared<nn::Linear>(c.hiddenSize, nKVHeads * headDim, c.attentionBias));
  registerModule("o_proj", oProj,
                 std::make_shared<nn::Linear>(nHeads * headDim, c.hiddenSize, c.attentionBias));
  rope = initializeRope(headDim, c.rotaryBase(), false, c.ropeParameters, c.maxPositionEmbeddings);
}

mx::array NemotronLabsDiffusionAttention::operator()(const mx::array& x, const mx::array& attnScale,
                                                     const AttentionMaskMode& mask,
                                                     KVCache* cache) const {
  const int B = x.shape(0), L = x.shape(1);
  // Heads move ahead of positions, giving [B, heads, L, headDim]; keys and values may have fewer
  // heads than queries.
  auto q = mx::transpose(mx::reshape((*qProj)(x), {B, L, nHeads, -1}), {0, 2, 1, 3});
  auto k = mx::transpose(mx::reshape((*kProj)(x), {B, L, nKVHeads, -1}), {0, 2, 1, 3});
  auto v = mx::transpose(mx::reshape((*vProj)(x), {B, L, nKVHeads, -1}), {0, 2, 1, 3});
  // Both rotations must come before the cache update, which advances the offset they read. Scaling
  // a query multiplies its whole row of attention scores, so keys can stay in the cache unscaled.
  q = mx::multiply(applyRotaryPosition(*rope, q, cache), attnScale);
  k = applyRotaryPosition(*rope, k, cache);
  auto out = attentionWithCacheUpdate(q, k, v, cache, scale, mask);
  return (*oProj)(mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B, L, -1}));
}

NemotronLabsDiffusionDecoderLayer::NemotronLabsDiffusionDecoderLayer(
    const NemotronLabsDiffusionConfiguration& c) {
  registerModule("self_attn", selfAttn, std::make_shared<NemotronLabsDiffusionAttention>(c));
  registerModule("mlp", mlp,
                 std::make_shared<NemotronLabsDiffusionMLP>(c.hiddenSize, c.intermediateSize,
                                                            c.mlpBias, DenseModuleKeys{}));
  registerModule("input_layernorm", inputLayernorm,
                 std::make_shared<nn::RMSNorm>(c.hiddenSize, c.rmsNormEps));
  registerModule("post_attention_layernorm", postAttentionLayernorm,
                 std::make_shared<nn::RMSNorm>(c.hiddenSize, c.rmsNormEps));
}

NemotronLabsDiffusionEncoder::NemotronLabsDiffusionEncoder(
    const NemotronLabsDiffusionConfiguration& c)
    : args_(c) {
  registerModule("embed_tokens", embedTokens,
                 std::make_shared<nn::Embedding>(c.vocabularySize, c.hiddenSize));
  registerModuleList("layers", layers);
  for (int i = 0; i < c.hiddenLayers; ++i)
    layers.push_back(std::make_shared<NemotronLabsDiffusionDecoderLayer>(c));
  registerModule("norm", norm, std::make_shared<nn::RMSNorm>(c.hiddenSize, c.rmsNormEps));
}

mx::array NemotronLabsDiffusionEncoder::operator()(const mx::array& inputs,
                                                   const KVCacheList& cache,
                                                   bool bidirectional) const {
  // An empty list means running without caches. A longer list is accepted and its extra entries
  // are ignored; a shorter one would be indexed past its end in the layer loop.
  if (!cache.empty() && cache.size() < layers.size())
    throw ModelFactoryError::invalidConfiguration(
        "a cache list must hold one cache per layer: " + std::to_string(cache.size()) + " for " +
        std::to_string(layers.size()) + " layers");
  auto h = (*embedTokens)(inputs);
  const int L = h.shape(1);
  KVCache* first = cache.empty() ? nullptr : cache[0].get();
  // With 10 positions cached and L = 4, the scale below covers positions 10 to 13. A null first
  // cache counts as offset 0.
  int offset = first ? first->offset() : 0;
  // Without a mask, each input position attends to everything cached and to the whole input, later
  // positions included.
  AttentionMaskMode mask =
      bidirectional ? AttentionMaskMode::none() : createAttentionMask(h, first);
  std::optional<mx::array> attnScale;
  // The scale applies only when both keys exist and read as numbers; otherwise the queries are
  // multiplied by ones.
  if (args_.ropeParameters && !args_.ropeParameters->empty()) {
    auto beta = args_.ropeParameters->find("llama_4_scaling_beta");
    auto original = args_.ropeParameters->find("original_max_position_embeddings");
    if (beta != args_.ropeParameters->end() && original != args_.ropeParameters->end())
      if (auto b = beta->second.asFloat())
        if (auto m = original->second.asInt())
          attnScale = nlsLlama4AttentionScale(offset, offset + L, *b, static_cast<int>(*m));
  }
  // The cast to the type of the hidden states keeps a float32 scale from promoting the queries of
  // a half-precision model.
  mx::array scale = mx::astype(attnScale ? *attnScale : mx::ones({L, 1}, mx::float32), h.dtype());
  for (size_t i = 0; i < layers.size(); ++i) {
    const auto& layer = *layers[i];
    KVCache* c = cache.empty() ? nullptr : cache[i].get();
    // Each sublayer normalises its own input and adds its result to the unnormalised stream, which
    // is why a final norm follows the loop.
    auto r = mx::add(h, (*layer.selfAttn)((*layer.inputLayernorm)(h), scale, mask, c));
    h = mx::add(r, (*layer.mlp)((*layer.postAttentionLayernorm)(r)));
  }
  return (*norm)(h);
}

// The key/value head count is repeated once per layer: 32 layers with 8 such heads give 32 entries
// of 8.
NemotronLabsDiffusionModel::NemotronLabsDiffusionModel(const NemotronLabsDiffusionConfiguration& c)
    : configuration(c), kvHeads_(static_cast<size_t>(c.hiddenLayers), c.kvHeads) {
  registerModule("encoder", encoder, std::make_shared<NemotronLabsDiffusionEncoder>(c));
  registerModule("diffusion_head", diffusionHead,
                 std::make_shared<nn::Linear>(c.hiddenSize, c.vocabularySize, false));
}

mx::array NemotronLabsDiffusionModel::callAsFunction(const mx::array& inputs,
                                                     const KVCacheList& cache) {
  return (*diffusionHead)((*encoder)(inputs, cache, false));
}

mx::array NemotronLabsDiffusionModel::bidirectionalLogits(const mx::array& inputs) {
  // With no caches, positions start at 0 and nothing is kept, so the input must hold the entire
  // sequence.
  return (*diffusionHead)((*encoder)(inputs, {}, true));
}

mx::array NemotronLabsDiffusionModel::bidirectionalLogits(const mx::array& inputs,
                                                          const KVCacheList& cache) {
  // Running the same block twice without trimming the caches in between would place the second
  // copy after the first.
  return (*diffusionHead)((*encoder)(inputs, cache, true));
}

WeightMap NemotronLabsDiffusionModel::sanitize(WeightMap weights) {
  for (auto it = weights.begin(); it != weights.end();) {
    // The first test matches anywhere in the name, the second only at its start, so
    // "encoder.base_model.x" would stay.
    bool drop = it->first.find("rotary_emb.inv_freq") != std::string::npos ||
                it->first.rfind("base_model.", 0) == 0;
    // erase returns the next valid iterator; advancing the erased one would be undefined.
    it = drop ? weights.erase(it) : std::next(it);
  }
  return weights;
}

std::vector<nn::ModulePtr> NemotronLabsDiffusionModel::loraLayers() const {
  // The copy turns the typed layer pointers into base module pointers; the embedding, the final
  // norm and the head are not offered.
  return std::vector<nn::ModulePtr>(encoder->layers.begin(), encoder->layers.end());
}

void NemotronLabsDiffusionModel::setLoRAEnabledFast(bool enabled) {
  // The module tree is walked on the first call only, and an empty result is remembered too. After
  // adapters are added or replaced, invalidateLoRACache must run first, or the toggle keeps acting
  // on the old modules.
  if (!cachedLoraLayers_) {
    std::vector<nn::ModulePtr> found;
    for (const auto& [name, module] : namedModules())
      if (dynamic_cast<LoRALayer*>(module.get())) found.push_back(module);
    cachedLoraLayers_ = std::move(found);
  }
  // The reference cast cannot fail, since the list holds only modules that passed the pointer cast
  // above.
  for (const auto& module : *cachedLoraLayers_)
    dynamic_cast<LoRALayer&>(*module).setLoRAEnabled(enabled);
}

}  // namespace corlith::nld
