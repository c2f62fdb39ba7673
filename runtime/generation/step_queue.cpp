#include "runtime/generation/step_queue.h"

#include <mlx/transforms.h>

#include <algorithm>

#include "runtime/cache/kv_cache.h"

namespace corlith {

namespace mx = mlx::core;

void StepQueue::queue(const KVCacheList& caches, const mx::array& result) {
  std::vector<std::vector<mx::array>> state;
  state.reserve(caches.size());
  for (const auto& c : caches) state.push_back(c->innerState());
  // The first eighth of the caches once the previous step has written them (long done by the
  // time this step's graph is built), then the rest once it has written all of its own: the
  // stream finds the first layers queued when it finishes the previous step and runs them while
  // the rest is queued. Queued only after the last cache, the stream had waited about 180 µs a
  // step for the queueing thread (a small model's 4-bit step at 8 threads). Cache by cache was
  // no faster than that: the queueing thread, awake through the whole step, slowed the stream's
  // hand-overs between nodes.
  auto release = [&](std::size_t first, std::size_t end) {
    for (std::size_t i = first; i < end && i < queued_.size(); ++i) {
      for (auto& a : queued_[i]) a.wait();
      // Held here, the previous step's arrays would keep their buffers from being written in
      // place.
      queued_[i].clear();
    }
  };
  auto submit = [&](std::size_t first, std::size_t end) {
    std::vector<mx::array> arrays;
    for (std::size_t i = first; i < end; ++i)
      arrays.insert(arrays.end(), state[i].begin(), state[i].end());
    if (!arrays.empty()) mx::async_eval(arrays);
  };
  const std::size_t early = std::min(state.size(), std::max<std::size_t>(1, state.size() / 8));
  release(0, early);
  submit(0, early);
  release(early, queued_.size());
  queued_.clear();
  submit(early, state.size());
  mx::async_eval({result});
  queued_ = std::move(state);
}

}  // namespace corlith
