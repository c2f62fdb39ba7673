#include "models/hybrid/qwen35_decode_step.h"

#include <mlx/ops.h>

#include "models/hybrid/qwen35.h"
#include "runtime/cache/attention_mask.h"
#include "runtime/cache/attention_with_cache_update.h"
#include "runtime/cache/mamba_cache.h"
#include "runtime/layers/rope.h"

namespace corlith {

namespace mx = mlx::core;

CompiledTrace::Arrays qwen35SegmentBody(Qwen35TextModelInner& model, int s, const CompiledTrace::Arrays& in) {
  const auto& segment = model.decodeSegments[static_cast<size_t>(s)];
  const bool last = static_cast<size_t>(s) + 1 == model.decodeSegments.size();
  mx::array h = s == 0 ? (*model.embedTokens)(in[0]) : in[0];
  if (segment.attentionPostLayer)
    h = model.layers[static_cast<size_t>(*segment.attentionPostLayer)]->attentionPostBody(h, in[1], in[2]);
  CompiledTrace::Arrays states;
  const size_t offset = static_cast<size_t>(segment.stateInputOffset());
  for (size_t j = 0; j < segment.linearLayers.size(); ++j) {
    auto r = model.layers[static_cast<size_t>(segment.linearLayers[j])]->linearLayerBody(h, in[offset + 2 * j],
                                                                                          in[offset + 2 * j + 1]);
    h = r.output;
    states.push_back(r.convState);
    states.push_back(r.recurrentState);
  }
  CompiledTrace::Arrays out{h};
  if (segment.attentionPreLayer) {
    out.insert(out.end(), states.begin(), states.end());
    auto& layer = *model.layers[static_cast<size_t>(*segment.attentionPreLayer)];
    auto p = layer.selfAttn->projectPreRope((*layer.inputLayernorm)(h));
    out.insert(out.end(), {p.queries, p.gate, p.keys, p.values});
    return out;
  }
  if (last) out[0] = (*model.norm)(h);
  out.insert(out.end(), states.begin(), states.end());
  return out;
}

std::vector<nn::Module*> qwen35SegmentState(Qwen35TextModelInner& model, int s) {
  std::vector<nn::Module*> modules;
  for (int i : model.decodeSegments[static_cast<size_t>(s)].layerIndices())
    for (auto* m : model.layers[static_cast<size_t>(i)]->traceState()) modules.push_back(m);
  if (s == 0) modules.push_back(model.embedTokens.get());
  if (static_cast<size_t>(s) + 1 == model.decodeSegments.size()) modules.push_back(model.norm.get());
  return modules;
}

namespace {

bool suitsCompiledStep(Qwen35TextModelInner& model, const mx::array& tokens, const KVCacheList& cache) {
  if (cache.size() != model.layers.size()) return false;
  if (auto* first = dynamic_cast<const MambaCache*>(cache[0].get()); first && first->makeMask(tokens.shape(1)))
    return false;
  const auto* attention = cache[static_cast<size_t>(model.faIdx)].get();
  if (!attention || !createAttentionMask(tokens, attention).isNone()) return false;
  for (size_t i = 0; i < cache.size(); ++i) {
    if (!cache[i]) return false;
    if (model.layers[i]->isLinear) {
      auto* mamba = dynamic_cast<const MambaCache*>(cache[i].get());
      if (!mamba || !(*mamba)[0] || !(*mamba)[1]) return false;
    } else if (!usesPlainAttentionCacheRoute(*cache[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<mx::array> qwen35DecodeStep(Qwen35TextModelInner& model, const mx::array& tokens,
                                          const KVCacheList& cache) {
  if (!suitsCompiledStep(model, tokens, cache)) return std::nullopt;
  mx::array h = tokens;
  CompiledTrace::Arrays carry;
  for (size_t s = 0; s < model.decodeSegments.size(); ++s) {
    const auto& segment = model.decodeSegments[s];
    CompiledTrace::Arrays inputs{h};
    inputs.insert(inputs.end(), carry.begin(), carry.end());
    for (int l : segment.linearLayers) {
      auto& mamba = static_cast<MambaCache&>(*cache[static_cast<size_t>(l)]);
      inputs.push_back(*mamba[0]);
      inputs.push_back(*mamba[1]);
    }
    auto out = (*model.compiledSegments)(model, static_cast<int>(s), inputs);
    for (size_t j = 0; j < segment.linearLayers.size(); ++j) {
      auto& mamba = static_cast<MambaCache&>(*cache[static_cast<size_t>(segment.linearLayers[j])]);
      mamba.setSlot(0, out[2 * j + 1]);
      mamba.setSlot(1, out[2 * j + 2]);
      mamba.advance(1);
    }
    carry.clear();
    if (segment.attentionPreLayer) {
      const size_t q = static_cast<size_t>(*segment.attentionPreLayer);
      const size_t a = static_cast<size_t>(segment.attentionOutputOffset());
      auto& attention = *model.layers[q]->selfAttn;
      auto* layerCache = cache[q].get();
      auto queries = applyRotaryPosition(*attention.rope, out[a], layerCache);
      auto keys = applyRotaryPosition(*attention.rope, out[a + 2], layerCache);
      carry = {attentionWithCacheUpdate(queries, keys, out[a + 3], layerCache, attention.scale,
                                        AttentionMaskMode::none()),
               out[a + 1]};
    }
    h = out[0];
  }
  return h;
}

}  // namespace corlith
