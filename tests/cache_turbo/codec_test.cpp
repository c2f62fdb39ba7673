/*
 * Checks the quantizer from the bottom up: the centroid tables, the rotations, then the kernels
 * that turn vectors into packed codes and norms. A codec supplies boundaries, centroids and a
 * rotation, the encode kernels use them to write codes, and readCode or decode from the support
 * header reads those codes back in plain C++. Expected values come from hand-made inputs where
 * possible, otherwise from a second path to the same result, such as the dense rotation against
 * the Walsh-Hadamard one. Arrays are lazy, so each test evaluates a result before it reads raw
 * words from it.
 */
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>

#include "runtime/cache/turboquant/mse_codec.h"
#include "runtime/cache/turboquant/turbo_quant_codebook.h"
#include "runtime/cache/turboquant/turbo_quant_kv_cache.h"
#include "runtime/cache/turboquant/turbo_quant_rotation.h"
#include "runtime/nn/turbo_quant_kernel_ops.h"
#include "tests/support/fresh_process.h"
#include "turbo_test_support.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using namespace turbo_test;

// The elements are copied out, so the result outlives the local array. The raw buffer is read in
// storage order, so the input has to be row-contiguous; a transposed view would come out in the
// wrong order.
std::vector<float> values(const mx::array& a) {
  auto c = mx::astype(a, mx::float32);
  mx::eval(c);
  return std::vector<float>(c.data<float>(), c.data<float>() + c.size());
}

TEST(TurboQuantCodebook, BuiltInRowsAreUsedExactly) {
  std::vector<float> expected{-0.18828832f, -0.11801215f, -0.06648001f, -0.0215633f,
                              0.02156329f,  0.06648005f,  0.11801218f,  0.18828897f};
  EXPECT_EQ(values(TurboQuantCodebook::codebook(128, 3)), expected);
  auto b = values(TurboQuantCodebook::boundaries(128, 3));
  ASSERT_EQ(b.size(), 7u);
  // Eight centroids have seven midpoints between them. The comparison is exact, so the boundaries
  // must be the float32 midpoints themselves: for j = 0, (-0.18828832 - 0.11801215) / 2 is about
  // -0.15315.
  for (size_t j = 0; j < 7; ++j) EXPECT_EQ(b[j], (expected[j] + expected[j + 1]) * 0.5f);
  EXPECT_EQ(values(TurboQuantCodebook::codebook(256, 4)).back(), 0.16852276f);
  EXPECT_EQ(values(TurboQuantCodebook::codebook(64, 4))[9], 0.04723797f);
}

TEST(TurboQuantCodebook, GeneratorAgreesWithTheTable) {
  auto generated = TurboQuantCodebook::generateCentroids(64, 2);
  std::vector<float> table{-0.18745463f, -0.05649366f, 0.05649367f, 0.18745449f};
  ASSERT_EQ(generated.size(), 4u);
  for (size_t j = 0; j < 4; ++j) EXPECT_NEAR(generated[j], table[j], 2e-6f);
  // The two outer centroids mirror each other only up to rounding, as the table's own -0.18745463
  // and 0.18745449 show, hence a tolerance instead of equality.
  EXPECT_NEAR(generated[0], -generated[3], 1e-6f);
}

// The built-in rows are the generator's output up to the last float digits: a typo in the
// table would show here.
TEST(TurboQuantCodebook, EveryBuiltInRowMatchesTheGenerator) {
  for (int dim : {64, 128, 256})
    for (int bits : {2, 3, 4}) {
      auto table = values(TurboQuantCodebook::codebook(dim, bits));
      auto generated = TurboQuantCodebook::generateCentroids(dim, bits);
      ASSERT_EQ(table.size(), generated.size());
      for (size_t j = 0; j < table.size(); ++j)
        EXPECT_NEAR(table[j], generated[j], 1e-4f) << dim << "/" << bits << " #" << j;
      // Strict order matters because a code is the number of boundaries below a coordinate, and
      // the boundaries are midpoints of neighbouring centroids. Two equal or swapped rows would
      // break that count.
      for (size_t j = 1; j < table.size(); ++j) EXPECT_LT(table[j - 1], table[j]);
    }
}

