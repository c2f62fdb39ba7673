// Queues decode steps so that each step's cache layers write in place and MLX's stream never
// waits for the queueing thread.
//
// A cache layer writes its buffer in place only when nothing holds it, and MLX holds a node's
// inputs until the stream has run it: a step queued while the previous step's layers were still
// pending would copy every cache. So a step's first few caches are queued once the previous
// step has written those, the other caches once it has written all of its own, and the rest of
// the step behind them; meanwhile the stream runs the previous step's tail (its last layer,
// head and sampling) and then the new step's first layers.
#pragma once

#include <mlx/array.h>

#include <vector>

#include "runtime/loading/language_model.h"

namespace corlith {

class StepQueue {
 public:
  // Queues the step that computes `result` and leaves `caches` in their next state.
  void queue(const KVCacheList& caches, const mlx::core::array& result);

 private:
  // The last queued step's cache arrays, cache by cache, until the next step is queued.
  std::vector<std::vector<mlx::core::array>> queued_;
};

}  // namespace corlith
