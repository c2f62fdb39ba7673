// Our kernels take their inputs without a contiguous node in front: an evaluated,
// row-contiguous input goes in as it is, and a strided view is copied inside the kernel's own
// work. Either way the result is the one the contiguous input gives, to the bit.
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/nn/attention_kernel.h"
#include "runtime/nn/quantized_matmul.h"
#include "runtime/nn/rms_norm_kernel.h"
#include "runtime/nn/rope_kernel.h"
#include "runtime/nn/row_contiguous.h"
#include "step_test_support.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using step_test::normal;

// A view of `a`'s values with other strides: `a` sits every other element of a wider buffer.
mx::array everyOther(const mx::array& a) {
  auto wide = mx::stack({a, mx::zeros_like(a)}, -1);  // [..., n, 2]
  mx::eval(wide);
  mx::Shape start(wide.ndim(), 0), stop = wide.shape();
  stop.back() = 1;
  auto view = mx::squeeze(mx::slice(wide, start, stop), -1);
  mx::eval(view);
  return view;
}

// A transposed view holding `a`'s values: built [n1, n0, ...] and swapped back.
mx::array transposedView(const mx::array& a) {
  std::vector<int> swap(a.ndim());
  for (int i = 0; i < static_cast<int>(a.ndim()); ++i) swap[i] = i;
  std::swap(swap[0], swap[1]);
  auto stored = mx::contiguous(mx::transpose(a, swap));
  mx::eval(stored);
  auto view = mx::transpose(stored, swap);
  mx::eval(view);
  return view;
}

bool bitwiseEqualWithNaNs(const mx::array& a, const mx::array& b) {
  return a.shape() == b.shape() && a.dtype() == b.dtype() &&
         mx::array_equal(a, b, /*equal_nan=*/true).item<bool>();
}

TEST(RowContiguous, CopiesStridedViewsInLogicalOrder) {
  auto a = mx::reshape(mx::arange(0, 2 * 3 * 5, mx::float32), {2, 3, 5});
  mx::eval(a);
  EXPECT_EQ(nn::rowContiguous(a).data<float>(), a.data<float>());  // no copy
  for (const auto& view : {everyOther(a), transposedView(a),
                           mx::broadcast_to(mx::slice(a, {0, 0, 0}, {1, 3, 5}), {2, 3, 5})}) {
    mx::eval(view);
    ASSERT_FALSE(view.flags().row_contiguous);
    auto copy = nn::rowContiguous(view);
    EXPECT_TRUE(copy.flags().row_contiguous);
    auto want = mx::contiguous(view);
    mx::eval(want);
    ASSERT_EQ(copy.size(), want.size());
    for (std::size_t i = 0; i < copy.size(); ++i)
      ASSERT_EQ(copy.data<float>()[i], want.data<float>()[i]) << i;
  }
  // bfloat16 (two-byte elements) through the same walk.
  auto half = everyOther(mx::astype(a, mx::bfloat16));
  auto copy = nn::rowContiguous(half);
  EXPECT_TRUE(bitwiseEqualWithNaNs(copy, mx::astype(a, mx::bfloat16)));
}

// Each kernel over strided views of its inputs against the same inputs made contiguous.
TEST(KernelInputs, StridedViewsGiveTheContiguousResult) {
  struct Case {
    std::string name;
    std::function<mx::array(const std::vector<mx::array>&)> op;
    std::vector<mx::array> inputs;
    std::vector<int> strided;  // inputs passed as views
  };
  auto w4 = mx::quantize(normal({96, 64}, 3), 32, 4, "affine");
  const std::vector<Case> table = {
      {"rms norm, x",
       [](const auto& in) { return nn::rmsNorm(in[0], in[1], 1e-5f); },
       {normal({3, 4, 64}, 1), normal({64}, 2)},
       {0}},
      {"rms norm, weight",
       [](const auto& in) { return nn::rmsNorm(in[0], in[1], 1e-5f); },
       {normal({3, 4, 64}, 1), normal({64}, 2)},
       {1}},
      {"rms norm, both",
       [](const auto& in) { return nn::rmsNorm(in[0], in[1], 1e-5f); },
       {normal({5, 2, 48}, 4), normal({48}, 5)},
       {0, 1}},
      {"quantized product, x",
       [w4](const auto& in) {
         return nn::quantizedMatmul(in[0], w4[0], w4[1], w4[2], true, 32, 4, "affine");
       },
       {normal({2, 3, 64}, 6)},
       {0}},
      {"rope, freqs",
       [](const auto& in) { return nn::rope(in[0], 32, false, std::nullopt, 1.0f, 7, in[1]); },
       {normal({1, 2, 3, 32}, 8),
        mx::power(mx::array(10000.0f), mx::arange(0, 32, 2, mx::float32) / 32.0f)},
       {1}},
      {"attention, sinks",
       [](const auto& in) {
         return nn::attentionKernel(in[0], in[1], in[2], 0.125f, true, std::nullopt, in[3]);
       },
       {normal({1, 4, 3, 64}, 9), normal({1, 2, 5, 64}, 10), normal({1, 2, 5, 64}, 11),
        normal({4}, 12)},
       {3}},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    std::vector<mx::array> plain = c.inputs;
    mx::eval(plain);
    std::vector<mx::array> viewed = plain;
    for (int i : c.strided) {
      viewed[i] = plain[i].ndim() > 1 ? transposedView(plain[i]) : everyOther(plain[i]);
      ASSERT_FALSE(viewed[i].flags().row_contiguous);
    }
    auto want = c.op(plain);
    auto got = c.op(viewed);
    mx::eval(want, got);
    EXPECT_TRUE(bitwiseEqualWithNaNs(got, want));
  }
}

// Evaluated, row-contiguous inputs (weights, an evaluated state) reach the kernel as they are:
// no copy node sits between them.
TEST(KernelInputs, EvaluatedContiguousInputsNeedNoNode) {
  auto x = normal({1, 1, 64}, 20);
  auto w = normal({64}, 21);
  auto q = mx::quantize(normal({32, 64}, 22), 32, 4, "affine");
  mx::eval(x, w);
  mx::eval(q);
  auto normed = nn::rmsNorm(x, w, 1e-5f);
  ASSERT_EQ(normed.inputs().size(), 2u);
  EXPECT_EQ(normed.inputs()[0].id(), x.id());
  EXPECT_EQ(normed.inputs()[1].id(), w.id());
  auto product = nn::quantizedMatmul(x, q[0], q[1], q[2], true, 32, 4, "affine");
  ASSERT_FALSE(product.inputs().empty());
  EXPECT_EQ(product.inputs()[0].id(), x.id());
}

}  // namespace
}  // namespace corlith
