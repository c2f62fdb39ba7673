#include "fm-executor/executor/guided_output.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

namespace corlith {
namespace {

namespace mx = mlx::core;

TEST(UnwrapToolCallMarkers, Cases) {
  struct Case {
    std::string text, expected;
  };
  const std::vector<Case> cases = {
      {"  <tool_call>\n{\"name\":\"f\"}\n</tool_call>  ", "{\"name\":\"f\"}"},
      {"  {\"name\":\"f\"}  ", "  {\"name\":\"f\"}  "},             // no opening marker: untouched
      {"<tool_call> {\"a\":1} ", "{\"a\":1}"},                      // no closing marker
      {"<tool_call>x</tool_call>y</tool_call>", "x</tool_call>y"},  // cut at the last one
      {"text <tool_call>{}</tool_call>", "text <tool_call>{}</tool_call>"},
  };
  for (const auto& c : cases) EXPECT_EQ(unwrapToolCallMarkers(c.text), c.expected) << c.text;
}

TEST(GuidedReserves, LimitsEstimatesAndReasoning) {
  struct Case {
    int64_t limit, estimate, reasoningTokens;
    int64_t soft, hard, budget;
  };
  const std::vector<Case> cases = {
      {10, 20, 0, 60, 160, 10},  // the loop still gets the whole small limit
      {4096, 30, 100, 1024, 240, 3996},
      {150, 30, 100, 90, 240, 90},  // reasoning used most of the limit: the soft reserve
      {100, 10, 0, 30, 80, 100},
      {4096, 64, 0, 1024, 512, 4096},
      {150, 30, 400, 90, 240, 90},  // reasoning beyond the limit
  };
  for (const auto& c : cases) {
    GuidedReserves r = GuidedReserves::forLimit(c.limit, c.estimate);
    EXPECT_EQ(r.soft, c.soft) << c.limit << "/" << c.estimate;
    EXPECT_EQ(r.hard, c.hard) << c.limit << "/" << c.estimate;
    EXPECT_EQ(guidedBudgetAfterReasoning(c.limit, c.reasoningTokens, r.soft), c.budget) << c.limit;
  }
}

// The loop's reserves for the budget it gets: the biased phases keep to the last half, the
// closing-only one to what closing the shortest instance takes (at least an eighth).
TEST(GuidedReserves, TheLoopsReservesStayWellBelowItsBudget) {
  struct Case {
    int64_t budget, estimate;
    int64_t soft, hard;
  };
  const std::vector<Case> cases = {
      {4096, 64, 1024, 512},  // a large limit: as before
      {100, 10, 30, 12},      // soft as before, hard an eighth of the budget
      {40, 12, 20, 12},       // was 36 and 96: closing-only from the first token
      {10, 20, 5, 5},         // a limit below the shortest instance: half of it
      {256, 64, 128, 64},     // an estimate the schema gave no better than the default
      {90, 30, 45, 30},       // after reasoning: the floor of max(90/4, 90) capped
      {0, 5, 0, 0},
  };
  for (const auto& c : cases) {
    GuidedReserves r = GuidedReserves::forBudget(c.budget, c.estimate);
    EXPECT_EQ(r.soft, c.soft) << c.budget << "/" << c.estimate;
    EXPECT_EQ(r.hard, c.hard) << c.budget << "/" << c.estimate;
  }
}

TEST(GuidedUsage, ReasoningTokensCountAsOutputAndReasoning) {
  UsageRecord withReasoning = guidedUsage(40, 100, 17);
  EXPECT_EQ(withReasoning.input.totalTokenCount, 40);
  EXPECT_EQ(withReasoning.input.cachedTokenCount, 0);
  EXPECT_EQ(withReasoning.output.totalTokenCount, 117);
  EXPECT_EQ(withReasoning.output.reasoningTokenCount, 100);
  UsageRecord plain = guidedUsage(40, 0, 17);
  EXPECT_EQ(plain.output.totalTokenCount, 17);
  EXPECT_EQ(plain.output.reasoningTokenCount, 0);
}

std::vector<int> values(const mx::array& a) {
  mx::array flat = mx::astype(mx::flatten(a), mx::int32);
  mx::eval(flat);
  return {flat.data<int32_t>(), flat.data<int32_t>() + flat.size()};
}

TEST(ContinuationInput, AppendsAlongTheLastAxisAndDropsMaskAndAudio) {
  std::vector<int32_t> ids = {1, 2, 3, 4, 5, 6, 7};
  mx::array batch = mx::reshape(mx::array(ids.data(), {7}, mx::int32), {1, 7});
  LMInput input(LMInput::Text(batch, mx::ones({1, 7}, mx::int32)),
                LMInput::ProcessedImage(mx::zeros({1, 3, 2, 2})), std::nullopt,
                LMInput::ProcessedAudio(mx::zeros({5})));
  LMInput continued = continuationInput(input, {8, 9, 10});
  EXPECT_EQ(continued.text.tokens.shape(), (mx::Shape{1, 10}));
  EXPECT_EQ(continued.text.tokens.dtype(), mx::int32);
  EXPECT_EQ(values(continued.text.tokens), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_FALSE(continued.text.mask.has_value());
  EXPECT_TRUE(continued.image.has_value());
  EXPECT_FALSE(continued.audio.has_value());

  LMInput flat(mx::array(ids.data(), {7}, mx::int32));
  LMInput flatContinued = continuationInput(flat, {8, 9, 10});
  EXPECT_EQ(flatContinued.text.tokens.shape(), (mx::Shape{10}));
  EXPECT_EQ(values(flatContinued.text.tokens).back(), 10);
}

}  // namespace
}  // namespace corlith
