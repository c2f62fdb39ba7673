/*
 * Runs the Gemma 4 decoder stack and prepares its caches and weights. The inner model turns token
 * ids into normed hidden states, the text model's head turns those into logits, and the wrapper
 * forwards to the text model after renaming weight keys. The first KV-shared index ties the parts
 * together: the constructor uses it to fill previousKvs, newCache to stop making caches, and
 * sanitize to drop key and value weights. The configuration has to pass checkBuildable before
 * layers are built, because later code indexes layerTypes by layer without a bounds check.
 */
#include "models/gemma/gemma4_text.h"

#include <mlx/ops.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <map>

#include "runtime/cache/attention_mask.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/cache/kv_cache_factories.h"
#include "runtime/generation/generate_parameters.h"
#include "runtime/layers/gemma_layers.h"

namespace corlith {

namespace mx = mlx::core;
using layers::Gemma4SharedKVState;

namespace {

// Lets the check run inside the member initializer list: config is the first member, so a refused
// configuration throws before any layer or table is allocated.
const Gemma4TextConfiguration& checked(const Gemma4TextConfiguration& c) {
  c.checkBuildable();
  return c;
}

}  // namespace

// The two scales are reciprocal when per-layer inputs exist: a hidden size of 1536 gives an
// embedScale of about 39.19 and a perLayerProjectionScale of about 0.0255. Without per-layer
// inputs the second stays 1 and is not read.
Gemma4TextModelInner::Gemma4TextModelInner(const Gemma4TextConfiguration& c)
    : config(checked(c)),
      embedScale(std::sqrt(static_cast<float>(c.hiddenSize))),
      perLayerProjectionScale(c.hiddenSizePerLayerInput >= 1
                                  ? std::pow(static_cast<float>(c.hiddenSize), -0.5f)
                                  : 1.0f),
      hiddenSizePerLayerInput(c.hiddenSizePerLayerInput),
      firstKvSharedLayerIdx(c.firstKvSharedLayerIdx()) {
  const int n = c.hiddenLayers, h = c.hiddenSize, p = c.hiddenSizePerLayerInput;
  registerModule("embed_tokens", embedTokens, std::make_shared<nn::Embedding>(c.vocabularySize, h));
  registerModuleList("layers", layers);
  for (int l = 0; l < n; ++l) layers.push_back(std::make_shared<Gemma4DecoderLayer>(c, l));
  registerModule("norm", norm, std::make_shared<nn::RMSNorm>(h, c.rmsNormEps));
  if (p >= 1) {
    // One row holds the vectors of all layers side by side: 35 layers of width 256 make 8960
    // columns, which perLayerInputs reshapes to [35, 256]. The projection has the same output
    // width, so the two can be added.
    registerModule("embed_tokens_per_layer", embedTokensPerLayer,
                   std::make_shared<nn::Embedding>(c.vocabSizePerLayerInput, n * p));
    registerModule("per_layer_model_projection", perLayerModelProjection,
                   std::make_shared<nn::Linear>(h, n * p, false));
    registerModule("per_layer_projection_norm", perLayerProjectionNorm,
                   std::make_shared<nn::RMSNorm>(p, c.rmsNormEps));
  }
  // Shared layers read the last layer below them of the same type (checkBuildable made sure
  // there is one).
  const int s = firstKvSharedLayerIdx;
  // With 35 layers, 20 of them shared, and a pattern of 5, s is 15 and the full layers are 4, 9,
  // 14, 19 and so on. Sliding layer 15 then searches down from 14 and stops at 13, while full
  // layer 19 stops at 14.
  for (int i = 0; i < n; ++i) {
    int source = i;
    if (c.numKvSharedLayers >= 1 && i >= s)
      for (int j = s - 1; j >= 0; --j)
        if (c.layerTypes[j] == c.layerTypes[i]) {
          source = j;
          break;
        }
    previousKvs.push_back(source);
  }
}

mx::array Gemma4TextModelInner::perLayerInputs(const mx::array& ids, const mx::array& h) const {
  const int n = config.hiddenLayers, p = hiddenSizePerLayerInput;
  // The per-layer table may be smaller than the vocabulary: never read past it.
  auto inTable =
      mx::logical_and(mx::greater_equal(ids, mx::array(0, ids.dtype())),
                      mx::less(ids, mx::array(config.vocabSizePerLayerInput, ids.dtype())));
  auto e = (*embedTokensPerLayer)(mx::where(inTable, ids, mx::array(0, ids.dtype())));
  // The float32 factor promotes a half-precision embedding, so the product is computed in float32
  // and then cast back to the embedding's type.
  e = mx::astype(mx::multiply(e, mx::array(std::sqrt(static_cast<float>(p)))), e.dtype());
  auto shape = ids.shape();
  shape.push_back(n);
  shape.push_back(p);
  e = mx::reshape(e, shape);
  auto proj = (*perLayerModelProjection)(h);
  proj = mx::multiply(proj, mx::array(perLayerProjectionScale, proj.dtype()));
  // Reshaping comes before the norm, which is only p wide: each layer's slice is normed on its
  // own, not the whole n * p vector.
  proj = (*perLayerProjectionNorm)(mx::reshape(proj, shape));
  // The factor is 1/√2, which keeps the variance of a sum of two independent terms of equal
  // variance at the level of one.
  return mx::multiply(mx::add(proj, e), mx::array(0.70710677f, proj.dtype()));
}

mx::array Gemma4TextModelInner::operator()(const mx::array& inputs,
                                           const KVCacheList& cache) const {
  auto e = (*embedTokens)(inputs);
  auto h = mx::astype(mx::multiply(e, mx::array(embedScale)), e.dtype());
  const int n = config.hiddenLayers;
  std::optional<mx::array> pli;
  if (hiddenSizePerLayerInput >= 1 && embedTokensPerLayer && perLayerModelProjection &&
      perLayerProjectionNorm)
    pli = perLayerInputs(inputs, h);

  // Caches are matched to layers by index. A list from newCache covers only the layers below the
  // shared ones, so the later layers get null here.
  auto cacheAt = [&](int i) -> KVCache* {
    return i < static_cast<int>(cache.size()) ? cache[i].get() : nullptr;
  };
  // One mask per layer type, built by the first layer of that type from its own cache.
  std::map<std::string, AttentionMaskMode> masks;
  // All masks are made before the first layer runs, so none is built from a cache that this pass
  // has already advanced. Since each shared layer has a source of its type below it, the first
  // layer of a type is never a shared one.
  for (int i = 0; i < n; ++i) {
    const auto& type = config.layerTypes[i];
    if (masks.count(type)) continue;
    std::optional<int> window;
    if (type == "sliding_attention") window = config.slidingWindow;
    masks.emplace(type, createAttentionMask(h, cacheAt(i), window, false));
  }

  // Slot i is filled only after layer i has run. A layer that is its own source therefore finds
  // its slot empty and gets no shared state, while a shared layer finds the slot of its earlier
  // source filled. The vector has its full size from the start, so the pointer into a slot stays
  // valid during the call.
  std::vector<std::optional<std::pair<Gemma4SharedKVState, std::optional<RoPEOffset>>>> slots(
      static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    std::optional<mx::array> layerInput;
    if (pli) {
      const auto& s = pli->shape();
      // Cuts out layer i as [B, L, 1, P] and drops the third axis, leaving [B, L, P].
      layerInput = mx::squeeze(mx::slice(*pli, {0, 0, i, 0}, {s[0], s[1], i + 1, s[3]}), 2);
    }
    const auto& slot = slots[static_cast<size_t>(previousKvs[i])];
    const Gemma4SharedKVState* shared = slot ? &slot->first : nullptr;
    // The position offset travels with the source's keys and values, since a shared layer has no
    // cache from newCache to take one from.
    std::optional<RoPEOffset> offset = slot ? slot->second : std::nullopt;
    auto result =
        (*layers[i])(h, masks.at(config.layerTypes[i]), cacheAt(i), layerInput, shared, offset);
    h = result.output;
    slots[static_cast<size_t>(i)].emplace(std::move(result.state), std::move(result.offset));
  }
  return (*norm)(h);
}

// --- Text model ----------------------------------------------------------------------------

Gemma4TextModel::Gemma4TextModel(const Gemma4TextConfiguration& c)
    : vocabularySize(c.vocabularySize),
      config(c),
      kvHeads_(static_cast<size_t>(std::max(c.hiddenLayers, 0)), c.kvHeads) {
  // The configuration check runs in here, after the initializers above. That is why they clamp the
  // layer count at zero: a negative count cast to size_t would request a huge vector before the
  // check could refuse it.
  registerModule("model", model, std::make_shared<Gemma4TextModelInner>(c));
  if (!c.tieWordEmbeddings)
    registerModule("lm_head", lmHead,
                   std::make_shared<nn::Linear>(c.hiddenSize, c.vocabularySize, false));
}

mx::array Gemma4TextModel::hiddenStates(const mx::array& inputs, const KVCacheList& cache) {
  return (*model)(inputs, cache);
}

mx::array Gemma4TextModel::head(const mx::array& h) const {
  auto logits = lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
  if (!config.finalLogitSoftcapping) return logits;
  return layers::gemma4LogitSoftcap(logits, *config.finalLogitSoftcapping);
}

KVCacheList Gemma4TextModel::newCache(const GenerateParameters* parameters) {
  KVCacheList caches;
  // Layers that own keys and values come first, so a cache's position in the list equals its layer
  // index. With the default configuration this gives 15 caches, those at 4, 9 and 14 being for
  // full attention.
  for (int i = 0; i < config.firstKvSharedLayerIdx(); ++i)
    caches.push_back(makeHybridAttentionKVCache(parameters, config.slidingWindow,
                                                config.layerTypes[i] != "full_attention"));
  return caches;
}

namespace {

bool contains(const std::string& key, const char* part) {
  return key.find(part) != std::string::npos;
}

// Writes stem only on a match, so one string can serve a chain of suffix tests.
bool endsWith(const std::string& key, const std::string& suffix, std::string& stem) {
  if (!key.ends_with(suffix)) return false;
  stem = key.substr(0, key.size() - suffix.size());
  return true;
}

// The digits right after the first "layers.", if any (a run too long for an int is past
// every layer).
std::optional<int64_t> layerIndex(const std::string& key) {
  auto at = key.find("layers.");
  if (at == std::string::npos) return std::nullopt;
  // Skips the seven characters of "layers.": "model.layers.12.mlp" gives 12, and a key with no
  // digit there gives no index.
  const size_t begin = at + 7;
  size_t end = begin;
  while (end < key.size() && std::isdigit(static_cast<unsigned char>(key[end]))) ++end;
  if (end == begin) return std::nullopt;
  if (end - begin > 9) return INT64_MAX;
  return std::stoll(key.substr(begin, end - begin));
}

}  // namespace

WeightMap Gemma4TextModel::sanitize(WeightMap weights) {
  weights = filterLMHeadWeights(std::move(weights), config.tieWordEmbeddings);
  const int s = config.firstKvSharedLayerIdx();
  WeightMap out;
  for (auto& [key, value] : weights) {
    if (contains(key, "self_attn.rotary_emb")) continue;
    if (contains(key, "input_max") || contains(key, "input_min") || contains(key, "output_max") ||
        contains(key, "output_min"))
      continue;
    // With s = 15, "layers.15.self_attn.k_proj.weight" is dropped and the same key for layer 14 is
    // kept. Query weights stay, as shared layers still form their own queries. With no sharing, s
    // equals the layer count and no existing layer matches.
    if (s >= 1 && (contains(key, "self_attn.k_proj") || contains(key, "self_attn.v_proj") ||
                   contains(key, "self_attn.k_norm")))
      if (auto index = layerIndex(key); index && *index >= s) continue;
    std::string stem;
    if (endsWith(key, ".experts.down_proj", stem)) {
      out.insert_or_assign(stem + ".experts.switch_glu.down_proj.weight", std::move(value));
    } else if (endsWith(key, ".experts.gate_up_proj", stem) && value.ndim() >= 2) {
      // The fused tensor stacks gate over up on the second-to-last axis: 2048 rows become 1024 for
      // each. The one-element shape is a list of split points, not a number of parts. The rank
      // test above keeps shape(-2) valid.
      const int half = value.shape(-2) / 2;
      auto parts = mx::split(value, mx::Shape{half}, -2);
      out.insert_or_assign(stem + ".experts.switch_glu.gate_proj.weight", parts[0]);
      out.insert_or_assign(stem + ".experts.switch_glu.up_proj.weight", parts[1]);
    } else {
      out.insert_or_assign(key, std::move(value));
    }
  }
  return out;
}

std::vector<nn::ModulePtr> Gemma4TextModel::loraLayers() const {
  return std::vector<nn::ModulePtr>(model->layers.begin(), model->layers.end());
}

// --- Wrapper -------------------------------------------------------------------------------

Gemma4Model::Gemma4Model(const Gemma4Configuration& c) {
  registerModule("language_model", languageModel, std::make_shared<Gemma4TextModel>(c.textConfig));
}

mx::array Gemma4Model::callAsFunction(const mx::array& inputs, const KVCacheList& cache) {
  return languageModel->callAsFunction(inputs, cache);
}

LMOutput Gemma4Model::lastPositionLogits(const LMInput::Text& input, const KVCacheList& cache,
                                         const std::optional<LMOutput::State>& state,
                                         int positions) {
  return languageModel->lastPositionLogits(input, cache, state, positions);
}

KVCacheList Gemma4Model::newCache(const GenerateParameters* parameters) {
  return languageModel->newCache(parameters);
}

WeightMap Gemma4Model::sanitize(WeightMap weights) {
  static const char* const kTowers[] = {"vision_tower", "multi_modal_projector", "audio_tower",
                                        "embed_audio",  "embed_vision",          "vision_embedder"};
  WeightMap out;
  for (auto& [key, value] : weights) {
    const bool prefixed = key.starts_with("model.");
    std::string k = prefixed ? key.substr(6) : key;
    // Tested after "model." is stripped, so tower keys are dropped with or without that prefix.
    if (std::any_of(std::begin(kTowers), std::end(kTowers),
                    [&](const char* t) { return k.starts_with(t); }))
      continue;
    // "model.language_model.layers.0.x" becomes "language_model.model.layers.0.x". Requiring the
    // prefix leaves keys already in the second form alone, so they do not gain another "model.".
    if (prefixed && k.starts_with("language_model.")) k = "language_model.model." + k.substr(15);
    out.insert_or_assign(std::move(k), std::move(value));
  }
  // The text rules match parts and endings of keys, so the "language_model." prefix does not
  // disturb them. Towers have to be gone by now, or their own "layers." numbers could be taken for
  // decoder layers.
  return languageModel->sanitize(std::move(out));
}

}  // namespace corlith
