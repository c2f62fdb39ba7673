/*
 * Connects the model to the shared hybrid decode step: the step embeds the tokens and passes the
 * hidden states on, while the segment functions supply each segment's computation and the modules
 * it uses.
 */
#include "models/hybrid/qwen3_next_decode_step.h"

#include "models/hybrid/hybrid_decode_step.h"
#include "models/hybrid/qwen3_next.h"

namespace corlith {

namespace mx = mlx::core;

CompiledTrace::Arrays qwen3NextSegmentBody(Qwen3NextModelInner& model, int s,
                                           const CompiledTrace::Arrays& in) {
  return hybridSegmentBody(model.decodeSegments, s, in, hybridSegmentOperations(model, false));
}

std::vector<nn::Module*> qwen3NextSegmentState(Qwen3NextModelInner& model, int s) {
  // These pointers are borrowed from the model, which must keep the modules alive while the list
  // is in use.
  std::vector<nn::Module*> modules;
  for (int i : model.decodeSegments[static_cast<size_t>(s)].layerIndices())
    modules.push_back(model.layers[static_cast<size_t>(i)].get());
  if (static_cast<size_t>(s) + 1 == model.decodeSegments.size())
    modules.push_back(model.norm.get());
  return modules;
}

std::optional<mx::array> qwen3NextDecodeStep(Qwen3NextModelInner& model, const mx::array& tokens,
                                             const KVCacheList& cache) {
  auto h = (*model.embedTokens)(tokens);
  // MLX knows the dtype of a lazy array without evaluating it, so this exit costs no embedding
  // computation.
  if (h.dtype() != mx::float16) return std::nullopt;
  return hybridDecodeStep(model, h, tokens, cache);
}

}  // namespace corlith
