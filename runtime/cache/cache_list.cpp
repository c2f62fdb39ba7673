/*
 * Groups several caches so that one layer can own them as a single cache. State, preparation,
 * trimming and copying are passed to the children in list order, and that order is the only thing
 * that ties a flat state array to its child. Keys and values cannot be stored through the list
 * itself; the layer picks a child by index and updates that. The rewriting methods descend into
 * nested lists in place and replace only the leaves.
 */
#include "runtime/cache/cache_list.h"

#include "platform/error/error.h"
#include "runtime/cache/kv_cache_error.h"

namespace corlith {

namespace mx = mlx::core;

CacheList::CacheList(std::vector<std::shared_ptr<KVCache>> caches) : caches_(std::move(caches)) {}

// The returned reference points into the list's own vector, so it must not be kept across
// mapChildren or rewriteLeaves, which replace that vector.
const std::shared_ptr<KVCache>& CacheList::operator[](int index) const {
  if (index < 0 || index >= static_cast<int>(caches_.size()))
    fatalError("CacheList index " + std::to_string(index) + " is outside 0..<" +
               std::to_string(caches_.size()));
  return caches_[index];
}

// Nested lists keep their identity and are changed in place, so other holders of the same nested
// list see the new leaves. The new vector is swapped in only once every child has been handled.
void CacheList::mapChildren(
    const std::function<std::shared_ptr<KVCache>(const std::shared_ptr<KVCache>&)>& transform) {
  std::vector<std::shared_ptr<KVCache>> next;
  for (const auto& child : caches_) {
    if (auto nested = std::dynamic_pointer_cast<CacheList>(child)) {
      nested->mapChildren(transform);
      next.push_back(child);
    } else {
      next.push_back(transform(child));
    }
  }
  caches_ = std::move(next);
}

void CacheList::rewriteLeaves(
    const std::vector<int>& path,
    const std::function<std::shared_ptr<KVCache>(const KVCacheLeaf&)>& transform) {
  std::vector<std::shared_ptr<KVCache>> next;
  for (size_t i = 0; i < caches_.size(); ++i) {
    // Each child extends its own copy of the path, so siblings do not affect each other. From path
    // {2}, child 0 of a nested list at index 1 is reported as {2, 1, 0}.
    auto childPath = path;
    childPath.push_back(static_cast<int>(i));
    const auto& child = caches_[i];
    if (auto nested = std::dynamic_pointer_cast<CacheList>(child)) {
      nested->rewriteLeaves(childPath, transform);
      next.push_back(child);
    } else {
      next.push_back(transform(KVCacheLeaf{childPath, child}));
    }
  }
  caches_ = std::move(next);
}

std::pair<mx::array, mx::array> CacheList::update(const mx::array&, const mx::array&) {
  fatalError("CacheList should not use update(keys:values:) - use subscript access instead");
}

std::vector<mx::array> CacheList::innerState() const {
  std::vector<mx::array> out;
  for (const auto& child : caches_)
    for (auto& a : child->innerState()) out.push_back(a);
  return out;
}

std::vector<mx::array> CacheList::state() const {
  std::vector<mx::array> out;
  for (const auto& child : caches_)
    for (auto& a : child->state()) out.push_back(a);
  return out;
}

// Splits the flat list by the number of arrays each child holds at the time of the call. Children
// holding 2, 0 and 3 arrays take entries 0 to 1, none, and 2 to 4.
void CacheList::setState(std::vector<mx::array> state) {
  std::vector<size_t> counts;
  size_t total = 0;
  for (const auto& child : caches_) {
    counts.push_back(child->state().size());
    total += counts.back();
  }
  // Tested before any child is touched, so a list that is too short throws with the children
  // unchanged, and the slices below stay in range.
  if (state.size() < total)
    throw KVCacheError("CacheList state has " + std::to_string(state.size()) +
                       " arrays but its children hold " + std::to_string(total) + ".");
  size_t start = 0;
  for (size_t i = 0; i < caches_.size(); ++i) {
    // A child that holds nothing keeps its (empty) contents; some kinds refuse an empty list.
    if (counts[i] == 0) continue;
    caches_[i]->setState(
        std::vector<mx::array>(state.begin() + start, state.begin() + start + counts[i]));
    start += counts[i];
  }
}

// One child that cannot be trimmed rules out the whole list, because the children must stay at
// matching positions. An empty list answers true.
bool CacheList::isTrimmableAfter(int n) const {
  for (const auto& child : caches_)
    if (!child->isTrimmableAfter(n)) return false;
  return true;
}

int CacheList::trim(int n) {
  if (!isTrimmable()) return 0;
  int removed = 0;
  // Every child is trimmed by the same n, and the count returned is the last child's.
  for (const auto& child : caches_) removed = child->trim(n);
  return removed;
}

void CacheList::prepare(const std::optional<std::vector<int>>& lengths) {
  for (const auto& child : caches_) child->prepare(lengths);
}

void CacheList::prepareArray(const std::optional<mx::array>& lengths) {
  for (const auto& child : caches_) child->prepareArray(lengths);
}

void CacheList::finalize() {
  for (const auto& child : caches_) child->finalize();
}

std::shared_ptr<KVCache> CacheList::copy() const {
  std::vector<std::shared_ptr<KVCache>> copies;
  // Each child makes its own copy, so the new list shares no child pointers it was not given by
  // those copies, and nested lists are copied the same way.
  for (const auto& child : caches_) copies.push_back(child->copy());
  return std::make_shared<CacheList>(std::move(copies));
}

}  // namespace corlith
