/*
 * Checks how the reuse policy decides what to do with a cache left by an earlier turn. Small
 * builders make a turn and a cache state that agree with each other, and each case then changes a
 * single fact or a few. The policy asks its rules in order and takes the first answer; when no
 * rule answers, nothing is reused. One further rule, for repeated prompts, is called directly.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "runtime/generation/prompt_cache_reuse_policy.h"

using namespace corlith;
using Kind = PromptCacheReuseDecision::Kind;

namespace {

// Consecutive ids make the length of a common prefix easy to read: 100 with count 12 is 100 to
// 111.
std::vector<int> range(int from, int count) {
  std::vector<int> v(static_cast<size_t>(count));
  std::iota(v.begin(), v.end(), from);
  return v;
}

std::vector<int> concat(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A cache state in which everything agrees and can be trimmed. The count has to be read before the
// tokens are moved away, or it would come from an emptied vector.
PromptCacheState synced(std::vector<int> tokens) {
  PromptCacheState s;
  s.processedTokenCount = static_cast<int>(tokens.size());
  s.tokens = std::move(tokens);
  s.tokensMatchCache = true;
  s.draftMatchesTokens = true;
  s.isTrimmable = true;
  return s;
}

PromptCacheTurn turnOf(std::vector<int> prompt) {
  PromptCacheTurn t;
  t.promptTokens = std::move(prompt);
  return t;
}

// Holds the decision's name beside the full value, so that both the name lookup and the carried
// numbers are checked.
struct Case {
  std::string name;
  PromptCacheTurn turn;
  PromptCacheState cache;
  std::string decision;
  PromptCacheReuseDecision expected;
};

}  // namespace

TEST(PromptCacheReuse, StandardRulesDecisionTable) {
  const auto cached = range(100, 12);
  const auto prompt = concat(cached, {7, 8, 9});
  // Shares 100 to 109 with the 15 cached tokens, so a rewind keeps 10 and trims 15 - 10 = 5.
  const auto divergent = concat(range(100, 10), {1, 2, 3, 4});  // differs after 10
  const auto fifteen = range(100, 15);

  std::vector<Case> cases;
  auto add = [&](std::string name, PromptCacheTurn turn, PromptCacheState cache,
                 std::string decision, PromptCacheReuseDecision expected) {
    cases.push_back({std::move(name), std::move(turn), std::move(cache), std::move(decision),
                     std::move(expected)});
  };
  auto turn = turnOf(prompt);
  add("prefix match", turn, synced(cached), "extendCachedPrefix",
      PromptCacheReuseDecision::extendCachedPrefix(12, prompt));
  // Speculation, model state and prepared media do not stand in the way of a plain prefix
  // extension; a mask, in the next case, does.
  auto speculative = turn;
  speculative.usesSpeculativeDecoding = true;
  speculative.carriesModelState = true;
  speculative.carriesPreparedMedia = true;
  add("prefix match, speculative, with state", speculative, synced(cached), "extendCachedPrefix",
      PromptCacheReuseDecision::extendCachedPrefix(12, prompt));
  auto masked = turn;
  masked.carriesAttentionMask = true;
  add("prefix match with a mask", masked, synced(cached), "noReuse",
      PromptCacheReuseDecision::noReuse());
  add("partial match", turnOf(divergent), synced(fifteen), "rewindToCommonPrefix",
      PromptCacheReuseDecision::rewindToCommonPrefix(10, 5));
  auto stuck = synced(fifteen);
  stuck.isTrimmable = false;
  add("partial match, a layer not trimmable", turnOf(divergent), stuck, "noReuse",
      PromptCacheReuseDecision::noReuse());
  add("mismatch at the first token", turnOf(range(5, 9)), synced(fifteen), "noReuse",
      PromptCacheReuseDecision::noReuse());
  // All 12 tokens are cached, which leaves none to feed. The standard rules give up here, whereas
  // the repeated-prompt rule would step back by one.
  add("cache equal to the prompt", turnOf(cached), synced(cached), "noReuse",
      PromptCacheReuseDecision::noReuse());
  add("empty cache", turn, synced({}), "useEmptyCache", PromptCacheReuseDecision::useEmptyCache());
  // The cache has processed 14 positions but only 12 tokens are known, so a matching prefix proves
  // nothing about its contents.
  auto drifted = synced(cached);
  drifted.processedTokenCount = 14;
  drifted.tokensMatchCache = false;
  add("configuration change: processed count differs", turn, drifted, "noReuse",
      PromptCacheReuseDecision::noReuse());
  // A processed count of 0 settles the matter even though the token list is stale: an empty cache
  // can be used for any prompt.
  auto emptied = drifted;
  emptied.processedTokenCount = 0;
  add("configuration change: caches emptied", turn, emptied, "useEmptyCache",
      PromptCacheReuseDecision::useEmptyCache());
  auto draftBehind = synced(cached);
  draftBehind.hasDraftCache = true;
  draftBehind.draftMatchesTokens = false;
  add("configuration change: draft cache behind", turn, draftBehind, "noReuse",
      PromptCacheReuseDecision::noReuse());
  // The same draft mismatch on the rewind path, to show that the check is not limited to extending
  // a prefix.
  add(
      "configuration change: draft cache behind, partial match", turnOf(divergent),
      [&] {
        auto s = synced(fifteen);
        s.hasDraftCache = true;
        s.draftMatchesTokens = false;
        return s;
      }(),
      "noReuse", PromptCacheReuseDecision::noReuse());
  // New media can follow the 12 cached tokens only if the prepared input can be split at that
  // point. The two cases after this one each change one fact and lose the reuse.
  auto media = turn;
  media.carriesNewMedia = true;
  media.canSplitPreparedMedia = true;
  add("new media after the prefix", media, synced(cached), "appendMedia",
      PromptCacheReuseDecision::appendMedia(12, prompt));
  auto mediaSpeculative = media;
  mediaSpeculative.usesSpeculativeDecoding = true;
  add("new media with speculation", mediaSpeculative, synced(cached), "noReuse",
      PromptCacheReuseDecision::noReuse());
  auto unsplittable = media;
  unsplittable.canSplitPreparedMedia = false;
  add("new media, input cannot be split", unsplittable, synced(cached), "noReuse",
      PromptCacheReuseDecision::noReuse());

  PromptCacheReusePolicy policy{PromptCacheReusePolicy::standardRules()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = policy.decide(c.turn, c.cache);
    EXPECT_EQ(promptCacheReuseDecisionName(d.kind), c.decision);
    EXPECT_EQ(d, c.expected);
  }
}

TEST(PromptCacheReuse, FirstDecidingRuleWinsAndEmptyListGivesNoReuse) {
  PromptCacheTurn turn = turnOf({1, 2, 3});
  PromptCacheState cache = synced({1, 2});
  EXPECT_EQ(PromptCacheReusePolicy{}.decide(turn, cache).kind, Kind::noReuse);

  // A rule with a fixed answer, which abstains while decision is unset. The counter is mutable
  // because reuse is const.
  struct Fixed : PromptCacheReuseRule {
    std::optional<PromptCacheReuseDecision> decision;
    mutable int calls = 0;
    std::optional<PromptCacheReuseDecision> reuse(const PromptCacheTurn&,
                                                  const PromptCacheState&) const override {
      ++calls;
      return decision;
    }
  };
  auto abstains = std::make_shared<Fixed>();
  auto decides = std::make_shared<Fixed>();
  decides->decision = PromptCacheReuseDecision::extendCachedPrefixWithoutSpeculation(2, {1, 2, 3});
  auto later = std::make_shared<Fixed>();
  later->decision = PromptCacheReuseDecision::noReuse();
  PromptCacheReuseRules rules{abstains, decides, later};
  // The two iterators come from separate calls, which is valid only if both calls return the same
  // vector; the address comparison below checks that.
  rules.insert(rules.end(), PromptCacheReusePolicy::standardRules().begin(),
               PromptCacheReusePolicy::standardRules().end());
  auto d = PromptCacheReusePolicy{rules}.decide(turn, cache);
  EXPECT_STREQ(promptCacheReuseDecisionName(d.kind), "extendCachedPrefixWithoutSpeculation");
  EXPECT_EQ(d.promptOffset, 2);
  EXPECT_EQ(abstains->calls, 1);
  // The first answer ends the search, so a rule placed after it is not even asked.
  EXPECT_EQ(later->calls, 0);
  EXPECT_EQ(&PromptCacheReusePolicy::standardRules(), &PromptCacheReusePolicy::standardRules());
  EXPECT_EQ(PromptCacheReusePolicy::standardRules().size(), 3u);
}

// The last prompt token is always fed again, because the model needs an input to produce the next
// logits. With 6 prompt tokens and 8 cached, 5 are kept and 8 - 5 = 3 trimmed.
TEST(PromptCacheReuse, RepeatedPromptRewindsToAllButItsLastToken) {
  RepeatedPromptRule rule;
  const auto prompt = range(100, 6);
  // The same request again: the caches hold the prompt and the answer after it.
  auto answered = synced(concat(prompt, {7, 8}));
  EXPECT_EQ(rule.reuse(turnOf(prompt), answered),
            PromptCacheReuseDecision::rewindToCommonPrefix(5, 3));
  // Exactly the prompt: one token trimmed and fed again.
  EXPECT_EQ(rule.reuse(turnOf(prompt), synced(prompt)),
            PromptCacheReuseDecision::rewindToCommonPrefix(5, 1));

  // Each variant breaks one precondition. The rule then abstains instead of answering noReuse,
  // which leaves the decision to the rules after it.
  auto untrimmable = answered;
  untrimmable.isTrimmable = false;
  auto outOfStep = answered;
  outOfStep.tokensMatchCache = false;
  auto withMask = turnOf(prompt);
  withMask.carriesAttentionMask = true;
  EXPECT_EQ(rule.reuse(turnOf(prompt), untrimmable), std::nullopt);
  EXPECT_EQ(rule.reuse(turnOf(prompt), outOfStep), std::nullopt);
  EXPECT_EQ(rule.reuse(withMask, answered), std::nullopt);
  // A prompt that goes beyond the caches, or differs from them, is for the other rules.
  EXPECT_EQ(rule.reuse(turnOf(concat(prompt, {7, 8, 9})), answered), std::nullopt);
  // The first five tokens agree and only the last differs, so this is not a repeat, even though
  // the same five positions would be kept.
  EXPECT_EQ(rule.reuse(turnOf(concat(range(100, 5), {1})), answered), std::nullopt);
  // Nothing would be left of a one-token prompt.
  EXPECT_EQ(rule.reuse(turnOf({100}), synced({100, 7})), std::nullopt);
}
