/*
 * Scores documents against a query and turns the scores into a ranked, filtered and cut result
 * list. Requests are checked before scoring and responses after it, so the ranking code can rely
 * on finite scores and on indices that fit the document list. The overloads taking caller records
 * reduce them to plain texts, run the text path, and then use each result's index to attach the
 * records again. RerankerContainer supplies the scoring step from a stored function and applies
 * its own checks around the call, also when it is used without ranking.
 */
#include "runtime/rerank/reranker.h"

#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "platform/concurrency/cancellation.h"
#include "platform/unicode/unicode.h"

namespace corlith {

// An empty string is blank, since no scalar disproves it. The control characters are listed by
// hand because Unicode puts them in category Cc, not among the separators. A zero-width space is a
// format character, so a text holding one is not blank.
bool isBlankText(const std::string& text) {
  for (char32_t c : unicode::scalars(text)) {
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85) continue;
    auto category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    if (category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL ||
        category == UTF8PROC_CATEGORY_ZP)
      continue;
    return false;
  }
  return true;
}

// An empty document list passes; only blank entries within it are refused. The order decides which
// error a request with several faults reports: texts, then topK, then the options, then the
// threshold.
void validateRequest(const RerankRequest& request, const RerankExecutionOptions& options,
                     RerankScoreKind scoreKind) {
  if (isBlankText(request.query)) throw RerankerError::emptyQuery();
  for (size_t i = 0; i < request.documents.size(); ++i)
    if (isBlankText(request.documents[i]))
      throw RerankerError::emptyDocument(static_cast<int64_t>(i));
  if (request.topK && *request.topK < 1) throw RerankerError::invalidTopK(*request.topK);
  if (options.maxBatchSize < 1)
    throw RerankerError::invalidExecutionOption("maxBatchSize", options.maxBatchSize);
  if (options.maxBatchTokens < 1)
    throw RerankerError::invalidExecutionOption("maxBatchTokens", options.maxBatchTokens);
  if (options.prefillStepSize < 1)
    throw RerankerError::invalidExecutionOption("prefillStepSize", options.prefillStepSize);
  if (request.minimumScore) {
    double m = *request.minimumScore;
    auto range = validRange(scoreKind);
    // Finiteness comes first, so NaN with logit scores reports invalidMinimumScore without a
    // range, while 0.5 with logit scores reports thresholdUnsupported.
    if (!std::isfinite(m)) throw RerankerError::invalidMinimumScore(m, range);
    if (scoreKind == RerankScoreKind::logit) throw RerankerError::thresholdUnsupported();
    if (range && !range->contains(m)) throw RerankerError::invalidMinimumScore(m, range);
  }
}

void validateResponse(const RerankResponse& response, int64_t documentCount,
                      const std::string& expectedModelID, RerankScoreKind expectedScoreKind,
                      bool complete) {
  // Model identifiers are compared by canonical equivalence, so composed and decomposed spellings
  // of the same text match.
  if (!unicode::canonicallyEqual(response.modelID, expectedModelID) ||
      response.scoreKind != expectedScoreKind)
    throw RerankerError::unsupportedModel(
        "Reranker response metadata does not match the loaded model.");
  int64_t count = static_cast<int64_t>(response.results.size());
  // For 3 documents, complete mode needs exactly 3 results, while partial mode accepts 0 to 3, as
  // filtering and topK may have removed some.
  if (complete ? count != documentCount : count > documentCount)
    throw RerankerError::invalidScoreCount(documentCount, count);
  auto range = validRange(expectedScoreKind);
  std::set<int64_t> seen;
  for (size_t p = 0; p < response.results.size(); ++p) {
    const RerankResult& r = response.results[p];
    // withRecords indexes the document vector with this value, so both bounds must hold before
    // records are attached.
    if (r.index < 0 || r.index >= documentCount)
      throw RerankerError::invalidResultIndex(r.index, documentCount);
    if (!seen.insert(r.index).second) throw RerankerError::duplicateResultIndex(r.index);
    // With the exact count checked above, this makes position and index the same thing: results[0]
    // is document 0, and so on.
    if (complete && r.index != static_cast<int64_t>(p))
      throw RerankerError::invalidResultOrder(static_cast<int64_t>(p), r.index);
    // Tested apart from the range because logit scores have none, and infinity would otherwise
    // pass.
    if (!std::isfinite(r.score)) throw RerankerError::nonFiniteScore(r.index, r.score);
    if (range && !range->contains(r.score))
      throw RerankerError::scoreOutOfRange(r.index, r.score, *range);
  }
}

// Identifiers are normalized to NFC before comparison, so "é" as one scalar and as "e" plus a
// combining accent count as duplicates. The error carries the later one in its original spelling.
void validateUniqueDocumentIDs(const std::vector<RerankDocument>& documents) {
  std::set<std::string> seen;
  for (const auto& d : documents)
    if (!seen.insert(unicode::nfc(d.id)).second) throw RerankerError::duplicateDocumentID(d.id);
}

// Scores must not be NaN: it compares as neither greater nor equal, which breaks the strict
// ordering the sort requires. rerank meets this by validating the response first.
std::vector<RerankResult> sortedByDescendingScore(std::vector<RerankResult> results) {
  std::stable_sort(results.begin(), results.end(),
                   [](const RerankResult& a, const RerankResult& b) {
                     return a.score > b.score || (a.score == b.score && a.index < b.index);
                   });
  return results;
}

