/*
 * Runs a decoder whose layers mix a sliding attention window with attention over the whole past.
 * Decoding checks the configuration, and its isGlobalLayer then picks each layer's rotary base,
 * mask and cache, which have to agree on the layer's kind. Prefill runs hiddenStates to fill the
 * caches; callAsFunction adds the output head and the optional cap to the same pass. Checkpoint
 * weights go through sanitize before they are loaded, because the modules registered here expect
 * flat key names, a table of exactly the vocabulary's rows and a separate head.
 */
#include "models/gemma/gemma3_text.h"

#include <mlx/ops.h>

#include <cmath>
#include <cstring>

#include "models/dense_transformer.h"  // checkLayerTypes
#include "models/gemma/gemma_prompt_preparation.h"
#include "runtime/cache/attention_mask.h"
#include "runtime/cache/kv_cache_factories.h"
#include "runtime/cache/kv_cache_simple.h"
#include "runtime/generation/generate_parameters.h"
#include "runtime/loading/configuration_limits.h"
#include "runtime/nn/soft_cap.h"

namespace corlith {

namespace mx = mlx::core;

Gemma3TextConfiguration Gemma3TextConfiguration::decode(const JSONValue& json) {
  const JSONValue* nested = json.isObject() ? json.asObject().find("text_config") : nullptr;
  // A null "text_config" counts as absent, so the top level is read instead.
  const bool useNested = nested && !nested->isNull();
  auto c = decodeDecoderRecord<Gemma3TextConfiguration>(useNested ? *nested : json,
                                                        useNested ? "text_config" : "");
  if (useNested) c.finalLogitSoftcapping.reset();
  const std::string prefix = useNested ? "text_config." : "";
  gemma::checkGemmaShape(c, c.headDim, prefix);
  // Called only for its throw: an unknown name fails here under its full key, not later when
  // activation() is asked for while the layers are built.
  if (c.hiddenActivation)
    gemma::gemmaActivationNamed(prefix + "hidden_activation", *c.hiddenActivation);
  // isGlobalLayer takes a remainder by this number, so zero would divide by zero. It is checked
  // even when a layer list makes it irrelevant.
  limits::requirePositive(prefix + "sliding_window_pattern", c.slidingWindowPattern);
  if (c.useBidirectionalAttention.value_or(false))
    throw DecodingError::dataCorrupted(
        prefix + "use_bidirectional_attention",
        prefix +
            "use_bidirectional_attention: true (attention over the whole input, an encoder's) "
            "is not supported by a causal text model");
  // isGlobalLayer indexes the list without a bounds check, so the list has to be checked against
  // the layer count before anything uses it.
  checkLayerTypes(c.layerTypes, c.hiddenLayers, prefix);
  // Fewer layers than the pattern are all sliding, as the reference derives them.
  return c;
}

JSONValue Gemma3TextConfiguration::encode() const { return encodeDecoderRecord(*this); }

gemma::GemmaActivation Gemma3TextConfiguration::activation() const {
  if (!hiddenActivation) return gemma::GemmaActivation::geluApproximate;
  return gemma::gemmaActivationNamed("hidden_activation", *hiddenActivation);
}

// With 26 layers, a pattern of 6 and no list, the global layers are 5, 11, 17 and 23, so true
// gives 5 and false gives 0. With only four layers true gives -1, which callers must not use as an
// index.
int Gemma3TextConfiguration::firstLayer(bool global) const {
  for (int i = 0; i < hiddenLayers; ++i)
    if (isGlobalLayer(i) == global) return i;
  return -1;
}

namespace {

std::vector<gemma::GemmaLayerOptions> gemma3Layers(const Gemma3TextConfiguration& c) {
  gemma::GemmaLayerOptions o;
  // The score scale comes from the configured scalar, not from headDim: 256 gives 256^-0.5 =
  // 0.0625.
  o.attention = {.hiddenSize = c.hiddenSize,
                 .heads = c.attentionHeads,
                 .kvHeads = c.kvHeads,
                 .headDim = c.headDim,
                 .scale = std::pow(c.queryPreAttnScalar, -0.5f),
                 .rmsNormEps = c.rmsNormEps,
                 .qkNorm = true,
                 .bias = c.attentionBias.value_or(false)};
  o.intermediateSize = c.intermediateSize;
  o.activation = c.activation();
  o.sandwichNorms = true;
  o.clipResidual = true;
  // Rope scaling applies to the global layers only; sliding layers have their own base.
  int layer = 0;
  // The callback counts layers by itself, so it has to run exactly once per layer and in layer
  // order; otherwise a layer gets the other kind's rotary base.
  return gemma::repeatedLayers(c.hiddenLayers, o, [&] {
    if (c.isGlobalLayer(layer++))
      return initializeRope(c.headDim, c.ropeTheta, false, c.ropeScaling, c.maxPositionEmbeddings);
    return initializeRope(c.headDim, c.ropeLocalBaseFreq, false, std::nullopt, std::nullopt);
  });
}

}  // namespace

Gemma3TextModel::Gemma3TextModel(const Gemma3TextConfiguration& c) : configuration(c) {
  registerModule("model", model,
                 std::make_shared<gemma::GemmaModelInner>(
                     c.vocabularySize, c.hiddenSize, c.rmsNormEps,
                     std::sqrt(static_cast<float>(c.hiddenSize)), gemma3Layers(c)));
  // The head is a module of its own even when the embeddings are tied; sanitize supplies its
  // weights from the embedding table.
  registerModule("lm_head", lmHead,
                 std::make_shared<nn::Linear>(c.hiddenSize, c.vocabularySize, false));
}

mx::array Gemma3TextModel::hiddenStates(const mx::array& inputs, const KVCacheList& cache) const {
  // A short cache list is refused by the stack itself.
  auto layerCache = [&](int i) {
    // An index of -1 (no layer of that kind) or one past a short list becomes a null cache, not an
    // out-of-range read.
    return i >= 0 && i < static_cast<int>(cache.size()) ? cache[i].get() : nullptr;
  };
  // Layers of one kind share one mask, built from the cache of the first such layer. This relies
  // on the caches of a kind advancing together.
  const int firstGlobal = configuration.firstLayer(true),
            firstSliding = configuration.firstLayer(false);
  auto global = createAttentionMask(inputs, layerCache(firstGlobal));
  // With no sliding layer a single mask is handed over; otherwise the list below holds one per
  // layer, in layer order.
  if (firstSliding < 0) return (*model)(inputs, cache, {global});
  auto sliding = createAttentionMask(inputs, layerCache(firstSliding), configuration.slidingWindow);
  std::vector<AttentionMaskMode> masks;
  masks.reserve(model->layers.size());
  for (int i = 0; i < static_cast<int>(model->layers.size()); ++i)
    masks.push_back(configuration.isGlobalLayer(i) ? global : sliding);
  return (*model)(inputs, cache, masks);
}

mx::array Gemma3TextModel::callAsFunction(const mx::array& inputs, const KVCacheList& cache) {
  auto logits = (*lmHead)(hiddenStates(inputs, cache));
  if (configuration.finalLogitSoftcapping)
    return nn::softCap(logits, *configuration.finalLogitSoftcapping);
  return logits;
}

KVCacheList Gemma3TextModel::newCache(const GenerateParameters* parameters) {
  KVCacheList caches;
  for (int i = 0; i < configuration.hiddenLayers; ++i) {
    if (!configuration.isGlobalLayer(i)) {
      caches.push_back(makeSlidingWindowKVCache(parameters, configuration.slidingWindow));
      continue;
    }
    auto cache = makeAttentionKVCache(parameters);
    // Only the simple growing cache has a step to set; another kind chosen through the parameters
    // is left as it came.
    if (auto* simple = dynamic_cast<KVCacheSimple*>(cache.get())) simple->setStep(1024);
    caches.push_back(std::move(cache));
  }
  return caches;
}

PrepareResult Gemma3TextModel::prepare(const LMInput& input, const KVCacheList& cache,
                                       const std::optional<LMOutput::State>&,
                                       const PrefillParameters& prefill) {
  if (auto empty = gemma::emptyPromptResult(input.text)) return *empty;
  // The hidden states are discarded: the pass is run for what it writes to the caches, and leaving
  // out the head avoids computing logits over the whole vocabulary for each chunk.
  return gemma::prefillInChunks(input.text, cache, prefill, 128, configuration.slidingWindow,
                                [&](const mx::array& tokens) { hiddenStates(tokens, cache); });
}

WeightMap Gemma3TextModel::sanitize(WeightMap weights) {
  const std::string prefix = "language_model.";
  bool nested = false;
  // One key with the prefix is enough to treat the checkpoint as nested, and then every key
  // without it is dropped.
  for (const auto& [key, value] : weights)
    if (key.starts_with(prefix)) nested = true;
  if (nested) {
    WeightMap inner;
    for (auto& [key, value] : weights)
      if (key.starts_with(prefix)) inner.emplace(key.substr(prefix.size()), std::move(value));
    weights = std::move(inner);
  }
  const int vocabulary = configuration.vocabularySize;
  for (const char* key :
       {"model.embed_tokens.weight", "model.embed_tokens.scales", "model.embed_tokens.biases",
        "lm_head.weight", "lm_head.scales", "lm_head.biases"}) {
    // Rows are tokens, also in the scales and biases of a quantized table, so all are cut along
    // axis 0: 262208 rows become 262144 for that vocabulary. A table with fewer rows is left as it
    // is, not padded.
    auto it = weights.find(key);
    if (it == weights.end() || it->second.ndim() == 0 || it->second.shape(0) <= vocabulary)
      continue;
    auto stop = it->second.shape();
    stop[0] = vocabulary;
    it->second = mx::slice(it->second, mx::Shape(stop.size(), 0), stop);
  }
  // Untied without a head of its own: nothing is made up, so the load names the missing head.
  if (configuration.tieWordEmbeddings && !weights.count("lm_head.weight"))
    for (const char* suffix : {"weight", "scales", "biases"}) {
      // Runs after the cut, so the head receives rows already trimmed to the vocabulary. Scales
      // and biases go along with the weight, since a quantized weight is unusable without them.
      auto it = weights.find(std::string("model.embed_tokens.") + suffix);
      if (it != weights.end())
        weights.insert_or_assign(std::string("lm_head.") + suffix, it->second);
    }
  return weights;
}

std::vector<nn::ModulePtr> Gemma3TextModel::loraLayers() const {
  return gemma::gemmaLoRALayers(*model);
}

}  // namespace corlith
