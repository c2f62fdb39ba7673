#include "models/hybrid/qwen3_next_decode_step.h"

#include "models/hybrid/hybrid_decode_step.h"
#include "models/hybrid/qwen3_next.h"

namespace corlith {

namespace mx = mlx::core;

CompiledTrace::Arrays qwen3NextSegmentBody(Qwen3NextModelInner& model, int s, const CompiledTrace::Arrays& in) {
  auto layer = [&](int i) -> Qwen3NextDecoderLayer& { return *model.layers[static_cast<size_t>(i)]; };
  HybridSegmentOperations ops{
      [](int, const mx::array& h) { return h; },
      [&](int p, const mx::array& h, const mx::array& attention, const mx::array& gate) {
        return layer(p).attentionPostBody(h, attention, gate);
      },
      [&](int l, const mx::array& h, const mx::array& conv, const mx::array& recurrent) {
        return layer(l).linearLayerBody(h, conv, recurrent);
      },
      [&](int q, const mx::array& h) {
        auto p = layer(q).selfAttn->projectPreRope((*layer(q).inputLayernorm)(h));
        return std::array<mx::array, 4>{p.queries, p.gate, p.keys, p.values};
      },
      [&](const mx::array& h) { return (*model.norm)(h); }};
  return hybridSegmentBody(model.decodeSegments, s, in, ops);
}

std::vector<nn::Module*> qwen3NextSegmentState(Qwen3NextModelInner& model, int s) {
  std::vector<nn::Module*> modules;
  for (int i : model.decodeSegments[static_cast<size_t>(s)].layerIndices())
    modules.push_back(model.layers[static_cast<size_t>(i)].get());
  if (static_cast<size_t>(s) + 1 == model.decodeSegments.size()) modules.push_back(model.norm.get());
  return modules;
}

std::optional<mx::array> qwen3NextDecodeStep(Qwen3NextModelInner& model, const mx::array& tokens,
                                             const KVCacheList& cache) {
  auto h = (*model.embedTokens)(tokens);
  if (h.dtype() != mx::float16) return std::nullopt;
  std::vector<bool> linear;
  for (const auto& layer : model.layers) linear.push_back(layer->isLinear);
  if (!hybridCachesSuitCompiledStep(linear, model.faIdx, tokens, cache)) return std::nullopt;
  return runHybridDecodeSegments(
      model.decodeSegments, h, cache,
      [&](int s, const CompiledTrace::Arrays& inputs) { return (*model.compiledSegments)(model, s, inputs); },
      [&](int q) -> const Qwen3NextAttention& { return *model.layers[static_cast<size_t>(q)]->selfAttn; });
}

}  // namespace corlith
