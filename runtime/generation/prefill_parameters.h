// How a prompt is fed to a model before decoding: chunk size, chunking mode, progress.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace corlith {

struct PrefillParameters {
  enum class Chunking { balanced, remainder, unchunked };
  using Progress = std::function<void(int64_t processed, int64_t total)>;

  static constexpr int64_t defaultStepSize = 512;

  std::optional<int64_t> stepSize;
  Chunking chunking = Chunking::balanced;
  // Shared between copies; must be safe to call from any thread.
  std::shared_ptr<const Progress> progress;

  // The step size, or the default, capped by the maximum, at least 1.
  int64_t resolvedStepSize(int64_t defaultStepSize,
                           std::optional<int64_t> maximumStepSize = std::nullopt) const;
  // The chunk length forEachChunk would use for `count` tokens; absent when unchunked.
  std::optional<int64_t> chunkLength(int64_t count, int64_t defaultStepSize,
                                     std::optional<int64_t> maximumStepSize = std::nullopt) const;
  // Runs `body` over consecutive ranges [start, end) from 0, leaving the reserved tail (and
  // at least one token when anything is reserved) to the caller. Checks the current task's
  // cancellation before every chunk. Returns how many leading tokens were processed.
  int64_t forEachChunk(int64_t total, int64_t reserving, int64_t defaultStepSize,
                       std::optional<int64_t> maximumStepSize,
                       const std::function<void(int64_t start, int64_t end)>& body) const;
};

}  // namespace corlith
