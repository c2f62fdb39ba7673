// The selective scan against a sequential float64 NumPy recurrence
// (scripts/oracle/tiny_qwen3next.py scan): chunked over several chunks and within one, the
// one-step kernel, rows of unequal length, and the clipped time steps.
#include "runtime/layers/selective_scan.h"

#include <gtest/gtest.h>
#include <mlx/io.h>
#include <mlx/ops.h>
#include <mlx/primitives.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <unordered_map>

namespace corlith::layers {
namespace {

namespace mx = mlx::core;

float maxDiff(const mx::array& a, const mx::array& b) {
  return mx::max(mx::abs(mx::subtract(mx::astype(a, mx::float32), mx::astype(b, mx::float32))))
      .item<float>();
}

class ScanCase {
 public:
  explicit ScanCase(const std::string& name) : name_(name) {
    static const auto all = mx::load_safetensors((std::filesystem::path(CORLITH_SOURCE_DIR) /
                                                  "tests/qwen3next/data/selective_scan.safetensors")
                                                     .string())
                                .first;
    for (const auto& [key, value] : all)
      if (key.starts_with(name + ".")) arrays_.emplace(key.substr(name.size() + 1), value);
  }
  const mx::array& operator[](const std::string& key) const { return arrays_.at(key); }
  std::optional<mx::array> optional(const std::string& key) const {
    auto it = arrays_.find(key);
    return it == arrays_.end() ? std::nullopt : std::optional<mx::array>(it->second);
  }
  SelectiveScanInputs inputs(int step) const {
    auto limit = (*this)["time_step_limit"];
    return {.x = (*this)["x"],
            .ALog = (*this)["A_log"],
            .B = (*this)["B"],
            .C = (*this)["C"],
            .D = (*this)["D"],
            .dt = (*this)["dt"],
            .dtBias = (*this)["dt_bias"],
            .state = optional("state"),
            .timeStepLimit = {mx::take(limit, 0).item<float>(), mx::take(limit, 1).item<float>()},
            .mask = optional("mask"),
            .lengths = optional("lengths"),
            .step = step};
  }

