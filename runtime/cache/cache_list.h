// One layer cache made of child caches (a hybrid layer's state-space cache and attention cache).
// The list is never updated itself: the layer reaches each child by index. Copying, trimming,
// preparing and saving ask the children; children may be lists themselves.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "runtime/cache/kv_cache.h"

namespace corlith {

// A leaf of the cache tree and where it sits (the cache is shared, not copied).
struct KVCacheLeaf {
  std::vector<int> path;
  std::shared_ptr<KVCache> cache;
};

class CacheList : public BaseKVCache {
 public:
  explicit CacheList(std::vector<std::shared_ptr<KVCache>> caches);
  template <typename... Caches>
  static std::shared_ptr<CacheList> of(std::shared_ptr<Caches>... caches) {
    return std::make_shared<CacheList>(std::vector<std::shared_ptr<KVCache>>{std::move(caches)...});
  }

  // An index outside the children stops the process.
  const std::shared_ptr<KVCache>& operator[](int index) const;
  const std::vector<std::shared_ptr<KVCache>>& children() const { return caches_; }

  // Replaces every leaf below the list by the transform's result; nested lists stay in place
  // and are descended into, never handed to the transform.
  void mapChildren(
      const std::function<std::shared_ptr<KVCache>(const std::shared_ptr<KVCache>&)>& transform);
  // The same, telling the transform each leaf's path (`path` followed by the child indices).
  void rewriteLeaves(const std::vector<int>& path,
                     const std::function<std::shared_ptr<KVCache>(const KVCacheLeaf&)>& transform);

  // Not available on a list: the process stops.
  std::pair<mlx::core::array, mlx::core::array> update(const mlx::core::array& keys,
                                                       const mlx::core::array& values) override;
  std::vector<mlx::core::array> innerState() const override;
  std::vector<mlx::core::array> state() const override;
  // Hands each child its own run of the list, sized by the child's current state count. A
  // list shorter than those counts throws KVCacheError before any child changes.
  void setState(std::vector<mlx::core::array> state) override;
  // Child count, then per child: its saved class name, state count, metaState count and texts.
  std::vector<std::string> metaState() const override;
  // Ignored: a saved list is rebuilt from its saved children (fromState).
  void setMetaState(const std::vector<std::string>&) override {}
  // Rebuilds a list from its saved form; throws KVCacheError for a malformed one.
  static std::shared_ptr<CacheList> fromState(const std::vector<mlx::core::array>& state,
                                              const std::vector<std::string>& metaState);
  bool isTrimmable() const override { return isTrimmableAfter(0); }
  bool isTrimmableAfter(int n) const override;
  // Trims every child only when every child can trim; otherwise nothing changes and 0 is
  // returned, so the children never disagree about the sequence.
  int trim(int n) override;
  void prepare(const std::optional<std::vector<int>>& lengths) override;
  void prepareArray(const std::optional<mlx::core::array>& lengths) override;
  void finalize() override;
  std::shared_ptr<KVCache> copy() const override;
  std::string typeName() const override { return "CacheList"; }

 private:
  std::vector<std::shared_ptr<KVCache>> caches_;
};

}  // namespace corlith
