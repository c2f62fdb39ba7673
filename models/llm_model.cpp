/*
 * Feeds a long prompt to the model chunk by chunk and hands back the unprocessed tail for the
 * first decoding step. The chunks share one cache, and each receives the state that the chunk
 * before it returned, so they must run in order. Models with a separate head split a forward call
 * into hidden states and logits, which lets a caller that reads only the last positions skip the
 * head on the others.
 */
#include "models/llm_model.h"

#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <algorithm>

#include "runtime/cache/kv_cache.h"
#include "runtime/generation/prefill_parameters.h"

namespace corlith {

namespace mx = mlx::core;

std::shared_ptr<const MessageGenerator> LLMModel::messageGenerator(const Tokenizer&) const {
  return std::make_shared<DefaultMessageGenerator>();
}

namespace {
std::vector<mx::array> cacheArrays(const KVCacheList& cache) {
  std::vector<mx::array> arrays;
  for (const auto& c : cache)
    for (auto& a : c->state()) arrays.push_back(a);
  return arrays;
}
}  // namespace

PrepareResult LLMModel::prepare(const LMInput& input, const KVCacheList& cache,
                                const std::optional<LMOutput::State>& state,
                                const PrefillParameters& prefill) {
  // A step size of zero or below is raised to 1, so a chunk can't be empty.
  const int64_t step = prefill.stepSize ? std::max<int64_t>(*prefill.stepSize, 1)
                                        : PrefillParameters::defaultStepSize;
  const auto& text = input.text;
  // One sequence [n], or rows [B, n] run together.
  const bool oneRow = text.tokens.ndim() <= 1;
  const int64_t n = text.cacheSequenceLength();
  if (step >= n) return PrepareResult::tokens(text);

  int64_t processed = withPreparedCache(cache, text.sequenceLengths(), [&] {
    // Tokens to hold back from the chunks: a full step under remainder chunking, otherwise one.
    // With a step of 512 that is 512 or 1.
    const int64_t reserve = prefill.chunking == PrefillParameters::Chunking::remainder ? step : 1;
    std::optional<LMOutput::State> current = state;
    int64_t done = prefill.forEachChunk(
        n, reserve, PrefillParameters::defaultStepSize, std::nullopt, [&](int64_t a, int64_t b) {
          auto chunk = text.lastAxisRange(static_cast<int>(a), static_cast<int>(b));
          // The model expects a batch axis, so a single sequence [n] becomes [1, n]; the mask gets
          // the same treatment to stay aligned with the tokens.
          auto rows = [&](const mx::array& a) { return oneRow ? mx::expand_dims(a, 0) : a; };
          LMInput::Text batch(rows(chunk.tokens), chunk.mask
                                                      ? std::optional<mx::array>(rows(*chunk.mask))
                                                      : std::nullopt);
          auto out = callAsFunction(batch, cache, current);
          current = out.state;
          auto arrays = cacheArrays(cache);
          // MLX is lazy, so without this the graph would keep growing across chunks. The async
          // form doesn't wait, and the next chunk can be built meanwhile.
          if (!arrays.empty()) mx::async_eval(arrays);
        });
    if (done > 0) {
      // Blocks until the work started above has finished, so the cache holds computed arrays
      // before the prepared scope ends.
      auto arrays = cacheArrays(cache);
      if (!arrays.empty()) mx::eval(arrays);
    }
    return done;
  });
  return PrepareResult::tokens(text.lastAxisRange(static_cast<int>(processed)));
}

mlx::core::array HeadedTextModel::callAsFunction(const mlx::core::array& inputs,
                                                 const KVCacheList& cache) {
  return head(hiddenStates(inputs, cache));
}

LMOutput HeadedTextModel::lastPositionLogits(const LMInput::Text& input, const KVCacheList& cache,
                                             const std::optional<LMOutput::State>&, int positions) {
  auto hidden = hiddenStates(input.tokens, cache);
  // A request for zero or fewer positions still yields one row.
  return LMOutput(head(lastPositionRows(hidden, std::max(positions, 1))));
}

}  // namespace corlith
