// The vector loops of the attention kernel on every instruction set this CPU runs, against
// plain double-precision sums, over widths with and without tails; and the property the
// kernel's verified rows rest on: a row's outputs do not depend on the rows beside it or on
// the keys after its own.
#include <gtest/gtest.h>
#include <mlx/types/half_types.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "runtime/nn/attention_kernel_isa.h"
#include "runtime/nn/cpu_features.h"

namespace corlith {
namespace {

using RowsDots = void (*)(const float*, std::int64_t, int, const float*, std::int64_t, int, int,
                          float*, std::int64_t);
using WeightedRows = void (*)(const float*, std::int64_t, int, const float*, std::int64_t, int, int,
                              float*, std::int64_t);
using ExpShifted = float (*)(float*, int, float);
using MaxOf = float (*)(const float*, int);

// The loops of one instruction set. rowsDots and weightedRows share a parameter order: left
// matrix, its stride, row count, keys, their stride, key count, width, output, output stride.
// Strides count floats. rowsDots overwrites its output, while weightedRows adds to what is there.
struct Path {
  std::string name;
  RowsDots rowsDots;
  WeightedRows weightedRows;
  ExpShifted expShifted;
  MaxOf maxOf;
};

// Holds one entry, two or none, depending on the CPU; the tests that loop over it skip when it is
// empty.
std::vector<Path> paths() {
  std::vector<Path> out;
  if (nn::cpuFeatures().avx2)
    out.push_back({"avx2", nn::detail::rowsDotsAvx2, nn::detail::weightedRowsSumAvx2,
                   nn::detail::expShiftedAvx2, nn::detail::maxOfAvx2});
  if (nn::cpuFeatures().avx512)
    out.push_back({"avx512", nn::detail::rowsDotsAvx512, nn::detail::weightedRowsSumAvx512,
                   nn::detail::expShiftedAvx512, nn::detail::maxOfAvx512});
  return out;
}

// The generator is taken by reference, so successive calls continue one sequence and give
// different data.
std::vector<float> randomFloats(std::size_t n, std::mt19937& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> x(n);
  for (auto& v : x) v = normal(rng);
  return x;
}

TEST(AttentionLoops, EveryPathEqualsPlainSums) {
  if (paths().empty()) GTEST_SKIP() << "no vector path on this CPU";
  std::mt19937 rng(3);
  for (const auto& path : paths()) {
    SCOPED_TRACE(path.name);
    // AVX2 holds 8 floats and AVX-512 holds 16, so 31 leaves tails of 7 and 15, while 64 leaves
    // none.
    for (int width : {1, 7, 8, 16, 31, 64, 65, 100, 128, 130}) {
      for (int rows : {1, 2, 3, 5, 9}) {
        for (int n : {1, 3, 4, 9}) {
          // Each stride is wider than its row by a different amount, so mixing two of them up
          // reads wrong data. The gaps in the outputs also show writes past a row's end.
          const int stride = width + 5, qStride = width + 3, outStride = n + 2;
          auto q = randomFloats(static_cast<std::size_t>(rows) * qStride, rng);
          auto keys = randomFloats(static_cast<std::size_t>(n) * stride, rng);
          auto p = randomFloats(static_cast<std::size_t>(rows) * outStride, rng);
          p[0] = 0.0f;  // skipped weights still leave the sum right
          // The two fills differ in purpose: -7 must vanish from each score slot and survive in
          // the gaps, while 0.5 is a starting value that the weighted sum must keep and add to.
          std::vector<float> dots(static_cast<std::size_t>(rows) * outStride, -7.0f);
          std::vector<float> acc(static_cast<std::size_t>(rows) * stride, 0.5f);
          path.rowsDots(q.data(), qStride, rows, keys.data(), stride, n, width, dots.data(),
                        outStride);
          path.weightedRows(p.data(), outStride, rows, keys.data(), stride, n, width, acc.data(),
                            stride);
          for (int r = 0; r < rows; ++r) {
            for (int j = 0; j < n; ++j) {
              double want = 0.0;
              for (int d = 0; d < width; ++d)
                want += double(q[r * qStride + d]) * keys[j * stride + d];
              EXPECT_NEAR(dots[r * outStride + j], want, 1e-4)
                  << "width " << width << ", row " << r << ", key " << j;
            }
            EXPECT_EQ(dots[r * outStride + n], -7.0f) << "wrote past the keys";
            float most = -INFINITY;
            for (int j = 0; j < n; ++j) most = std::max(most, dots[r * outStride + j]);
            // The maximum is one of the inputs and involves no rounding, so it must match exactly.
            EXPECT_EQ(path.maxOf(dots.data() + r * outStride, n), most);
            for (int d = 0; d < width; ++d) {
              double want = 0.5;
              for (int j = 0; j < n; ++j)
                want += double(p[r * outStride + j]) * keys[j * stride + d];
              EXPECT_NEAR(acc[r * stride + d], want, 1e-4) << "width " << width << ", row " << r;
            }
            for (int d = width; d < stride; ++d)
              EXPECT_EQ(acc[r * stride + d], 0.5f) << "wrote past the width";
          }
        }
      }
    }
  }
}

// One row alone over n keys against the same row among others over more keys (their weights
// zero, as past a causal row's last key): the same bits.
TEST(AttentionLoops, ARowsResultsIgnoreItsNeighboursAndLaterKeys) {
  if (paths().empty()) GTEST_SKIP() << "no vector path on this CPU";
  std::mt19937 rng(11);
  for (const auto& path : paths()) {
    SCOPED_TRACE(path.name);
    // Seven rows go in pairs and one alone, three and six in threes, each with its own tiles.
    for (auto [width, rows] : {std::pair{16, 7}, {64, 7}, {100, 7}, {64, 3}, {100, 6}, {64, 6}}) {
      SCOPED_TRACE("width " + std::to_string(width) + ", rows " + std::to_string(rows));
      // The joint call always covers 128 keys; the lone calls below stop after 1, 5, 67 or 126 of
      // them.
      constexpr int more = 128;
      auto q = randomFloats(static_cast<std::size_t>(rows) * width, rng);
      auto keys = randomFloats(static_cast<std::size_t>(more) * width, rng);
      auto p = randomFloats(static_cast<std::size_t>(rows) * more, rng);
      std::vector<float> dots(static_cast<std::size_t>(rows) * more);
      path.rowsDots(q.data(), width, rows, keys.data(), width, more, width, dots.data(), more);
      for (int n : {1, 5, 67, 126}) {
        // First, middle and last row: of seven rows these are 0, 3 and 6, where row 6 is the one
        // left over after the pairs.
        for (int r : {0, rows / 2, rows - 1}) {
          std::vector<float> alone(n);
          path.rowsDots(q.data() + r * width, width, 1, keys.data(), width, n, width, alone.data(),
                        n);
          // Bytes are compared because a result that is merely close would already break the
          // equality of a verified row and its step.
          EXPECT_EQ(std::memcmp(alone.data(), dots.data() + r * more, n * sizeof(float)), 0)
              << "scores of row " << r << " over " << n << " keys";

          // Row r keeps its first n weights and gets zeros after them, while its neighbours in all
          // keep their full random weights. If a neighbour or a later key leaked into the sum, the
          // bytes would change.
          std::vector<float> weights(p.begin() + r * more, p.begin() + r * more + more);
          std::fill(weights.begin() + n, weights.end(), 0.0f);
          std::vector<float> all = p;
          std::copy(weights.begin(), weights.end(), all.begin() + r * more);
          std::vector<float> accAll(static_cast<std::size_t>(rows) * width, 0.25f);
          std::vector<float> accAlone(width, 0.25f);
          path.weightedRows(all.data(), more, rows, keys.data(), width, more, width, accAll.data(),
                            width);
          // The lone call is given n keys, so it never reads the zeroed weights that the joint
          // call has to pass over.
          path.weightedRows(weights.data(), more, 1, keys.data(), width, n, width, accAlone.data(),
                            width);
          EXPECT_EQ(std::memcmp(accAlone.data(), accAll.data() + r * width, width * sizeof(float)),
                    0)
              << "values of row " << r << " over " << n << " keys";

          // Exponentials: the keys past n come as -inf and add nothing, not even a rounding.
          std::vector<float> x(more, -INFINITY);
          // Negated absolute values keep each input at or below the shift of 0, as scores are once
          // their maximum is subtracted.
          for (int j = 0; j < n; ++j) x[j] = -std::abs(p[r * more + j]);
          // Copied before the calls, since expShifted replaces its input with the exponentials and
          // returns their sum.
          std::vector<float> shortRow(x.begin(), x.begin() + n);
          const float longSum = path.expShifted(x.data(), more, 0.0f);
          const float shortSum = path.expShifted(shortRow.data(), n, 0.0f);
          EXPECT_EQ(std::memcmp(&longSum, &shortSum, sizeof(float)), 0) << n << " keys";
        }
      }
    }
  }
}

// Half-precision cache rows widen to the same floats as MLX's own conversion, tails included.
TEST(AttentionLoops, HalfRowsWidenAsMLXConverts) {
  if (!nn::cpuFeatures().avx2) GTEST_SKIP() << "no vector path on this CPU";
  std::mt19937 rng(5);
  std::vector<float> values = randomFloats(37, rng);
  // The special values reach the edges of half precision: 65504 is its largest finite value, 1e30
  // overflows it but fits bfloat16, and 1e-6 is below its smallest normal value of about 6.1e-5.
  // With the 37 random values they make 45, which is five vectors of 8 and a tail of 5.
  for (float special : {0.0f, -0.0f, 1e-6f, -3e-8f, 65504.0f, 1e30f, INFINITY, -INFINITY})
    values.push_back(special);
  std::vector<std::uint16_t> half, bfloat;
  for (float x : values) {
    mlx::core::float16_t h(x);
    mlx::core::bfloat16_t b(x);
    half.push_back(__builtin_bit_cast(std::uint16_t, h));
    bfloat.push_back(__builtin_bit_cast(std::uint16_t, b));
  }
  for (int n : {1, 7, 8, 13, static_cast<int>(values.size())}) {
    // One extra slot holds 9.0 and must survive, as it lies just past the n converted values.
    std::vector<float> fromHalf(n + 1, 9.0f), fromBfloat(n + 1, 9.0f);
    nn::detail::halfToFloatAvx2(half.data(), n, fromHalf.data());
    nn::detail::bfloatToFloatAvx2(bfloat.data(), n, fromBfloat.data());
    for (int j = 0; j < n; ++j) {
      EXPECT_EQ(fromHalf[j], static_cast<float>(__builtin_bit_cast(mlx::core::float16_t, half[j])))
          << "half of " << values[j];
      EXPECT_EQ(fromBfloat[j],
                static_cast<float>(__builtin_bit_cast(mlx::core::bfloat16_t, bfloat[j])))
          << "bfloat16 of " << values[j];
    }
    EXPECT_EQ(fromHalf[n], 9.0f) << "wrote past " << n;
    EXPECT_EQ(fromBfloat[n], 9.0f) << "wrote past " << n;
  }
}

// Quantized rows: the vector loop gives the plain loop's floats, for every width of code.
TEST(AttentionLoops, QuantizedRowsDequantizeAsThePlainLoop) {
  if (!nn::cpuFeatures().avx512) GTEST_SKIP() << "no AVX-512 on this CPU";
  std::mt19937 rng(9);
  std::uniform_int_distribution<std::uint32_t> anyWord;
  for (int bits : {2, 4, 8}) {
    for (int groupSize : {32, 64, 128}) {
      for (int width : {128, 256}) {
        // At 4 bits a word holds 8 codes, so a row of 128 values takes 16 words, and groups of 64
        // need 2 scales and 2 biases.
        const int perWord = 32 / bits, groups = width / groupSize;
        std::vector<std::uint32_t> words(width / perWord);
        for (auto& w : words) w = anyWord(rng);
        auto scales = randomFloats(groups, rng), biases = randomFloats(groups, rng);
        std::vector<float> got(width + 1, 9.0f);
        nn::detail::dequantizeRowAvx512(words.data(), bits, groupSize, width, scales.data(),
                                        biases.data(), got.data());
        for (int d = 0; d < width; ++d) {
          // Codes are packed from the low bits up. At 4 bits, value 13 is in word 1, shifted right
          // by 20 and masked with 15.
          const std::uint32_t code =
              (words[d / perWord] >> ((d % perWord) * bits)) & ((1u << bits) - 1u);
          // The product becomes a float before the bias is added. A single fused step would round
          // once instead of twice and could differ in the last bit, which the exact comparison
          // would report.
          const float scaled = scales[d / groupSize] * static_cast<float>(code);
          const float want = scaled + biases[d / groupSize];
          EXPECT_EQ(got[d], want) << bits << " bits, group " << groupSize << ", value " << d;
        }
        EXPECT_EQ(got[width], 9.0f) << "wrote past the row";
      }
    }
  }
}

TEST(AttentionLoops, ExponentialsMatchTheLibrary) {
  if (paths().empty()) GTEST_SKIP() << "no vector path on this CPU";
  // Less the shift of 2.5, these cover the low end: -infinity and -202.5 give 0, while -90 and
  // -88.5 give results below the smallest normal float. The 40 values added next run from 2.5 down
  // to about -11.9 and bring the total to 49, one past a multiple of 8 and of 16.
  std::vector<float> inputs{-INFINITY, -200.0f, -87.5f, -86.0f, -20.0f, -1.0f, -0.5f, 0.0f, 2.5f};
  for (int i = 0; i < 40; ++i) inputs.push_back(2.5f - 0.37f * static_cast<float>(i));
  const float shift = 2.5f;  // every input minus the shift is at most 0, as scores minus their max
  for (const auto& path : paths()) {
    SCOPED_TRACE(path.name);
    // No inputs give -infinity, the value that leaves any later maximum unchanged.
    EXPECT_EQ(path.maxOf(inputs.data(), 0), -INFINITY);
    for (int n : {1, 7, 9, 16, static_cast<int>(inputs.size())}) {
      std::vector<float> x(inputs.begin(), inputs.begin() + n);
      x.push_back(123.0f);  // past the end: left alone
      float sum = path.expShifted(x.data(), n, shift);
      double wantSum = 0.0;
      for (int j = 0; j < n; ++j) {
        float want = std::exp(inputs[j] - shift);
        wantSum += want;
        // The relative part allows between two and three float steps. The absolute part covers the
        // tiniest results, which may come out as 0 instead of a subnormal.
        EXPECT_NEAR(x[j], want, 3e-7f * want + 1e-37f) << "x = " << inputs[j];
      }
      EXPECT_EQ(x[n], 123.0f);
      // With n = 1 the only input is -infinity and the expected sum is 0, so the relative term
      // vanishes and the small constant remains as the bound.
      EXPECT_NEAR(sum, wantSum, 1e-6 * wantSum + 1e-30);
    }
  }
}

}  // namespace
}  // namespace corlith
