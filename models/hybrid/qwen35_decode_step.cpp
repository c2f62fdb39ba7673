#include "models/hybrid/qwen35_decode_step.h"

#include "models/hybrid/hybrid_decode_step.h"
#include "models/hybrid/qwen35.h"

namespace corlith {

namespace mx = mlx::core;

CompiledTrace::Arrays qwen35SegmentBody(Qwen35TextModelInner& model, int s, const CompiledTrace::Arrays& in) {
  auto layer = [&](int i) -> Qwen35DecoderLayer& { return *model.layers[static_cast<size_t>(i)]; };
  HybridSegmentOperations ops{
      [&](int segment, const mx::array& x) { return segment == 0 ? (*model.embedTokens)(x) : x; },
      [&](int p, const mx::array& h, const mx::array& attention, const mx::array& gate) {
        return layer(p).attentionPostBody(h, attention, gate);
      },
      [&](int l, const mx::array& h, const mx::array& conv, const mx::array& recurrent) {
        auto r = layer(l).linearLayerBody(h, conv, recurrent);
        return std::array<mx::array, 3>{r.output, r.convState, r.recurrentState};
      },
      [&](int q, const mx::array& h) {
        auto p = layer(q).selfAttn->projectPreRope((*layer(q).inputLayernorm)(h));
        return std::array<mx::array, 4>{p.queries, p.gate, p.keys, p.values};
      },
      [&](const mx::array& h) { return (*model.norm)(h); }};
  return hybridSegmentBody(model.decodeSegments, s, in, ops);
}

std::vector<nn::Module*> qwen35SegmentState(Qwen35TextModelInner& model, int s) {
  std::vector<nn::Module*> modules;
  for (int i : model.decodeSegments[static_cast<size_t>(s)].layerIndices())
    for (auto* m : model.layers[static_cast<size_t>(i)]->traceState()) modules.push_back(m);
  if (s == 0) modules.push_back(model.embedTokens.get());
  if (static_cast<size_t>(s) + 1 == model.decodeSegments.size()) modules.push_back(model.norm.get());
  return modules;
}

std::optional<mx::array> qwen35DecodeStep(Qwen35TextModelInner& model, const mx::array& tokens,
                                          const KVCacheList& cache) {
  std::vector<bool> linear;
  for (const auto& layer : model.layers) linear.push_back(layer->isLinear);
  if (!hybridCachesSuitCompiledStep(linear, model.faIdx, tokens, cache)) return std::nullopt;
  return runHybridDecodeSegments(
      model.decodeSegments, tokens, cache,
      [&](int s, const CompiledTrace::Arrays& inputs) { return (*model.compiledSegments)(model, s, inputs); },
      [&](int q) -> const Qwen3NextAttention& { return *model.layers[static_cast<size_t>(q)]->selfAttn; });
}

}  // namespace corlith
