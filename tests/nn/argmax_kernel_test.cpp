// argmaxLastAxis (argmax_kernel.h) on every path this CPU runs, against mx::argmax: the same
// indices, dtype and shape, over lengths off every vector width and loop step, ties placed
// within and across vectors and unrolled blocks, -inf, +inf, NaN, signed zeros, half types and
// strided views.
#include "runtime/nn/argmax_kernel.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "nn_test_support.h"

namespace corlith::argmax_kernel_test {

namespace mx = mlx::core;
using namespace corlith::nn;

namespace {

using nn_test::kInf;
using nn_test::kNan;

// Empty when `ours` equals `expected` (mx::argmax's result) in dtype, shape and every index;
// else what differs.
std::string difference(const mx::array& expected, const mx::array& ours) {
  mx::eval(ours, expected);
  std::ostringstream out;
  if (ours.dtype() != expected.dtype()) out << "dtype differs; ";
  // A dtype mismatch is only noted and the comparison goes on, but a shape mismatch ends it: the
  // loop below runs over a.size() and would read past b if b held fewer elements.
  if (ours.shape() != expected.shape()) {
    out << "shape differs";
    return out.str();
  }
  // Both sides go to int64 so that indices of unlike dtypes can still be compared value by value.
  auto a = mx::flatten(mx::astype(ours, mx::int64));
  auto b = mx::flatten(mx::astype(expected, mx::int64));
  // The flattened casts are lazy, and data() may only be read once they have been evaluated.
  mx::eval(a, b);
  const std::int64_t* pa = a.data<std::int64_t>();
  const std::int64_t* pb = b.data<std::int64_t>();
  for (std::size_t r = 0; r < a.size(); ++r)
    if (pa[r] != pb[r]) {
      out << "row " << r << ": ours " << pa[r] << ", MLX " << pb[r];
      break;
    }
  return out.str();
}

// Computes MLX's answer anew on each call. The large test calls difference directly instead, to
// share one expected array among the paths.
std::string differenceFromMlx(const mx::array& x, const mx::array& ours) {
  return difference(mx::argmax(x, -1), ours);
}

// Normal values drawn once: the large cases need millions.
const std::vector<float>& normalPool() {
  // Built on the first call and kept. The fixed seed gives the same values on every run. The
  // largest case, 64 rows of 151936, takes 9723904 values from a start below 4096, so it fits
  // without wrapping round.
  static const std::vector<float> pool = [] {
    std::mt19937 g(11);
    std::normal_distribution<float> normal;
    std::vector<float> v((std::size_t{1} << 24) + 4099);
    for (float& f : v) f = normal(g);
    return v;
  }();
  return pool;
}

enum class Base { normal, negative, allNegInf, allNan };

// Positions are applied to every row of a case. One that falls outside a short row is dropped, so
// a pattern can lose some or all of its plants at small lengths.
struct Plant {
  long position;  // < 0 counts from the end
  float value;
};

struct Pattern {
  std::string name;
  Base base;
  std::vector<Plant> plants;
};

// Ties straddle 8- and 16-lane vectors and the 32/64-value unrolled blocks, and sit in the tail.
const std::vector<Pattern>& patterns() {
  // 100 lies far above any standard normal draw and is exact in float16 and bfloat16, so in the
  // patterns that plant it without a NaN the planted positions alone decide the maximum, after the
  // cast too.
  static const std::vector<Pattern> p = {
      {"random", Base::normal, {}},
      {"all negative (masked tail lanes must not count as 0)", Base::negative, {}},
      {"max at index 0", Base::normal, {{0, 100}}},
      {"max at the last index", Base::normal, {{-1, 100}}},
      {"tie within one vector", Base::normal, {{5, 100}, {3, 100}}},
      {"tie across 8-lane vectors", Base::normal, {{8, 100}, {7, 100}}},
      {"tie across 16-lane vectors, later lane first", Base::normal, {{16, 100}, {9, 100}}},
      {"tie across 32-value blocks", Base::normal, {{32, 100}, {31, 100}}},
      {"tie across 64-value blocks, lower lane later", Base::normal, {{64, 100}, {33, 100}}},
      {"tie across 64-value blocks, same lane", Base::normal, {{128 + 5, 100}, {64 + 5, 100}}},
      {"tie at the last two", Base::normal, {{-2, 100}, {-1, 100}}},
      {"tie of the block before the tail and the tail", Base::normal, {{-17, 100}, {-1, 100}}},
      {"three-way tie", Base::normal, {{-1, 100}, {40, 100}, {90, 100}}},
      {"every value -inf", Base::allNegInf, {}},
      {"-inf but the last", Base::allNegInf, {{-1, -5}}},
      {"+inf tie", Base::normal, {{-1, kInf}, {5, kInf}}},
      {"-inf mixed in", Base::negative, {{0, -kInf}, {2, -kInf}, {-1, -kInf}}},
      {"NaN after the max", Base::normal, {{0, 100}, {-1, kNan}}},
      {"NaN before +inf", Base::normal, {{10, kNan}, {20, kInf}}},
      {"two NaN, the later one set first", Base::normal, {{40, kNan}, {17, kNan}}},
      {"NaN at index 0", Base::normal, {{0, kNan}}},
      {"NaN among -inf", Base::allNegInf, {{-1, kNan}}},
      {"every value NaN", Base::allNan, {}},
      {"zero then negative zero", Base::negative, {{4, 0.0f}, {9, -0.0f}}},
      {"negative zero then zero", Base::negative, {{4, -0.0f}, {9, 0.0f}}},
  };
  return p;
}

// Fills rows * n values row after row from one running stretch of the pool, so rows differ in
// their base values but share the same plants. Each call draws once from g, whatever the base, to
// pick where the stretch starts.
std::vector<float> makeRows(const Pattern& p, std::size_t rows, std::size_t n, std::mt19937& g) {
  const std::vector<float>& pool = normalPool();
  std::vector<float> v(rows * n);
  const std::size_t start = g() % 4096;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const float normal = pool[(start + i) % pool.size()];
    float& f = v[i];
    switch (p.base) {
      case Base::normal:
        f = normal;
        break;
      case Base::negative:
        // The shift puts every value well below zero, so a lane wrongly read as 0 would win, and a
        // planted 0.0 or -0.0 becomes the maximum.
        f = normal - 50.0f;
        break;
      case Base::allNegInf:
        f = -kInf;
        break;
      case Base::allNan:
        f = kNan;
        break;
    }
  }
  for (std::size_t r = 0; r < rows; ++r)
    for (const Plant& plant : p.plants) {
      // With n = 100, position -17 becomes 83; with n = 16 it becomes -1 and is skipped by the
      // check below.
      long at = plant.position < 0 ? static_cast<long>(n) + plant.position : plant.position;
      // Plants are written in list order, so the later one wins where two meet: at n = 1, {0, 100}
      // and {-1, NaN} both hit index 0 and leave NaN.
      if (at >= 0 && at < static_cast<long>(n)) v[r * n + at] = plant.value;
    }
  return v;
}

std::string describe(KernelPath path, mx::Dtype dtype) {
  std::ostringstream s;
  s << kernelPathName(path) << ", " << dtype;
  return s.str();
}

const mx::Dtype kDtypes[] = {mx::float32, mx::float16, mx::bfloat16};

}  // namespace

