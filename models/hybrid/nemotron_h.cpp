/*
 * Builds and runs a stack of residual blocks whose kinds come from the characters of a pattern
 * string. The backbone embeds the tokens, makes one attention mask and one state-space mask for
 * the whole stack, then sends the hidden states through the blocks in order and a last norm. The
 * same pattern fixes the cache list: newCache, kvHeads_ and the backbone's loop skip blocks
 * without a cache, so the three must agree on which kinds hold one. sanitize renames and stacks
 * checkpoint weights to fit the modules.
 */
#include "models/hybrid/nemotron_h.h"

#include <mlx/ops.h>

#include "platform/error/error.h"
#include "runtime/cache/attention_mask.h"
#include "runtime/cache/attention_with_cache_update.h"
#include "runtime/cache/kv_cache_factories.h"
#include "runtime/cache/mamba_cache.h"
#include "runtime/generation/generate_parameters.h"

namespace corlith {

namespace mx = mlx::core;

// perRowLengths and outProjBias stay at their defaults, so slot 0 takes the last K − 1 rows for
// the whole batch and out_proj follows useBias. Each norm group spans inner / nGroups channels:
// 128 heads of 64 in 8 groups give 8192 / 8 = 1024.
Mamba2MixerShape nemotronHMambaShape(const NemotronHConfiguration& c) {
  const int inner = c.mambaNumHeads * c.mambaHeadDim;
  return {.hiddenSize = c.hiddenSize,
          .numHeads = c.mambaNumHeads,
          .headDim = c.mambaHeadDim,
          .nGroups = c.nGroups,
          .ssmStateSize = c.ssmStateSize,
          .convKernel = c.convKernel,
          .useBias = c.useBias,
          .useConvBias = c.useConvBias,
          .eps = c.rmsNormEps,
          .normGroupSize = inner / c.nGroups,
          .timeStepLimit = {c.timeStepLimitMin, c.timeStepLimitMax},
          .convActivation = c.mambaHiddenAct};
}

// scale is computed from the member headDim, so the header must keep declaring headDim before it.
NemotronHAttention::NemotronHAttention(const NemotronHConfiguration& c)
    : numHeads(c.attentionHeads),
      numKeyValueHeads(c.kvHeads),
      headDim(c.attentionHeadDim()),
      scale(1.0f / std::sqrt(static_cast<float>(headDim))) {
  const int d = c.hiddenSize;
  registerModule("q_proj", wq,
                 std::make_shared<nn::Linear>(d, numHeads * headDim, c.attentionBias));
  registerModule("k_proj", wk,
                 std::make_shared<nn::Linear>(d, numKeyValueHeads * headDim, c.attentionBias));
  registerModule("v_proj", wv,
                 std::make_shared<nn::Linear>(d, numKeyValueHeads * headDim, c.attentionBias));
  registerModule("o_proj", wo,
                 std::make_shared<nn::Linear>(numHeads * headDim, d, c.attentionBias));
}

mx::array NemotronHAttention::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                         KVCache* cache) const {
  const int B = x.shape(0), L = x.shape(1);
  // Turns [B, L, n · headDim] into [B, n, L, headDim]; n is smaller for keys and values when query
  // heads share them.
  auto heads = [&](const mx::array& a, int n) {
    return mx::transpose(mx::reshape(a, {B, L, n, headDim}), {0, 2, 1, 3});
  };
  auto o = attentionWithCacheUpdate(heads((*wq)(x), numHeads), heads((*wk)(x), numKeyValueHeads),
                                    heads((*wv)(x), numKeyValueHeads), cache, scale, mask);
  return (*wo)(mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {B, L, numHeads * headDim}));
}

