// Blocking generation over the tiny float32 folders: the oracle's greedy continuation, seeded
// sampling, and every way the loop ends.
#include "runtime/generation/synchronous_generation.h"

#include <gtest/gtest.h>
#include <mlx/ops.h>

#include <locale>

#include "generation_test_support.h"
#include "runtime/generation/token_iterator.h"
#include "runtime/loading/model_configuration.h"
#include "runtime/loading/model_context.h"
#include "runtime/loading/user_input_processor.h"
#include "tiny_generation_model.h"
#include "tiny_tokenizer.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using test_generation::TinyTokenizer;

using test_generation::greedy;
using test_generation::kModel;
using test_generation::promptInput;

// Builds a context around the tiny model from tinyFloatModel(kModel), so each case can compare its
// tokens with the greedy reference for kModel. The extra end tokens are given as text and the end
// ids as numbers; the two sets are kept apart in the configuration.
ModelContext contextWith(std::shared_ptr<const Tokenizer> tokenizer,
                         std::set<std::string> extraEOS = {}, std::set<int64_t> eosIds = {}) {
  auto configuration = ModelConfiguration::directory("/models/tiny");
  configuration.extraEOSTokens = std::move(extraEOS);
  configuration.eosTokenIds = std::move(eosIds);
  return ModelContext(std::move(configuration), test_generation::tinyFloatModel(kModel),
                      std::make_shared<StandInUserInputProcessor>(), std::move(tokenizer));
}

// Takes the list form of the callback and never asks to stop, so a generation using it ends by the
// token limit or an end token.
auto more = [](const std::vector<int>&) { return GenerateDisposition::more; };

TEST(SynchronousGeneration, GreedyMatchesTheOracleTokenForToken) {
  for (const auto& name : test_generation::greedyReferenceNames()) {
    auto ref = test_generation::greedyReference(name);
    // Checked first, since a reference of another length could not match a run limited to 32
    // tokens.
    ASSERT_EQ(ref.tokens.size(), 32u);
    int calls = 0;
    auto result = generate(ref.prompt, greedy(32), test_generation::tinyFloatModel(name),
                           std::make_shared<TinyTokenizer>(), std::nullopt,
                           [&](const std::vector<int>& tokens) {
                             // The callback receives the whole list so far, not just the new
                             // token: the first call sees one token and the last sees 32.
                             EXPECT_EQ(static_cast<int>(tokens.size()), ++calls);
                             return GenerateDisposition::more;
                           });
    EXPECT_EQ(result.tokenIds, ref.tokens) << name;
    EXPECT_EQ(calls, 32);
    EXPECT_EQ(result.promptTokens(), ref.prompt);
    EXPECT_EQ(result.promptTokenCount(), 8);
    // A prompt given as plain ids must come back without a mask.
    EXPECT_FALSE(result.inputText.mask.has_value());
    EXPECT_EQ(result.output, TinyTokenizer().decode(ref.tokens, false));
    EXPECT_GT(result.promptTime, 0);
  }
}

TEST(SynchronousGeneration, FixedSeedRepeatsItsSamples) {
  auto ref = test_generation::greedyReference(kModel);
  // Each call builds its own parameters and generation, so equal results can come only from the
  // equal seed, not from shared random state.
  auto sampled = [&](uint64_t seed) {
    GenerateParameters p;
    p.temperature = 1.5f;
    p.seed = seed;
    p.maxTokens = 24;
    return generate(ref.prompt, p, test_generation::tinyFloatModel(kModel),
                    std::make_shared<TinyTokenizer>(), std::nullopt, more)
        .tokenIds;
  };
  // The size check also shows that no end token cut the run short, so the prefix compared at the
  // end covers all 24 tokens.
  auto first = sampled(1234);
  EXPECT_EQ(first.size(), 24u);
  EXPECT_EQ(sampled(1234), first);
  // At this temperature a random draw of 24 tokens that equals greedy decoding is vanishingly
  // unlikely: the sampler really samples.
  EXPECT_NE(first, std::vector<int>(ref.tokens.begin(), ref.tokens.begin() + 24));
}

