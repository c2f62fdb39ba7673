#include "runtime/nn/blas_threads.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cstdlib>
#include <string>

extern "C" int openblas_thread_timeout(void) __attribute__((weak));

namespace corlith {
namespace {

namespace mx = mlx::core;

// The restart at start-up took: OpenBLAS holds the timeout now in the environment, and its
// restarted workers still compute products (one large enough to be split over them).
TEST(BlasThreads, WorkersRestartWithTheShortTimeout) {
  if (!openblas_thread_timeout) GTEST_SKIP() << "OpenBLAS is not linked";
  nn::applyBlasThreadPolicy();
  const char* text = std::getenv("OPENBLAS_THREAD_TIMEOUT");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(openblas_thread_timeout(), std::atoi(text));

  auto a = mx::random::normal({384, 256}, mx::float32, 0.0, 1.0, mx::random::key(1));
  auto b = mx::random::normal({256, 320}, mx::float32, 0.0, 1.0, mx::random::key(2));
  auto product = mx::matmul(a, b);
  // The same sums without BLAS: broadcast, multiply, reduce.
  auto reference = mx::sum(mx::expand_dims(a, 2) * mx::expand_dims(b, 0), 1);
  EXPECT_LE(mx::max(mx::abs(product - reference)).item<float>(), 1e-3f);
}

}  // namespace
}  // namespace corlith
