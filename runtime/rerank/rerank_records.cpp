/*
 * Gives each score kind its valid interval, applies the optional score transform, and builds the
 * number texts used in the reranker's messages.
 */
#include "runtime/rerank/rerank_records.h"

#include <cmath>

#include "platform/jinja/jinja_value.h"

namespace corlith {

std::optional<ScoreRange> validRange(RerankScoreKind kind) {
  switch (kind) {
    case RerankScoreKind::normalizedRelevance:
      return ScoreRange{0.0, 1.0};
    case RerankScoreKind::cosineSimilarity:
      return ScoreRange{-1.0, 1.0};
    case RerankScoreKind::logit:
      return std::nullopt;
  }
  // Reached only by a value outside the named kinds, which is treated as unbounded.
  return std::nullopt;
}

double sigmoid(double x) {
  if (x >= 0) return 1.0 / (1.0 + std::exp(-x));
  // At x = -1000 this underflows to 0 and the result is 0 / 1 = 0. NaN fails the comparison above
  // and passes through here.
  double e = std::exp(x);
  return e / (1.0 + e);
}

double apply(RerankerScoreTransform transform, double x) {
  return transform == RerankerScoreTransform::sigmoid ? sigmoid(x) : x;
}

// Python's repr of a float is exactly the form the messages use.
std::string formatScore(double v) { return jinja::formatFloat(v); }

std::string formatIds(const std::vector<int64_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
  return out + "]";
}

std::string formatRange(const ScoreRange& range) {
  return formatScore(range.lower) + "..." + formatScore(range.upper);
}

}  // namespace corlith
