// rowContiguousData: a row-contiguous array's own buffer, and for every strided view a copy
// equal to MLX's own contiguous copy of it.
#include "runtime/nn/row_contiguous.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cstring>
#include <string>
#include <vector>

namespace corlith::row_contiguous_test {

namespace mx = mlx::core;
using namespace corlith::nn;

// Each view goes through two checks: the returned pointer is compared with the view's own data
// pointer, then the bytes with those of mx::contiguous, so a copy holding wrong values fails as
// well.
TEST(RowContiguous, OwnBufferWhenContiguousElseACopyOfTheValues) {
  auto base = mx::reshape(mx::arange(0.0f, 60.0f), {3, 4, 5});
  mx::eval(base);
  struct Case {
    std::string name;
    mx::array view;
    bool own;
  };
  std::vector<Case> cases;
  cases.push_back({"contiguous", base, true});
  // Index 1 of the first axis is one unbroken run, values 20 to 39, so the buffer can be used
  // although it starts partway into base.
  cases.push_back({"row slice", mx::slice(base, {1, 0, 0}, {2, 4, 5}), true});
  cases.push_back({"transposed", mx::transpose(base, {2, 0, 1}), false});
  cases.push_back(
      {"stepped last dimension", mx::slice(base, {0, 0, 0}, {3, 4, 5}, {1, 1, 2}), false});
  cases.push_back({"column slice", mx::slice(base, {0, 1, 1}, {3, 3, 4}), false});
  // Five stored floats stand for 2·3·5 = 30 elements, so the bytes must be written out in full.
  cases.push_back(
      {"broadcast", mx::broadcast_to(mx::slice(base, {0, 0, 0}, {1, 1, 5}), {2, 3, 5}), false});
  cases.push_back(
      {"half precision, transposed", mx::transpose(mx::astype(base, mx::float16)), false});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    mx::eval(c.view);
    // Declared before data and kept for the whole iteration, since data may point into it.
    std::vector<std::uint8_t> storage;
    const void* data = rowContiguousData(c.view, storage);
    EXPECT_EQ(data == c.view.data<void>(), c.own);
    auto expected = mx::contiguous(c.view);
    mx::eval(expected);
    // memcmp walks nbytes linearly, which matches element order only if expected is itself
    // row-contiguous.
    ASSERT_TRUE(expected.flags().row_contiguous);
    EXPECT_EQ(std::memcmp(data, expected.data<void>(), expected.nbytes()), 0);
  }
}

}  // namespace corlith::row_contiguous_test