// Fixes which tokens count. An end token is neither passed to the callback nor counted, so with
// g[3] as the end id the tokens 156, 42 and 168 are accepted. The token on which the caller stops
// has already been passed on and does count. The stop reason tells the endings apart: length for
// the limit, stop for an end token, cancelled for the caller.
TEST(SynchronousGeneration, EndingsAndTheTokensThatReachTheCallback) {
  auto ref = test_generation::greedyReference(kModel);
  const auto& g = ref.tokens;  // 156, 42, 168, 240, 103, 5, ...
  auto input = promptInput(ref.prompt);
  struct Case {
    const char* what;
    std::shared_ptr<const Tokenizer> tokenizer;
    // Given as token text and looked up in the tokenizer: "t5" resolves to id 5, which is g[5], so
    // the five tokens before it are accepted. Text that the tokenizer does not know is ignored and
    // the run goes on to its limit.
    std::set<std::string> extraEOS;
    std::set<int64_t> eosIds;
    // A limit of 0 is a real limit, different from no value: the callback is not called, yet the
    // prompt is still processed and timed.
    std::optional<int64_t> maxTokens;
    int stopAtCall;  // 0: never
    // Length of the prefix of g that reaches the callback.
    size_t accepted;
    GenerateStopReason reason;
  } cases[] = {
      {"limit reached",
       std::make_shared<TinyTokenizer>(),
       {},
       {},
       10,
       0,
       10,
       GenerateStopReason::length},
      {"limit zero",
       std::make_shared<TinyTokenizer>(),
       {},
       {},
       0,
       0,
       0,
       GenerateStopReason::length},
      {"first token ends",
       std::make_shared<TinyTokenizer>(g[0]),
       {},
       {},
       10,
       0,
       0,
       GenerateStopReason::stop},
      {"configuration's end id",
       std::make_shared<TinyTokenizer>(),
       {},
       {g[3]},
       10,
       0,
       3,
       GenerateStopReason::stop},
      {"caller stops on the third call",
       std::make_shared<TinyTokenizer>(),
       {},
       {},
       10,
       3,
       3,
       GenerateStopReason::cancelled},
      {"unknown extra token ignored",
       std::make_shared<TinyTokenizer>(),
       {"<nope>"},
       {},
       10,
       0,
       10,
       GenerateStopReason::length},
      {"known extra token stops",
       std::make_shared<TinyTokenizer>(),
       {"t" + std::to_string(g[5])},
       {},
       10,
       0,
       5,
       GenerateStopReason::stop},
      {"unknown token stops",
       std::make_shared<TinyTokenizer>(std::nullopt, g[2]),
       {},
       {},
       10,
       0,
       2,
       GenerateStopReason::stop},
  };
  for (const auto& c : cases) {
    auto context = contextWith(c.tokenizer, c.extraEOS, c.eosIds);
    std::vector<int> seen;
    auto info = generate(input, greedy(c.maxTokens), context, [&](int token) {
      seen.push_back(token);
      // The token is stored before the test, so the count is at least 1 here and a stopAtCall of 0
      // never matches.
      return static_cast<int>(seen.size()) == c.stopAtCall ? GenerateDisposition::stop
                                                           : GenerateDisposition::more;
    });
    // Comparing with a prefix of g checks both the number of accepted tokens and that none was
    // skipped or repeated.
    EXPECT_EQ(seen, std::vector<int>(g.begin(), g.begin() + c.accepted)) << c.what;
    EXPECT_EQ(info.generationTokenCount, static_cast<int64_t>(c.accepted)) << c.what;
    EXPECT_EQ(info.stopReason, c.reason) << c.what;
    EXPECT_EQ(info.promptTokenCount, 8);
    EXPECT_EQ(info.cachedPromptTokenCount, 0);
    EXPECT_GT(info.promptTime, 0) << c.what;  // the prefill is always measured

    // The list form over the same case agrees.
    auto result =
        generate(input, greedy(c.maxTokens), context, [&](const std::vector<int>& tokens) {
          // The list already contains the current token, so its size matches the call count used
          // by the single-token form above.
          return static_cast<int>(tokens.size()) == c.stopAtCall ? GenerateDisposition::stop
                                                                 : GenerateDisposition::more;
        });
    EXPECT_EQ(result.tokenIds, seen) << c.what;
    // The output text is the decoding of the accepted tokens only; an end token leaves no trace in
    // it.
    EXPECT_EQ(result.output, c.tokenizer->decode(seen, false));
  }
}

TEST(SynchronousGeneration, LoopOverTheCallersIterator) {
  auto ref = test_generation::greedyReference(kModel);
  auto input = promptInput(ref.prompt);
  auto context = contextWith(std::make_shared<TinyTokenizer>());
  // The limit of 6 belongs to the iterator, not to the loop, which receives the iterator and runs
  // until it is exhausted.
  TokenIterator iterator(input, context.model, std::nullopt, std::nullopt, greedy(6), {});
  auto loop =
      runSynchronousGenerationLoop(context.configuration, *context.tokenizer, iterator, more);
  EXPECT_EQ(loop.generatedTokenIds, std::vector<int>(ref.tokens.begin(), ref.tokens.begin() + 6));
  EXPECT_EQ(loop.stopReason, GenerateStopReason::length);
  // The loop passes on the prefill time that the iterator measured instead of timing it again.
  EXPECT_EQ(loop.promptPrefillTime, iterator.promptPrefillTime());
  // The caller's own iterator was advanced, not a copy, which is why the second loop below finds
  // nothing left.
  EXPECT_EQ(iterator.tokenCount(), 6);
  // Exhausted: a second loop accepts nothing and reports the limit.
  auto again = runSynchronousGenerationLoop(context.configuration, *context.tokenizer, iterator,
                                            [](int) { return GenerateDisposition::more; });
  EXPECT_TRUE(again.generatedTokenIds.empty());
  EXPECT_EQ(again.stopReason, GenerateStopReason::length);
}

TEST(GenerateResultSummary, TwoLinesInTheCLocale) {
  // The expected text has a decimal point, and a global locale set elsewhere in the process could
  // print "0,5s" instead.
  std::locale::global(std::locale::classic());
  std::vector<int> prompt(10, 1);
  // Ten prompt tokens in 0.5 s make 20 tokens/s, and 20 generated tokens in 2 s make 10 tokens/s.
  GenerateResult result(LMInput::Text(mx::array(prompt.data(), {10}, mx::int32)),
                        std::vector<int>(20, 3), "x", 0.5, 2.0);
  EXPECT_EQ(result.summary(),
            "Prompt:     10 tokens, 20 tokens/s, 0.5s\nGeneration: 20 tokens, 10 tokens/s, 2s");
  EXPECT_EQ(result.tokens(), result.tokenIds);
  EXPECT_EQ(result.promptTokenIds(), prompt);
  EXPECT_DOUBLE_EQ(result.tokensPerSecond(), 10.0);
  GenerateResult empty(LMInput::Text(mx::array(prompt.data(), {0}, mx::int32)), {}, "", 0, 0);
  // No tokens in no time is 0 / 0, which is reported as NaN and not replaced by 0. NaN is not
  // equal to itself, hence isnan instead of a comparison.
  EXPECT_TRUE(std::isnan(empty.tokensPerSecond()));
}

}  // namespace
}  // namespace corlith
