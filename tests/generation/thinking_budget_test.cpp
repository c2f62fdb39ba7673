// The thinking budget driven step by step with the Qwen 3 preset over a tokenizer where the
// delimiters, the line feeds and the transition sentence are single tokens and every other
// byte is a token of its own.
#include "runtime/generation/thinking_budget.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "piece_tokenizer.h"
#include "runtime/generation/token_iterator.h"
#include "tiny_generation_model.h"

namespace corlith {
namespace {

namespace mx = mlx::core;

// Must match the sentence in the Qwen 3 preset byte for byte, without the line feeds around it.
// Otherwise the tokenizer would split the sentence into single bytes and kForced would no longer
// be what the processor forces.
const std::string kSentence =
    " Considering the limited time by the user, I have to give the solution based on the thinking "
    "directly now.";
// Each value is the index of its piece in tokenizer(), so the two lists must keep the same order.
enum : int { kThink = 0, kEndThink = 1, kToolCall = 2, kTwoLines = 3, kLine = 4, kSentenceId = 5 };
// Must be above 1255, the highest byte id, so that each id in these tests has a place in the
// logits.
constexpr int kVocabulary = 1300;
int byte(unsigned char b) { return 1000 + b; }

std::shared_ptr<const Tokenizer> tokenizer() {
  static auto t = std::make_shared<test_generation::PieceTokenizer>(
      std::vector<std::string>{"<think>", "</think>", "<tool_call>", "\n\n", "\n", kSentence});
  return t;
}

// The Qwen 3 transition as tokens: the text before the end delimiter splits into "\n\n", the
// sentence and "\n", then comes "</think>", then the "\n\n" after it. The tokenizer takes the
// longest piece, so each double line feed is one token.
const std::vector<int> kForced{kTwoLines, kSentenceId, kLine, kEndThink, kTwoLines};

// Stands in for the generation loop: prompt() once, then process and didSample in pairs through
// step(). The diagnostics callback captures this, so a Driver has to stay where it was built and
// must not be copied or moved.
struct Driver {
  ThinkingBudgetProcessor processor;
  std::vector<ThinkingBudgetDiagnostic> diagnostics;
  std::vector<int> forcedSeen;  // tokens taken from constrained logits

  explicit Driver(int64_t budget, std::optional<ReasoningBudgetTransition> override = std::nullopt)
      : processor(ThinkingBudgetConfiguration(budget, 0, override), QwenReasoningProtocol::qwen3(),
                  tokenizer(),
                  [this](const ThinkingBudgetDiagnostic& d) { diagnostics.push_back(d); }) {}

