/*
 * Penalises recently seen tokens by rewriting their logits. Each penalty owns a ring of token ids
 * that the prompt fills and each sampled token extends, and process reads the ring to find which
 * logits to change. The composite processors forward the same calls to their parts and pass the
 * logits from one part to the next. Prompt and didSample must therefore reach every part, or its
 * ring falls behind the generated text.
 */
#include "runtime/generation/logit_processor.h"

#include <mlx/mlx.h>

#include <algorithm>

#include "platform/error/error.h"

namespace corlith {

namespace mx = mlx::core;

// The arrays are built before the body can check the capacity, so their size is clamped to at
// least 1.
TokenRing::TokenRing(int capacity)
    : buffer_(mx::zeros({std::max(capacity, 1)}, mx::int32)),
      capacity_(capacity),
      positions_(mx::arange(std::max(capacity, 1), mx::int32)) {
  if (capacity <= 0) fatalError("TokenRing capacity must be greater than 0");
}

// With capacity 4, the prompt 1 to 6 leaves 3, 4, 5, 6 and writes next at slot 0, the oldest. The
// prompt 7, 8 gives 7, 8, 0, 0 with count 2 and writes next at slot 2.
void TokenRing::loadPrompt(const mx::array& tokens) {
  auto flat = mx::flatten(mx::astype(tokens, mx::int32));
  int n = flat.size();
  if (n > capacity_) {
    buffer_ = mx::slice(flat, {n - capacity_}, {n});
    count_ = capacity_;
    writeIndex_ = 0;
  } else {
    buffer_ = mx::concatenate({flat, mx::zeros({capacity_ - n}, mx::int32)});
    count_ = n;
    writeIndex_ = n % capacity_;
  }
}

// The token must hold exactly one element, since it is reshaped to a scalar. Only the index and
// count live on the host; the select replaces the slot whose position equals writeIndex_.
void TokenRing::append(const mx::array& token) {
  auto t = mx::reshape(mx::astype(token, mx::int32), {});
  buffer_ = mx::where(mx::equal(positions_, mx::array(writeIndex_, mx::int32)), t, buffer_);
  writeIndex_ = (writeIndex_ + 1) % capacity_;
  count_ = std::min(capacity_, count_ + 1);
}

// Until the ring is full, the valid slots are a prefix. Returning the padding too would penalise
// token id 0.
mx::array TokenRing::window() const {
  if (count_ >= capacity_) return buffer_;
  return mx::slice(buffer_, {0}, {count_});
}

namespace {
// The window as [1, n] unsigned indices.
mx::array windowIndices(const TokenRing& ring) {
  return mx::expand_dims(mx::astype(ring.window(), mx::uint32), 0);
}

// Repeats the one window for every row, giving [rows, n], so that all rows look up the same ids.
mx::array broadcastIndices(const mx::array& indices, const mx::array& logits) {
  mx::Shape shape = logits.shape();
  shape.back() = indices.shape(-1);
  return mx::broadcast_to(indices, shape);
}
}  // namespace

// Dividing a positive logit and multiplying a negative one both lower it when the penalty is above
// 1: at 1.5, 3 becomes 2 and -3 becomes -4.5. A repeated id writes the same value again, because
// all reads come from the original logits.
mx::array RepetitionContext::process(const mx::array& logits) {
  if (ring_.count() == 0) return logits;
  auto idx = broadcastIndices(windowIndices(ring_), logits);
  auto g = mx::take_along_axis(logits, idx, -1);
  auto p = mx::array(penalty_, logits.dtype());
  auto updated =
      mx::where(mx::less(g, mx::array(0.0f, logits.dtype())), mx::multiply(g, p), mx::divide(g, p));
  return mx::put_along_axis(logits, idx, updated, -1);
}

// Copies stay independent although arrays share storage, because append assigns a new array to
// buffer_ and does not write into the old one.
std::unique_ptr<LogitProcessor> RepetitionContext::copy() const {
  return std::make_unique<RepetitionContext>(*this);
}

mx::array PresencePenaltyContext::process(const mx::array& logits) {
  if (ring_.count() == 0) return logits;
  auto idx = broadcastIndices(windowIndices(ring_), logits);
  auto g = mx::take_along_axis(logits, idx, -1);
  return mx::put_along_axis(logits, idx, mx::subtract(g, mx::array(penalty_, logits.dtype())), -1);
}

std::unique_ptr<LogitProcessor> PresencePenaltyContext::copy() const {
  return std::make_unique<PresencePenaltyContext>(*this);
}

mx::array FrequencyPenaltyContext::process(const mx::array& logits) {
  if (ring_.count() == 0) return logits;
  int vocab = logits.shape(-1);
  auto window = mx::astype(ring_.window(), mx::uint32);
  auto ones = mx::ones({static_cast<int>(window.size()), 1}, mx::float32);
  // Builds a histogram over the vocabulary, in which repeated ids add up: an id seen three times
  // at penalty 0.5 loses 1.5.
  auto counts = mx::scatter_add(mx::zeros({vocab}, mx::float32), window, ones, 0);
  auto penalty = mx::reshape(mx::multiply(counts, mx::array(penalty_)), {1, vocab});
  // The cast back keeps the logits' own type, which a float32 penalty would otherwise widen.
  return mx::subtract(logits, mx::astype(penalty, logits.dtype()));
}

std::unique_ptr<LogitProcessor> FrequencyPenaltyContext::copy() const {
  return std::make_unique<FrequencyPenaltyContext>(*this);
}

PenaltyProcessor::PenaltyProcessor(std::optional<RepetitionContext> repetition,
                                   std::optional<PresencePenaltyContext> presence,
                                   std::optional<FrequencyPenaltyContext> frequency)
    : repetition_(std::move(repetition)),
      presence_(std::move(presence)),
      frequency_(std::move(frequency)) {}

void PenaltyProcessor::prompt(const mx::array& prompt) {
  if (repetition_) repetition_->prompt(prompt);
  if (presence_) presence_->prompt(prompt);
  if (frequency_) frequency_->prompt(prompt);
}

// The order affects the result: a logit of 4 with repetition 2 and presence 1 gives 4 / 2 - 1 = 1,
// whereas subtracting first would give 1.5.
mx::array PenaltyProcessor::process(const mx::array& logits) {
  mx::array out = logits;
  if (repetition_) out = repetition_->process(out);
  if (presence_) out = presence_->process(out);
  if (frequency_) out = frequency_->process(out);
  return out;
}

void PenaltyProcessor::didSample(const mx::array& token) {
  if (repetition_) repetition_->didSample(token);
  if (presence_) presence_->didSample(token);
  if (frequency_) frequency_->didSample(token);
}

std::unique_ptr<LogitProcessor> PenaltyProcessor::copy() const {
  return std::make_unique<PenaltyProcessor>(*this);
}

ChainedLogitProcessor::ChainedLogitProcessor(
    std::vector<std::unique_ptr<LogitProcessor>> processors)
    : processors_(std::move(processors)) {}

void ChainedLogitProcessor::prompt(const mx::array& prompt) {
  for (auto& p : processors_) p->prompt(prompt);
}

mx::array ChainedLogitProcessor::process(const mx::array& logits) {
  mx::array out = logits;
  for (auto& p : processors_) out = p->process(out);
  return out;
}

void ChainedLogitProcessor::didSample(const mx::array& token) {
  for (auto& p : processors_) p->didSample(token);
}

// The list holds unique_ptrs and cannot be copied whole, so each processor clones itself, in the
// same order.
std::unique_ptr<LogitProcessor> ChainedLogitProcessor::copy() const {
  std::vector<std::unique_ptr<LogitProcessor>> copies;
  for (const auto& p : processors_) copies.push_back(p->copy());
  return std::make_unique<ChainedLogitProcessor>(std::move(copies));
}

}  // namespace corlith
