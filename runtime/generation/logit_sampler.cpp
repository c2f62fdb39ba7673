/*
 * Picks token ids from logits, either greedily or by a random draw. The filtering sampler
 * normalises the logits to log-probabilities, sets the tokens it rejects to minus infinity and
 * only then applies temperature, so the filters judge the untempered distribution. Each random
 * draw takes a new key from the sampler's RandomState.
 */
#include "runtime/generation/logit_sampler.h"

#include <mlx/mlx.h>

#include <cmath>
#include <limits>

#include "runtime/nn/argmax_kernel.h"

namespace corlith {

namespace mx = mlx::core;

RandomState::RandomState(std::optional<uint64_t> seed) {
  if (seed) key_ = mx::random::key(*seed);
}

mx::array RandomState::nextKey() {
  if (!key_) return mx::random::KeySequence::default_().next();
  // One half of the split replaces the stored key and the other is handed out, so successive draws
  // use different keys while the same seed repeats the same sequence.
  auto parts = mx::random::split(*key_);
  key_ = parts.first;
  return parts.second;
}

mx::array ArgMaxSampler::sample(const mx::array& logits) { return nn::argmaxLastAxis(logits); }

CategoricalSampler::CategoricalSampler(float temperature, std::optional<uint64_t> seed)
    : temperature_(temperature), random_(std::make_shared<RandomState>(seed)) {}

mx::array CategoricalSampler::sample(const mx::array& logits) {
  // The temperature must be above 0, as its reciprocal is the scale: 0.5 doubles the logits and
  // sharpens the choice.
  auto scaled = mx::multiply(logits, mx::array(1.0f / temperature_, logits.dtype()));
  return mx::random::categorical(scaled, -1, random_->nextKey());
}

TopPSampler::TopPSampler(float temperature, float topP, int64_t topK, float minP,
                         std::optional<uint64_t> seed)
    : temperature_(temperature), random_(std::make_shared<RandomState>(seed)) {
  // A value outside its range leaves the optional empty, and sample then skips that filter.
  if (topP > 0 && topP < 1) topP_ = topP;
  if (topK > 0) topK_ = topK;
  if (minP > 0) minP_ = minP;
}

namespace {
mx::array negInf(mx::Dtype dtype) {
  return mx::array(-std::numeric_limits<float>::infinity(), dtype);
}
}  // namespace

// Sorts ascending and keeps tokens whose running sum exceeds 1 - topP. For probabilities 0.5, 0.3,
// 0.15, 0.05 and topP 0.7, the sums 0.05, 0.2, 0.5, 1.0 against 0.3 keep 0.3 and 0.5.
mx::array applyTopP(const mx::array& logprobs, float topP) {
  auto order = mx::argsort(logprobs, -1);
  auto sorted = mx::take_along_axis(logprobs, order, -1);
  auto cumulative = mx::cumsum(mx::exp(sorted), -1);
  auto kept =
      mx::where(mx::greater(cumulative, mx::array(1.0f - topP)), sorted, negInf(logprobs.dtype()));
  return mx::put_along_axis(logprobs, order, kept, -1);
}

mx::array applyMinP(const mx::array& logprobs, float minP) {
  auto threshold = mx::add(mx::max(logprobs, -1, true), mx::array(std::log(minP)));
  return mx::where(mx::less(logprobs, threshold), negInf(logprobs.dtype()), logprobs);
}

mx::array applyTopK(const mx::array& logprobs, int64_t topK) {
  int vocab = logprobs.shape(-1);
  if (topK >= vocab) return logprobs;
  // Negating puts the topK largest values first, in no particular order; the slice from topK
  // onward is what gets dropped. With 5 tokens and topK 2, that is positions 2 to 4.
  auto idx = mx::argpartition(mx::negative(logprobs), static_cast<int>(topK - 1), -1);
  auto shape = idx.shape();
  mx::Shape start(shape.size(), 0), stop = shape;
  start.back() = static_cast<int>(topK);
  auto dropped = mx::slice(idx, start, stop);
  auto fill = mx::broadcast_to(negInf(logprobs.dtype()), dropped.shape());
  return mx::put_along_axis(logprobs, dropped, fill, -1);
}

mx::array TopPSampler::sample(const mx::array& logitsIn) {
  mx::array logits =
      logitsIn.dtype() == mx::bfloat16 ? mx::astype(logitsIn, mx::float32) : logitsIn;
  // Normalising is required because applyTopP sums the exponentials as probabilities.
  auto logprobs = mx::subtract(logits, mx::logsumexp(logits, -1, true));
  if (topP_) logprobs = applyTopP(logprobs, *topP_);
  if (minP_) logprobs = applyMinP(logprobs, *minP_);
  if (topK_) logprobs = applyTopK(logprobs, *topK_);
  auto scaled = mx::multiply(logprobs, mx::array(1.0f / temperature_, logprobs.dtype()));
  return mx::random::categorical(scaled, -1, random_->nextKey());
}

}  // namespace corlith
