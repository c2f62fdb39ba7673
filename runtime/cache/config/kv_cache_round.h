// Speculative rounds of a KVCacheStorage: the storage takes a block of proposed positions
// provisionally and the commit keeps an accepted prefix. Append-only layers take the block
// directly and trim the rejected tail; a rotating layer writes to a staged cache during the
// round, because writing into the ring could overwrite its oldest slots.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/cache/kv_cache.h"

namespace corlith {

class RotatingKVCache;

struct KVCacheRoundCommit {
  int64_t committedPositions = 0;
  int64_t discardedPositions = 0;
  std::vector<int64_t> emittedLengths;
  bool operator==(const KVCacheRoundCommit&) const = default;
};

// What is needed to undo a commit into one layer.
class KVCacheLeafRestorePoint {
 public:
  virtual ~KVCacheLeafRestorePoint() = default;
  virtual bool canRestore(const KVCache& cache) const = 0;
  virtual bool restore(KVCache& cache, int64_t retaining) const = 0;
};

class RotatingRestorePoint : public KVCacheLeafRestorePoint {
 public:
  RotatingRestorePoint(std::vector<mlx::core::array> state, std::vector<std::string> metaState,
                       std::optional<std::pair<mlx::core::array, mlx::core::array>> replay);
  bool canRestore(const KVCache& cache) const override;
  // Puts the ring back as it was before the commit, then writes the first `retaining` replay
  // positions again.
  bool restore(KVCache& cache, int64_t retaining) const override;

 private:
  std::vector<mlx::core::array> state_;
  std::vector<std::string> metaState_;
  std::optional<std::pair<mlx::core::array, mlx::core::array>> replay_;
};

// The cache a rotating layer presents during a round: the ring's recent window followed by the
// staged positions; the ring is written only at commit.
class RotatingStagedKVCache : public KVCache {
 public:
  explicit RotatingStagedKVCache(std::shared_ptr<RotatingKVCache> live);

  const std::shared_ptr<RotatingKVCache>& live() const { return live_; }
  int stagedPositions() const;
  const std::optional<mlx::core::array>& stagedKeys() const { return stagedKeys_; }
  const std::optional<mlx::core::array>& stagedValues() const { return stagedValues_; }
  // Writes the first min(n, staged) positions into the ring; the staged arrays are cleared.
  void commit(int64_t n);

  std::vector<mlx::core::array> innerState() const override;
  int offset() const override;
  std::optional<int> maxSize() const override;
  std::pair<mlx::core::array, mlx::core::array> update(const mlx::core::array& keys,
                                                       const mlx::core::array& values) override;
  std::vector<mlx::core::array> state() const override;
  void setState(std::vector<mlx::core::array> state) override;
  std::vector<std::string> metaState() const override;
  void setMetaState(const std::vector<std::string>& metaState) override;
  bool isTrimmable() const override { return false; }
  bool isTrimmableAfter(int) const override { return false; }
  int trim(int) override { return 0; }
  AttentionMaskMode makeMask(int n, std::optional<int> windowSize,
                             bool returnArray) const override;
  std::shared_ptr<KVCache> copy() const override;
  void prepare(const std::optional<std::vector<int>>& lengths) override;
  void prepareArray(const std::optional<mlx::core::array>& lengths) override;
  void finalize() override;
  std::string typeName() const override { return "RotatingStagedKVCache"; }

 private:
  std::shared_ptr<RotatingKVCache> live_;
  std::optional<mlx::core::array> stagedKeys_;
  std::optional<mlx::core::array> stagedValues_;
};

// One layer's part in a round.
class KVCacheRoundStrategy {
 public:
  virtual ~KVCacheRoundStrategy() = default;
  virtual int64_t slot() const = 0;
  virtual std::shared_ptr<KVCache> presented() const = 0;
  virtual int64_t writtenPositions() const = 0;
  virtual int64_t liveOffset() const = 0;
  virtual std::optional<int64_t> attentionBound() const = 0;
  virtual void commit(int64_t retaining) = 0;
  // Taken before the commit; null when a trim can undo it.
  virtual std::shared_ptr<KVCacheLeafRestorePoint> makeRestorePoint(int64_t retaining) const = 0;

  // liveOffset, or attentionBound when that is smaller.
  int64_t emittedLength() const;
};

class AppendOnlyRoundStrategy : public KVCacheRoundStrategy {
 public:
  AppendOnlyRoundStrategy(int64_t slot, std::shared_ptr<KVCache> live);
  int64_t slot() const override { return slot_; }
  std::shared_ptr<KVCache> presented() const override { return live_; }
  int64_t writtenPositions() const override;
  int64_t liveOffset() const override;
  std::optional<int64_t> attentionBound() const override;
  void commit(int64_t retaining) override;
  std::shared_ptr<KVCacheLeafRestorePoint> makeRestorePoint(int64_t) const override {
    return nullptr;
  }

 private:
  int64_t slot_;
  std::shared_ptr<KVCache> live_;
  int64_t startOffset_;
};

class RotatingRoundStrategy : public KVCacheRoundStrategy {
 public:
  RotatingRoundStrategy(int64_t slot, std::shared_ptr<RotatingKVCache> live);
  int64_t slot() const override { return slot_; }
  std::shared_ptr<KVCache> presented() const override { return staged_; }
  int64_t writtenPositions() const override;
  int64_t liveOffset() const override;
  std::optional<int64_t> attentionBound() const override;
  void commit(int64_t retaining) override;
  std::shared_ptr<KVCacheLeafRestorePoint> makeRestorePoint(int64_t retaining) const override;

 private:
  int64_t slot_;
  std::shared_ptr<RotatingKVCache> live_;
  std::shared_ptr<RotatingStagedKVCache> staged_;
};

class KVCacheRound {
 public:
  KVCacheRound(std::vector<std::shared_ptr<KVCacheRoundStrategy>> strategies,
               int64_t maximumPositions);
  const std::vector<std::shared_ptr<KVCacheRoundStrategy>>& strategies() const {
    return strategies_;
  }
  // The cache list the model must be called with during the round.
  const std::vector<std::shared_ptr<KVCache>>& caches() const { return caches_; }
  int64_t maximumPositions() const { return maximumPositions_; }

 private:
  std::vector<std::shared_ptr<KVCacheRoundStrategy>> strategies_;
  std::vector<std::shared_ptr<KVCache>> caches_;
  int64_t maximumPositions_;
};

}  // namespace corlith
