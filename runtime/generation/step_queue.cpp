#include "runtime/generation/step_queue.h"

#include <mlx/transforms.h>

#include "runtime/cache/kv_cache.h"

namespace corlith {

namespace mx = mlx::core;

void StepQueue::queue(const KVCacheList& caches, const mx::array& result) {
  std::vector<mx::array> state;
  for (const auto& c : caches)
    for (auto& a : c->innerState()) state.push_back(a);
  for (auto& a : queued_) a.wait();
  // Held here, the previous step's arrays would keep their buffers from being written in place.
  queued_.clear();
  mx::async_eval(state);
  mx::async_eval({result});
  queued_ = std::move(state);
}

}  // namespace corlith
