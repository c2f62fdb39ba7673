// Where a chat session's draft model for speculative decoding comes from (an already loaded
// container, or a loader with a size estimate so that a memory limit can refuse it before it
// is loaded), how many tokens it drafts per round, and the memory limit that applies.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "runtime/generation/speculative_decoding_memory_policy.h"

namespace corlith {

class ModelContainer;

class SpeculativeDecodingConfig {
 public:
  // Callable from any thread; may block and may throw.
  using DraftModelLoader = std::function<std::shared_ptr<ModelContainer>()>;

  struct Loaded {
    std::shared_ptr<ModelContainer> container;
  };
  struct Deferred {
    int64_t bytes = 0;  // never negative
    DraftModelLoader loader;
  };
  using DraftModelSource = std::variant<Loaded, Deferred>;

  SpeculativeDecodingConfig(
      std::shared_ptr<ModelContainer> draftModel, int64_t numDraftTokens,
      std::optional<SpeculativeDecodingMemoryPolicy> memoryPolicy = std::nullopt);
  // A negative estimate counts as 0.
  SpeculativeDecodingConfig(int64_t draftModelBytes, int64_t numDraftTokens,
                            std::optional<SpeculativeDecodingMemoryPolicy> memoryPolicy,
                            DraftModelLoader loadDraftModel);

  const DraftModelSource& draftModelSource() const { return source_; }
  int64_t numDraftTokens() const { return numDraftTokens_; }
  const std::optional<SpeculativeDecodingMemoryPolicy>& memoryPolicy() const {
    return memoryPolicy_;
  }

  // The container of a loaded source.
  std::shared_ptr<ModelContainer> draftModel() const;
  // The estimate of a deferred source.
  std::optional<int64_t> estimatedDraftModelBytes() const;
  // The loaded container, or a fresh run of the loader (nothing is kept; errors pass through).
  std::shared_ptr<ModelContainer> loadDraftModel() const;

 private:
  DraftModelSource source_;
  int64_t numDraftTokens_;
  std::optional<SpeculativeDecodingMemoryPolicy> memoryPolicy_;
};

}  // namespace corlith
