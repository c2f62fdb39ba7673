// Training texts to padded token batches. Evaluation order walks the texts once in file order;
// training order shuffles them (system random source, unseeded), walks them, reshuffles and
// never ends. The last batch of a pass may be short; it is never filled from the next pass.
#pragma once

#include <mlx/array.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "runtime/loading/tokenizer.h"

namespace corlith {

struct LoRABatch {
  mlx::core::array inputs;   // int32 [B, L - 1]: each row without its last token
  mlx::core::array targets;  // int32 [B, L - 1]: each row without its first token
  mlx::core::array lengths;  // int32 [B]: each text's full token count
};

// Texts longer than this are announced (never truncated): memory grows with the longest text.
inline constexpr int kLongSequenceTokens = 2048;

class LoRABatchIterator {
 public:
  // Throws LoRATrainingError for a batch size below 1, and for an empty data set in training
  // order (it would never yield a text).
  LoRABatchIterator(std::vector<std::string> dataset, int batchSize,
                    std::shared_ptr<const Tokenizer> tokenizer, bool train);

  // The next batch; none at the end of an evaluation pass. Texts are encoded with the
  // tokenizer's special tokens and padded on the right with id 0. A batch whose longest text
  // has more than 2048 tokens is announced through log::notice().
  std::optional<LoRABatch> next();

 private:
  std::vector<std::string> dataset_;
  int batchSize_;
  std::shared_ptr<const Tokenizer> tokenizer_;
  bool train_;
  std::vector<size_t> indices_;
  size_t index_ = 0;
  std::mt19937_64 random_;
};

}  // namespace corlith
