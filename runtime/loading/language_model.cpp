#include "runtime/loading/language_model.h"

#include <mlx/ops.h>

#include "platform/error/error.h"

namespace corlith {

namespace {
// [..., L, V] to [..., min(L, positions), V]; unchanged when L is at most `positions`.
mlx::core::array lastPositions(const mlx::core::array& logits, int positions) {
  const int length = logits.shape(-2);
  if (length <= positions) return logits;
  auto start = mlx::core::Shape(logits.ndim(), 0);
  start[logits.ndim() - 2] = length - positions;
  return mlx::core::slice(logits, start, logits.shape());
}

}  // namespace

LMOutput LanguageModel::callAsFunction(const LMInput::Text& input, const KVCacheList& cache,
                                       const std::optional<LMOutput::State>&) {
  return LMOutput(callAsFunction(input.tokens, cache));
}

LMOutput LanguageModel::lastPositionLogits(const LMInput::Text& input, const KVCacheList& cache,
                                           const std::optional<LMOutput::State>& state,
                                           int positions) {
  LMOutput out = callAsFunction(input, cache, state);
  out.logits = lastPositions(out.logits, std::max(positions, 1));
  return out;
}

mlx::core::array LanguageModel::callAsFunction(const mlx::core::array&, const KVCacheList&) {
  fatalError("callAsFunction(inputs:cache:) not implemented for " + typeName());
}

WeightMap filterLMHeadWeights(WeightMap weights, bool tiedWordEmbeddings) {
  if (!tiedWordEmbeddings) return weights;
  for (auto it = weights.begin(); it != weights.end();) {
    bool head = false;
    for (const auto& piece : nn::splitPath(it->first))
      if (piece == "lm_head") head = true;
    it = head ? weights.erase(it) : std::next(it);
  }
  return weights;
}

}  // namespace corlith