TEST(ArgmaxLastAxis, MatchesMlxOnEveryPathLengthRowCountAndPattern) {
  // 15, 16, 17 and 31 lie around a 16-lane vector, and 100 leaves 36 values after one 64-value
  // block. 49152 and 151936 are multiples of 64 and leave no tail.
  const std::size_t lengths[] = {1, 15, 16, 17, 31, 100, 49152, 151936};
  const std::size_t rowCounts[] = {1, 3, 64};
  std::mt19937 g(11);
  for (const Pattern& p : patterns()) {
    for (std::size_t n : lengths) {
      for (std::size_t rows : rowCounts) {
        std::vector<float> host = makeRows(p, rows, n, g);
        mx::array f32(host.data(), {static_cast<int>(rows), static_cast<int>(n)}, mx::float32);
        for (mx::Dtype dtype : kDtypes) {
          // The cast rounds the draws, which makes further ties: near -50, bfloat16 values are
          // 0.25 apart, so long "negative" rows hold many equal maxima.
          mx::array x = mx::astype(f32, dtype);
          mx::array expected = mx::argmax(x, -1);
          // Evaluated once before the path loop, so every path reads the same stored input and is
          // held to the same expected indices.
          mx::eval(x, expected);
          for (KernelPath path : availableKernelPaths()) {
            SCOPED_TRACE(p.name + ", n " + std::to_string(n) + ", rows " + std::to_string(rows) +
                         ", " + describe(path, dtype));
            EXPECT_EQ(difference(expected, argmaxLastAxis(x, path)), "");
          }
        }
      }
    }
  }
}

