// Models that score a whole document list in one pass (the listwise reranker).
#pragma once

#include <vector>

#include "runtime/loading/language_model.h"
#include "runtime/rerank/rerank_records.h"

namespace corlith {

class ListwiseRerankerModel {
 public:
  virtual ~ListwiseRerankerModel() = default;
  // One score per document, in document order; throws RerankerError.
  virtual std::vector<double> score(const RerankerInput& input, int64_t documentCount) = 0;
};

}  // namespace corlith