TEST(TurboQuantCodebook, LazyDimsAreStoredOthersAreNot) {
  // The table lives as long as the process: only a fresh one has not filled 80 yet.
  test_support::inFreshProcess([] {
    EXPECT_FALSE(TurboQuantCodebook::isStored(80, 3));
    auto first = values(TurboQuantCodebook::codebook(80, 3));
    // One request for 3 bits also stores the 2-bit and 4-bit rows of the same dimension. Width 5
    // and dimension 100 still return a codebook of 2^bits entries, but isStored stays false for
    // them.
    EXPECT_TRUE(TurboQuantCodebook::isStored(80, 2));
    EXPECT_TRUE(TurboQuantCodebook::isStored(80, 4));
    EXPECT_EQ(values(TurboQuantCodebook::codebook(80, 3)), first);
    EXPECT_EQ(TurboQuantCodebook::codebook(80, 5).size(), 32u);
    EXPECT_FALSE(TurboQuantCodebook::isStored(80, 5));
    EXPECT_EQ(TurboQuantCodebook::codebook(100, 2).size(), 4u);
    EXPECT_FALSE(TurboQuantCodebook::isStored(100, 2));
    EXPECT_EQ(TurboQuantCodebook::codebook(64, 1).size(), 2u);
    EXPECT_EQ(TurboQuantCodebook::boundaries(64, 1).size(), 1u);
    // Zero bits is the degenerate end of the size rule: 2^0 = 1 centroid and therefore no boundary
    // at all.
    EXPECT_EQ(TurboQuantCodebook::codebook(64, 0).size(), 1u);
    EXPECT_EQ(TurboQuantCodebook::boundaries(64, 0).size(), 0u);
  });
}

TEST(TurboQuantRotation, HadamardAndRotationsAreOrthogonal) {
  auto h = TurboQuantRotation::hadamardMatrix(4);
  // This pins the row order as well as the signs: entry (i, j) is negative when i & j has an odd
  // number of set bits. For example, i = 3 and j = 1 share one bit and give -1, while i = j = 3
  // share two and give 1.
  EXPECT_EQ(values(h), (std::vector<float>{1, 1, 1, 1, 1, -1, 1, -1, 1, 1, -1, -1, 1, -1, -1, 1}));
  for (int dim : {128, 96, 100}) {
    MSECodec codec(dim, 3, 7);
    // Hadamard matrices built by doubling exist only for powers of two, so of these sizes 128
    // takes the fast transform with its sign vector, and 96 and 100 take a dense rotation without
    // one.
    EXPECT_EQ(codec.useWHT(), dim == 128) << dim;
    EXPECT_EQ(codec.whtSigns().has_value(), dim == 128);
    auto eye = mx::matmul(codec.rotation(), codec.rotationT());
    EXPECT_LT(maxAbsDiff(eye, mx::eye(dim)), 1e-5f) << dim;
    if (dim == 128) {
      auto magnitudes = values(mx::abs(codec.rotation()));
      // A sign-flipped, normalized Hadamard matrix has entries of one magnitude, here 1 /
      // sqrt(128), about 0.0884. A dense random rotation would not pass this.
      for (float m : magnitudes) ASSERT_NEAR(m, 1.0f / std::sqrt(128.0f), 1e-7f);
    }
  }
}

// A zero row has no direction, and scaling it by 1 / norm would give NaN. The rule is that both
// its unit vector and its norm come back as exact zeros.
TEST(TurboQuantRotation, RotatedUnitOfZeroIsZero) {
  MSECodec codec(64, 2, 1);
  auto [rotated, norms] = codec.rotatedUnit(mx::zeros({2, 64}));
  EXPECT_EQ(mx::max(mx::abs(rotated)).item<float>(), 0.0f);
  EXPECT_EQ(mx::max(norms).item<float>(), 0.0f);
}

TEST(TurboQuantCodec, SharedCodecsAreBuiltOnce) {
  EXPECT_EQ(turbo_detail::codecKey(128, 3, 42), "128_3_42");
  auto a = TurboQuantKVCache::getOrCreateCodec(64, 3, 9001);
  auto b = TurboQuantKVCache::getOrCreateCodec(64, 3, 9001);
  // Pointer equality shows that the second call returns the same object. The zero difference below
  // shows that the rotation depends only on dimension, width and seed, so a separately built codec
  // can decode the same codes.
  EXPECT_EQ(a.get(), b.get());
  MSECodec fresh(64, 3, 9001);
  EXPECT_EQ(maxAbsDiff(fresh.rotation(), a->rotation()), 0.0f);
  EXPECT_NE(TurboQuantKVCache::getOrCreateCodec(64, 3, 9002).get(), a.get());
}

