/*
 * Checks when a prompt that follows a tool result may continue from already cached tokens. Two
 * decision tables pair a prompt turn with a cache state and give the decision the rule must
 * return, where an empty optional means no reuse. The Harmony table uses hand-written ids, while
 * the Velmora table encodes real frames and derives its offsets from them. The remaining tests
 * check which rules a format and tokenizer pair yields, and how the structured call count that the
 * rules compare against is taken from chat messages.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "protocol_tokenizer.h"
#include "runtime/tools/parsers/harmony_stream_adapter.h"
#include "runtime/tools/parsers/velmora_stream_adapter.h"
#include "runtime/tools/tool_call_format_prompt_cache.h"

namespace corlith {
namespace {

using Decision = PromptCacheReuseDecision;
}  // namespace

// Readable failures.
void PrintTo(const PromptCacheReuseDecision& d, std::ostream* os) {
  *os << "kind " << static_cast<int>(d.kind) << " offset " << d.promptOffset << " tokens "
      << d.resultingTokens.size();
}

namespace {
using V = std::vector<int>;

// Takes `a` by value, so the shared prompt and cache vectors passed in stay unchanged.
V concat(V a, const V& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Half-open range [from, to), with from <= to <= v.size() required. For the Harmony prompt,
// slice(prompt, 2, 6) is {K, 12, 13, 14}.
V slice(const V& v, size_t from, size_t to) { return V(v.begin() + from, v.begin() + to); }

// Builds a turn that qualifies for reuse as far as its flags go; media, attention mask and
// speculation keep their defaults until a case changes them. An empty `calls` means the count is
// not known, which is a different case from 0.
PromptCacheTurn continuation(V prompt, std::optional<int> calls, V uncommitted = {}) {
  PromptCacheTurn t;
  t.promptTokens = std::move(prompt);
  t.isToolResultContinuation = true;
  t.structuredToolCallCount = calls;
  t.previousGenerationUncommittedTokens = std::move(uncommitted);
  return t;
}

PromptCacheState cached(V tokens) {
  PromptCacheState s;
  // The size has to be read before the tokens are moved out on the next line.
  s.processedTokenCount = static_cast<int>(tokens.size());
  s.tokens = std::move(tokens);
  s.tokensMatchCache = true;
  return s;
}

// Equals the position of "<|call|>" in kHarmonyControls; RulesFollowTheTokenizer below checks that
// the two agree.
constexpr int K = 4;  // "<|call|>" of the Harmony test tokenizer

// In an expected decision the first number is the prompt index where feeding starts, and the
// vector is the cache followed by the tokens fed. With K at index 2, a cache ending in K resumes
// at 3. If K is still uncommitted, feeding starts at 2 so that K itself goes in; when the cache
// ends in K as well, the result holds K twice.
TEST(HarmonyToolRestartRule, DecisionTable) {
  const V prompt = {10, 11, K, 12, 13, 14};
  // What is left of the prompt behind the call token, from index 3 on.
  const V after = {12, 13, 14};
  struct Case {
    const char* what;
    PromptCacheTurn turn;
    PromptCacheState cache;
    // Empty when the rule must decline and leave the prompt to be handled without this reuse.
    std::optional<Decision> expected;
  };
  // Works on a copy, so `base` can be shared by many rows, each differing from a qualifying turn
  // in a single property.
  auto with = [](PromptCacheTurn t, auto change) {
    change(t);
    return t;
  };
  auto withCache = [](PromptCacheState s, auto change) {
    change(s);
    return s;
  };
  // The count 1 agrees with the single K in the prompt. The rows with two call tokens show that
  // this agreement is required: {K, 10, K, 12} is refused with count 1 and resumes at 3, behind
  // the last K, with count 2.
  const PromptCacheTurn base = continuation(prompt, 1);
  std::vector<Case> cases = {
      {"cache ends with the call token", base, cached({10, 11, K}),
       Decision::extendCachedPrefix(3, concat({10, 11, K}, after))},
      {"call token left uncommitted", continuation(prompt, 1, {K}), cached({10, 11}),
       Decision::extendCachedPrefix(2, concat({10, 11}, slice(prompt, 2, 6)))},
      {"uncommitted call token, cache ending in it too", continuation(prompt, 1, {K}),
       cached({10, 11, K}),
       Decision::extendCachedPrefix(2, concat({10, 11, K}, slice(prompt, 2, 6)))},
      {"cached tokens before the call are not compared", base, cached({7, 7, K}),
       Decision::extendCachedPrefix(3, concat({7, 7, K}, after))},
      {"not after a tool result", with(base, [](auto& t) { t.isToolResultContinuation = false; }),
       cached({10, 11, K}), std::nullopt},
      {"empty cache", base, cached({}), std::nullopt},
      {"cache does not match its record", base,
       withCache(cached({10, 11, K}), [](auto& s) { s.tokensMatchCache = false; }), std::nullopt},
      {"new media", with(base, [](auto& t) { t.carriesNewMedia = true; }), cached({10, 11, K}),
       std::nullopt},
      {"attention mask", with(base, [](auto& t) { t.carriesAttentionMask = true; }),
       cached({10, 11, K}), std::nullopt},
      {"no count", continuation(prompt, std::nullopt), cached({10, 11, K}), std::nullopt},
      {"count 0", continuation(prompt, 0), cached({10, 11, K}), std::nullopt},
      {"two call tokens, one structured call", continuation({K, 10, K, 12}, 1), cached({K, 10, K}),
       std::nullopt},
      {"two call tokens, two calls", continuation({K, 10, K, 12}, 2), cached({K, 10, K}),
       Decision::extendCachedPrefix(3, {K, 10, K, 12})},
      {"cache not ending in the call, nothing uncommitted", base, cached({10, 11}), std::nullopt},
      {"more than the call uncommitted", continuation(prompt, 1, {K, 5}), cached({10, 11}),
       std::nullopt},
      {"nothing left to feed", continuation({10, 11, K}, 1), cached({10, 11, K}), std::nullopt},
      {"speculative without a draft cache",
       with(base, [](auto& t) { t.usesSpeculativeDecoding = true; }), cached({10, 11, K}),
       Decision::extendCachedPrefixWithoutSpeculation(3, concat({10, 11, K}, after))},
      {"speculative with a matching draft cache",
       with(base, [](auto& t) { t.usesSpeculativeDecoding = true; }),
       withCache(cached({10, 11, K}), [](auto& s) { s.hasDraftCache = true; }),
       Decision::extendCachedPrefix(3, concat({10, 11, K}, after))},
      {"speculative with a stale draft cache",
       with(base, [](auto& t) { t.usesSpeculativeDecoding = true; }),
       withCache(cached({10, 11, K}),
                 [](auto& s) {
                   // A draft cache has to exist and match for speculation to go on. The row before
                   // sets this flag alone and expects plain reuse; here the second flag is
                   // cleared, and the cached prefix is still used but without speculation.
                   s.hasDraftCache = true;
                   s.draftMatchesTokens = false;
                 }),
       Decision::extendCachedPrefixWithoutSpeculation(3, concat({10, 11, K}, after))},
  };
  HarmonyToolRestartRule rule(K);
  // EXPECT rather than ASSERT, so one failing row does not hide the others, and `what` names the
  // row.
  for (const auto& c : cases) EXPECT_EQ(rule.reuse(c.turn, c.cache), c.expected) << c.what;
}

// Here a commit point is the "<|eot|>" closing an assistant frame addressed to a tool. The prompt
// mixes in frames that look similar but must not count, so the accepted count is 2 although "to="
// occurs five times.
TEST(VelmoraToolRestartRule, DecisionTable) {
  auto tok = testing::velmoraTokenizer();
  const int EOT = tok->id("<|eot|>");
  // Dereferenced directly because the full Velmora vocabulary has all the control tokens the rule
  // looks up.
  auto rule = *VelmoraToolRestartRule::make(tok);
  auto ids = [&](const std::string& text) { return tok->encode(text, false); };
  // Index of an "<|eot|>" counted from the end, passing over `skip` of them. In the prompt below,
  // skip 0 finds the one after r2 and skip 1 the one after D. It returns 0 when there are too few,
  // which looks the same as a match at index 0.
  auto lastEOT = [&](const V& v, int skip = 0) {
    size_t seen = 0;
    // Testing before decrementing lets the unsigned index reach 0 without wrapping, and `seen`
    // advances only on an "<|eot|>" because && short-circuits.
    for (size_t i = v.size(); i-- > 0;)
      if (v[i] == EOT && seen++ == static_cast<size_t>(skip)) return i;
    return size_t(0);
  };
  // Two tool frames, each followed by its result; the prompt ends with the next header.
  const V prompt =
      ids("<|start|>user<|message|>weather?<|eot|>"
          "<|start|>assistant to=self<|message|>hmm<|eom|>"
          "<|start|>assistant to=get_weather<|message|>A<|eot|><|start|>tool<|message|>r1<|eot|>"
          "<|start|>user to=get_weather<|message|>B<|eot|>"
          "<|start|>assistant to=user<|message|>C<|eom|>"
          "<|start|>assistant "
          "to=get_time<|message|>D<|eot|><|start|>tool<|message|>r2<|eot|><|start|>assistant");
  const size_t e2 = lastEOT(prompt, 1);  // closes the second tool frame
  // The + 1 keeps the closing "<|eot|>" in the cache, so feeding resumes at e2 + 1.
  const V cacheThrough = slice(prompt, 0, e2 + 1);
  // Stops just short of that token. It serves both the row where the token is pending as
  // uncommitted, which resumes at e2, and the row where nothing is pending, which is refused.
  const V cacheBefore = slice(prompt, 0, e2);
  // In the last row the cached frame is seven tokens: "<|start|>", "assistant", " to=",
  // "get_weather", "<|message|>", "A" and "<|eot|>". That is where its offset 7 comes from.
  struct Case {
    const char* what;
    PromptCacheTurn turn;
    PromptCacheState cache;
    std::optional<Decision> expected;
  } cases[] = {
      {"cache ends with the frame's <|eot|>", continuation(prompt, 2), cached(cacheThrough),
       Decision::extendCachedPrefix(static_cast<int>(e2 + 1),
                                    concat(cacheThrough, slice(prompt, e2 + 1, prompt.size())))},
      {"<|eot|> left uncommitted", continuation(prompt, 2, {EOT}), cached(cacheBefore),
       Decision::extendCachedPrefix(static_cast<int>(e2),
                                    concat(cacheBefore, slice(prompt, e2, prompt.size())))},
      {"self, user and non-assistant frames are no commits", continuation(prompt, 3),
       cached(cacheThrough), std::nullopt},
      {"count 1", continuation(prompt, 1), cached(cacheThrough), std::nullopt},
      {"not after a tool result",
       [&] {
         // The turn is built by a lambda called on the spot, so the change stays local to this
         // row.
         auto t = continuation(prompt, 2);
         t.isToolResultContinuation = false;
         return t;
       }(),
       cached(cacheThrough), std::nullopt},
      {"cache not ending in <|eot|>", continuation(prompt, 2), cached(cacheBefore), std::nullopt},
      {"speculative without a draft cache",
       [&] {
         auto t = continuation(prompt, 2);
         t.usesSpeculativeDecoding = true;
         return t;
       }(),
       cached(cacheThrough),
       Decision::extendCachedPrefixWithoutSpeculation(
           static_cast<int>(e2 + 1), concat(cacheThrough, slice(prompt, e2 + 1, prompt.size())))},
      // A header never closed by "<|message|>" ends the scan: the second frame is not seen.
      {"scan stops at an unfinished header",
       continuation(concat(ids("<|start|>assistant to=get_weather<|message|>A<|eot|><|start|>x y"),
                           ids("z<|eot|>")),
                    1),
       cached(ids("<|start|>assistant to=get_weather<|message|>A<|eot|>")),
       Decision::extendCachedPrefix(
           7, concat(ids("<|start|>assistant to=get_weather<|message|>A<|eot|>"),
                     ids("<|start|>x yz<|eot|>")))},
  };
  for (const auto& c : cases) EXPECT_EQ(rule.reuse(c.turn, c.cache), c.expected) << c.what;
}

TEST(ToolCallFormatPromptCache, RulesFollowTheTokenizer) {
  auto harmony = testing::harmonyTokenizer();
  auto velmora = testing::velmoraTokenizer();
  auto rules = promptCacheReuseRules(ToolCallFormat::gptOSS, harmony);
  // Fatal on a mismatch, since the next line indexes rules[0].
  ASSERT_EQ(rules.size(), 1u);
  auto* h = dynamic_cast<const HarmonyToolRestartRule*>(rules[0].get());
  ASSERT_TRUE(h);
  // Ties the constant used in the decision table to the id the tokenizer really gives.
  EXPECT_EQ(h->callToken, K);
  // `h` points into the vector replaced here, so it must not be read from now on.
  rules = promptCacheReuseRules(ToolCallFormat::tamrel, velmora);
  ASSERT_EQ(rules.size(), 1u);
  auto* v = dynamic_cast<const VelmoraToolRestartRule*>(rules[0].get());
  ASSERT_TRUE(v);
  EXPECT_EQ((V{v->startToken, v->messageToken, v->eomToken, v->eotToken}), (V{0, 1, 2, 3}));

  // Each vocabulary lacks tokens the other format needs: Velmora has no "<|call|>", and Harmony
  // has no "<|eom|>" or "<|eot|>". The two share "<|start|>" and "<|message|>", so those alone are
  // not enough.
  EXPECT_TRUE(promptCacheReuseRules(ToolCallFormat::gptOSS, velmora).empty());
  EXPECT_TRUE(promptCacheReuseRules(ToolCallFormat::tamrel, harmony).empty());
  EXPECT_TRUE(promptCacheReuseRules(ToolCallFormat::json, harmony).empty());
  auto shared = testing::velmoraTokenizer();
  // "<|eom|>" now resolves to 3, the id of "<|eot|>". With the two ends indistinguishable no rule
  // is offered.
  shared->aliases["<|eom|>"] = 3;
  EXPECT_TRUE(promptCacheReuseRules(ToolCallFormat::tamrel, shared).empty());
}

// The unit counted depends on the format. One assistant message with calls a, b and c counts 3 for
// tamrel, where each call is a frame, but 1 for gptOSS, and 0 for a format without a reuse rule.
TEST(ToolCallFormatPromptCache, StructuredToolCallCount) {
  auto call = [](const char* name) {
    return JSONValue(
        JSONObject{{"type", "function"},
                   {"function", JSONObject{{"name", name}, {"arguments", JSONObject{}}}}});
  };
  std::vector<Chat::Message> messages = {
      Chat::Message::user("weather?"),
      Chat::Message::assistant("", {}, {},
                               std::vector<ChatToolCall>{call("a"), call("b"), call("c")}),
      Chat::Message::toolMessage("r", "id1"),
  };
  EXPECT_EQ(promptCacheStructuredToolCallCount(ToolCallFormat::tamrel, messages), 3);
  EXPECT_EQ(promptCacheStructuredToolCallCount(ToolCallFormat::gptOSS, messages), 1);
  EXPECT_EQ(promptCacheStructuredToolCallCount(ToolCallFormat::json, messages), 0);

  // Adds one call in a new message, so both counts rise by one, to 4 and 2. An empty call list and
  // a plain reply add nothing.
  messages.push_back(Chat::Message::assistant("", {}, {}, std::vector<ChatToolCall>{call("d")}));
  messages.push_back(Chat::Message::assistant("", {}, {}, std::vector<ChatToolCall>{}));
  messages.push_back(Chat::Message::assistant("plain"));
  EXPECT_EQ(promptCacheStructuredToolCallCount(ToolCallFormat::tamrel, messages), 4);
  EXPECT_EQ(promptCacheStructuredToolCallCount(ToolCallFormat::gptOSS, messages), 2);
}

}  // namespace
}  // namespace corlith
