// The vocabulary of reranking: requests, documents, results and responses, the score kinds with
// their valid ranges, and the small records the input processors and scorers exchange. Plain
// copyable values, free of MLX.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corlith {

// A closed interval of scores, both bounds inclusive.
struct ScoreRange {
  double lower = 0, upper = 0;
  bool contains(double v) const { return lower <= v && v <= upper; }
  bool operator==(const ScoreRange&) const = default;
};

enum class RerankScoreKind { normalizedRelevance, cosineSimilarity, logit };
// 0.0...1.0, -1.0...1.0, absent (unbounded logits).
std::optional<ScoreRange> validRange(RerankScoreKind kind);

enum class RerankTruncationPolicy { truncate, error };

enum class RerankerScoreTransform { identity, sigmoid };
// The logistic function without overflow: 1/(1+e^-x) for x >= 0, else e^x/(1+e^x) (NaN stays NaN).
double sigmoid(double x);
double apply(RerankerScoreTransform transform, double x);

struct RerankExecutionOptions {
  int64_t maxBatchSize;
  int64_t maxBatchTokens;
  int64_t prefillStepSize;
  RerankTruncationPolicy truncation;
};

struct RerankRequest {
  std::string query;
  std::vector<std::string> documents;
  std::optional<std::string> instruction;
  std::optional<int64_t> topK;
  std::optional<double> minimumScore;
};

struct RerankDocument {
  std::string id;
  std::string text;
  std::map<std::string, std::string> metadata;
  bool operator==(const RerankDocument&) const = default;
};

struct RerankResult {
  int64_t index;
  double score;
  bool operator==(const RerankResult&) const = default;
};

struct RerankResponse {
  std::string modelID;
  RerankScoreKind scoreKind;
  std::vector<RerankResult> results;
};

struct RerankedDocument {
  int64_t index;
  RerankDocument document;
  double score;
};

struct RerankDocumentsResponse {
  std::string modelID;
  RerankScoreKind scoreKind;
  std::vector<RerankedDocument> results;
};

struct RerankerMarkerTokenIds {
  int64_t query;
  int64_t document;
  bool operator==(const RerankerMarkerTokenIds&) const = default;
};

struct RerankerInput {
  std::vector<int64_t> tokenIds;
  std::optional<std::vector<int64_t>> tokenTypeIds;
  std::optional<RerankerMarkerTokenIds> markerTokenIds;
};

struct RerankerLogits {
  double trueLogit;
  double falseLogit;
  double difference() const { return trueLogit - falseLogit; }
};

// Number texts of the reranker's messages: the shortest round-trip form ("1.0", "0.5", "1e-05",
// "nan", "inf"), integer lists "[7, 42]" and intervals "0.0...1.0".
std::string formatScore(double v);
std::string formatIds(const std::vector<int64_t>& ids);
std::string formatRange(const ScoreRange& range);

}  // namespace corlith
