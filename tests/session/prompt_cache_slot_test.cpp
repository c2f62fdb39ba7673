// A prompt-cache slot over the tiny Llama: follow-up prompts feed the model only what the held
// caches lack, and answer as fresh caches would, with plain, quantized and size-bounded caches.
#include "runtime/input/prompt_cache_slot.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "runtime/loading/lm_input.h"
#include "runtime/loading/tokenizer.h"
#include "session_support.h"

namespace corlith::session_test {
namespace {

namespace mx = mlx::core;

// Makes a flat array of shape {n}, with no batch axis; MLX copies the ids, so the vector need not
// outlive the input.
LMInput tokensInput(const std::vector<int>& ids) {
  return LMInput(mx::array(ids.data(), {static_cast<int>(ids.size())}, mx::int32));
}

std::vector<int> words(const LoadedModel& m, const std::string& text) {
  return m.container->tokenizer()->encode(text, false);
}

struct SlotCase {
  const char* name;
  GenerateParameters parameters;
};

// The answer limit stays at the plain case's six tokens, so the three parameter sets differ only
// in how the cache is kept.
GenerateParameters withQuantizedKV() {
  auto p = greedy(6);
  p.kvBits = 4;
  p.kvGroupSize = 32;
  return p;
}

// The nine words of the first prompt plus six generated tokens make 15, more than the 12 positions
// allowed.
GenerateParameters withBoundedKV() {
  auto p = greedy(6);
  p.maxKVSize = 12;  // rotating, and past its window after the first turn
  return p;
}

class PromptCacheSlotTurns : public ::testing::TestWithParam<SlotCase> {};

// Answers every prompt twice with the same model, once with fresh caches and once through the
// slot, then compares text, token counts and the work the model did.
TEST_P(PromptCacheSlotTurns, FollowUpsFeedOnlyTheirNewTokensAndAnswerAsFreshCaches) {
  test_support::ScratchFolder scratch;
  LoadedModel model = loadTinyLlama(scratch);
  const GenerateParameters& parameters = GetParam().parameters;
  PromptCacheSlot slot;

  std::vector<int> prompt = words(model, "system w7 w8 w9 user w11 w12 w13 assistant");
  const std::vector<std::string> followUps = {"user w21 w22 assistant", "user w31 assistant",
                                              "user w41 w42 w43 assistant"};
  // Runs one turn more than there are follow-ups: turn 0 asks the opening prompt, turn 1 the first
  // follow-up.
  for (size_t turn = 0; turn <= followUps.size(); ++turn) {
    model.resetCount();
    auto fresh = drain(model.container->generate(tokensInput(prompt), parameters));
    const int64_t freshSeen = model.tokensSeen();

    // Both runs add to one counter, so it must be reset between them or the slot's count would
    // include the fresh run.
    model.resetCount();
    auto kept =
        drain(slot.generate(*model.container, tokensInput(prompt), parameters, std::nullopt));
    const int64_t keptSeen = model.tokensSeen();
    ASSERT_NE(lastInfo(kept), nullptr);
    // Must follow the drain and come before the next generate: a turn that is not kept leaves
    // nothing to reuse.
    slot.keep();

    SCOPED_TRACE("turn " + std::to_string(turn));
    EXPECT_EQ(joinedText(kept), joinedText(fresh));
    EXPECT_EQ(lastInfo(kept)->promptTokenCount, lastInfo(fresh)->promptTokenCount);
    EXPECT_EQ(lastInfo(kept)->generationTokenCount, lastInfo(fresh)->generationTokenCount);
    if (turn == 0) {
      EXPECT_EQ(slot.reusedTokenCount(), 0);
    } else {
      EXPECT_GT(slot.reusedTokenCount(), 0) << slot.lastDecision();
    }
    // Reuse must save exactly the tokens it claims: if a fresh run feeds 30 and the slot reuses
    // 20, the model may see only 10.
    EXPECT_EQ(keptSeen, freshSeen - slot.reusedTokenCount());
    ASSERT_FALSE(slot.heldTokens().empty());

    if (turn < followUps.size()) {
      // The host sends back the answer, closed by the end token, and a new question.
      std::vector<int> answer = words(model, joinedText(kept) + " </s> " + followUps[turn]);
      // Appending leaves the earlier prompt untouched as a prefix, which is what the held caches
      // can match.
      prompt.insert(prompt.end(), answer.begin(), answer.end());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Caches, PromptCacheSlotTurns,
                         ::testing::Values(SlotCase{"plain", greedy(6)},
                                           SlotCase{"quantized", withQuantizedKV()},
                                           SlotCase{"rotating", withBoundedKV()}),
                         [](const ::testing::TestParamInfo<SlotCase>& info) {
                           // Becomes part of the test name, so each case name must be unique and
                           // made of letters, digits or underscores.
                           return std::string(info.param.name);
                         });

TEST(PromptCacheSlot, AnAbandonedOrClearedGenerationLeavesNothingHeld) {
  test_support::ScratchFolder scratch;
  LoadedModel model = loadTinyLlama(scratch);
  PromptCacheSlot slot;
  std::vector<int> prompt = words(model, "user w11 w12 assistant");

  drain(slot.generate(*model.container, tokensInput(prompt), greedy(4), std::nullopt));
  slot.keep();
  ASSERT_FALSE(slot.heldTokens().empty());

  // Started but never kept (the caller gave up on it): the next one starts afresh.
  auto stream = slot.generate(*model.container, tokensInput(prompt), greedy(4), std::nullopt);
  stream.cancel();
  // Starting a generation already takes the held tokens away, so giving up on it cannot leave
  // caches that disagree with them.
  EXPECT_TRUE(slot.heldTokens().empty());
  // Repeats the very prompt kept earlier, the easiest one to match, to show that nothing of it
  // survived.
  drain(slot.generate(*model.container, tokensInput(prompt), greedy(4), std::nullopt));
  EXPECT_EQ(slot.lastDecision(), "noReuse");
  EXPECT_EQ(slot.reusedTokenCount(), 0);

  slot.keep();
  slot.clear();
  EXPECT_TRUE(slot.heldTokens().empty());
}

}  // namespace
}  // namespace corlith::session_test
