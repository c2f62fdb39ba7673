// Scoring documents with the model a container holds. Causal: each document becomes a Qwen3
// yes/no prompt, grouped shortest-first into padded micro-batches; the score is the sigmoid of
// the "yes" and "no" logit difference. Listwise: the whole list in one prompt, scored by a
// ListwiseRerankerModel. Both hold the container's lock for their whole run (on the generation
// executor, where the model's arrays live) and return one score per document in input order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/input/model_container.h"
#include "runtime/rerank/rerank_records.h"

namespace corlith {

std::vector<double> causalRerankerScores(ModelContainer& container, const std::string& query,
                                         const std::vector<std::string>& documents,
                                         const std::optional<std::string>& instruction,
                                         int64_t maxInputTokens,
                                         const RerankExecutionOptions& options);

// tooManyDocuments is raised before the lock is taken.
std::vector<double> listwiseRerankerScores(ModelContainer& container, const std::string& query,
                                           const std::vector<std::string>& documents,
                                           const std::optional<std::string>& instruction,
                                           int64_t maxInputTokens, int64_t maximumDocuments,
                                           const RerankExecutionOptions& options);

// Greedy micro-batches over documents sorted shortest first (their token counts): a document
// joins the current batch while it holds fewer than maxBatchSize documents and
// max(longest, count) x (size + 1) stays within maxBatchTokens. Gives positions into `counts`.
std::vector<std::vector<size_t>> causalMicroBatches(const std::vector<int64_t>& counts,
                                                    int64_t maxBatchSize, int64_t maxBatchTokens);

}  // namespace corlith
