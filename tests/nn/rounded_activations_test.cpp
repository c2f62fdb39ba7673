// The activation rounding of the integer decode products: every vector loop gives the scalar
// loop's codes, steps and group sums bit for bit, over ties, zeros, huge and subnormal values,
// K that is no multiple of 64, every code layout, and buffers left from a larger call.
#include "runtime/nn/rounded_activations.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "runtime/nn/quantized_kernels.h"
#include "runtime/nn/thread_pool.h"

namespace corlith::rounded_activations_test {

using namespace corlith::nn;

namespace {

struct Input {
  std::string name;
  int K, groupSize;
  std::vector<float> x;  // 3 rows
};

std::vector<Input> inputs() {
  std::mt19937 gen(11);
  std::normal_distribution<float> normal;
  auto random = [&](std::string name, int K, int gs, float scale) {
    Input in{std::move(name), K, gs, std::vector<float>(3 * K)};
    for (float& v : in.x) v = scale * normal(gen);
    return in;
  };
  std::vector<Input> all;
  all.push_back(random("normal K576 g64", 576, 64, 1.0f));
  all.push_back(random("normal K1536 g128", 1536, 128, 3.0f));
  all.push_back(random("K96 g32", 96, 32, 1.0f));  // three blocks: a half-filled last pair
  all.push_back(random("K160 g32", 160, 32, 0.01f));
  all.push_back(random("K192 g64", 192, 64, 100.0f));
  // Ties: with 32767 as a group's max the inverse step is 1, so k + 0.5 is exactly a tie.
  {
    Input in = random("ties", 128, 32, 1.0f);
    for (int r = 0; r < 3; ++r)
      for (int i = 0; i < 128; ++i) {
        float& v = in.x[r * 128 + i];
        v = i % 32 == 0 ? 32767.0f : static_cast<float>((i * 37 + r * 11) % 200 - 100) + 0.5f;
      }
    all.push_back(in);
  }
  // Zero groups, signed zeros, and huge values next to small ones.
  {
    Input in = random("zeros and huge", 256, 64, 1.0f);
    for (int i = 0; i < 64; ++i) in.x[i] = 0.0f;
    for (int i = 64; i < 128; ++i) in.x[i] = i % 2 ? -0.0f : 0.0f;
    in.x[130] = 3.0e38f;
    in.x[140] = -3.0e38f;
    in.x[200] = 1.0e30f;
    in.x[256 + 3] = -std::numeric_limits<float>::max();
    in.x[512 + 70] = 1e-30f;
    all.push_back(in);
  }
  // A group whose max is subnormal: its inverse step overflows to infinity.
  {
    Input in = random("subnormal max", 128, 64, 1.0f);
    for (int i = 0; i < 64; ++i) in.x[i] = i % 3 ? 1e-41f * static_cast<float>(i % 5) : 0.0f;
    all.push_back(in);
  }
  return all;
}

template <typename T>
bool sameBits(const std::vector<T>& a, const std::vector<T>& b, std::size_t n) {
  return a.size() >= n && b.size() >= n && std::memcmp(a.data(), b.data(), n * sizeof(T)) == 0;
}

void expectSame(const RoundedRows& got, const RoundedRows& expected, const std::string& what) {
  const std::size_t rows = expected.rows, blocks = expected.blocksPadded();
  EXPECT_EQ(got.paddedK, expected.paddedK) << what;
  EXPECT_TRUE(sameBits(got.q, expected.q, rows * expected.paddedK)) << what << ": codes";
  EXPECT_TRUE(sameBits(got.step, expected.step, rows * blocks)) << what << ": steps";
  EXPECT_TRUE(sameBits(got.stepWide, expected.stepWide, rows * blocks * 8))
      << what << ": wide steps";
  EXPECT_TRUE(sameBits(got.groupSum, expected.groupSum, rows * expected.groups))
      << what << ": group sums";
  EXPECT_TRUE(sameBits(got.groupStep, expected.groupStep, rows * expected.groups))
      << what << ": group steps";
}

}  // namespace

TEST(RoundedActivations, VectorLoopsEqualTheScalarLoop) {
  for (const Input& in : inputs())
    for (int bits : {4, 8})
      for (CodeOrder order :
           {CodeOrder::blockHalves, CodeOrder::blockPairs, CodeOrder::chunkQuarters}) {
        RoundedRows expected;
        roundActivationRows(in.x.data(), 3, in.K, bits, in.groupSize, order, KernelPath::scalar,
                            expected);
        for (KernelPath path : availableKernelPaths()) {
          if (path == KernelPath::scalar) continue;
          const std::string what = in.name + " " + std::to_string(bits) + "-bit" + " order " +
                                   std::to_string(static_cast<int>(order)) + " " +
                                   kernelPathName(path);
          RoundedRows fresh;
          roundActivationRows(in.x.data(), 3, in.K, bits, in.groupSize, order, path, fresh);
          expectSame(fresh, expected, what);
          // Buffers left from a larger call, full of other values: the padding must be rewritten.
          RoundedRows reused;
          std::vector<float> big(8 * 2048, 7.0f);
          roundActivationRows(big.data(), 8, 2048, bits, 64, order, path, reused);
          std::fill(reused.q.begin(), reused.q.end(), std::int16_t{0x5555});
          std::fill(reused.step.begin(), reused.step.end(), 9.0f);
          std::fill(reused.stepWide.begin(), reused.stepWide.end(), 9.0f);
          roundActivationRows(in.x.data(), 3, in.K, bits, in.groupSize, order, path, reused);
          expectSame(reused, expected, what + " reused");
        }
      }
}

// Rows made 64 values at a time on the pool's threads, in no set order, and rounded as each piece
// is made, give what rounding the whole rows gives.
TEST(RoundedActivations, PiecesRoundedOnManyThreadsEqualWholeRows) {
  for (const Input& in : inputs()) {
    if (in.K % 64 != 0 || 64 % in.groupSize != 0) continue;
    for (int bits : {4, 8})
      for (KernelPath path : availableKernelPaths()) {
        const CodeOrder order =
            detail::decodeCodeOrder(path == KernelPath::avx512, bits, in.groupSize);
        RoundedRows expected;
        roundActivationRows(in.x.data(), 3, in.K, bits, in.groupSize, order, path, expected);
        QuantizedFormat format;
        format.bits = bits;
        format.groupSize = in.groupSize;
        PieceRounding rounding;
        if (!rounding.prepare(format, path, in.K, 3)) continue;
        const std::size_t perRow = static_cast<std::size_t>(in.K / 64);
        // Pieces taken from the end backwards, so neighbours land on different threads.
        parallelForEach(3 * perRow, [&](std::size_t begin, std::size_t end) {
          for (std::size_t t = begin; t < end; ++t) {
            const std::size_t piece = 3 * perRow - 1 - t, row = piece / perRow,
                              first = piece % perRow * 64;
            rounding.round(in.x.data() + row * in.K + first, row, first, 64);
          }
        });
        const RoundedRows* got = rounding.finish();
        ASSERT_NE(got, nullptr);
        expectSame(*got, expected,
                   in.name + " " + std::to_string(bits) + "-bit " + kernelPathName(path));
      }
  }
}

// The scalar loop itself: ties go to even, the group max maps to 32767, a zero group has step 0.
TEST(RoundedActivations, RoundsTiesToEvenAgainstTheGroupMax) {
  std::vector<float> x(64, 0.0f);
  const float values[] = {32767.0f, 0.5f, 1.5f, 2.5f, -0.5f, -1.5f, -2.5f, 3.25f};
  std::copy(std::begin(values), std::end(values), x.begin());
  RoundedRows r;
  roundActivationRows(x.data(), 1, 64, 8, 32, CodeOrder::blockHalves, KernelPath::scalar, r);
  const std::int16_t expected[] = {32767, 0, 2, 2, 0, -2, -2, 3};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(r.q[i], expected[i]) << "value " << values[i];
  EXPECT_EQ(r.step[0], 1.0f);
  EXPECT_EQ(r.step[1], 0.0f);
  EXPECT_EQ(r.groupSum[0], 32767.0f + 0 + 2 + 2 + 0 - 2 - 2 + 3);
  EXPECT_EQ(r.groupSum[1], 0.0f);
}

}  // namespace corlith::rounded_activations_test