// Codes as the encode kernels write them, for a hand-made rotated vector.
TEST(TurboQuantKernels, PackingCrossesWordBoundaries) {
  const int dim = 128, bits = 3;
  MSECodec codec(dim, bits, 5);
  auto cb = values(codec.codebook());
  // Coordinate d gets centroid d mod 8, so every code is known; coordinate 10 spans words 0-1.
  std::vector<float> rotated(dim);
  // A centroid lies strictly between the boundaries on either side of it, so it quantizes to its
  // own index with no rounding doubt.
  for (int d = 0; d < dim; ++d) rotated[d] = cb[d % 8];
  mx::array r(rotated.data(), {1, dim}, mx::float32);
  auto [packed, norms] = TurboQuantKernelOps::fusedQuantizePackScaled(
      r, mx::array({2.0f}), mx::ones({dim}), codec.boundaries(), codec.codebook(), bits, dim);
  mx::eval({packed, norms});
  // 128 codes of 3 bits are 384 bits, which fill exactly 12 words of 32.
  ASSERT_EQ(packed.shape(1), 12);
  const uint32_t* w = packed.data<uint32_t>();
  for (int d = 0; d < dim; ++d) ASSERT_EQ(readCode(w, d, bits), static_cast<uint32_t>(d % 8)) << d;
  // Coordinate 10 starts at bit 30 and holds code 2, binary 010. Its low two bits (10) are the top
  // of word 0 and its high bit (0) is the bottom of word 1.
  EXPECT_EQ(w[0] >> 30, 10u % 8 & 3u);
  EXPECT_EQ(w[1] & 1u, (10u % 8) >> 2);
  // Norm: input length over the length of the chosen centroids.
  float lc = 0;
  for (float c : rotated) lc += c * c;
  // Dividing by the centroids' length makes norm times centroids as long as the input was. Here lc
  // is about 1.736, so the stored norm is about 2 / 1.318 = 1.518.
  EXPECT_NEAR(norms.item<float>(), 2.0f / std::sqrt(lc), 1e-5f);
}

TEST(TurboQuantKernels, BoundaryValuesTakeTheLowerCodeAndZeroRowsHaveZeroNorm) {
  const int dim = 64;
  MSECodec codec(dim, 2, 3);
  auto b = values(codec.boundaries());
  mx::array r(std::vector<float>(dim, b[1]).data(), {1, dim}, mx::float32);
  auto [packed, norms] = TurboQuantKernelOps::fusedQuantizePackScaled(
      r, mx::array({1.0f}), mx::ones({dim}), codec.boundaries(), codec.codebook(), 2, dim);
  mx::eval(packed);
  // The value equals boundary 1. Only boundary 0 is strictly below it, so the code is 1; a "less
  // than or equal" comparison in the kernel would give 2.
  EXPECT_EQ(readCode(packed.data<uint32_t>(), 0, 2), 1u);
  for (bool wht : {true, false}) {
    auto zero = mx::zeros({1, dim});
    auto [p, n] = wht ? TurboQuantKernelOps::fusedEncodeWHT(
                            zero, *codec.whtSigns(), codec.boundaries(), codec.codebook(), 2, dim)
                      : TurboQuantKernelOps::fusedEncode(zero, codec.rotation(), codec.boundaries(),
                                                         codec.codebook(), 2, dim);
    mx::eval({p, n});
    EXPECT_EQ(n.item<float>(), 0.0f);
    // Every coordinate is 0; the middle boundary of (64, 2) is a hair above 0 (5e-9), so
    // only one boundary lies below: code 1.
    EXPECT_GT(b[1], 0.0f);
    EXPECT_EQ(readCode(p.data<uint32_t>(), 5, 2), 1u);
  }
}

