/*
 * Binds the shared hybrid segment and step routines to this model. A segment number selects the
 * same entry of the model's decodeSegments for the body and for its state list, so the list has to
 * name the modules whose arrays that body reads.
 */
#include "models/hybrid/qwen35_decode_step.h"

#include "models/hybrid/hybrid_decode_step.h"
#include "models/hybrid/qwen35.h"

namespace corlith {

namespace mx = mlx::core;

CompiledTrace::Arrays qwen35SegmentBody(Qwen35TextModelInner& model, int s,
                                        const CompiledTrace::Arrays& in) {
  return hybridSegmentBody(model.decodeSegments, s, in, hybridSegmentOperations(model, true));
}

std::vector<nn::Module*> qwen35SegmentState(Qwen35TextModelInner& model, int s) {
  std::vector<nn::Module*> modules;
  for (int i : model.decodeSegments[static_cast<size_t>(s)].layerIndices())
    for (auto* m : model.layers[static_cast<size_t>(i)]->traceState()) modules.push_back(m);
  // When the schedule has one segment, this test and the next both hold and it gets the embedding
  // and the norm.
  if (s == 0) modules.push_back(model.embedTokens.get());
  if (static_cast<size_t>(s) + 1 == model.decodeSegments.size())
    modules.push_back(model.norm.get());
  return modules;
}

std::optional<mx::array> qwen35DecodeStep(Qwen35TextModelInner& model, const mx::array& tokens,
                                          const KVCacheList& cache) {
  return hybridDecodeStep(model, tokens, tokens, cache);
}

}  // namespace corlith
