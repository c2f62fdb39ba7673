// The prompt-cache reuse policy: an ordered list of rules, the first that decides wins, and
// the three general rules every model uses after its tool-call format's own.
//
//   PromptCacheReusePolicy policy{formatRules + PromptCacheReusePolicy::standardRules()};
//   auto decision = policy.decide(turn, cacheState);   // never absent; noReuse when all abstain
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/cache/prompt/prompt_cache_reuse.h"

namespace corlith {

// "extendCachedPrefix", "appendMedia", "noReuse", ...
const char* promptCacheReuseDecisionName(PromptCacheReuseDecision::Kind kind);

// Feed only the new tail when the caches hold exactly a proper prefix of the prompt.
struct ExtendCachedPrefixRule : PromptCacheReuseRule {
  std::optional<PromptCacheReuseDecision> reuse(const PromptCacheTurn& turn,
                                                const PromptCacheState& cache) const override;
};

// The same for new media after the cached prefix, when the prepared input can be split.
struct AppendOnlyMediaRule : PromptCacheReuseRule {
  std::optional<PromptCacheReuseDecision> reuse(const PromptCacheTurn& turn,
                                                const PromptCacheState& cache) const override;
};

// Trim back to the common prefix, keep an empty cache, or start afresh; always decides.
struct RewindToCommonPrefixRule : PromptCacheReuseRule {
  std::optional<PromptCacheReuseDecision> reuse(const PromptCacheTurn& turn,
                                                const PromptCacheState& cache) const override;
};

// A prompt the caches hold whole (the same request again): trim back to all but its last
// token, which is fed again for its logits. Not a standard rule; callers that resend whole
// conversations place it before the standard ones.
struct RepeatedPromptRule : PromptCacheReuseRule {
  std::optional<PromptCacheReuseDecision> reuse(const PromptCacheTurn& turn,
                                                const PromptCacheState& cache) const override;
};

using PromptCacheReuseRules = std::vector<std::shared_ptr<const PromptCacheReuseRule>>;

struct PromptCacheReusePolicy {
  PromptCacheReuseRules rules;

  // Extend, append media, rewind: built once, shared.
  static const PromptCacheReuseRules& standardRules();

  PromptCacheReuseDecision decide(const PromptCacheTurn& turn, const PromptCacheState& cache) const;
};

}  // namespace corlith
