/*
 * Turns a prompt length into chunk ranges and runs a callback over them. The step is resolved
 * first and is at least 1; the chunking mode then uses it as it is or evens it out. The loop moves
 * one offset forward until no more than the reserved count remains.
 */
#include "runtime/generation/prefill_parameters.h"

#include <algorithm>

#include "platform/concurrency/cancellation.h"

namespace corlith {

int64_t PrefillParameters::resolvedStepSize(int64_t defaultStep,
                                            std::optional<int64_t> maximumStepSize) const {
  int64_t step = stepSize.value_or(defaultStep);
  if (maximumStepSize && *maximumStepSize < step) step = *maximumStepSize;
  return std::max<int64_t>(step, 1);
}

namespace {
// Rounds up to get the number of chunks, then rounds up again to get their length, so no chunk
// exceeds the step. A count of 1025 with step 512 gives 3 chunks of at most 342 instead of 512,
// 512 and 1.
int64_t balancedLength(int64_t count, int64_t step) {
  if (step >= count) return std::max<int64_t>(count, 1);
  int64_t chunks = (count + step - 1) / step;
  return (count + chunks - 1) / chunks;
}
}  // namespace

std::optional<int64_t> PrefillParameters::chunkLength(
    int64_t count, int64_t defaultStep, std::optional<int64_t> maximumStepSize) const {
  int64_t s = resolvedStepSize(defaultStep, maximumStepSize);
  switch (chunking) {
    case Chunking::unchunked:
      return std::nullopt;
    case Chunking::remainder:
      return s;
    case Chunking::balanced:
      return balancedLength(count, s);
  }
  return std::nullopt;
}

int64_t PrefillParameters::forEachChunk(int64_t total, int64_t reserving, int64_t defaultStep,
                                        std::optional<int64_t> maximumStepSize,
                                        const std::function<void(int64_t, int64_t)>& body) const {
  int64_t available = total - reserving;
  int64_t s = resolvedStepSize(defaultStep, maximumStepSize);
  int64_t length;
  switch (chunking) {
    case Chunking::unchunked:
      return 0;
    case Chunking::remainder:
      length = s;
      break;
    case Chunking::balanced:
      length = balancedLength(available, s);
      break;
    default:
      return 0;
  }
  int64_t processed = 0;
  // Only one token is held back from a chunk, so the last chunk may run into the reserve. With
  // total 10, reserving 3 and length 4, chunks end at 4 and 8; the caller resumes from the
  // returned 8.
  int64_t keep = std::min<int64_t>(reserving, 1);
  while (true) {
    int64_t remaining = total - processed;
    if (remaining <= reserving) return processed;
    checkTaskCancellation();
    int64_t n = std::min(remaining - keep, length);
    int64_t end = processed + n;
    body(processed, end);
    // Calling an empty std::function throws, so the pointer and the function it holds are both
    // tested.
    if (progress && *progress) (*progress)(end, total);
    processed = end;
  }
}

}  // namespace corlith
