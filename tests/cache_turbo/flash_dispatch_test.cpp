/*
 * Checks how flash attention is planned without running any attention: each case passes sizes and
 * options and compares the plan's kernel names, grid and block count. An NR0 given as an argument,
 * the environment variable and the built-in tuning rule can each decide the row grouping. The
 * variable is read once per process, so the ordinary tests need it unset and the override is
 * tested in a child process.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "runtime/nn/turbo_quant_kernel_ops.h"

namespace corlith {
namespace {

using Ops = TurboQuantKernelOps;

TEST(TurboFlashDispatch, NR0VariableRule) {
  struct Row {
    std::optional<std::string> text;
    std::optional<int64_t> value;
  };
  // Accepted texts are whole positive numbers with an optional plus sign, and 3 is refused where
  // 1, 4 and 8 pass, in line with a power-of-two rule. Trailing letters and leading spaces are
  // refused instead of skipped, and the twenty nines do not fit in int64_t.
  for (const auto& r : std::vector<Row>{{"4", 4},
                                        {"+8", 8},
                                        {"1", 1},
                                        {"3", std::nullopt},
                                        {"0", std::nullopt},
                                        {"-2", std::nullopt},
                                        {"4x", std::nullopt},
                                        {"", std::nullopt},
                                        {"+", std::nullopt},
                                        {" 4", std::nullopt},
                                        {"99999999999999999999", std::nullopt},
                                        {std::nullopt, std::nullopt}})
    EXPECT_EQ(Ops::parseFlashNR0(r.text), r.value) << r.text.value_or("<absent>");
}

// These run without "TURBO_FLASH_NR0" in the environment.
TEST(TurboFlashDispatch, SinglePassAndTwoPassChoices) {
  // An assertion, not an expectation: with an override set, the tuning rule would not decide the
  // plans below and their expected names would be meaningless.
  ASSERT_FALSE(Ops::flashNR0Override().has_value());
  auto p =
      Ops::planFlashAttention(8, 100, 4, 3, 3, 128, true, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_TRUE(p.singlePass);
  // The name carries key bits, value bits, dimension and whether the rotation is fused into the
  // kernel, so a wrong argument order shows up as a wrong name.
  EXPECT_EQ(p.pass1Kernel, "turbo_flash_single_3_3_128_true");
  p = Ops::planFlashAttention(8, 100, 4, 3, 3, 128, false, std::nullopt, std::nullopt,
                              std::nullopt);
  EXPECT_EQ(p.pass1Kernel, "turbo_flash_single_3_3_128_false");

  p = Ops::planFlashAttention(32, 200, 4, 3, 3, 128, true, std::nullopt, std::nullopt,
                              std::nullopt);
  EXPECT_FALSE(p.singlePass);
  EXPECT_EQ(p.nr0, 1);
  EXPECT_EQ(p.pass1Kernel, "turbo_flash_p1_3_3_128");
  EXPECT_EQ(p.numBlocks, 4);
  EXPECT_EQ(p.pass2Kernel, "turbo_flash_p2_fused_128");

  p = Ops::planFlashAttention(32, 1000, 4, 3, 3, 128, false, std::nullopt, std::nullopt,
                              std::nullopt);
  EXPECT_EQ(p.nr0, 2);
  EXPECT_EQ(p.pass1Kernel, "turbo_flash_p1_nr0_3_3_128_2");
  // The middle entry counts row groups: 32 query rows in groups of 2 give 16. With NR0 4, further
  // down, the same 32 rows give 8.
  EXPECT_EQ(p.pass1Grid, (std::vector<int64_t>{32, 16, 16}));
  // Without the fused rotation, the second pass also switches to the kernel whose name lacks
  // "fused".
  EXPECT_EQ(p.pass2Kernel, "turbo_flash_p2_128");

  // Repeat 1: the grouped kernel never fits.
  p = Ops::planFlashAttention(32, 1000, 1, 3, 3, 128, true, std::nullopt, std::nullopt,
                              std::nullopt);
  // Row r scores head r / repeat, so with repeat 1 neighbouring rows use different heads and have
  // no keys to share within a group.
  EXPECT_EQ(p.pass1Kernel, "turbo_flash_p1_3_3_128");
  // An explicit NR0.
  p = Ops::planFlashAttention(32, 1000, 8, 3, 3, 128, true, std::nullopt, std::nullopt, int64_t{4});
  EXPECT_EQ(p.pass1Kernel, "turbo_flash_p1_nr0_3_3_128_4");
  EXPECT_EQ(p.pass1Grid[1], 8);

  // singleDispatch forces one pass for 2-bit codes, not for 8-bit ones; false forces two.
  EXPECT_TRUE(Ops::planFlashAttention(8, 1000, 4, 2, 2, 64, true, std::nullopt, true, std::nullopt)
                  .singlePass);
  EXPECT_FALSE(Ops::planFlashAttention(8, 1000, 4, 8, 2, 64, true, std::nullopt, true, std::nullopt)
                   .singlePass);
  EXPECT_FALSE(Ops::planFlashAttention(8, 50, 4, 2, 2, 64, true, std::nullopt, false, std::nullopt)
                   .singlePass);
  // An explicit block size always takes two passes.
  p = Ops::planFlashAttention(8, 50, 4, 2, 2, 64, true, int64_t{16}, std::nullopt, std::nullopt);
  EXPECT_FALSE(p.singlePass);
  // A partial block counts as a whole one: 50 tokens in blocks of 16 make three full blocks and
  // one of 2 tokens.
  EXPECT_EQ(p.numBlocks, 4);
}

TEST(TurboFlashDispatch, CausalChoices) {
  auto p = Ops::planFlashAttentionCausal(4 * 8, 104, 4, 3, 3, 128, 4, true, std::nullopt);
  EXPECT_EQ(p.numBlocks, 2);
  EXPECT_EQ(p.pass1Kernel, "turbo_flash_p1_nr0_causal_3_3_128_2");
  p = Ops::planFlashAttentionCausal(3 * 5, 104, 3, 3, 3, 128, 5, true, std::nullopt);
  // Fifteen rows, repeat 3 and chunk 5 are all odd, so pairs of rows cannot cover them evenly and
  // the ungrouped causal kernel is expected.
  EXPECT_EQ(p.pass1Kernel, "turbo_flash_p1_causal_3_3_128");
}

}  // namespace
}  // namespace corlith

namespace corlith {
namespace {

// The variable is read once per process, so this runs in a fresh child process.
TEST(TurboFlashDispatchDeathTest, EnvironmentOverridesTheTuningRule) {
  // The threadsafe style starts the test binary afresh for the child. A plain fork would inherit
  // the value that earlier tests may already have made the process read.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The variable must be set before the first planning call, which fixes its value for the
  // process. The last plan proves this: 32 rows and 200 tokens get NR0 1 from the tuning rule, and
  // the second setenv also says 1, so a result of 4 can only be the first value read.
  EXPECT_EXIT(
      {
        setenv("TURBO_FLASH_NR0", "4", 1);
        auto p = TurboQuantKernelOps::planFlashAttention(32, 1000, 8, 3, 3, 128, true, std::nullopt,
                                                         std::nullopt, std::nullopt);
        auto c = TurboQuantKernelOps::planFlashAttentionCausal(32, 1000, 8, 3, 3, 128, 4, true,
                                                               std::nullopt);
        setenv("TURBO_FLASH_NR0", "1", 1);  // read once: no effect now
        auto again = TurboQuantKernelOps::planFlashAttention(
            32, 200, 4, 3, 3, 128, true, std::nullopt, std::nullopt, std::nullopt);
        bool ok = p.pass1Kernel == "turbo_flash_p1_nr0_3_3_128_4" &&
                  c.pass1Kernel == "turbo_flash_p1_nr0_causal_3_3_128_4" && again.nr0 == 4;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corlith
