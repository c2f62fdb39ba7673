/*
 * Checks the statistics reported at the end of a generation and the event values that carry text,
 * tokens or those statistics. An accessor asked for another kind of event yields null or an empty
 * optional.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "runtime/generation/generation_events.h"

using namespace corlith;

TEST(CompletionInfo, SummaryLinesInTheCLocale) {
  GenerateCompletionInfo info;
  info.promptTokenCount = 3;
  info.generationTokenCount = 10;
  info.promptTime = 0.5;
  info.generateTime = 2.0;
  EXPECT_EQ(info.summary(),
            "Prompt:     3 tokens, 6 tokens/s, 0.5s\nGeneration: 10 tokens, 5 tokens/s, 2s");
  // Cached tokens are counted apart from the 3 processed ones: 7 / (7 + 3) = 70%. The cache line
  // appears only now that the count is above zero.
  info.cachedPromptTokenCount = 7;
  EXPECT_EQ(info.summary(),
            "Prompt:     3 tokens, 6 tokens/s, 0.5s\nGeneration: 10 tokens, 5 tokens/s, 2s\n"
            "Cache:      7/10 prompt tokens reused, 70% efficiency");
  EXPECT_DOUBLE_EQ(info.cacheEfficiency(), 0.7);
  GenerateCompletionInfo empty;
  EXPECT_EQ(empty.cacheEfficiency(), 0.0);
  // No tokens over no time is 0 / 0, hence NaN, whereas cache efficiency reports 0 for an empty
  // prompt.
  EXPECT_TRUE(std::isnan(empty.tokensPerSecond()));
  EXPECT_NE(empty.summary().find("Generation: 0 tokens"), std::string::npos);
}

TEST(GenerationEvents, AccessorsAndCollect) {
  auto c = Generation::chunk("hi");
  ASSERT_NE(c.chunk(), nullptr);
  EXPECT_EQ(*c.chunk(), "hi");
  EXPECT_EQ(c.info(), nullptr);
  // An empty optional starts a new list; passing the list back in appends to it.
  auto list = Generation::collect(std::nullopt, c);
  EXPECT_EQ(list.size(), 1u);
  list = Generation::collect(list, Generation::info({}));
  EXPECT_EQ(list.size(), 2u);
  EXPECT_NE(list.back().info(), nullptr);
  auto t = TokenGeneration::info({});
  EXPECT_FALSE(t.token().has_value());
  EXPECT_EQ(TokenGeneration::token(5).token(), 5);
}
