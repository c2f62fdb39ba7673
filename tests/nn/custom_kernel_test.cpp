// The CPU-kernel pattern: a primitive evaluated in plain C++ agrees with its op-graph form.
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "runtime/nn/soft_cap.h"

namespace corlith::custom_kernel_test {

namespace mx = mlx::core;
using namespace corlith::nn;

TEST(CustomKernel, SoftCapMatchesTheOpGraph) {
  mx::random::seed(5);
  auto x = mx::multiply(mx::random::normal({4, 33}), mx::array(40.0f));
  for (auto dtype : {mx::float32, mx::float16, mx::bfloat16}) {
    auto xt = mx::astype(x, dtype);
    auto y = softCap(xt, 30.0f);
    EXPECT_EQ(y.dtype(), dtype);
    double tol = dtype == mx::float32 ? 1e-5 : 2e-2;
    EXPECT_TRUE(mx::allclose(mx::astype(y, mx::float32),
                             mx::astype(softCapReference(xt, 30.0f), mx::float32), tol, tol)
                    .item<bool>());
  }
  // A strided view and a lazy producer: the kernel sees the finished, contiguous values.
  auto view = mx::transpose(mx::add(x, mx::array(1.0f)));
  EXPECT_TRUE(
      mx::allclose(softCap(view, 50.0f), softCapReference(view, 50.0f), 1e-5, 1e-5).item<bool>());
  EXPECT_LE(mx::max(mx::abs(softCap(x, 30.0f))).item<float>(), 30.0f);
}

TEST(CustomKernel, SoftCapChecksItsInputs) {
  try {
    softCap(mx::array({1, 2}), 1.0f);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("must be floating"), std::string::npos);
  }
  EXPECT_THROW(softCap(mx::array({1.0f}), 0.0f), std::invalid_argument);
}

}  // namespace corlith::custom_kernel_test
