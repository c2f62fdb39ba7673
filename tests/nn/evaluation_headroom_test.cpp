// The evaluation headroom: a long chain queued at once allocates its nodes' outputs ahead of the
// stream; inside the scope what is allocated stays near the headroom, and MLX's memory limit is
// back to what it was once the (nested) scopes end.
#include "runtime/nn/evaluation_headroom.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "nn_test_support.h"

namespace corlith::evaluation_headroom_test {

namespace mx = mlx::core;
using corlith::nn::EvaluationHeadroom;

namespace {

using nn_test::MiB;

// Peak memory over what was in use, evaluating a chain of 64 nodes of 1 MiB each: transposed
// copies, so no node can take over its input's buffer.
std::size_t chainPeak(int seed) {
  mx::synchronize();
  mx::clear_cache();
  const std::size_t before = mx::get_active_memory();
  mx::reset_peak_memory();
  mx::array x = mx::full({512, 512}, static_cast<float>(seed));
  for (int i = 0; i < 64; ++i) x = mx::contiguous(mx::transpose(x));
  mx::eval(x);
  return mx::get_peak_memory() - before;
}
}  // namespace

TEST(EvaluationHeadroom, BoundsWhatQueuedNodesHoldAndRestoresTheLimit) {
  const std::size_t original = mx::get_memory_limit();
  const std::size_t unbounded = chainPeak(1);
  std::size_t bounded = 0;
  {
    EvaluationHeadroom outer(64 * MiB);
    const std::size_t limit = mx::get_memory_limit();
    EXPECT_LE(limit, mx::get_active_memory() + 64 * MiB);
    {
      // A wider inner scope does not raise the limit; a narrower one lowers it.
      EvaluationHeadroom wider(512 * MiB);
      EXPECT_EQ(mx::get_memory_limit(), limit);
    }
    EXPECT_EQ(mx::get_memory_limit(), limit);
    {
      EvaluationHeadroom narrower(8 * MiB);
      EXPECT_LT(mx::get_memory_limit(), limit);
      bounded = chainPeak(2);
    }
  }
  EXPECT_EQ(mx::get_memory_limit(), original);
  // The headroom, plus the nodes running or just finished when queueing stopped.
  EXPECT_LE(bounded, 8 * MiB + 4 * MiB) << "unbounded " << unbounded / MiB << " MiB";
  EXPECT_GT(unbounded, 2 * bounded);
}

}  // namespace corlith::evaluation_headroom_test
