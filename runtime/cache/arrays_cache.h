// The cache of state-space and linear-attention layers: a fixed number of slots, each holding
// one state array or nothing, with optional per-row left padding and lengths for a batch of
// prompts of unequal length. It holds no per-token keys, so it cannot be updated or trimmed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/cache/kv_cache.h"

namespace corlith {

class ArraysCache : public BaseKVCache {
 public:
  ArraysCache(int size, const std::optional<std::vector<int>>& leftPadding = std::nullopt);

  // Padding positions in front of each row's first real position, and valid positions per row;
  // both count from the start of the positions the layer processes next.
  const std::optional<mlx::core::array>& leftPadding() const { return leftPadding_; }
  void setLeftPadding(std::optional<mlx::core::array> v) { leftPadding_ = std::move(v); }
  const std::optional<mlx::core::array>& lengths() const { return lengths_; }
  void setLengths(std::optional<mlx::core::array> v) { lengths_ = std::move(v); }

  // A slot index outside 0 ..< slotCount() stops the process.
  const std::optional<mlx::core::array>& operator[](int index) const;
  void setSlot(int index, std::optional<mlx::core::array> value);
  int slotCount() const { return static_cast<int>(cache_.size()); }
  std::vector<int> presentSlotIndices() const;

  // The target gets copies of the slots and this cache's offset, padding and lengths.
  void copyContents(ArraysCache& target) const;
  int batchSize() const;
  // Keeps the given batch rows, in the given order.
  void filter(const mlx::core::array& batchIndices);
  // Appends the other cache's batch rows after this cache's; a side without an array is
  // filled with zeros of its batch size.
  void extend(const ArraysCache& other);
  // Moves padding and lengths past n processed positions (they may become negative).
  void advance(int n);
  const std::optional<mlx::core::array>& currentLengths() const { return lengths_; }
  std::optional<std::vector<int>> leftPaddingValues() const;
  std::optional<std::vector<int>> lengthsValues() const;

  using BaseKVCache::makeMask;
  // Per-row validity [B, n] of the next n positions; nullopt without padding or lengths.
  std::optional<mlx::core::array> makeMask(int n) const;

  // Rebuilds slots, padding and lengths from a saved state and meta-state; never fails.
  void restoreFromMetaState(const std::vector<mlx::core::array>& state,
                            const std::vector<std::string>& savedMetaState);

  std::vector<mlx::core::array> innerState() const override { return state(); }
  std::vector<mlx::core::array> state() const override;
  // The slot list becomes exactly these arrays.
  void setState(std::vector<mlx::core::array> state) override;
  // Slot count, present slot indices, then the padding and lengths texts when present.
  std::vector<std::string> metaState() const override;
  // Ignored: saved caches come back through restoreFromMetaState.
  void setMetaState(const std::vector<std::string>&) override {}
  std::shared_ptr<KVCache> copy() const override;
  void prepare(const std::optional<std::vector<int>>& lengths) override;
  void prepareArray(const std::optional<mlx::core::array>& lengths) override;
  void finalize() override;
  std::string typeName() const override { return "ArraysCache"; }

  // "0,3,5" for an integer array; nullopt for an absent one.
  static std::optional<std::string> serializeMetadata(const std::optional<mlx::core::array>& a);
  // The integer pieces of the text at `position` as an int32 array; nullopt when the position
  // is missing or its text empty. Unreadable pieces and values beyond 32 bits are skipped.
  static std::optional<mlx::core::array> metadataArray(const std::vector<std::string>& metaState,
                                                       size_t position);

 protected:
  std::vector<std::optional<mlx::core::array>> cache_;
  std::optional<mlx::core::array> leftPadding_;
  std::optional<mlx::core::array> lengths_;
};

}  // namespace corlith
