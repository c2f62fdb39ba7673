// The rerank operation: a Reranker knows its model's identifier and score kind and scores
// document texts against a query; ranking, filtering, cutting and the caller's document records
// are built on that one operation and are the same for every reranker. RerankerContainer is the
// ready-made reranker around a score function, with the request and score checks around it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/rerank/rerank_records.h"
#include "runtime/rerank/reranker_error.h"

namespace corlith {

class Reranker {
 public:
  virtual ~Reranker() = default;
  virtual std::string modelID() const = 0;
  virtual RerankScoreKind scoreKind() const = 0;
  // One result per document, in document order.
  virtual RerankResponse scores(const std::string& query, const std::vector<std::string>& documents,
                                const std::optional<std::string>& instruction,
                                const RerankExecutionOptions& options) = 0;

  // Checks, scores, checks the scores, ranks, drops results below minimumScore, keeps topK.
  RerankResponse rerank(const RerankRequest& request, const RerankExecutionOptions& options);
  RerankResponse rerank(const std::string& query, const std::vector<std::string>& documents,
                        const std::optional<std::string>& instruction, std::optional<int64_t> topK,
                        std::optional<double> minimumScore, const RerankExecutionOptions& options);
  // With the caller's records (identifiers unique, compared as canonical equivalents).
  RerankDocumentsResponse scores(const std::string& query,
                                 const std::vector<RerankDocument>& documents,
                                 const std::optional<std::string>& instruction,
                                 const RerankExecutionOptions& options);
  RerankDocumentsResponse rerank(const std::string& query,
                                 const std::vector<RerankDocument>& documents,
                                 const std::optional<std::string>& instruction,
                                 std::optional<int64_t> topK, std::optional<double> minimumScore,
                                 const RerankExecutionOptions& options);
};

using RerankScoreOperation = std::function<std::vector<double>(
    const std::string& query, const std::vector<std::string>& documents,
    const std::optional<std::string>& instruction, const RerankExecutionOptions& options)>;

class RerankerContainer : public Reranker {
 public:
  RerankerContainer(std::string modelID, RerankScoreKind scoreKind,
                    RerankScoreOperation scoreOperation);
  std::string modelID() const override { return modelID_; }
  RerankScoreKind scoreKind() const override { return scoreKind_; }
  using Reranker::scores;
  // Request check; no documents: no results without calling the score function; the current
  // task's cancellation checked once; then the scores checked (count, finite, in range).
  RerankResponse scores(const std::string& query, const std::vector<std::string>& documents,
                        const std::optional<std::string>& instruction,
                        const RerankExecutionOptions& options) override;

 private:
  std::string modelID_;
  RerankScoreKind scoreKind_;
  RerankScoreOperation scoreOperation_;
};

// The checks, in their fixed order; the first failure is thrown as a RerankerError.
void validateRequest(const RerankRequest& request, const RerankExecutionOptions& options,
                     RerankScoreKind scoreKind);
// Complete mode: one result per document in document order; partial: at most one per document.
void validateResponse(const RerankResponse& response, int64_t documentCount,
                      const std::string& expectedModelID, RerankScoreKind expectedScoreKind,
                      bool requiresCompleteOriginalOrder);
void validateUniqueDocumentIDs(const std::vector<RerankDocument>& documents);
// Score descending, then index ascending (stable).
std::vector<RerankResult> sortedByDescendingScore(std::vector<RerankResult> results);
// White space as the checks see it: Zs, Zl, Zp, U+0009...U+000D and U+0085.
bool isBlankText(const std::string& text);

}  // namespace corlith