RerankResponse Reranker::rerank(const RerankRequest& request,
                                const RerankExecutionOptions& options) {
  validateRequest(request, options, scoreKind());
  RerankResponse response = scores(request.query, request.documents, request.instruction, options);
  validateResponse(response, static_cast<int64_t>(request.documents.size()), modelID(), scoreKind(),
                   true);
  std::vector<RerankResult> ranked = sortedByDescendingScore(response.results);
  // The threshold is applied before the cut, and a score equal to it stays. Scores 0.9, 0.2, 0.7
  // rank as documents 0, 2, 1; a minimum of 0.5 leaves 0 and 2, and topK 1 then leaves 0.
  if (request.minimumScore)
    ranked.erase(
        std::remove_if(ranked.begin(), ranked.end(),
                       [&](const RerankResult& r) { return r.score < *request.minimumScore; }),
        ranked.end());
  if (request.topK && static_cast<int64_t>(ranked.size()) > *request.topK)
    ranked.resize(static_cast<size_t>(*request.topK));
  return RerankResponse{response.modelID, response.scoreKind, std::move(ranked)};
}

RerankResponse Reranker::rerank(const std::string& query, const std::vector<std::string>& documents,
                                const std::optional<std::string>& instruction,
                                std::optional<int64_t> topK, std::optional<double> minimumScore,
                                const RerankExecutionOptions& options) {
  return rerank(RerankRequest{query, documents, instruction, topK, minimumScore}, options);
}

namespace {
std::vector<std::string> textsOf(const std::vector<RerankDocument>& documents) {
  std::vector<std::string> texts;
  for (const auto& d : documents) texts.push_back(d.text);
  return texts;
}

// Each index must already be validated, since operator[] does no bounds check. The index still
// refers to the caller's list, not to the position in the ranking.
RerankDocumentsResponse withRecords(const RerankResponse& response,
                                    const std::vector<RerankDocument>& documents) {
  RerankDocumentsResponse out{response.modelID, response.scoreKind, {}};
  for (const auto& r : response.results)
    out.results.push_back({r.index, documents[static_cast<size_t>(r.index)], r.score});
  return out;
}
}  // namespace

RerankDocumentsResponse Reranker::scores(const std::string& query,
                                         const std::vector<RerankDocument>& documents,
                                         const std::optional<std::string>& instruction,
                                         const RerankExecutionOptions& options) {
  // Done before scoring, so duplicate identifiers fail without the cost of running the model.
  validateUniqueDocumentIDs(documents);
  RerankResponse response = scores(query, textsOf(documents), instruction, options);
  validateResponse(response, static_cast<int64_t>(documents.size()), modelID(), scoreKind(), true);
  return withRecords(response, documents);
}

RerankDocumentsResponse Reranker::rerank(const std::string& query,
                                         const std::vector<RerankDocument>& documents,
                                         const std::optional<std::string>& instruction,
                                         std::optional<int64_t> topK,
                                         std::optional<double> minimumScore,
                                         const RerankExecutionOptions& options) {
  validateUniqueDocumentIDs(documents);
  RerankResponse ranked =
      rerank(query, textsOf(documents), instruction, topK, minimumScore, options);
  // Partial mode, because the ranked list is no longer in document order and may be shorter than
  // the input.
  validateResponse(ranked, static_cast<int64_t>(documents.size()), modelID(), scoreKind(), false);
  return withRecords(ranked, documents);
}

RerankerContainer::RerankerContainer(std::string modelID, RerankScoreKind scoreKind,
                                     RerankScoreOperation scoreOperation)
    : modelID_(std::move(modelID)),
      scoreKind_(scoreKind),
      scoreOperation_(std::move(scoreOperation)) {}

RerankResponse RerankerContainer::scores(const std::string& query,
                                         const std::vector<std::string>& documents,
                                         const std::optional<std::string>& instruction,
                                         const RerankExecutionOptions& options) {
  // This entry point has no topK or threshold, so both are left absent and only the texts and
  // options are checked.
  validateRequest(RerankRequest{query, documents, instruction, std::nullopt, std::nullopt}, options,
                  scoreKind_);
  // Follows the request check, so a blank query is still an error when there are no documents.
  if (documents.empty()) return RerankResponse{modelID_, scoreKind_, {}};
  checkTaskCancellation();
  std::vector<double> values = scoreOperation_(query, documents, instruction, options);
  // Must precede the loop, which pairs each value with a document purely by position.
  if (values.size() != documents.size())
    throw RerankerError::invalidScoreCount(static_cast<int64_t>(documents.size()),
                                           static_cast<int64_t>(values.size()));
  auto range = validRange(scoreKind_);
  RerankResponse response{modelID_, scoreKind_, {}};
  for (size_t i = 0; i < values.size(); ++i) {
    int64_t index = static_cast<int64_t>(i);
    if (!std::isfinite(values[i])) throw RerankerError::nonFiniteScore(index, values[i]);
    if (range && !range->contains(values[i]))
      throw RerankerError::scoreOutOfRange(index, values[i], *range);
    response.results.push_back({index, values[i]});
  }
  return response;
}

}  // namespace corlith
