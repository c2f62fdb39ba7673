/*
 * Scores all documents of a prompt in one decoder pass. score locates the marker tokens, picks the
 * hidden states at those positions, projects them and compares each document with the query;
 * sanitize brings the projector weights to the names the constructor registers. The language-model
 * entry points use the same decoder but leave the projector out.
 */
#include "models/jina_reranker_model.h"

#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <map>

#include "runtime/rerank/reranker_error.h"

namespace corlith {

namespace mx = mlx::core;

JinaRerankerProjector::JinaRerankerProjector(int hiddenSize, int projectionSize) {
  registerModule("linear1", linear1,
                 std::make_shared<nn::Linear>(hiddenSize, projectionSize, false));
  registerModule("linear2", linear2,
                 std::make_shared<nn::Linear>(projectionSize, projectionSize, false));
}

mx::array JinaRerankerProjector::operator()(const mx::array& x) const {
  // The zero takes the input's dtype because a float32 zero would promote half-precision
  // activations to float32.
  return (*linear2)(mx::maximum((*linear1)(x), mx::array(0.0f, x.dtype())));
}

mx::array jinaCosineSimilarity(const mx::array& a, const mx::array& b) {
  auto dot = mx::sum(mx::multiply(a, b), -1);
  auto na = mx::sqrt(mx::sum(mx::multiply(a, a), -1));
  auto nb = mx::sqrt(mx::sum(mx::multiply(b, b), -1));
  auto denominator = mx::maximum(mx::multiply(na, nb), mx::array(1e-12f, dot.dtype()));
  // Rounding can push the quotient for nearly parallel vectors slightly past 1, and the clip
  // brings it back into range.
  return mx::clip(mx::divide(dot, denominator), mx::array(-1.0f), mx::array(1.0f));
}

// kvHeads_ holds one entry per layer, all equal: 28 layers with 8 key-value heads give 28 eights.
JinaRerankerModel::JinaRerankerModel(const Qwen3Configuration& c)
    : vocabularySize(c.vocabularySize), kvHeads_(static_cast<size_t>(c.hiddenLayers), c.kvHeads) {
  registerModule("model", model, std::make_shared<Qwen3ModelInner>(c));
  registerModule("projector", projector,
                 std::make_shared<JinaRerankerProjector>(c.hiddenSize, 512));
}

// Keys outside the table pass through unchanged, including those already in the target form, so
// sanitizing twice gives the same names. If two stored keys map to one name, the one visited last
// wins.
WeightMap JinaRerankerModel::sanitize(WeightMap weights) {
  static const std::map<std::string, std::string> renames = {
      {"projector.0.weight", "projector.linear1.weight"},
      {"projector.2.weight", "projector.linear2.weight"},
      {"linear1.weight", "projector.linear1.weight"},
      {"linear2.weight", "projector.linear2.weight"},
  };
  WeightMap out;
  for (auto& [key, value] : weights) {
    auto it = renames.find(key);
    out.insert_or_assign(it == renames.end() ? key : it->second, std::move(value));
  }
  return out;
}

PrepareResult JinaRerankerModel::prepare(const LMInput& input, const KVCacheList&,
                                         const std::optional<LMOutput::State>&,
                                         const PrefillParameters&) {
  return PrepareResult::tokens(input.text);
}

mx::array JinaRerankerModel::callAsFunction(const mx::array& inputs, const KVCacheList& cache) {
  return model->embedTokens->asLinear((*model)(inputs, cache));
}

std::vector<double> JinaRerankerModel::score(const RerankerInput& input, int64_t documentCount) {
  if (input.tokenIds.empty()) throw RerankerError::emptyPrompt();
  if (!input.markerTokenIds)
    throw RerankerError::unsupportedModel("Jina reranker input is missing marker token IDs.");
  // Positions are collected in prompt order, and that order carries through to the result. With
  // document markers at 5 and 9 and the query marker at 14, the first score belongs to the
  // document closed at 5.
  std::vector<int> queryAt, documentAt;
  for (size_t i = 0; i < input.tokenIds.size(); ++i) {
    if (input.tokenIds[i] == input.markerTokenIds->query) queryAt.push_back(static_cast<int>(i));
    if (input.tokenIds[i] == input.markerTokenIds->document)
      documentAt.push_back(static_cast<int>(i));
  }
  if (queryAt.empty()) throw RerankerError::missingSpecialToken("<|rerank_token|>");
  if (queryAt.size() > 1)
    throw RerankerError::unsupportedModel("Expected exactly one <|rerank_token|>, found " +
                                          std::to_string(queryAt.size()) + ".");
  // Too many markers fail as well as too few, since an extra one would shift the scores against
  // the caller's documents.
  if (static_cast<int64_t>(documentAt.size()) != documentCount)
    throw RerankerError::missingSpecialToken("<|embed_token|>");
  std::vector<int> ids(input.tokenIds.begin(), input.tokenIds.end());
  // Runs as a batch of one without caches, so the whole prompt is processed at once and nothing
  // carries over between calls.
  auto hidden = (*model)(mx::array(ids.data(), {1, static_cast<int>(ids.size())}, mx::int32), {});
  auto h = mx::take(hidden, 0, 0);
  // The one-element index array keeps the first axis, giving [1, hidden], so after projection the
  // query broadcasts against every document row. The scalar index above drops the batch axis
  // instead.
  auto queryVector = mx::take(h, mx::array(queryAt.data(), {1}, mx::int32), 0);
  auto documentVectors = mx::take(
      h, mx::array(documentAt.data(), {static_cast<int>(documentAt.size())}, mx::int32), 0);
  auto scores = mx::astype(
      jinaCosineSimilarity((*projector)(documentVectors), (*projector)(queryVector)), mx::float32);
  // MLX arrays are lazy, so the scores must be evaluated before their buffer is read. The cast to
  // float32 comes first because data<float>() reads the raw elements without converting them.
  mx::eval(scores);
  const float* p = scores.data<float>();
  return std::vector<double>(p, p + scores.size());
}

}  // namespace corlith
