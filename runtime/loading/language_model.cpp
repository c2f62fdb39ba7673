/*
 * Supplies LanguageModel's default steps and two helpers. The Text form of callAsFunction forwards
 * to the array form and lastPositionLogits slices the Text form's result, so implementing the
 * array form serves all three.
 */
#include "runtime/loading/language_model.h"

#include <mlx/ops.h>

#include "platform/error/error.h"

namespace corlith {

mlx::core::array lastPositionRows(const mlx::core::array& rows, int positions) {
  const int length = rows.shape(-2);
  if (length <= positions) return rows;
  auto start = mlx::core::Shape(rows.ndim(), 0);
  // For shape [2, 7, 100] and 3 positions the slice starts at [0, 4, 0] and gives [2, 3, 100].
  start[rows.ndim() - 2] = length - positions;
  return mlx::core::slice(rows, start, rows.shape());
}

LMOutput LanguageModel::callAsFunction(const LMInput::Text& input, const KVCacheList& cache,
                                       const std::optional<LMOutput::State>&) {
  return LMOutput(callAsFunction(input.tokens, cache));
}

LMOutput LanguageModel::lastPositionLogits(const LMInput::Text& input, const KVCacheList& cache,
                                           const std::optional<LMOutput::State>& state,
                                           int positions) {
  LMOutput out = callAsFunction(input, cache, state);
  // Zero or a negative count is raised to 1, so the slice is not empty.
  out.logits = lastPositionRows(out.logits, std::max(positions, 1));
  return out;
}

mlx::core::array LanguageModel::callAsFunction(const mlx::core::array&, const KVCacheList&) {
  fatalError("callAsFunction(inputs:cache:) not implemented for " + typeName());
}

WeightMap filterLMHeadWeights(WeightMap weights, bool tiedWordEmbeddings) {
  if (!tiedWordEmbeddings) return weights;
  for (auto it = weights.begin(); it != weights.end();) {
    bool head = false;
    // Whole pieces are compared: "lm_head.weight" is dropped, "my_lm_head.weight" stays.
    for (const auto& piece : nn::splitPath(it->first))
      if (piece == "lm_head") head = true;
    it = head ? weights.erase(it) : std::next(it);
  }
  return weights;
}

}  // namespace corlith