  void prompt(std::vector<int> tokens) {
    processor.prompt(mx::array(tokens.data(), {static_cast<int>(tokens.size())}, mx::int32));
  }
  // One step: when the processor constrains the logits, its best token is sampled (or
  // `override` when given); otherwise `free`.
  int step(int free, std::optional<int> override = std::nullopt) {
    // All logits are equal, so an untouched result has a minimum of 0, while a constrained one
    // holds the lowest float32 value for each forbidden token. That makes the -1e30 threshold
    // below a clear test.
    mx::array logits = mx::zeros({1, kVocabulary}, mx::float32);
    mx::array out = processor.process(logits);
    bool constrained = mx::min(out).item<float>() < -1e30f;
    int token = free;
    if (constrained) {
      // On a forced step only the required token stands above the minimum, so the best token is
      // the one the processor demands.
      token = mx::argmax(out, -1).item<int>();
      // Stores what was demanded even when override then samples something else.
      forcedSeen.push_back(token);
      if (override) token = *override;
    }
    processor.didSample(mx::array({token}, mx::int32));
    return token;
  }
  // The bound of 10 is above the five forced tokens and ends the loop even if the processor never
  // finishes. The '?' would be sampled only on an unconstrained step and is not stored, so a gap
  // in the forcing shows up as a shorter forcedSeen.
  void forceToTheEnd() {
    for (int i = 0; i < 10 && processor.state() != ThinkingBudgetProcessor::State::finished(); ++i)
      step(byte('?'));
  }
};

using State = ThinkingBudgetProcessor::State;

TEST(ThinkingBudget, ZeroBudgetForcesTheTransitionAtOnce) {
  // The prompt ends with the start token, so reasoning is already open and a budget of 0 is spent
  // before anything has been generated.
  Driver d(0);
  d.prompt({byte('h'), byte('i'), kThink});
  EXPECT_EQ(d.processor.state(), State::forcing(0));
  d.forceToTheEnd();
  EXPECT_EQ(d.forcedSeen, kForced);
  EXPECT_EQ(d.processor.state(), State::finished());
  EXPECT_FALSE(d.processor.didStandDown());
  // Finished: the logits are left alone.
  mx::array logits = mx::zeros({1, kVocabulary}, mx::float32);
  EXPECT_TRUE(mx::array_equal(d.processor.process(logits), logits).item<bool>());
}

TEST(ThinkingBudget, ZeroBudgetEnteredDuringGeneration) {
  Driver d(0);
  d.prompt({byte('q')});
  // Without a start token in the prompt the processor only watches. The budget counts from the
  // moment the model itself samples "<think>", which costs no budget.
  EXPECT_EQ(d.processor.state(), State::observing());
  d.step(kThink);
  EXPECT_EQ(d.processor.state(), State::forcing(0));
  d.forceToTheEnd();
  EXPECT_EQ(d.forcedSeen, kForced);
}

TEST(ThinkingBudget, BudgetSpentOnACharacterBoundary) {
  // The start token in the prompt is not counted: a to d make four, and the fifth token, e, spends
  // the budget. As e is a complete character, forcing begins with the next step.
  Driver d(5);
  d.prompt({kThink});
  for (char c : std::string("abcd")) d.step(byte(c));
  EXPECT_EQ(d.processor.state(), State::observing());
  EXPECT_EQ(d.processor.reasoningTokenCount(), 4);
  d.step(byte('e'));
  EXPECT_EQ(d.processor.state(), State::forcing(0));
  d.forceToTheEnd();
  EXPECT_EQ(d.forcedSeen, kForced);
  EXPECT_TRUE(d.diagnostics.empty());
}

// Forcing in the middle of a character would leave broken UTF-8 in the text. The number in
// completingUnicode counts the tokens taken beyond the budget: 0xE2 is the fifth token and spends
// it, 0x82 is the first extra one, and 0xAC completes "€" and starts the forcing.
TEST(ThinkingBudget, BudgetSpentInsideACharacterWaitsForItsEnd) {
  Driver d(5);
  d.prompt({kThink});
  for (char c : std::string("abcd")) d.step(byte(c));
  d.step(byte(0xE2));  // the first of three bytes of "€"
  EXPECT_EQ(d.processor.state(), State::completingUnicode(0));
  d.step(byte(0x82));
  EXPECT_EQ(d.processor.state(), State::completingUnicode(1));
  d.step(byte(0xAC));
  EXPECT_EQ(d.processor.state(), State::forcing(0));
  d.forceToTheEnd();
  EXPECT_EQ(d.forcedSeen, kForced);
}

TEST(ThinkingBudget, CharacterThatNeverCompletesStandsDown) {
  Driver d(1);
  d.prompt({kThink});
  // Opens a four-byte character and spends the budget of 1 at the same time.
  d.step(byte(0xF0));
  EXPECT_EQ(d.processor.state(), State::completingUnicode(0));
  d.step(byte(0x9F));
  d.step(byte(0x98));
  // A new lead byte where the fourth byte was due: the text is still incomplete after three extra
  // tokens. The processor gives up at this point, leaves the model unconstrained and reports the
  // count of 3.
  d.step(byte(0xF0));
  EXPECT_TRUE(d.processor.didStandDown());
  EXPECT_EQ(d.diagnostics,
            std::vector{ThinkingBudgetDiagnostic::unicodeBoundaryCompletionFailed(3)});
}

// Both the explicit and the implicit end delimiter finish the processor without any forcing, and
// this is not a stand-down, as nothing went wrong.
TEST(ThinkingBudget, ModelThatEndsItsReasoningItself) {
  for (int end : {static_cast<int>(kEndThink), static_cast<int>(kToolCall)}) {
    Driver d(100);  // far from the end: tokens are read one step late
    d.prompt({kThink});
    d.step(byte('a'));
    d.step(end);
    // Gives the processor the further step it needs to read the end token. The x itself is outside
    // the reasoning, and the delimiter does not count either, so the count stays at 1.
    d.step(byte('x'));
    EXPECT_EQ(d.processor.state(), State::finished()) << end;
    EXPECT_TRUE(d.forcedSeen.empty());
    EXPECT_FALSE(d.processor.didStandDown());
    EXPECT_EQ(d.processor.reasoningTokenCount(), 1);
  }
}

TEST(ThinkingBudget, WrongTokenOnAForcedStepStandsDown) {
  Driver d(0);
  d.prompt({kThink});
  // The processor demands the double line feed but z is sampled, as could happen if a later
  // processor or the sampler overrules the constraint. The transition can then not be completed as
  // planned, so the processor reports the expected and the actual token and stops enforcing.
  d.step(byte('?'), byte('z'));
  EXPECT_TRUE(d.processor.didStandDown());
  EXPECT_EQ(d.diagnostics,
            std::vector{ThinkingBudgetDiagnostic::enforcementDisabled({kTwoLines}, byte('z'))});
  EXPECT_EQ(d.processor.state(), State::finished());
  // A new prompt starts over, and keeps the record of the stand-down.
  d.prompt({kThink});
  EXPECT_EQ(d.processor.state(), State::forcing(0));
  EXPECT_TRUE(d.processor.didStandDown());
}

TEST(ThinkingBudget, CopiesAreIndependent) {
  Driver d(5);
  d.prompt({kThink});
  d.step(byte('a'));
  // Taken after one reasoning token; the original then counts a second one, and the copy must
  // still say 1.
  auto copy = d.processor.copy();
  d.step(byte('b'));
  EXPECT_EQ(d.processor.reasoningTokenCount(), 2);
  // The cast is to a reference, so a copy of another type throws std::bad_cast and fails the test.
  EXPECT_EQ(dynamic_cast<ThinkingBudgetProcessor&>(*copy).reasoningTokenCount(), 1);
}

TEST(ThinkingBudgetTracker, MultiTokenEndSequences) {
  ReasoningBoundaryTracker t;
  t.start = {9};
  // Two end sequences with a shared first token: after 1 it is open which of them follows, if any.
  t.ends = {{1, 2, 3}, {1, 4}};
  // Replays the prompt, so a prompt that ends with the start sequence leaves the tracker inside
  // reasoning.
  t.reset({9});
  EXPECT_TRUE(t.isInsideReasoning);
  EXPECT_EQ(t.observe(1).resolvedTokenCount, 0);  // may begin an end sequence
  // With one token of budget left, the held-back 1 would use it up, so only tokens that carry on
  // an end sequence are allowed: 2 towards {1, 2, 3} and 4 to complete {1, 4}.
  EXPECT_EQ(t.requiredEndContinuation(1), (std::vector<int>{2, 4}));
  EXPECT_EQ(t.requiredEndContinuation(2), std::nullopt);  // budget not yet that close
  EXPECT_EQ(t.observe(2).resolvedTokenCount, 0);
  // The 7 fits neither sequence, so 1, 2 and 7 together turn out to be ordinary reasoning and all
  // three count at once.
  auto o = t.observe(7);  // not an end after all: all three resolve
  EXPECT_EQ(o.resolvedTokenCount, 3);
  EXPECT_TRUE(t.pending.empty());
  // Nothing is pending any more, so this 1 begins a new match, which 4 completes.
  t.observe(1);
  EXPECT_TRUE(t.observe(4).exitedReasoning);
  EXPECT_FALSE(t.isInsideReasoning);
}

TEST(ThinkingBudgetLogits, ConstrainPreservingOrForcing) {
  mx::array logits = mx::array({1.f, 2.f, 3.f, 4.f, 5.f, 6.f}, {2, 3});
  // The lowest finite value rather than minus infinity marks a forbidden token.
  float low = static_cast<float>(mx::finfo(mx::float32).min);
  // The ids apply to each row alike: tokens 0 and 2 keep their values in both rows and only token
  // 1 is blocked. The order of the ids does not matter.
  auto kept = constrainLogits(logits, {2, 0}, true);
  EXPECT_TRUE(
      mx::array_equal(kept, mx::array({1.f, low, 3.f, 4.f, low, 6.f}, {2, 3})).item<bool>());
  // Without preserving, the allowed token gets 0 instead of its own logit, so the model's
  // preference has no say any more.
  auto forced = constrainLogits(logits, {1}, false);
  EXPECT_TRUE(
      mx::array_equal(forced, mx::array({low, 0.f, low, low, 0.f, low}, {2, 3})).item<bool>());
  EXPECT_TRUE(
      mx::array_equal(constrainLogits(logits, {3}, true), logits).item<bool>());  // out of range
  // With no usable id, blocking everything would leave nothing to sample, so the logits come back
  // unchanged.
  EXPECT_TRUE(mx::array_equal(constrainLogits(logits, {}, true), logits).item<bool>());
  auto half = constrainLogits(mx::astype(logits, mx::float16), {0}, false);
  EXPECT_EQ(half.dtype(), mx::float16);
  // The fill value follows the type of the logits: -65504 is the lowest finite float16, and the
  // float32 minimum would overflow to minus infinity there.
  EXPECT_EQ(mx::astype(mx::min(half), mx::float32).item<float>(), -65504.f);
}

TEST(ThinkingBudgetSetup, PlanAndErrors) {
  // The plan turns the delimiters and the transition into token ids once, before generation
  // starts. The explicit end delimiter comes first in the list, followed by the implicit one.
  ThinkingBudgetPlan plan(ThinkingBudgetConfiguration(8), QwenReasoningProtocol::qwen3(),
                          tokenizer());
  EXPECT_EQ(plan.startTokenIDs, std::vector<int>{kThink});
  EXPECT_EQ(plan.endTokenSequences, (std::vector<std::vector<int>>{{kEndThink}, {kToolCall}}));
  EXPECT_EQ(plan.forcedTransitionTokenIDs, kForced);
  EXPECT_EQ(plan.exactTrackingWindow, 5);

  // The override stands in for the transition that the tagged protocol lacks. With empty text on
  // both sides only the end delimiter itself is forced.
  ThinkingBudgetPlan immediate(
      ThinkingBudgetConfiguration(8, 0, ReasoningBudgetTransition::immediate()),
      QwenReasoningProtocol::tagged(), tokenizer());
  EXPECT_EQ(immediate.forcedTransitionTokenIDs, std::vector<int>{kEndThink});

  // Takes any callable, checks that it throws, and compares both the error value and its message.
  auto expectError = [](auto build, const ThinkingBudgetError& expected) {
    try {
      build();
      ADD_FAILURE() << "no error for " << expected.caseName();
    } catch (const ThinkingBudgetError& e) {
      EXPECT_EQ(e, expected);
      EXPECT_EQ(e.message(), expected.message());
    }
  };
  // Both arguments are invalid here, which fixes the order: the maximum is checked before the
  // minimum answer count.
  expectError([] { ThinkingBudgetConfiguration(-1, -1); },
              ThinkingBudgetError::invalidMaximumTokenCount(-1));
  expectError([] { ThinkingBudgetConfiguration(1, -2); },
              ThinkingBudgetError::invalidMinimumAnswerTokenCount(-2));
  // Tagged reasoning has no transition of its own and none is passed in, so there is nothing to
  // force.
  expectError(
      [] {
        ThinkingBudgetPlan(ThinkingBudgetConfiguration(8), QwenReasoningProtocol::tagged(),
                           tokenizer());
      },
      ThinkingBudgetError::unsupportedReasoningProtocol());
  auto noStart = QwenReasoningProtocol::qwen3();
  noStart.startDelimiter = "";
  expectError([&] { ThinkingBudgetPlan(ThinkingBudgetConfiguration(8), noStart, tokenizer()); },
              ThinkingBudgetError::unencodableBoundary(""));
  // The headroom of 3 + 5 added to max - 4 passes the int64 range by 4. This must be reported when
  // the components are built, as a wrapped negative sum would let any token limit pass.
  expectError(
      [] {
        applyingThinkingBudget({},
                               ThinkingBudgetConfiguration(std::numeric_limits<int64_t>::max() - 4),
                               QwenReasoningProtocol::qwen3(), tokenizer());
      },
      ThinkingBudgetError::generationTokenRequirementOverflow());

  EXPECT_EQ(ThinkingBudgetError::invalidMaximumTokenCount(-1).message(),
            "Thinking budget maximumTokenCount must be non-negative; received -1.");
  // Line feeds and quotes in the quoted text are escaped, so the message stays on one line.
  EXPECT_EQ(ThinkingBudgetError::unencodableTransition("a\n\"b\"").message(),
            "The tokenizer could not encode thinking-budget transition \"a\\n\\\"b\\\"\".");
  EXPECT_EQ(ThinkingBudgetError::unencodableBoundary("").message(),
            "The tokenizer could not encode reasoning boundary \"\".");
}

TEST(ThinkingBudgetSetup, ComponentsCheckTheTokenLimitAndAddTheProcessor) {
  // 40 + 3 + headroom 5 (the forced tokens) + 10.
  auto components = applyingThinkingBudget({}, ThinkingBudgetConfiguration(40, 10),
                                           QwenReasoningProtocol::qwen3(), tokenizer());
  GenerateParameters p;
  p.maxTokens = 57;
  try {
    components.validate(p);
    ADD_FAILURE() << "57 tokens accepted";
  } catch (const ThinkingBudgetError& e) {
    EXPECT_EQ(e, ThinkingBudgetError::insufficientGenerationTokenLimit(58, 57));
    EXPECT_EQ(e.message(),
              "Thinking budget requires maxTokens >= 58 to leave room for the budget, "
              "Unicode/protocol headroom and "
              "answer reserve; received 57.");
  }
  // Exactly the required 58 is enough. No limit at all passes as well, since there is then nothing
  // that could be too small.
  p.maxTokens = 58;
  EXPECT_NO_THROW(components.validate(p));
  p.maxTokens = std::nullopt;
  EXPECT_NO_THROW(components.validate(p));

  // A fresh processor per generation, after the parameters' own penalties.
  p.repetitionPenalty = 1.2f;
  // The processor keeps the state and token count of one generation, so two generations sharing
  // one would spend each other's budget.
  auto first = components.logitProcessor(p);
  auto second = components.logitProcessor(p);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first.get(), second.get());
  GenerateParameters plain;
  // With no penalty set, the budget processor comes back by itself and is not wrapped in a chain,
  // so the direct cast succeeds.
  auto alone = components.logitProcessor(plain);
  EXPECT_NE(dynamic_cast<ThinkingBudgetProcessor*>(alone.get()), nullptr);
}

}  // namespace
}  // namespace corlith

