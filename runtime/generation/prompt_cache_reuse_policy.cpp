/*
 * Decides how much of a prompt cache a new turn can keep. The policy asks its rules in order, and
 * a rule either returns a decision or passes with nullopt. The first two standard rules accept a
 * cache that is a proper prefix of the prompt, and the third settles whatever they passed on.
 * Rules only read the turn and the cache state; trimming or feeding is left to whoever receives
 * the decision.
 */
#include "runtime/generation/prompt_cache_reuse_policy.h"

#include <algorithm>

namespace corlith {

namespace {
using Kind = PromptCacheReuseDecision::Kind;

bool startsWith(const std::vector<int>& tokens, const std::vector<int>& prefix) {
  // The size test must come first, because std::equal reads as many elements from tokens as prefix
  // has.
  return prefix.size() <= tokens.size() && std::equal(prefix.begin(), prefix.end(), tokens.begin());
}

bool cachesInSync(const PromptCacheState& cache) {
  return cache.tokensMatchCache && cache.draftMatchesTokens;
}

// The cached tokens are a non-empty proper prefix of the prompt and the caches hold them.
bool cachedProperPrefix(const PromptCacheTurn& turn, const PromptCacheState& cache) {
  const size_t n = cache.tokens.size();
  // The strict comparison leaves at least one prompt token to feed. A prompt equal to the cached
  // tokens therefore fails here.
  return n > 0 && cachesInSync(cache) && n < turn.promptTokens.size() &&
         startsWith(turn.promptTokens, cache.tokens);
}

// Nothing rides on the turn that the cached tokens do not describe.
bool plainTurn(const PromptCacheTurn& turn) {
  return !turn.carriesNewMedia && !turn.carriesPreparedMedia && !turn.carriesAttentionMask &&
         !turn.carriesModelState;
}
}  // namespace

const char* promptCacheReuseDecisionName(Kind kind) {
  switch (kind) {
    case Kind::extendCachedPrefix:
      return "extendCachedPrefix";
    case Kind::extendCachedPrefixWithoutSpeculation:
      return "extendCachedPrefixWithoutSpeculation";
    case Kind::appendMedia:
      return "appendMedia";
    case Kind::rewindToCommonPrefix:
      return "rewindToCommonPrefix";
    case Kind::useEmptyCache:
      return "useEmptyCache";
    case Kind::noReuse:
      return "noReuse";
  }
  return "noReuse";
}

std::optional<PromptCacheReuseDecision> ExtendCachedPrefixRule::reuse(
    const PromptCacheTurn& turn, const PromptCacheState& cache) const {
  // New media belongs to AppendOnlyMediaRule, so at most one of the two rules can accept a turn.
  // Prepared media and model state do not block an extension, unlike a rewind.
  if (turn.carriesNewMedia || turn.carriesAttentionMask) return std::nullopt;
  if (!cachedProperPrefix(turn, cache)) return std::nullopt;
  return PromptCacheReuseDecision::extendCachedPrefix(static_cast<int>(cache.tokens.size()),
                                                      turn.promptTokens);
}

std::optional<PromptCacheReuseDecision> AppendOnlyMediaRule::reuse(
    const PromptCacheTurn& turn, const PromptCacheState& cache) const {
  if (!turn.carriesNewMedia || !turn.canSplitPreparedMedia || turn.usesSpeculativeDecoding)
    return std::nullopt;
  if (!cachedProperPrefix(turn, cache)) return std::nullopt;
  return PromptCacheReuseDecision::appendMedia(static_cast<int>(cache.tokens.size()),
                                               turn.promptTokens);
}

std::optional<PromptCacheReuseDecision> RewindToCommonPrefixRule::reuse(
    const PromptCacheTurn& turn, const PromptCacheState& cache) const {
  // Tested before the tokens are compared, so a cache that has processed nothing is kept whatever
  // its token list or the turn holds.
  if (cache.processedTokenCount == 0) return PromptCacheReuseDecision::useEmptyCache();
  const auto& prompt = turn.promptTokens;
  const auto& cached = cache.tokens;
  size_t common = 0;
  while (common < prompt.size() && common < cached.size() && prompt[common] == cached[common])
    ++common;
  const size_t trim = cached.size() - common;
  // A rewind must keep something, leave a prompt token to feed and remove at least one cached
  // token. Cached 1 2 3 4 against prompt 1 2 9 gives common 2 and trim 2. The turn must also be
  // plain, since matching token ids say nothing about media, masks or model state.
  if (common > 0 && common < prompt.size() && trim >= 1 && cachesInSync(cache) &&
      cache.isTrimmable && plainTurn(turn))
    return PromptCacheReuseDecision::rewindToCommonPrefix(static_cast<int>(common),
                                                          static_cast<int>(trim));
  return PromptCacheReuseDecision::noReuse();
}

std::optional<PromptCacheReuseDecision> RepeatedPromptRule::reuse(
    const PromptCacheTurn& turn, const PromptCacheState& cache) const {
  const auto& prompt = turn.promptTokens;
  // Two tokens are the minimum because one is fed again and at least one has to stay cached.
  if (prompt.size() < 2 || !startsWith(cache.tokens, prompt)) return std::nullopt;
  if (!cachesInSync(cache) || !cache.isTrimmable || !plainTurn(turn)) return std::nullopt;
  // Prompt 1 2 3 against cached 1 2 3 4 5 keeps 2 and trims 3. The cache is at least as long as
  // the prompt here, so the trim is never below 1.
  const size_t keep = prompt.size() - 1;
  return PromptCacheReuseDecision::rewindToCommonPrefix(
      static_cast<int>(keep), static_cast<int>(cache.tokens.size() - keep));
}

const PromptCacheReuseRules& PromptCacheReusePolicy::standardRules() {
  // RewindToCommonPrefixRule has to stay last: it always returns a decision, so a rule placed
  // after it would not be asked.
  static const PromptCacheReuseRules rules{std::make_shared<ExtendCachedPrefixRule>(),
                                           std::make_shared<AppendOnlyMediaRule>(),
                                           std::make_shared<RewindToCommonPrefixRule>()};
  return rules;
}

PromptCacheReuseDecision PromptCacheReusePolicy::decide(const PromptCacheTurn& turn,
                                                        const PromptCacheState& cache) const {
  for (const auto& rule : rules)
    if (auto decision = rule->reuse(turn, cache)) return *decision;
  return PromptCacheReuseDecision::noReuse();
}

}  // namespace corlith