TEST(ArgmaxLastAxis, RankOneAndRankThreeKeepMlxShapes) {
  std::mt19937 g(3);
  for (std::size_t n : {1ul, 17ul, 49152ul}) {
    std::vector<float> host = makeRows(patterns()[0], 6, n, g);
    const int len = static_cast<int>(n);
    const mx::array rank3(host.data(), {2, 3, len}, mx::float32);
    // The last of the six rows, [1, 2], as a rank-1 array. Its argmax has rank 0, the smallest
    // output shape there is.
    const mx::array rank1 = mx::reshape(mx::slice(rank3, {1, 2, 0}, {2, 3, len}), {len});
    for (const mx::array& values : {rank1, rank3}) {
      for (mx::Dtype dtype : kDtypes) {
        mx::array x = mx::astype(values, dtype);
        mx::eval(x);
        for (KernelPath path : availableKernelPaths()) {
          SCOPED_TRACE("rank " + std::to_string(x.ndim()) + ", n " + std::to_string(n) + ", " +
                       describe(path, dtype));
          mx::array ours = argmaxLastAxis(x, path);
          EXPECT_EQ(ours.ndim(), x.ndim() - 1);
          EXPECT_EQ(differenceFromMlx(x, ours), "");
        }
      }
    }
  }
}

TEST(ArgmaxLastAxis, StridedViewsReadAsTheirValues) {
  std::mt19937 g(7);
  // The maximum planted late and a tie early so a wrong stride picks a wrong index.
  Pattern tie{"tie", Base::normal, {{-3, 100}, {6, 100}}};
  // Twelve rows of 1000 values, with 100 at indices 6 and 997 of each.
  std::vector<float> host = makeRows(tie, 4 * 3, 1000, g);
  mx::array base(host.data(), {4, 3, 1000}, mx::float32);
  struct View {
    std::string name;
    mx::array x;
  };
  for (mx::Dtype dtype : kDtypes) {
    mx::array b = mx::astype(base, dtype);
    // The plants move with the view. Stepping by 3 puts index 6 at 2 and passes over 997; slicing
    // from 5 to 997 puts it at 1 and cuts 997 off. Transposing makes the last axis the 3 rows of a
    // batch, 1000 values apart in the base, and the broadcast repeats one row ten times.
    std::vector<View> views = {
        {"transposed", mx::transpose(b, {2, 0, 1})},
        {"last axis stepped", mx::slice(b, {0, 0, 0}, {4, 3, 1000}, {1, 1, 3})},
        {"last axis sliced", mx::slice(b, {0, 0, 5}, {4, 3, 997})},
        {"rows sliced (offset, contiguous)", mx::slice(b, {1, 1, 0}, {3, 3, 1000})},
        {"one position of [batch, length, vocab]",
         mx::squeeze(mx::slice(b, {0, 2, 0}, {4, 3, 1000}), 1)},
        {"broadcast row", mx::broadcast_to(mx::slice(b, {0, 0, 0}, {1, 1, 1000}), {5, 2, 1000})},
    };
    for (auto& v : views) {
      mx::eval(v.x);
      for (KernelPath path : availableKernelPaths()) {
        SCOPED_TRACE(v.name + ", " + describe(path, dtype));
        EXPECT_EQ(differenceFromMlx(v.x, argmaxLastAxis(v.x, path)), "");
      }
    }
  }
}

TEST(ArgmaxLastAxis, InputsTheKernelDoesNotTakeAreMlxsOwnResult) {
  std::vector<int> ints = {3, 9, 9, -1, 4, 2};
  // The 9s tie at indices 1 and 2 of the first row, so the integer case checks tie order as well.
  mx::array x(ints.data(), {2, 3}, mx::int32);
  mx::array ours = argmaxLastAxis(x);
  EXPECT_EQ(differenceFromMlx(x, ours), "");
  mx::array ramp = mx::arange(0.0f, 12.0f);
  // Left unevaluated on purpose: the evaluation inside difference runs exp, the reshape and the
  // argmax together. exp rises along the ramp, so each row's maximum is at index 3.
  mx::array lazy = argmaxLastAxis(mx::reshape(mx::exp(ramp), {3, 4}));
  // Computed inputs: the kernel runs after their producers.
  EXPECT_EQ(differenceFromMlx(mx::reshape(mx::exp(ramp), {3, 4}), lazy), "");
}

}  // namespace corlith::argmax_kernel_test