NemotronHBlock::NemotronHBlock(const NemotronHConfiguration& c, NemotronHBlockType type)
    : blockType(type) {
  registerModule("norm", norm, std::make_shared<nn::RMSNorm>(c.hiddenSize, c.rmsNormEps));
  // The mixer is stored as a plain nn::Module and operator() casts it back by blockType without a
  // check, so a kind added here needs its matching case there.
  switch (type) {
    case NemotronHBlockType::mamba:
      registerModule<nn::Module>(
          "mixer", mixer,
          std::make_shared<Mamba2Mixer>(nemotronHMambaShape(c), "NemotronHMamba2Mixer"));
      break;
    case NemotronHBlockType::attention:
      registerModule<nn::Module>("mixer", mixer, std::make_shared<NemotronHAttention>(c));
      break;
    case NemotronHBlockType::mlp:
      registerModule<nn::Module>("mixer", mixer,
                                 std::make_shared<NemotronHMLP>(c.hiddenSize, c.intermediateSize,
                                                                c.mlpBias, c.mlpHiddenAct));
      break;
    case NemotronHBlockType::moe:
      registerModule<nn::Module>("mixer", mixer, std::make_shared<NemotronHMoE>(c));
      break;
  }
}

mx::array NemotronHBlock::operator()(const mx::array& h, const AttentionMaskMode& attentionMask,
                                     const std::optional<mx::array>& ssmMask,
                                     KVCache* cache) const {
  auto x = (*norm)(h);
  // mx::array has no default constructor, so out starts as a second handle to x.
  mx::array out = x;
  switch (blockType) {
    case NemotronHBlockType::mamba:
      out = static_cast<const Mamba2Mixer&>(*mixer)(x, ssmMask, dynamic_cast<MambaCache*>(cache));
      break;
    case NemotronHBlockType::attention:
      out = static_cast<const NemotronHAttention&>(*mixer)(x, attentionMask, cache);
      break;
    case NemotronHBlockType::mlp:
      out = static_cast<const NemotronHMLP&>(*mixer)(x);
      break;
    case NemotronHBlockType::moe:
      out = static_cast<const NemotronHMoE&>(*mixer)(x);
      break;
  }
  return mx::add(h, out);
}

NemotronHBackbone::NemotronHBackbone(const NemotronHConfiguration& c) {
  registerModule("embeddings", embeddings,
                 std::make_shared<nn::Embedding>(c.vocabularySize, c.hiddenSize));
  registerModuleList("layers", layers);
  int mambas = 0, attentions = 0;
  for (const auto& ch : nemotronHPatternCharacters(c.hybridOverridePattern)) {
    auto type = nemotronHBlockType(ch);
    // Before the first attention block only state-space blocks can have taken cache places, so
    // their count is its index; the next test mirrors this. For "-MM*" the attention index is 2
    // and the state-space index is 0.
    if (type == NemotronHBlockType::attention && !firstAttentionCacheIndex)
      firstAttentionCacheIndex = mambas;
    if (type == NemotronHBlockType::mamba && !firstMambaCacheIndex)
      firstMambaCacheIndex = attentions;
    mambas += type == NemotronHBlockType::mamba;
    attentions += type == NemotronHBlockType::attention;
    layers.push_back(std::make_shared<NemotronHBlock>(c, type));
  }
  registerModule("norm_f", normF, std::make_shared<nn::RMSNorm>(c.hiddenSize, c.rmsNormEps));
}

mx::array NemotronHBackbone::operator()(const mx::array& inputs, const KVCacheList& cache) const {
  auto h = (*embeddings)(inputs);
  auto inList = [&](const std::optional<int>& i) -> KVCache* {
    return i && !cache.empty() && *i < static_cast<int>(cache.size()) ? cache[*i].get() : nullptr;
  };
  // Both masks are made before the loop, because the blocks move their caches on as they run.
  auto attentionMask = createAttentionMask(h, inList(firstAttentionCacheIndex));
  std::optional<mx::array> ssmMask;
  // Without a MambaCache at that place ssmMask stays empty, and the mixers then zero no positions
  // in the convolution input.
  if (auto* mamba = dynamic_cast<const MambaCache*>(inList(firstMambaCacheIndex)))
    ssmMask = createSSMMask(h, mamba);
  size_t j = 0;
  for (const auto& layer : layers) {
    KVCache* layerCache = nullptr;
    // j counts only blocks that hold a cache: in "M-*" the attention block reads cache[1]. An
    // empty list means a run without caches; a list that is too short stops with the error below,
    // while surplus entries are ignored.
    if (layer->blockType == NemotronHBlockType::mamba ||
        layer->blockType == NemotronHBlockType::attention) {
      if (!cache.empty()) {
        if (j >= cache.size())
          fatalError("a cache list must hold one cache per state-space or attention block: " +
                     std::to_string(cache.size()) + " given");
        layerCache = cache[j].get();
      }
      ++j;
    }
    h = (*layer)(h, attentionMask, ssmMask, layerCache);
  }
  return (*normF)(h);
}