namespace corlith {
namespace {

// Through a real iterator over the tiny model: the delimiters are ids 250 to 252 of its
// 256-token vocabulary.
std::shared_ptr<const Tokenizer> tinyVocabularyTokenizer() {
  // The 250 filler pieces push the delimiters to ids 250, 251 and 252. The closing ";" keeps one
  // filler from being the start of another, as "#1" would be of "#12", so each encodes to a single
  // id.
  std::vector<std::string> pieces;
  for (int i = 0; i < 250; ++i) pieces.push_back("#" + std::to_string(i) + ";");
  pieces.insert(pieces.end(), {"<think>", "</think>", "<tool_call>"});
  return std::make_shared<test_generation::PieceTokenizer>(pieces);
}

TEST(ThinkingBudgetGeneration, IteratorForcesTheEndAndRefusesASmallLimit) {
  auto ref = test_generation::greedyReference("qwen3_untied");
  // A zero budget with an immediate transition forces just one token, "</think>", as the first one
  // generated.
  auto components = applyingThinkingBudget(
      {}, ThinkingBudgetConfiguration(0, 0, ReasoningBudgetTransition::immediate()),
      QwenReasoningProtocol::qwen3(), tinyVocabularyTokenizer());
  std::vector<int> prompt = ref.prompt;
  prompt.push_back(250);  // the prompt opens the reasoning block
  LMInput input(mx::array(prompt.data(), {static_cast<int>(prompt.size())}, mx::int32));
  GenerateParameters p;
  // Greedy sampling makes both iterators repeatable, so the comparison below does not depend on
  // chance.
  p.temperature = 0;
  p.maxTokens = 6;
  TokenIterator iterator(input, test_generation::tinyFloatModel("qwen3_untied"), std::nullopt,
                         std::nullopt, p, components);
  std::vector<int> tokens;
  while (auto t = iterator.next()) tokens.push_back(*t);
  ASSERT_EQ(tokens.size(), 6u);
  EXPECT_EQ(tokens[0], 251);  // forced, whatever the model prefers
  // The control run: the same prompt and parameters without the budget must choose another first
  // token, or the 251 above would prove nothing.
  TokenIterator unconstrained(input, test_generation::tinyFloatModel("qwen3_untied"), std::nullopt,
                              std::nullopt, p);
  EXPECT_NE(unconstrained.next(), std::optional<int>(251));

  // 0 + 3 + headroom 1 + 0.
  p.maxTokens = 3;
  try {
    // The limit is checked while the iterator is being built, so the error comes before any token
    // is generated.
    TokenIterator refused(input, test_generation::tinyFloatModel("qwen3_untied"), std::nullopt,
                          std::nullopt, p, components);
    ADD_FAILURE() << "a limit of 3 was accepted";
  } catch (const ThinkingBudgetError& e) {
    EXPECT_EQ(e, ThinkingBudgetError::insufficientGenerationTokenLimit(4, 3));
  }
  // Waits for MLX work that the iterators may still have in progress before the test returns.
  mx::synchronize();
}

}  // namespace
}  // namespace corlith
