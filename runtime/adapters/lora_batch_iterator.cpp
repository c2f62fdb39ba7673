/*
 * Encodes texts into right-padded batches and cuts each batch into inputs and targets shifted by
 * one token. A shuffled or plain index list gives the order, so the texts themselves never move. A
 * cursor walks that list; at its end an evaluation pass stops, while training shuffles again and
 * starts over.
 */
#include "runtime/adapters/lora_batch_iterator.h"

#include <mlx/ops.h>

#include <algorithm>
#include <numeric>

#include "platform/log/log.h"
#include "runtime/adapters/lora_training_error.h"

namespace corlith {

namespace mx = mlx::core;

// The dataset parameter has been moved from, so the index list takes its size from the member,
// which must stay declared before it.
LoRABatchIterator::LoRABatchIterator(std::vector<std::string> dataset, int batchSize,
                                     std::shared_ptr<const Tokenizer> tokenizer, bool train)
    : dataset_(std::move(dataset)),
      batchSize_(batchSize),
      tokenizer_(std::move(tokenizer)),
      train_(train),
      indices_(dataset_.size()),
      random_(std::random_device{}()) {
  if (batchSize_ < 1) throw LoRATrainingError::invalidParameter("batchSize", batchSize_, 1);
  if (train_ && dataset_.empty()) throw LoRATrainingError::emptyTrainingSet();
  std::iota(indices_.begin(), indices_.end(), size_t{0});
  if (train_) std::shuffle(indices_.begin(), indices_.end(), random_);
}

std::optional<LoRABatch> LoRABatchIterator::next() {
  if (index_ >= indices_.size()) {
    if (!train_) return std::nullopt;
    std::shuffle(indices_.begin(), indices_.end(), random_);
    index_ = 0;
  }
  // Cut at the end of the pass: 10 texts in batches of 4 give 4, 4 and 2.
  const size_t end = std::min(index_ + static_cast<size_t>(batchSize_), indices_.size());
  std::vector<std::vector<int>> rows;
  for (size_t i = index_; i < end; ++i) rows.push_back(tokenizer_->encode(dataset_[indices_[i]]));
  index_ = end;

  std::vector<int32_t> lengths;
  int longest = 0;
  for (const auto& r : rows) {
    lengths.push_back(static_cast<int32_t>(r.size()));
    longest = std::max(longest, static_cast<int>(r.size()));
  }
  if (longest > kLongSequenceTokens)
    log::notice(
        "[WARNING] Some sequences are longer than 2048 tokens.\n"
        "Consider pre-splitting your data to save memory.");

  const int b = static_cast<int>(rows.size());
  std::vector<int32_t> padded(static_cast<size_t>(b) * static_cast<size_t>(longest), 0);
  for (int i = 0; i < b; ++i)
    std::copy(rows[i].begin(), rows[i].end(), padded.begin() + static_cast<long>(i) * longest);
  mx::array all(padded.begin(), {b, longest}, mx::int32);
  // With texts of 3 and 5 tokens, longest is 5 and t is 4: inputs take columns 0 to 3, targets
  // columns 1 to 4. If every text encodes to nothing, both become [b, 0] instead of getting a
  // negative width.
  const int t = std::max(longest - 1, 0);
  return LoRABatch{mx::slice(all, {0, 0}, {b, t}),
                   mx::slice(all, {0, longest > 0 ? 1 : 0}, {b, longest}),
                   mx::array(lengths.begin(), {b}, mx::int32)};
}

}  // namespace corlith
