// How a turn may reuse the KV caches left by the previous one: the description of the turn
// and of the caches, the decision, and the interface of a rule that may give one.
#pragma once

#include <optional>
#include <vector>

namespace corlith {

struct PromptCacheTurn {
  std::vector<int> promptTokens;
  bool carriesNewMedia = false;
  bool carriesPreparedMedia = false;
  bool carriesAttentionMask = false;
  bool carriesModelState = false;
  bool isToolResultContinuation = false;
  // Produced by the previous generation but not held by the caches.
  std::vector<int> previousGenerationUncommittedTokens;
  std::optional<int> structuredToolCallCount;
  bool usesSpeculativeDecoding = false;
  bool canSplitPreparedMedia = false;
};

struct PromptCacheState {
  std::vector<int> tokens;
  int processedTokenCount = 0;
  bool tokensMatchCache = false;
  bool hasDraftCache = false;
  bool draftMatchesTokens = true;  // also when there is no draft cache
  bool isTrimmable = false;
};

struct PromptCacheReuseDecision {
  enum class Kind {
    extendCachedPrefix,
    extendCachedPrefixWithoutSpeculation,
    appendMedia,
    rewindToCommonPrefix,
    useEmptyCache,
    noReuse,
  };
  Kind kind = Kind::noReuse;
  int promptOffset = 0;              // the three extending cases
  std::vector<int> resultingTokens;  // the three extending cases
  int commonPrefixCount = 0;         // rewindToCommonPrefix
  int trimCount = 0;                 // rewindToCommonPrefix

  static PromptCacheReuseDecision extendCachedPrefix(int promptOffset,
                                                     std::vector<int> resultingTokens) {
    return {Kind::extendCachedPrefix, promptOffset, std::move(resultingTokens), 0, 0};
  }
  static PromptCacheReuseDecision extendCachedPrefixWithoutSpeculation(
      int promptOffset, std::vector<int> resultingTokens) {
    return {Kind::extendCachedPrefixWithoutSpeculation, promptOffset, std::move(resultingTokens), 0,
            0};
  }
  static PromptCacheReuseDecision appendMedia(int promptOffset, std::vector<int> resultingTokens) {
    return {Kind::appendMedia, promptOffset, std::move(resultingTokens), 0, 0};
  }
  static PromptCacheReuseDecision rewindToCommonPrefix(int commonPrefixCount, int trimCount) {
    return {Kind::rewindToCommonPrefix, 0, {}, commonPrefixCount, trimCount};
  }
  static PromptCacheReuseDecision useEmptyCache() { return {Kind::useEmptyCache, 0, {}, 0, 0}; }
  static PromptCacheReuseDecision noReuse() { return {Kind::noReuse, 0, {}, 0, 0}; }

  bool operator==(const PromptCacheReuseDecision&) const = default;
};

// One rule of the reuse policy: a decision, or none to let the next rule decide.
class PromptCacheReuseRule {
 public:
  virtual ~PromptCacheReuseRule() = default;
  virtual std::optional<PromptCacheReuseDecision> reuse(const PromptCacheTurn& turn,
                                                        const PromptCacheState& cache) const = 0;
};

}  // namespace corlith
