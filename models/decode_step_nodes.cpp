/*
 * Builds a model's forward lazily and walks the resulting MLX graph to count the work still to be
 * done. A fresh cache goes through the prompt, the argmax and the cache arrays become the roots,
 * and the walk runs from them through inputs and siblings.
 */
#include "models/decode_step_nodes.h"

#include <mlx/mlx.h>
#include <mlx/primitives.h>

#include <cstdint>
#include <set>

#include "runtime/cache/kv_cache.h"
#include "runtime/loading/language_model.h"

namespace corlith {

namespace mx = mlx::core;

GraphNodeCount countGraphNodes(std::vector<mx::array> pending) {
  GraphNodeCount count;
  // An array counts once, however many outputs its primitive has siblings for.
  std::set<std::uintptr_t> seen;
  while (!pending.empty()) {
    auto a = pending.back();
    pending.pop_back();
    // Arrays shared by several consumers are reached more than once; dropping repeats keeps the
    // walk from growing with the number of paths.
    if (!seen.insert(a.id()).second) continue;
    if (!a.has_primitive() || a.is_available()) continue;
    ++count.outputs;
    bool firstOfSiblings = true;
    // An array is not among its own siblings, so only the first output reached finds none seen: a
    // primitive with two outputs adds 2 to `outputs` and 1 to `nodes`.
    for (auto& s : a.siblings()) firstOfSiblings = firstOfSiblings && !seen.count(s.id());
    if (firstOfSiblings) {
      ++count.nodes;
      count.byPrimitive[a.primitive().name()]++;
    }
    for (auto& s : a.siblings()) pending.push_back(s);
    for (auto& i : a.inputs()) pending.push_back(i);
  }
  return count;
}

namespace {

// The logits' argmax and every array the caches hold.
std::vector<mx::array> stepRoots(const LMOutput& out, const KVCacheList& cache) {
  std::vector<mx::array> roots{mx::argmax(out.logits, -1)};
  for (const auto& c : cache)
    for (auto& a : c->innerState()) roots.push_back(a);
  return roots;
}

}  // namespace

GraphNodeCount decodeStepNodes(LanguageModel& model, int promptTokens, bool promptGraph) {
  KVCacheList cache = model.newCache(nullptr);
  std::vector<int> ids(static_cast<size_t>(promptTokens), 5);
  auto prompt = model.lastPositionLogits(
      LMInput::Text(mx::array(ids.data(), {1, promptTokens}, mx::int32)), cache, std::nullopt);
  auto roots = stepRoots(prompt, cache);
  if (promptGraph) return countGraphNodes(std::move(roots));
  // Computes the caches now, so that the walk of the next step stops at them instead of counting
  // the prompt's graph as well.
  mx::eval(roots);
  auto token = mx::reshape(mx::array(17, mx::int32), {1, 1});
  return countGraphNodes(
      stepRoots(model.lastPositionLogits(LMInput::Text(token), cache, std::nullopt), cache));
}

}  // namespace corlith
