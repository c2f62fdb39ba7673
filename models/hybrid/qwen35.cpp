/*
 * Runs a decoder that mixes linear and full-attention layers, and reshapes checkpoint weights to
 * fit it. A call passes from the wrapper to the text model, through the inner model's layers, and
 * then to the output projection; a request for drafter data also returns hidden states and one
 * layer's keys and values. Caches are matched to layers by position, so the list from newCache
 * must keep its order. On loading, the wrappers rename keys before anything else, because expert
 * unpacking looks tensors up under the new prefix, and the text model's sanitize comes last.
 */
#include "models/hybrid/qwen35.h"

#include <mlx/ops.h>

#include <algorithm>

#include "models/hybrid/qwen35_decode_step.h"
#include "models/hybrid/qwen_hybrid_weights.h"
#include "models/moe/common/expert_stacking.h"
#include "platform/error/error.h"
#include "runtime/cache/attention_mask.h"
#include "runtime/cache/kv_cache_factories.h"
#include "runtime/cache/mamba_cache.h"
#include "runtime/generation/generate_parameters.h"
#include "runtime/loading/model_factory_error.h"

namespace corlith {

namespace mx = mlx::core;

// ---- inner model ---------------------------------------------------------------------------

Qwen35TextModelInner::Qwen35TextModelInner(const Qwen35TextConfiguration& args)
    : faIdx(args.firstFullAttentionLayer()) {
  registerModule("embed_tokens", embedTokens,
                 std::make_shared<nn::Embedding>(args.vocabularySize, args.hiddenSize));
  registerModuleList("layers", layers);
  for (int i = 0; i < args.hiddenLayers; ++i)
    layers.push_back(std::make_shared<Qwen35DecoderLayer>(args, i));
  registerModule("norm", norm, std::make_shared<nn::RMSNorm>(args.hiddenSize, args.rmsNormEps));
  // One flag per layer, in order, drives both the choice of mask layer and the split into compiled
  // segments. If no layer is linear, ssmIdx keeps its default of 0.
  std::vector<bool> linear;
  for (const auto& layer : layers) linear.push_back(layer->isLinear);
  if (auto first = std::find(linear.begin(), linear.end(), true); first != linear.end())
    ssmIdx = static_cast<int>(first - linear.begin());
  decodeSegments = CompiledDecodeSegment::schedule(linear);
  // The callbacks capture nothing and receive the owning module as an argument; the downcast holds
  // because this constructor's object is the owner.
  compiledSegments = std::make_unique<CompiledDecodeSegmentCache>(
      static_cast<int>(decodeSegments.size()),
      [](nn::Module& owner, int s) {
        return qwen35SegmentState(static_cast<Qwen35TextModelInner&>(owner), s);
      },
      [](nn::Module& owner, int s, const CompiledTrace::Arrays& inputs) {
        return qwen35SegmentBody(static_cast<Qwen35TextModelInner&>(owner), s, inputs);
      });
}

mx::array Qwen35TextModelInner::forward(const mx::array& inputs, const KVCacheList& cache,
                                        bool applyFinalNorm, std::optional<int> checkpointAfter) {
  // A shorter list would be indexed past its end in the layer loop. An empty list is allowed and
  // means running without caches.
  if (!cache.empty() && cache.size() < layers.size())
    fatalError("a cache list must hold one cache per layer: " + std::to_string(cache.size()) +
               " for " + std::to_string(layers.size()) + " layers");
  auto at = [&](size_t i) { return cache.empty() ? nullptr : cache[i].get(); };
  // The compiled step is tried only for a [B, 1] input with caches and the final norm wanted. It
  // may decline by returning nothing, and the ordinary path then runs. It is not given
  // checkpointAfter, so a caller that needs checkpoints has to pass applyFinalNorm as false, as
  // the drafter path does.
  if (compiledDecodeStepEnabled && applyFinalNorm && !cache.empty() && inputs.ndim() == 2 &&
      inputs.shape(1) == 1)
    if (auto h = qwen35DecodeStep(*this, inputs, cache)) return *h;
  auto h = (*embedTokens)(inputs);
  // One mask, built from the first full-attention layer's cache, serves all full-attention layers,
  // which relies on their caches standing at the same position.
  auto attentionMask = createAttentionMask(h, at(static_cast<size_t>(faIdx)));
  std::optional<mx::array> ssmMask;
  // The cast gives null both for a missing cache and for one of another kind; the linear layers
  // then run without a mask.
  if (auto* mamba = dynamic_cast<const MambaCache*>(at(static_cast<size_t>(ssmIdx))))
    ssmMask = createSSMMask(h, mamba);
  for (size_t i = 0; i < layers.size(); ++i) {
    auto& layer = *layers[i];
    h = layer.isLinear
            ? layer(h, AttentionMaskMode::none(), ssmMask, at(i), std::nullopt, checkpointAfter)
            : layer(h, attentionMask, std::nullopt, at(i), std::nullopt, checkpointAfter);
  }
  return applyFinalNorm ? (*norm)(h) : h;
}

MTPSharedKV qwen35SharedKVState(const KVCacheList& cache, int index) {
  if (index < 0 || static_cast<size_t>(index) >= cache.size() || !cache[static_cast<size_t>(index)])
    return {};
  // The state is read as two arrays only when it has exactly two, so a cache with another layout
  // yields an empty map instead of mislabelled tensors.
  auto state = cache[static_cast<size_t>(index)]->state();
  if (state.size() != 2) return {};
  return {{"full_attention", {state[0], state[1]}}};
}

std::optional<MTPNamedOffsets> qwen35SharedKVOffsets(const KVCacheList& cache, int index) {
  if (index < 0 || static_cast<size_t>(index) >= cache.size() || !cache[static_cast<size_t>(index)])
    return std::nullopt;
  return MTPNamedOffsets{{"full_attention", cache[static_cast<size_t>(index)]->offset()}};
}

void prepareQwen35FusedProjections(Qwen35TextModelInner& model) {
  for (auto& layer : model.layers)
    if (layer->linearAttn) layer->linearAttn->prepareFusedInputProjection();
}

// ---- text model ----------------------------------------------------------------------------

Qwen35TextModel::Qwen35TextModel(const Qwen35TextConfiguration& c)
    : configuration(c), kvHeads_(static_cast<size_t>(c.hiddenLayers), c.kvHeads) {
  registerModule("model", model, std::make_shared<Qwen35TextModelInner>(c));
  if (!c.tieWordEmbeddings)
    registerModule("lm_head", lmHead,
                   std::make_shared<nn::Linear>(c.hiddenSize, c.vocabularySize, false));
}

mx::array Qwen35TextModel::logits(const mx::array& hidden) const {
  return lmHead ? (*lmHead)(hidden) : model->embedTokens->asLinear(hidden);
}

mx::array Qwen35TextModel::callAsFunction(const mx::array& inputs, const KVCacheList& cache) {
  return logits(model->forward(inputs, cache, true));
}

LMOutput Qwen35TextModel::callAsFunction(const LMInput::Text& input, const KVCacheList& cache,
                                         const std::optional<LMOutput::State>& state) {
  const bool emit = state && state->get(mtpEmitFlagKey).value_or(false);
  if (!emit) return LMOutput(callAsFunction(input.tokens, cache));
  std::optional<int> checkpoint;
  if (auto c = state->get(mtpCacheCheckpointIndexKey)) checkpoint = static_cast<int>(*c);
  // The norm is applied here, once, so the same normalised states go to the drafter and to the
  // output projection. Asking forward for unnormalised states also keeps this call off the
  // compiled step.
  auto hidden = (*model->norm)(model->forward(input.tokens, cache, false, checkpoint));
  // Starting from a copy of the caller's state carries its other entries through to the result.
  LMOutput::State out = *state;
  out.set(mtpLastHiddenStatesKey, std::optional<mx::array>(hidden));
  // Must follow forward, which is what brings the caches up to date with this call's tokens.
  out.set(mtpSharedKVStatesKey,
          std::optional<MTPSharedKV>(qwen35SharedKVState(cache, model->faIdx)));
  out.set(mtpSharedKVOffsetsKey, qwen35SharedKVOffsets(cache, model->faIdx));
  out.set(mtpSharedKVSourceIndicesKey,
          std::optional<MTPNamedOffsets>(MTPNamedOffsets{{"full_attention", model->faIdx}}));
  return LMOutput(logits(hidden), std::move(out));
}

KVCacheList Qwen35TextModel::newCache(const GenerateParameters* parameters) {
  KVCacheList caches;
  for (const auto& layer : model->layers)
    caches.push_back(layer->isLinear ? std::make_shared<MambaCache>()
                                     : makeAttentionKVCache(parameters));
  return caches;
}

std::vector<nn::ModulePtr> Qwen35TextModel::loraLayers() const {
  return std::vector<nn::ModulePtr>(model->layers.begin(), model->layers.end());
}

std::optional<ReasoningConfig> Qwen35TextModel::reasoningConfig() const {
  return QwenReasoningProtocol::tagged();
}

namespace {

using qwen_hybrid::holds;
using qwen_hybrid::isShiftedNorm;

// Tells the two layouts apart by the last axis: [1024, 1, 4] ends in 4 and is unconverted, [1024,
// 4, 1] ends in 1 and is not. The ndim test keeps a scalar from being asked for an axis.
bool isUnconvertedConv(const std::string& key, const mx::array& value) {
  return holds(key, "conv1d.weight") && value.ndim() > 0 && value.shape(-1) != 1;
}

}  // namespace

WeightMap Qwen35TextModel::sanitize(WeightMap weights) {
  // The whole map is scanned before anything changes. The last loop rewrites conv weights as it
  // goes, so a flag worked out there would depend on whether a norm came before or after them.
  bool unconverted = false;
  for (const auto& [key, value] : weights)
    unconverted = unconverted || isUnconvertedConv(key, value);
  for (auto it = weights.begin(); it != weights.end();)
    it = holds(it->first, "mtp.") ? weights.erase(it) : std::next(it);
  weights = filterLMHeadWeights(std::move(weights), configuration.tieWordEmbeddings);
  for (auto& [key, value] : weights) {
    if (isUnconvertedConv(key, value)) {
      // Moves the last axis to the middle, turning [1024, 1, 4] into [1024, 4, 1]. Such a weight
      // no longer counts as unconverted, so a second run leaves it alone.
      if (value.ndim() == 3) value = mx::moveaxis(value, 2, 1);
    } else if (unconverted && value.ndim() == 1 && isShiftedNorm(key)) {
      // The 1 is created in the weight's own dtype so that the addition does not promote a
      // half-precision norm.
      value = mx::add(value, mx::array(1.0f, value.dtype()));
    }
  }
  return weights;
}

// ---- wrappers ------------------------------------------------------------------------------

Qwen35Model::Qwen35Model(const Qwen35Configuration& c) : configuration(c) {
  registerModule("language_model", languageModel, std::make_shared<Qwen35TextModel>(c.textConfig));
}

mx::array Qwen35Model::callAsFunction(const mx::array& inputs, const KVCacheList& cache) {
  return languageModel->callAsFunction(inputs, cache);
}

LMOutput Qwen35Model::callAsFunction(const LMInput::Text& input, const KVCacheList& cache,
                                     const std::optional<LMOutput::State>& state) {
  return languageModel->callAsFunction(input, cache, state);
}

KVCacheList Qwen35Model::newCache(const GenerateParameters* parameters) {
  return languageModel->newCache(parameters);
}

WeightMap Qwen35Model::rewriteKeys(WeightMap weights) {
  static const std::string nested = "model.language_model";
  static const std::string own = "language_model.model";
  WeightMap out;
  for (auto& [key, value] : weights) {
    // Vision keys are dropped first; otherwise the last branch would file them under the language
    // model.
    if (key.starts_with("vision_tower") || key.starts_with("model.visual")) continue;
    std::string name = key;
    if (name.starts_with(nested)) {
      // So model.language_model.norm.weight becomes language_model.model.norm.weight. The search
      // resumes behind the inserted text, so a replacement is never matched again as part of a new
      // occurrence.
      for (size_t at = name.find(nested); at != std::string::npos;
           at = name.find(nested, at + own.size()))
        name.replace(at, nested.size(), own);
    } else if (!name.starts_with("language_model.")) {
      // For example, lm_head.weight becomes language_model.lm_head.weight, while a key already
      // under that prefix stays as it is.
      name = "language_model." + name;
    }
    // If two keys end up with the same name, the one visited later wins.
    out.insert_or_assign(std::move(name), std::move(value));
  }
  return out;
}

WeightMap Qwen35Model::sanitize(WeightMap weights) {
  return languageModel->sanitize(rewriteKeys(std::move(weights)));
}

WeightMap Qwen35MoEModel::sanitize(WeightMap weights) {
  weights = rewriteKeys(std::move(weights));
  // Today's tools save one matrix per expert ("mlp.experts.<e>.gate_proj.weight").
  moe::stackExperts(weights, {.layerCount = configuration.textConfig.hiddenLayers,
                              .expertCount = configuration.textConfig.numExperts,
                              .layerPrefix = "language_model.model.layers."});
  for (int j = 0; j < configuration.textConfig.hiddenLayers; ++j) {
    const std::string p = "language_model.model.layers." + std::to_string(j) + ".mlp";
    auto packed = weights.find(p + ".experts.gate_up_proj");
    if (packed == weights.end()) continue;
    // The check runs before this layer's tensors are touched. Only the plain tensors are split
    // below, so their quantization companions would be left without a match.
    for (const char* tensor : {".experts.gate_up_proj", ".experts.down_proj"})
      for (const char* part : {".scales", ".biases"})
        if (weights.count(p + tensor + part))
          throw ModelFactoryError::invalidConfiguration(
              "Quantized packed experts are not supported: " + p + tensor + part);
    // The array is taken out before the erase, which invalidates the iterator.
    auto gateUp = packed->second;
    weights.erase(packed);
    if (gateUp.ndim() < 2 || gateUp.shape(-2) % 2 != 0)
      throw ModelFactoryError::invalidConfiguration("Packed experts " + p +
                                                    ".experts.gate_up_proj need an even row count");
    // With [8, 2048, 512], m is 1024 and the split at row 1024 gives two [8, 1024, 512] tensors:
    // gate rows first, then up rows. The even-count check above guarantees equal halves.
    const int m = gateUp.shape(-2) / 2;
    auto halves = mx::split(gateUp, mx::Shape{m}, -2);
    weights.insert_or_assign(p + ".switch_mlp.gate_proj.weight", halves[0]);
    weights.insert_or_assign(p + ".switch_mlp.up_proj.weight", halves[1]);
    // The down projection is only renamed, not split, and a layer without one is accepted here.
    if (auto down = weights.find(p + ".experts.down_proj"); down != weights.end()) {
      auto value = down->second;
      weights.erase(down);
      weights.insert_or_assign(p + ".switch_mlp.down_proj.weight", value);
    }
  }
  return languageModel->sanitize(std::move(weights));
}

}  // namespace corlith