TEST(TurboQuantKernels, WalshHadamardAndDenseEncodesAgree) {
  const int dim = 128;
  MSECodec codec(dim, 4, 11);
  auto x = randn({64, dim}, 3);
  auto [pw, nw] = TurboQuantKernelOps::fusedEncodeWHT(x, *codec.whtSigns(), codec.boundaries(),
                                                      codec.codebook(), 4, dim);
  auto [pd, nd] = TurboQuantKernelOps::fusedEncode(x, codec.rotation(), codec.boundaries(),
                                                   codec.codebook(), 4, dim);
  mx::eval({pw, pd});
  int differing = 0;
  // Each row takes 128 * 4 / 32 = 16 words, which is the stride used here. Fewer than 10 of the
  // 8192 codes may differ.
  for (int r = 0; r < 64; ++r)
    for (int d = 0; d < dim; ++d)
      differing += readCode(pw.data<uint32_t>() + r * 16, d, 4) !=
                   readCode(pd.data<uint32_t>() + r * 16, d, 4);
  EXPECT_LT(differing, 10);  // float error may move a coordinate across a boundary
  auto lengths = mx::sqrt(mx::sum(mx::square(x), -1));
  // Here the norm is the plain input length, without the division by the centroids' length that
  // fusedQuantizePackScaled applies.
  EXPECT_LT(maxAbsDiff(nw, lengths), 1e-4f);
}

// Relative reconstruction error of the codec, per head size and width.
TEST(TurboQuantKernels, ReconstructionErrorIsBounded) {
  const std::map<int, float> bound{{2, 0.40f}, {3, 0.22f}, {4, 0.12f}};
  for (int dim : {64, 80, 96, 128, 256})
    for (int bits : {2, 3, 4}) {
      // Dimensions 80 and 96 are not powers of two, so the list exercises both encoders; useWHT
      // has to be asked before whtSigns is dereferenced.
      auto codec = TurboQuantKVCache::getOrCreateCodec(dim, bits, 42);
      auto x = randn({256, dim}, dim * 10 + bits);
      auto [packed, norms] =
          codec->useWHT()
              ? TurboQuantKernelOps::fusedEncodeWHT(x, *codec->whtSigns(), codec->boundaries(),
                                                    codec->codebook(), bits, dim)
              : TurboQuantKernelOps::fusedEncode(x, codec->rotation(), codec->boundaries(),
                                                 codec->codebook(), bits, dim);
      auto xhat = decode(packed, norms, *codec);
      float err = std::sqrt(mx::sum(mx::square(mx::subtract(x, xhat))).item<float>() /
                            mx::sum(mx::square(x)).item<float>());
      EXPECT_LT(err, bound.at(bits)) << "dim " << dim << " bits " << bits;
      // The lower limit guards the test itself: an error far below the bound would mean that the
      // codes hold more precision than the stated width. At 3 bits the error has to lie between
      // 0.066 and 0.22.
      EXPECT_GT(err, bound.at(bits) * 0.3f) << "dim " << dim << " bits " << bits;
    }
}

TEST(TurboQuantKernels, ValueKernelSkipsTinyWeightsAndScoreRowsMapToHeads) {
  const int dim = 64;
  auto codec = TurboQuantKVCache::getOrCreateCodec(dim, 2, 42);
  auto v = randn({2 * 5, dim}, 1);
  auto [packed, norms] = TurboQuantKernelOps::fusedEncodeWHT(
      v, *codec->whtSigns(), codec->boundaries(), codec->codebook(), 2, dim);
  auto p3 = mx::reshape(packed, {2, 5, packed.shape(1)});
  auto n3 = mx::reshape(norms, {2, 5});
  // Each weight is 1e-7, small enough for the kernel to skip the token, so the sum is exactly zero
  // and not merely small.
  auto tiny = mx::full({1, 5}, 1e-7f);
  auto out =
      TurboQuantKernelOps::dispatchValueKernel(tiny, p3, n3, codec->codebook(), 5, 1, 1, 2, dim);
  EXPECT_EQ(mx::max(mx::abs(out)).item<float>(), 0.0f);
  // Eight query rows, repeat 4: rows 0-3 score head 0, rows 4-7 head 1.
  auto q = mx::repeat(randn({1, dim}, 2), 8, 0);
  auto s = TurboQuantKernelOps::dispatchScoreKernel(q, p3, n3, codec->codebook(), 5, 4, 1, 2, dim);
  auto rows = values(s);
  for (int t = 0; t < 5; ++t) {
    // All eight queries are copies of one vector, so rows can differ only through the head they
    // score. Row r maps to head r / 4: rows 0 and 3 agree, as do 4 and 7, while 0 and 4 must not.
    EXPECT_FLOAT_EQ(rows[0 * 5 + t], rows[3 * 5 + t]);
    EXPECT_FLOAT_EQ(rows[4 * 5 + t], rows[7 * 5 + t]);
    EXPECT_NE(rows[0 * 5 + t], rows[4 * 5 + t]);
  }
}

}  // namespace
}  // namespace corlith
