/*
 * Splits prompt handling into two steps a model can chain: one answers a prompt without tokens
 * outright, the other pushes the prompt through the model in chunks to fill the caches. The
 * model's forward pass arrives as a callback, so the loop itself deals only with ranges, batch
 * shape and cache evaluation.
 */
#include "models/gemma/gemma_prompt_preparation.h"

#include <mlx/ops.h>
#include <mlx/transforms.h>

#include "platform/log/log.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/generation/prefill_parameters.h"

namespace corlith::gemma {

namespace mx = mlx::core;

std::optional<PrepareResult> emptyPromptResult(const LMInput::Text& text) {
  if (text.tokens.size() != 0) return std::nullopt;
  log::notice(kEmptyPromptNotice);
  return PrepareResult::tokens(LMInput::Text(mx::zeros({0}, mx::int32)));
}

PrepareResult prefillInChunks(const LMInput::Text& text, const KVCacheList& cache,
                              const PrefillParameters& prefill, int64_t defaultStep,
                              std::optional<int64_t> maximumStep,
                              const std::function<void(const mx::array&)>& run) {
  // A one-dimensional prompt has no batch axis, so each of its chunks gains one before the
  // callback; batched rows pass through unchanged.
  const bool oneRow = text.tokens.ndim() <= 1;
  const int64_t n = text.cacheSequenceLength();
  int64_t processed = withPreparedCache(cache, text.sequenceLengths(), [&] {
    return prefill.forEachChunk(n, 1, defaultStep, maximumStep, [&](int64_t a, int64_t b) {
      auto chunk = text.lastAxisRange(static_cast<int>(a), static_cast<int>(b)).tokens;
      run(oneRow ? mx::expand_dims(chunk, 0) : chunk);
      std::vector<mx::array> arrays;
      for (const auto& c : cache)
        for (auto& array : c->innerState()) arrays.push_back(array);
      // MLX is lazy: without evaluating the cache arrays here, the graph would keep growing across
      // chunks. The async form lets the next chunk be built meanwhile.
      if (!arrays.empty()) mx::async_eval(arrays);
    });
  });
  // The loop's return value is where the unprocessed tail begins.
  return PrepareResult::tokens(text.lastAxisRange(static_cast<int>(processed)));
}

}  // namespace corlith::gemma
