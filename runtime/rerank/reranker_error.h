// The one error type of reranking: every check of the subsystem fails with one of its cases,
// each with the values that explain it and one fixed message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "runtime/rerank/rerank_records.h"

namespace corlith {

// Static factories build each error by value, and the input processors and scorers throw the
// result directly. Counts, limits and indexes travel as int64_t, so swapped arguments still
// compile; check the parameter order at each call.
class RerankerError : public Error {
 public:
  static RerankerError emptyDocument(int64_t index);
  static RerankerError duplicateDocumentID(const std::string& identifier);
  static RerankerError invalidTopK(int64_t value);
  static RerankerError invalidExecutionOption(const std::string& name, int64_t value);
  static RerankerError invalidMinimumScore(double value, std::optional<ScoreRange> validRange);
  // Both values are whole-input token counts, template and special tokens included: 15 text tokens
  // plus 3 special ones against a limit of 16 report 18 and 16.
  static RerankerError inputTooLong(int64_t actual, int64_t maximum);
  static RerankerError tooManyDocuments(int64_t actual, int64_t maximum);
  static RerankerError invalidLogitShape(const std::vector<int64_t>& shape);
  // Expected comes first here, the reverse of inputTooLong and tooManyDocuments.
  static RerankerError invalidScoreCount(int64_t expected, int64_t actual);
  static RerankerError invalidResultIndex(int64_t index, int64_t documentCount);
  static RerankerError duplicateResultIndex(int64_t index);
  static RerankerError invalidResultOrder(int64_t expected, int64_t actual);
  static RerankerError nonFiniteScore(int64_t index, double score);
  static RerankerError scoreOutOfRange(int64_t index, double score, ScoreRange range);
  static RerankerError missingClassifierToken(const std::string& token);
  // For a word that encodes to several ids, which are passed along; a word that encodes to none is
  // missingClassifierToken.
  static RerankerError classifierTokenIsNotSingleToken(const std::string& token,
                                                       const std::vector<int64_t>& ids);
  static RerankerError missingSpecialToken(const std::string& token);
  static RerankerError truncatedRequiredToken(const std::string& token);
  // The second value is the part that truncation will not cut, such as the listwise prompt with
  // every document empty.
  static RerankerError tokenLimitTooSmall(int64_t maxInputTokens, int64_t requiredTemplateTokens);
  static RerankerError unsupportedModel(const std::string& message);
  static RerankerError emptyQuery();
  static RerankerError thresholdUnsupported();
  static RerankerError emptyPrompt();

  // The message (always present).
  const std::string& errorDescription() const { return message(); }

 private:
  using Error::Error;
};

}  // namespace corlith
