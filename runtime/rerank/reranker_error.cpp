/*
 * Builds the reranker's errors, one factory per kind of failure. Each factory passes on the shared
 * area name, a case name, the argument texts and a readable message, and returns the error, so the
 * caller has to throw it. Scores, ranges and integer lists go through the formatters of the rerank
 * records, which keeps their spelling the same in arguments and messages.
 */
#include "runtime/rerank/reranker_error.h"

namespace corlith {

namespace {
constexpr const char* kArea = "Reranker";
std::string n(int64_t v) { return std::to_string(v); }
}  // namespace

// The index is zero-based, as validateRequest counts it: a blank first document is reported at
// index 0.
RerankerError RerankerError::emptyDocument(int64_t index) {
  return RerankerError(kArea, "emptyDocument", {labelled("index", n(index))},
                       "Reranker document at index " + n(index) + " must not be empty.");
}
// The caller chooses which spelling is shown; validateUniqueDocumentIDs passes the identifier as
// given, not its normalized form.
RerankerError RerankerError::duplicateDocumentID(const std::string& identifier) {
  return RerankerError(kArea, "duplicateDocumentID", {quoted(identifier)},
                       "Reranker document identifier '" + identifier + "' is not unique.");
}
RerankerError RerankerError::invalidTopK(int64_t value) {
  return RerankerError(kArea, "invalidTopK", {n(value)},
                       "topK must be greater than zero, but received " + n(value) + ".");
}
// The name starts the message, so it should be the option's own spelling: "maxBatchSize" with 0
// reads "maxBatchSize must be greater than zero, but received 0."
RerankerError RerankerError::invalidExecutionOption(const std::string& name, int64_t value) {
  return RerankerError(kArea, "invalidExecutionOption",
                       {labelled("name", quoted(name)), labelled("value", n(value))},
                       name + " must be greater than zero, but received " + n(value) + ".");
}
// The presence of a range, not the value, picks the wording. NaN for normalized relevance reads
// "minimumScore nan is outside the valid range 0.0...1.0.", while NaN for logits, which have no
// range, gets the "must be finite" text. The argument shows "nil" for an absent range.
RerankerError RerankerError::invalidMinimumScore(double value, std::optional<ScoreRange> range) {
  std::string text = range
                         ? "minimumScore " + formatScore(value) + " is outside the valid range " +
                               formatRange(*range) + "."
                         : "minimumScore must be finite, but received " + formatScore(value) + ".";
  return RerankerError(
      kArea, "invalidMinimumScore",
      {formatScore(value), labelled("validRange", range ? formatRange(*range) : "nil")}, text);
}
// Both numbers are token counts, actual first: 600 and 512 give "contains 600 tokens, exceeding
// the 512-token limit."
RerankerError RerankerError::inputTooLong(int64_t actual, int64_t maximum) {
  return RerankerError(kArea, "inputTooLong",
                       {labelled("actual", n(actual)), labelled("maximum", n(maximum))},
                       "Reranker input contains " + n(actual) + " tokens, exceeding the " +
                           n(maximum) + "-token limit.");
}
RerankerError RerankerError::tooManyDocuments(int64_t actual, int64_t maximum) {
  return RerankerError(
      kArea, "tooManyDocuments", {labelled("actual", n(actual)), labelled("maximum", n(maximum))},
      "Reranker received " + n(actual) + " documents, exceeding the limit of " + n(maximum) + ".");
}
// The shape is printed like an identifier list, so a three-dimensional result shows as "[2, 1, 8]"
// next to the expected two axes.
RerankerError RerankerError::invalidLogitShape(const std::vector<int64_t>& shape) {
  return RerankerError(
      kArea, "invalidLogitShape", {formatIds(shape)},
      "Reranker logits must have shape [batch, labels], but received " + formatIds(shape) + ".");
}
// The parameters run expected then actual, but the message names the actual count first: (3, 2)
// reads "returned 2 scores for 3 documents."
RerankerError RerankerError::invalidScoreCount(int64_t expected, int64_t actual) {
  return RerankerError(
      kArea, "invalidScoreCount",
      {labelled("expected", n(expected)), labelled("actual", n(actual))},
      "Reranker returned " + n(actual) + " scores for " + n(expected) + " documents.");
}
// Valid indices end one below the count, so index 3 in a request of 3 documents is already an
// error.
RerankerError RerankerError::invalidResultIndex(int64_t index, int64_t documentCount) {
  return RerankerError(kArea, "invalidResultIndex",
                       {labelled("index", n(index)), labelled("documentCount", n(documentCount))},
                       "Reranker returned document index " + n(index) +
                           " for a request containing " + n(documentCount) + " documents.");
}
RerankerError RerankerError::duplicateResultIndex(int64_t index) {
  return RerankerError(kArea, "duplicateResultIndex", {n(index)},
                       "Reranker returned document index " + n(index) + " more than once.");
}
// In validateResponse the expected value is the position in the result list, so document 1 found
// in first place reads "expected index 0, received 1."
RerankerError RerankerError::invalidResultOrder(int64_t expected, int64_t actual) {
  return RerankerError(kArea, "invalidResultOrder",
                       {labelled("expected", n(expected)), labelled("actual", n(actual))},
                       "scores must preserve document order; expected index " + n(expected) +
                           ", received " + n(actual) + ".");
}
// The index names the document, and the score is printed as "nan" or "inf" rather than as a
// number.
RerankerError RerankerError::nonFiniteScore(int64_t index, double score) {
  return RerankerError(kArea, "nonFiniteScore",
                       {labelled("index", n(index)), labelled("score", formatScore(score))},
                       "Reranker returned non-finite score " + formatScore(score) +
                           " for document " + n(index) + ".");
}
// The range is required here, unlike in invalidMinimumScore, because a score can only be out of
// range for a kind that has bounds.
RerankerError RerankerError::scoreOutOfRange(int64_t index, double score, ScoreRange range) {
  return RerankerError(kArea, "scoreOutOfRange",
                       {labelled("index", n(index)), labelled("score", formatScore(score)),
                        labelled("range", formatRange(range))},
                       "Reranker score " + formatScore(score) + " for document " + n(index) +
                           " is outside " + formatRange(range) + ".");
}
RerankerError RerankerError::missingClassifierToken(const std::string& token) {
  return RerankerError(kArea, "missingClassifierToken", {quoted(token)},
                       "Unable to resolve classifier token '" + token + "'.");
}
// The identifiers show how the token was split, for example "[7, 42]"; a token that encodes to
// nothing shows as "[]".
RerankerError RerankerError::classifierTokenIsNotSingleToken(const std::string& token,
                                                             const std::vector<int64_t>& ids) {
  return RerankerError(kArea, "classifierTokenIsNotSingleToken", {quoted(token), formatIds(ids)},
                       "Classifier token '" + token +
                           "' must encode to exactly one token, but encoded to " + formatIds(ids) +
                           ".");
}
RerankerError RerankerError::missingSpecialToken(const std::string& token) {
  return RerankerError(kArea, "missingSpecialToken", {quoted(token)},
                       "Unable to resolve required special token '" + token + "'.");
}
// Differs from missingSpecialToken in its message: there the token could not be resolved, here it
// was lost when the prompt was cut.
RerankerError RerankerError::truncatedRequiredToken(const std::string& token) {
  return RerankerError(kArea, "truncatedRequiredToken", {quoted(token)},
                       "Reranker prompt truncation removed required token '" + token + "'.");
}
// The limit comes first and the template's need second. Both are int64_t, so swapped arguments
// would compile and produce a misleading message.
RerankerError RerankerError::tokenLimitTooSmall(int64_t maxInputTokens,
                                                int64_t requiredTemplateTokens) {
  return RerankerError(kArea, "tokenLimitTooSmall",
                       {labelled("maxInputTokens", n(maxInputTokens)),
                        labelled("requiredTemplateTokens", n(requiredTemplateTokens))},
                       "maxInputTokens (" + n(maxInputTokens) +
                           ") is too small for the reranker template (" +
                           n(requiredTemplateTokens) + " tokens).");
}
// The message is used unchanged as the error text and, quoted, as the only argument, so callers
// should pass a complete sentence.
RerankerError RerankerError::unsupportedModel(const std::string& message) {
  return RerankerError(kArea, "unsupportedModel", {quoted(message)}, message);
}
RerankerError RerankerError::emptyQuery() {
  return RerankerError(kArea, "emptyQuery", {}, "Reranker query must not be empty.");
}
// Raised for a finite threshold on logit scores; a non-finite one is reported as
// invalidMinimumScore before this check.
RerankerError RerankerError::thresholdUnsupported() {
  return RerankerError(kArea, "thresholdUnsupported", {},
                       "minimumScore is unavailable for rerankers with unbounded logit scores.");
}
RerankerError RerankerError::emptyPrompt() {
  return RerankerError(kArea, "emptyPrompt", {}, "Reranker prompt is empty.");
}

}  // namespace corlith
