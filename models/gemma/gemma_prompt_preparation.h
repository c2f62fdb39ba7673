// Prompt preparation shared by the Gemma text models that prefill window by window (Gemma 3,
// and the later Gemma text models): the empty-prompt notice and the chunk loop.
#pragma once

#include <mlx/array.h>

#include <cstdint>
#include <functional>
#include <optional>

#include "runtime/loading/language_model.h"

namespace corlith::gemma {

// What an empty prompt reports, through log::notice (never standard output in the programs).
inline constexpr const char* kEmptyPromptNotice = "Warning: Preparing with empty prompt tokens.";

// For a prompt without tokens: the notice, then an empty int32 token result without a mask.
// Otherwise nullopt.
std::optional<PrepareResult> emptyPromptResult(const LMInput::Text& text);

// Runs `run` on consecutive chunks of the prompt ([1, n] token rows, or [B, n] rows as given),
// each at most the prefill's step (`defaultStep` when it has none, capped by `maximumStep`),
// leaving the last token; the caches are evaluated asynchronously after each chunk. Returns the
// unprocessed tail (mask cut alike). Cancellation propagates from the chunk loop.
PrepareResult prefillInChunks(const LMInput::Text& text, const KVCacheList& cache,
                              const PrefillParameters& prefill, int64_t defaultStep,
                              std::optional<int64_t> maximumStep,
                              const std::function<void(const mlx::core::array&)>& run);

}  // namespace corlith::gemma