NemotronHModel::NemotronHModel(const NemotronHConfiguration& c) : configuration(c) {
  for (const auto& ch : nemotronHPatternCharacters(c.hybridOverridePattern)) {
    auto type = nemotronHBlockType(ch);
    // One entry per cache, in newCache's order, with 0 marking a state-space block.
    if (type == NemotronHBlockType::mamba) kvHeads_.push_back(0);
    if (type == NemotronHBlockType::attention) kvHeads_.push_back(c.kvHeads);
  }
  registerModule("backbone", backbone, std::make_shared<NemotronHBackbone>(c));
  registerHead(c.tieWordEmbeddings, c.hiddenSize, c.vocabularySize);
}

mx::array NemotronHModel::hiddenStates(const mx::array& inputs, const KVCacheList& cache) {
  return (*backbone)(inputs, cache);
}

mx::array NemotronHModel::head(const mx::array& h) const {
  return headLogits(h, *backbone->embeddings);
}

KVCacheList NemotronHModel::newCache(const GenerateParameters* parameters) {
  KVCacheList caches;
  for (const auto& ch : nemotronHPatternCharacters(configuration.hybridOverridePattern)) {
    auto type = nemotronHBlockType(ch);
    if (type == NemotronHBlockType::mamba) caches.push_back(std::make_shared<MambaCache>());
    if (type == NemotronHBlockType::attention) caches.push_back(makeAttentionKVCache(parameters));
  }
  return caches;
}

WeightMap NemotronHModel::sanitize(WeightMap weights) {
  weights =
      swapConvWeightAxes(filterLMHeadWeights(std::move(weights), configuration.tieWordEmbeddings));
  for (int l = 0; l < configuration.hiddenLayers; ++l) {
    const std::string prefix = "backbone.layers." + std::to_string(l) + ".mixer";
    for (const auto& [source, target] :
         {std::pair{"down_proj", "fc2"}, std::pair{"up_proj", "fc1"}}) {
      const std::string tail = std::string(".") + source + ".weight";
      // Expert 0 stands for the whole set: without its key, as in weights that are already
      // stacked, this projection is left as it is.
      if (!weights.count(prefix + ".experts.0" + tail)) continue;
      std::vector<mx::array> stacked;
      // Rising e puts expert 0 first along the new axis 0: 64 weights of shape [a, b] become one
      // of shape [64, a, b].
      for (int e = 0; e < configuration.nRoutedExperts; ++e) {
        auto it = weights.find(prefix + ".experts." + std::to_string(e) + tail);
        if (it == weights.end()) continue;
        // The array is copied out before the erase, which invalidates the iterator and destroys
        // the map's entry.
        stacked.push_back(it->second);
        weights.erase(it);
      }
      if (!stacked.empty())
        weights.insert_or_assign(prefix + ".switch_mlp." + target + ".weight",
                                 mx::stack(stacked, 0));
    }
  }
  return weights;
}

std::vector<nn::ModulePtr> NemotronHModel::loraLayers() const {
  return std::vector<nn::ModulePtr>(backbone->layers.begin(), backbone->layers.end());
}

bool NemotronHModel::castPredicate(const std::string& key) {
  // Matching on a substring catches both names under whatever layer prefix the key carries.
  return key.find("e_score_correction_bias") == std::string::npos &&
         key.find("A_log") == std::string::npos;
}

}  // namespace corlith
