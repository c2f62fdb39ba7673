/*
 * Runs the Gemma 3n text decoder from token ids or embeddings to logits, and prepares its caches
 * and weights. The embeddings are scaled, turned into one small input per layer, and spread over
 * parallel streams that pass through the decoder layers and are averaged before the output head.
 * The last layers may own no cache: the constructor maps each to an earlier layer's cache, and
 * both the forward pass and the cache list depend on that map. The outer model wraps this for
 * generation and renames, drops and trims checkpoint weights to fit the modules.
 */
#include "models/gemma/gemma3n_text.h"

#include <mlx/ops.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "models/gemma/gemma_prompt_preparation.h"
#include "platform/error/error.h"
#include "runtime/cache/attention_mask.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/cache/kv_cache_factories.h"
#include "runtime/generation/generate_parameters.h"
#include "runtime/loading/model_factory_error.h"
#include "runtime/nn/soft_cap.h"

namespace corlith {

namespace mx = mlx::core;

namespace {

// Returning the reference lets validation run inside the initializer list, so a bad configuration
// throws before the constructor body creates a module.
const Gemma3nTextConfiguration& checked(const Gemma3nTextConfiguration& c) {
  c.checkBuildable();
  return c;
}

// -1 when no layer is of that kind (its mask is then never used).
int firstIndexOf(const std::vector<std::string>& types, const std::string& type) {
  auto it = std::find(types.begin(), types.end(), type);
  return it == types.end() ? -1 : static_cast<int>(it - types.begin());
}

bool attendsFully(const std::string& type) {
  // A "global_attention" entry is a full layer too.
  return type == "full_attention" || type == "global_attention";
}

}  // namespace

// Settles which cache each layer uses, then registers the modules under the names the weights
// carry below "language_model.". Throws when a shared layer has an unknown type or no earlier
// layer of its kind to read from.
Gemma3nLanguageModel::Gemma3nLanguageModel(const Gemma3nTextConfiguration& c)
    : config(checked(c)),
      hiddenSize(c.hiddenSize),
      vocabSize(c.vocabularySize),
      vocabSizePerLayerInput(c.vocabSizePerLayerInput),
      numHiddenLayers(c.hiddenLayers),
      firstKvSharedLayerIdx(c.hiddenLayers - c.numKvSharedLayers),
      layerTypes(c.resolvedLayerTypes()),
      finalLogitSoftcapping(c.finalLogitSoftcapping),
      perLayerProjectionScale(mx::array(std::pow(static_cast<float>(c.hiddenSize), -0.5f))),
      embedTokensScale(std::sqrt(static_cast<float>(c.hiddenSize))),
      embedTokensPerLayerScale(std::sqrt(static_cast<float>(c.hiddenSizePerLayerInput))) {
  firstSlidingIdx = firstIndexOf(layerTypes, "sliding_attention");
  firstFullIdx = firstIndexOf(layerTypes, "full_attention");
  int lastFull = -1, lastSliding = -1;
  // Only layers that own a cache can be sources. With 10 layers of default types and 3 shared,
  // layers 0 to 6 own caches, the last full one is 4 and the last sliding one is 6. Shared layers
  // 7, 8 and 9 then map to 6, 6 and 4.
  for (int i = 0; i < firstKvSharedLayerIdx; ++i) {
    if (layerTypes[i] == "full_attention") lastFull = i;
    if (layerTypes[i] == "sliding_attention") lastSliding = i;
  }
  for (int i = 0; i < static_cast<int>(layerTypes.size()); ++i) {
    if (i < firstKvSharedLayerIdx) {
      layerIdxToCacheIdx.push_back(i);
      continue;
    }
    const auto& type = layerTypes[i];
    if (type != "full_attention" && type != "sliding_attention")
      throw ModelFactoryError::invalidConfiguration("Unknown layer type: " + type);
    // A shared layer reads the last layer of its kind below the shared ones.
    const int source = type == "full_attention" ? lastFull : lastSliding;
    if (source < 0)
      throw ModelFactoryError::invalidConfiguration(
          "KV-shared layer " + std::to_string(i) + " has layer type '" + type +
          "', which no layer below " + std::to_string(firstKvSharedLayerIdx) +
          " has (layer_types)");
    layerIdxToCacheIdx.push_back(source);
  }

  const int n = c.hiddenLayers, h = c.hiddenSize, p = c.hiddenSizePerLayerInput;
  registerModule("embed_tokens", embedTokens, std::make_shared<nn::Embedding>(c.vocabularySize, h));
  registerModuleList("layers", layers);
  for (int l = 0; l < n; ++l) layers.push_back(std::make_shared<Gemma3nDecoderLayer>(c, l));
  registerModule("embed_tokens_per_layer", embedTokensPerLayer,
                 std::make_shared<nn::Embedding>(c.vocabSizePerLayerInput, n * p));
  registerModule("per_layer_model_projection", perLayerModelProjection,
                 std::make_shared<nn::Linear>(h, n * p, false));
  registerModule("per_layer_projection_norm", perLayerProjectionNorm,
                 std::make_shared<nn::RMSNorm>(p, c.rmsNormEps));
  registerModuleList("altup_projections", altupProjections);
  registerModuleList("altup_unembed_projections", altupUnembedProjections);
  // Stream 0 is the embedding itself and needs no projection, so 4 streams take 3 of each kind,
  // and entry i − 1 belongs to stream i.
  for (int i = 1; i < c.altupNumInputs; ++i) {
    altupProjections.push_back(std::make_shared<nn::Linear>(h, h, false));
    altupUnembedProjections.push_back(std::make_shared<nn::Linear>(h, h, false));
  }
  registerModule("norm", norm, std::make_shared<nn::RMSNorm>(h, c.rmsNormEps));
}

// Ids [B, L] become [B, L, layers, P]: each looked-up row is one long vector, which the reshape
// cuts into a piece per layer.
mx::array Gemma3nLanguageModel::getPerLayerInputs(const mx::array& ids) const {
  // The main vocabulary can be larger than this table. With the defaults of 262400 and 262144, id
  // 262200 is valid for the main embedding but would index past the end here, so it reads row 0
  // instead.
  auto inTable = mx::logical_and(mx::greater_equal(ids, mx::array(0, ids.dtype())),
                                 mx::less(ids, mx::array(vocabSizePerLayerInput, ids.dtype())));
  auto safe = mx::where(inTable, ids, mx::array(0, ids.dtype()));
  auto e = (*embedTokensPerLayer)(safe);
  // The scale is √P, 16 for the default 256. The cast undoes any type promotion by the scalar, so
  // the result keeps the embedding's dtype.
  e = mx::astype(mx::multiply(e, mx::array(embedTokensPerLayerScale)), e.dtype());
  auto shape = ids.shape();
  shape.push_back(numHiddenLayers);
  shape.push_back(config.hiddenSizePerLayerInput);
  return mx::reshape(e, shape);
}

// Projects the embeddings [B, L, H] to [B, L, layers, P], normalizes them, and blends in the token
// part when there is one.
mx::array Gemma3nLanguageModel::projectPerLayerInputs(
    const mx::array& h, const std::optional<mx::array>& perLayerInputs) const {
  auto p = (*perLayerModelProjection)(h);
  p = mx::multiply(p, mx::astype(perLayerProjectionScale, h.dtype()));
  auto shape = h.shape();
  shape.back() = numHiddenLayers;
  shape.push_back(config.hiddenSizePerLayerInput);
  p = (*perLayerProjectionNorm)(mx::reshape(p, shape));
  if (!perLayerInputs) return p;
  auto tokens = *perLayerInputs;
  // Token parts made for more layers are cut to the first ones this model has: 6 become 4 in a
  // 4-layer model. Other differences in shape are left to the addition, which broadcasts or
  // throws.
  if (tokens.shape() != p.shape() && tokens.ndim() >= 2) {
    mx::Shape start(tokens.ndim(), 0), stop = tokens.shape();
    stop[stop.size() - 2] = std::min(stop[stop.size() - 2], numHiddenLayers);
    tokens = mx::slice(tokens, start, stop);
  }
  // The factor is 1/√2, which brings the sum of two independent parts of equal variance back to
  // that variance.
  return mx::multiply(mx::add(p, tokens), mx::array(0.7071067811865476f, h.dtype()));
}

// Gives each position of the stream the root mean square held in target. A vector [2, −2] has
// magnitude 2, so with a target of 6 it becomes [6, −6]. In float32 the floor turns an all-zero
// vector into zeros instead of 0/0.
mx::array Gemma3nLanguageModel::rescaled(const mx::array& stream, const mx::array& target) const {
  // 2^-126, the smallest normal float32.
  auto floor = mx::array(1.1754944e-38f, target.dtype());
  auto magnitude = mx::sqrt(mx::mean(mx::square(stream), -1, /*keepdims=*/true));
  return mx::divide(mx::multiply(stream, target), mx::maximum(magnitude, floor));
}

mx::array Gemma3nLanguageModel::operator()(const std::optional<mx::array>& inputs,
                                           const std::optional<mx::array>& inputsEmbeds,
                                           const std::optional<AttentionMaskMode>& mask,
                                           const KVCacheList& cache,
                                           const std::optional<mx::array>& perLayerInputs) const {
  // The zero is only a placeholder, because an mx::array cannot be default-constructed. Given
  // embeddings take precedence over ids and are used as they come, without the √H scaling applied
  // to looked-up ones.
  mx::array h = inputsEmbeds ? *inputsEmbeds : mx::array(0.0f);
  if (!inputsEmbeds) {
    if (!inputs) fatalError("Either inputs or inputsEmbeds must be provided");
    auto e = (*embedTokens)(*inputs);
    h = mx::astype(mx::multiply(e, mx::array(embedTokensScale)), e.dtype());
  }
  std::optional<mx::array> tokenParts = perLayerInputs;
  if (!tokenParts) {
    if (!inputs) fatalError("Cannot generate per layer inputs without input ids");
    tokenParts = getPerLayerInputs(*inputs);
  }
  auto pli = projectPerLayerInputs(h, tokenParts);

  // KV-shared layers read their source layers' keys and values of this very call from the
  // caches, so the layers a call brings no cache for get fresh ones.
  KVCacheList caches = cache;
  if (firstKvSharedLayerIdx < numHiddenLayers &&
      caches.size() < static_cast<size_t>(firstKvSharedLayerIdx)) {
    auto fresh = newCache(nullptr);
    // Caches the caller did bring stay in front, and only the missing tail is filled. The
    // additions go into the local list, so the fresh caches last for this call alone.
    caches.insert(caches.end(), fresh.begin() + caches.size(), fresh.end());
  }
  auto cacheAt = [&](int i) -> KVCache* {
    return i >= 0 && i < static_cast<int>(caches.size()) ? caches[i].get() : nullptr;
  };
  AttentionMaskMode fullMask = AttentionMaskMode::none(), slidingMask = AttentionMaskMode::none();
  if (!mask) {
    // Both masks are built before the loop, while the caches do not yet hold this call's tokens.
    // The first layer of each kind stands for all of its kind, which relies on their caches
    // advancing together. A mask from the caller replaces both.
    fullMask = createAttentionMask(h, cacheAt(firstFullIdx));
    slidingMask = createAttentionMask(h, cacheAt(firstSlidingIdx), config.effectiveSlidingWindow());
  }

  const int n = config.altupNumInputs;
  // The magnitude is taken per position, [B, L, 1], and the kept axis lets it broadcast over the
  // hidden size.
  auto target = mx::sqrt(mx::mean(mx::square(h), -1, /*keepdims=*/true));
  std::vector<mx::array> streams{h};
  for (int i = 0; i + 1 < n; ++i)
    streams.push_back(rescaled(mx::astype((*altupProjections[i])(h), h.dtype()), target));
  auto x = mx::stack(streams, 0);

  for (int l = 0; l < numHiddenLayers; ++l) {
    // Cuts layer l out of [B, L, layers, P] and drops that axis, leaving the [B, L, P] the decoder
    // layer expects.
    auto layerInput = mx::squeeze(
        mx::slice(pli, {0, 0, l, 0}, {pli.shape(0), pli.shape(1), l + 1, pli.shape(3)}), 2);
    const auto& layerMask = mask ? *mask : attendsFully(layerTypes[l]) ? fullMask : slidingMask;
    // Layers must run in ascending order: a shared layer gets its source's cache and expects the
    // source to have appended this call's tokens already.
    x = (*layers[l])(x, layerMask, cacheAt(layerIdxToCacheIdx[l]), layerInput);
  }

  auto first = mx::take(x, 0, 0);
  // Measured again because the layers have changed the magnitudes. The reference is stream 0,
  // whichever stream is the active one.
  target = mx::sqrt(mx::mean(mx::square(first), -1, /*keepdims=*/true));
  std::vector<mx::array> outputs{first};
  for (int i = 0; i + 1 < n; ++i)
    outputs.push_back(rescaled(
        mx::astype((*altupUnembedProjections[i])(mx::take(x, i + 1, 0)), h.dtype()), target));
  auto out = (*norm)(mx::mean(mx::stack(outputs, 0), 0));
  return nn::softCap(embedTokens->asLinear(out), finalLogitSoftcapping);
}

namespace {

// "<prefix>layers.<i>.self_attn.{k_proj,v_proj,k_norm}.*" of a KV-shared layer i.
bool sharedLayerProjection(const std::string& name, const std::string& prefix, int firstShared) {
  const std::string layers = prefix + "layers.";
  if (!name.starts_with(layers)) return false;
  size_t end = name.find('.', layers.size());
  if (end == std::string::npos) return false;
  // For "language_model.layers.7.self_attn.k_proj.weight" this reads 7, and the name matches when
  // the first shared layer is 7 or lower. Query and output projections never match, since a shared
  // layer still needs its own.
  int layer = std::atoi(name.substr(layers.size(), end - layers.size()).c_str());
  if (layer < firstShared) return false;
  auto rest = std::string_view(name).substr(end + 1);
  return rest.starts_with("self_attn.k_proj.") || rest.starts_with("self_attn.v_proj.") ||
         rest.starts_with("self_attn.k_norm.");
}

}  // namespace

// Makes one cache per owning layer and none for shared ones, so entry i belongs to layer i, as
// layerIdxToCacheIdx assumes. An unknown type among the owning layers is refused here.
KVCacheList Gemma3nLanguageModel::newCache(const GenerateParameters* parameters) const {
  KVCacheList caches;
  const int window = config.effectiveSlidingWindow();
  for (int i = 0; i < firstKvSharedLayerIdx; ++i) {
    const auto& type = layerTypes[i];
    if (attendsFully(type))
      caches.push_back(makeAttentionKVCache(parameters));
    else if (type == "sliding_attention")
      caches.push_back(makeSlidingWindowKVCache(parameters, window));
    else
      throw ModelFactoryError::invalidConfiguration("Unknown layer type: " + type + " for layer " +
                                                    std::to_string(i));
  }
  return caches;
}

// The head counts are filled before the language model validates the configuration, so the clamp
// keeps a negative layer count from turning into a huge size.
Gemma3nTextModel::Gemma3nTextModel(const Gemma3nTextConfiguration& c)
    : config(c),
      modelType(c.modelType),
      kvHeads(static_cast<size_t>(std::max(c.hiddenLayers, 0)), c.kvHeads) {
  registerModule("language_model", languageModel, std::make_shared<Gemma3nLanguageModel>(c));
}

mx::array Gemma3nTextModel::callAsFunction(const mx::array& inputs, const KVCacheList& cache) {
  return (*languageModel)(inputs, std::nullopt, std::nullopt, cache, std::nullopt);
}

// Per-layer inputs are not passed on, so ids are needed even when embeddings are given; without
// them the language model stops with a fatal error.
mx::array Gemma3nTextModel::callAsFunction(const std::optional<mx::array>& inputs,
                                           const std::optional<mx::array>& inputsEmbeds,
                                           const std::optional<AttentionMaskMode>& mask,
                                           const KVCacheList& cache) {
  return (*languageModel)(inputs, inputsEmbeds, mask, cache, std::nullopt);
}

KVCacheList Gemma3nTextModel::newCache(const GenerateParameters* parameters) {
  return languageModel->newCache(parameters);
}

// Runs no prefill and leaves the caches untouched: a prompt that is not empty goes back whole for
// the caller to feed through the model.
PrepareResult Gemma3nTextModel::prepare(const LMInput& input, const KVCacheList&,
                                        const std::optional<LMOutput::State>&,
                                        const PrefillParameters&) {
  if (auto empty = gemma::emptyPromptResult(input.text)) return *empty;
  return PrepareResult::tokens(input.text);
}

// Brings each key to the form "language_model.…" before anything is filtered, because the tests
// for shared layers and for foreign modules compare against that prefix.
WeightMap Gemma3nTextModel::sanitize(WeightMap weights) {
  const std::string nested = "model.language_model.", own = "language_model.";
  // A text-only folder (transformers' Gemma3nForCausalLM) keeps the language model under "model.".
  bool flat = !weights.empty();
  for (const auto& [key, value] : weights)
    if (key.find("language_model.") != std::string::npos) flat = false;
  const int firstShared = config.hiddenLayers - config.numKvSharedLayers;
  WeightMap kept;
  for (auto& [key, value] : weights) {
    std::string name = key;
    if (flat && name.starts_with("model.")) name = own + name.substr(6);
    // Turns "model.language_model.norm.weight" into "language_model.norm.weight". The search
    // resumes after the inserted text, so a replacement is not scanned again.
    for (size_t at = name.find(nested); at != std::string::npos;
         at = name.find(nested, at + own.size()))
      name.replace(at, nested.size(), own);
    if (sharedLayerProjection(name, own, firstShared)) continue;
    // Only the language model loads: towers, projectors and head copies have no module here.
    if (name.starts_with(own)) kept.insert_or_assign(name, std::move(value));
  }
  kept = filterLMHeadWeights(std::move(kept), true);
  // Tables with more rows than the vocabulary are cut to its size: 262464 rows become 262400 by
  // default. A quantized embedding keeps scales and biases per row, so they are cut along the same
  // axis to stay aligned with the weight.
  for (const char* suffix : {"weight", "scales", "biases"}) {
    auto it = kept.find(own + "embed_tokens." + suffix);
    if (it == kept.end() || it->second.ndim() == 0 || it->second.shape(0) <= config.vocabularySize)
      continue;
    auto stop = it->second.shape();
    stop[0] = config.vocabularySize;
    it->second = mx::slice(it->second, mx::Shape(stop.size(), 0), stop);
  }
  return kept;
}

// The returned list shares the decoder layers with the model, so changes made inside them through
// it act on the model itself.
std::vector<nn::ModulePtr> Gemma3nTextModel::loraLayers() const {
  return std::vector<nn::ModulePtr>(languageModel->layers.begin(), languageModel->layers.end());
}

}  // namespace corlith