 private:
  std::string name_;
  std::unordered_map<std::string, mx::array> arrays_;
};

TEST(SelectiveScan, ChunkedScanFollowsTheRecurrence) {
  struct Case {
    const char* name;
    int step;
  };
  // l = 10 at step 4 (chunks 4, 4, 2, state carried in), l = 3 (one short chunk, no state),
  // and the same l = 10 at a step covering it whole.
  for (auto c : {Case{"l10", 4}, Case{"l3", 4}, Case{"l10", 16}, Case{"l1", 4}}) {
    ScanCase data(c.name);
    auto r = ssmAttn(data.inputs(c.step));
    EXPECT_EQ(r.y.shape(), data["y"].shape()) << c.name;
    EXPECT_LT(maxDiff(r.y, data["y"]), 1e-5f) << c.name << " step " << c.step;
    EXPECT_LT(maxDiff(r.state, data["state_out"]), 1e-5f) << c.name << " step " << c.step;
    EXPECT_EQ(r.state.dtype(), mx::float32);
  }
}

TEST(SelectiveScan, OneStepWithStateTakesTheKernelAndMatchesTheChunkedScan) {
  ScanCase data("l1");
  auto in = data.inputs(4);
  auto kernel = ssmUpdate(in);
  EXPECT_STREQ(kernel.y.primitive().name(), "ssm_kernel");
  auto chunked = ssmAttn(in);
  EXPECT_LT(maxDiff(kernel.y, chunked.y), 1e-5f);
  EXPECT_LT(maxDiff(kernel.state, chunked.state), 1e-5f);
  EXPECT_LT(maxDiff(kernel.y, data["y"]), 1e-5f);
  EXPECT_LT(maxDiff(kernel.state, data["state_out"]), 1e-5f);

  // Without a state, or with more than one position, the chunked scan runs.
  in.state.reset();
  EXPECT_STRNE(ssmUpdate(in).y.primitive().name(), "ssm_kernel");

  // Half-precision input and state: outputs keep their dtypes.
  auto half = data.inputs(4);
  half.x = mx::astype(half.x, mx::bfloat16);
  half.state = mx::astype(*half.state, mx::float16);
  auto step = ssmUpdate(half);
  EXPECT_EQ(step.y.dtype(), mx::bfloat16);
  EXPECT_EQ(step.state.dtype(), mx::float16);
  EXPECT_LT(maxDiff(step.y, data["y"]), 5e-2f);
}

TEST(SelectiveScan, RowsOfUnequalLengthEndAtTheirOwnLastPosition) {
  // Lengths [4, 5] over 8 positions. At step 4 row 0 has nothing left in the second chunk and
  // keeps its state, row 1 ends at the first position of it; at steps 2 and 3 rows also end
  // before the last chunk and mid-chunk; step 8 is one chunk.
  ScanCase data("lengths");
  for (int step : {4, 2, 3, 8}) {
    auto r = ssmAttn(data.inputs(step));
    EXPECT_LT(maxDiff(r.state, data["state_out"]), 1e-5f) << "step " << step;
    for (int row = 0; row < 2; ++row) {
      int length = row == 0 ? 4 : 5;
      auto got = mx::slice(r.y, {row, 0, 0, 0}, {row + 1, length, 4, 3});
      auto want = mx::slice(data["y"], {row, 0, 0, 0}, {row + 1, length, 4, 3});
      EXPECT_LT(maxDiff(got, want), 1e-5f) << "step " << step << " row " << row;
    }
  }
}

TEST(SelectiveScan, LeftPaddingNeitherDecaysNorFeedsTheCarriedState) {
  // Row 0 starts after 3 padded positions with a state carried in; step 4 puts the padding and
  // the first real position in one chunk, step 2 the padding across chunks.
  ScanCase data("left_padding");
  for (int step : {4, 2, 6}) {
    auto r = ssmAttn(data.inputs(step));
    EXPECT_LT(maxDiff(r.state, data["state_out"]), 1e-5f) << "step " << step;
    auto got = mx::slice(r.y, {0, 3, 0, 0}, {1, 6, 4, 3});
    auto want = mx::slice(data["y"], {0, 3, 0, 0}, {1, 6, 4, 3});
    EXPECT_LT(maxDiff(got, want), 1e-5f) << "step " << step;
    EXPECT_LT(maxDiff(mx::slice(r.y, {1, 0, 0, 0}, {2, 6, 4, 3}),
                      mx::slice(data["y"], {1, 0, 0, 0}, {2, 6, 4, 3})),
              1e-5f)
        << "step " << step;
  }
}

TEST(SelectiveScan, ComputeDtClipsAtBothLimits) {
  // softplus(-20 + 0) ≈ 2e-9 < 0.01; softplus(0.5 + 0) ≈ 0.974 stays; softplus(20) ≈ 20 > 5.
  auto dt = mx::array({-20.0f, 0.5f, 20.0f}, {1, 1, 3});
  auto out = computeDt(dt, mx::zeros({3}), {0.01f, 5.0f});
  EXPECT_EQ(out.dtype(), mx::float32);
  EXPECT_FLOAT_EQ(mx::take(mx::flatten(out), 0).item<float>(), 0.01f);
  EXPECT_NEAR(mx::take(mx::flatten(out), 1).item<float>(), std::log1p(std::exp(0.5f)), 1e-6f);
  EXPECT_FLOAT_EQ(mx::take(mx::flatten(out), 2).item<float>(), 5.0f);
  // Half-precision time steps are computed in float32, with the bias added.
  auto half = computeDt(mx::array({0.0f}, {1, 1, 1}, mx::float16), mx::array({1.0f}),
                        {0.0f, std::numeric_limits<float>::infinity()});
  EXPECT_EQ(half.dtype(), mx::float32);
  EXPECT_NEAR(half.item<float>(), std::log1p(std::exp(1.0f)), 1e-6f);
}

TEST(SelectiveScan, SegsumSumsBetweenPositionsAndMasksPadding) {
  auto x = mx::array({1.0f, 2.0f, 4.0f}, {1, 1, 3});
  auto s = segsum(x);
  // (i, j) = x_{j+1} + ... + x_i below the diagonal, 0 elsewhere.
  auto want = mx::array({0.0f, 0.0f, 0.0f, 2.0f, 0.0f, 0.0f, 6.0f, 4.0f, 0.0f}, {1, 1, 3, 3});
  EXPECT_EQ(maxDiff(s, want), 0.0f);
  auto masked = segsum(x, mx::array({true, true, false}, {1, 3}));
  auto row2 = mx::slice(masked, {0, 0, 2, 0}, {1, 1, 3, 3});
  EXPECT_TRUE(mx::all(mx::isneginf(row2)).item<bool>());
  EXPECT_EQ(mx::slice(masked, {0, 0, 1, 0}, {1, 1, 2, 1}).item<float>(), 2.0f);
}

}  // namespace
}  // namespace corlith::layers
