// The tiled many-row product against a double-precision reference, on every path this machine
// runs: partial weight blocks, partial row passes, K sliced in several depths, narrow products
// whose input rows are split over the threads.
#include "runtime/nn/tile_product.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "runtime/nn/half_weight_kernels.h"

namespace corlith::tile_product_test {

using namespace corlith::nn;

namespace {

struct Matrix {
  std::size_t rows, cols;
  std::vector<float> values;
};

std::vector<float> randomValues(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(gen);
  return v;
}

void copyRows(const void* context, std::size_t firstRow, std::size_t rows, std::size_t firstColumn,
              std::size_t columns, float* out, std::size_t ldOut) {
  const auto& w = *static_cast<const Matrix*>(context);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < columns; ++c)
      out[r * ldOut + c] = w.values[(firstRow + r) * w.cols + firstColumn + c];
}

// W·x for M input rows `ldx` floats apart into `out` (rows `ldo` apart).
TiledProduct productOf(const Matrix& w, const float* x, std::size_t ldx, std::size_t M, float* out,
                       std::size_t ldo, std::size_t alignment = 1) {
  TiledProduct t;
  t.x = x;
  t.ldx = ldx;
  t.out = out;
  t.ldo = ldo;
  t.M = M;
  t.N = w.rows;
  t.K = w.cols;
  t.weightRows = copyRows;
  t.context = &w;
  t.columnAlignment = alignment;
  return t;
}

}  // namespace

TEST(TiledProduct, MatchesReferenceOnEveryPath) {
  struct Case {
    std::size_t M, N, K, alignment;
  };
  const Case cases[] = {
      {1, 1, 1, 1},
      {7, 33, 17, 1},
      {9, 576, 576, 64},
      {13, 31, 640, 32},
      {64, 192, 1536, 64},
      {129, 65, 1000, 8},
      {200, 40, 96, 32},
      {6, 32, 2048, 128},
      // Deeper than one slice of K: the later slices add into the output.
      {13, 14, 6000, 8},
      {40, 20, 5200, 1},
      // Packed inputs past a 1 MiB L2 (five blocks 2,048 deep): the passes prefetch the next
      // block, and the last weight block's second pass has two rows.
      {160, 50, 2048, 64},
  };
  for (const Case& c : cases) {
    Matrix w{c.N, c.K, randomValues(c.N * c.K, 7 + static_cast<unsigned>(c.N))};
    std::vector<float> x = randomValues(c.M * (c.K + 3), 11);  // rows 3 floats apart wider
    std::vector<double> expected(c.M * c.N);
    for (std::size_t m = 0; m < c.M; ++m)
      for (std::size_t n = 0; n < c.N; ++n) {
        double s = 0;
        for (std::size_t k = 0; k < c.K; ++k)
          s += static_cast<double>(x[m * (c.K + 3) + k]) * w.values[n * c.K + k];
        expected[m * c.N + n] = s;
      }
    for (KernelPath path : availableKernelPaths()) {
      const std::size_t ldo = c.N + 5;
      std::vector<float> out(c.M * ldo, -7.0f);
      runTiledProduct(productOf(w, x.data(), c.K + 3, c.M, out.data(), ldo, c.alignment), path);
      const double tolerance = 1e-6 * static_cast<double>(c.K) + 1e-6;
      for (std::size_t m = 0; m < c.M; ++m) {
        for (std::size_t n = 0; n < c.N; ++n)
          ASSERT_NEAR(out[m * ldo + n], expected[m * c.N + n], tolerance)
              << "path " << static_cast<int>(path) << " M=" << c.M << " N=" << c.N << " K=" << c.K
              << " at " << m << "," << n;
        for (std::size_t n = c.N; n < ldo; ++n)
          ASSERT_EQ(out[m * ldo + n], -7.0f) << "wrote past N";
      }
    }
  }
}

// Up to 20 input rows the sums run in lanes of k and each row's floats are its own, whatever
// rows come with it, and the same on every path (the scalar loop in the vector loops' order).
// From 21 rows on a block of fewer than 32 inputs takes fewer multiply-adds a step than a full
// one, over more weight rows a pass; every sum still runs over k in the same order, so its
// floats are those of the same rows in a full block. K = 300 is no whole number of lanes;
// K = 5000 is sliced.
TEST(TiledProduct, RowsGiveTheSameFloatsWhateverRowsComeWithThem) {
  const std::size_t N = 37, M = 48;
  for (std::size_t K : {300, 5000}) {
    Matrix w{N, K, randomValues(N * K, 5)};
    std::vector<float> x = randomValues(M * K, 6);
    auto product = [&](std::size_t firstRow, std::size_t rows, KernelPath path) {
      std::vector<float> out(rows * N);
      runTiledProduct(productOf(w, x.data() + firstRow * K, K, rows, out.data(), N, 8), path);
      return out;
    };
    auto expectRows = [&](const std::vector<float>& part, std::size_t first, std::size_t rows,
                          const std::vector<float>& whole, const char* what) {
      for (std::size_t m = 0; m < rows; ++m)
        for (std::size_t n = 0; n < N; ++n)
          ASSERT_EQ(part[m * N + n], whole[(first + m) * N + n])
              << what << " K=" << K << " rows " << first << "+" << rows << " at " << m << "," << n;
    };
    std::vector<float> fewOnScalar, moreOnScalar;
    for (KernelPath path : availableKernelPaths()) {
      const std::vector<float> all = product(0, M, path);
      // Rows 32-47 are a partial block of 16 of the full product, rows 40-47 one of 8 of the
      // 40 from row 8, 21 and 30 rows blocks on their own.
      expectRows(product(19, 21, path), 19, 21, all, "many rows");
      expectRows(product(0, 30, path), 0, 30, all, "many rows");
      expectRows(product(8, 40, path), 8, 40, all, "many rows");
      const std::vector<float> few = product(0, 12, path);
      for (auto [first, rows] :
           {std::pair<std::size_t, std::size_t>{0, 1}, {3, 9}, {5, 7}, {11, 1}})
        expectRows(product(first, rows, path), first, rows, few, "few rows");
      const std::vector<float> more = product(0, 20, path);
      expectRows(product(10, 10, path), 10, 10, more, "few rows");
      if (path == KernelPath::scalar) {
        fewOnScalar = few;
        moreOnScalar = more;
        continue;
      }
      ASSERT_EQ(few, fewOnScalar) << "path " << static_cast<int>(path) << " K=" << K;
      ASSERT_EQ(more, moreOnScalar) << "path " << static_cast<int>(path) << " K=" << K;
    }
  }
}

// Products of one input run together give each product's own floats (the blocks of each are cut
// as alone, whatever the others' widths), on every path and with K in several slices; products
// that do not share their input are refused.
TEST(TiledProduct, ProductsTogetherGiveEachProductsFloats) {
  struct Case {
    std::size_t M, K, alignment;
    std::vector<std::size_t> widths;
  };
  const std::vector<Case> cases = {
      {9, 75, 1, {37, 13, 13}},    {12, 300, 4, {0, 45, 0}},   {128, 640, 64, {640, 128, 128}},
      {40, 576, 32, {1536, 1536}}, {33, 5200, 8, {50, 0, 70}},
  };
  for (const Case& c : cases) {
    std::vector<Matrix> weights;
    for (std::size_t i = 0; i < c.widths.size(); ++i)
      weights.push_back(
          {c.widths[i], c.K, randomValues(c.widths[i] * c.K, 20 + static_cast<unsigned>(i))});
    std::vector<float> x = randomValues(c.M * c.K, 3);
    for (KernelPath path : availableKernelPaths()) {
      std::vector<std::vector<float>> alone, together;
      std::vector<TiledProduct> products;
      for (const Matrix& w : weights) {
        alone.emplace_back(c.M * w.rows + 1, -7.0f);
        together.emplace_back(c.M * w.rows + 1, -7.0f);
        runTiledProduct(productOf(w, x.data(), c.K, c.M, alone.back().data(), w.rows, c.alignment),
                        path);
        products.push_back(
            productOf(w, x.data(), c.K, c.M, together.back().data(), w.rows, c.alignment));
      }
      runTiledProducts(products.data(), products.size(), path);
      for (std::size_t i = 0; i < weights.size(); ++i)
        ASSERT_EQ(together[i], alone[i]) << "path " << static_cast<int>(path) << " M=" << c.M
                                         << " K=" << c.K << " product " << i;
    }
  }
  Matrix w{8, 16, randomValues(8 * 16, 1)};
  std::vector<float> x = randomValues(2 * 16 * 16, 2), out(2 * 16 * 8);
  const TiledProduct mismatched[] = {
      productOf(w, x.data(), 16, 16, out.data(), 8),
      productOf(w, x.data() + 16 * 16, 16, 16, out.data() + 16 * 8, 8)};
  EXPECT_THROW(runTiledProducts(mismatched, 2), std::invalid_argument);
}

// The experts of a layer over a prompt: each product its own input rows and count of them, on
// both routes (few rows in place, tiles) and with empty ones among them.
TEST(TiledProduct, SeparateProductsGiveEachProductsFloats) {
  struct Case {
    std::size_t K, alignment;
    std::vector<std::size_t> rows, widths;
  };
  const std::vector<Case> cases = {
      {300, 4, {33, 5, 0, 64, 21, 20, 12, 13}, {40, 96, 30, 7, 50, 48, 0, 49}},
      {5200, 8, {40, 9, 70}, {50, 30, 16}},
      {640, 64, {128, 128}, {8, 1}},
  };
  for (const Case& c : cases) {
    std::vector<Matrix> weights;
    std::vector<std::vector<float>> inputs;
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      weights.push_back(
          {c.widths[i], c.K, randomValues(c.widths[i] * c.K, 40 + static_cast<unsigned>(i))});
      // Rows a little longer than K: an input is a slice of a larger buffer.
      inputs.push_back(randomValues(c.rows[i] * (c.K + 3), 60 + static_cast<unsigned>(i)));
    }
    for (KernelPath path : availableKernelPaths()) {
      std::vector<std::vector<float>> alone, separate;
      std::vector<TiledProduct> products;
      for (std::size_t i = 0; i < weights.size(); ++i) {
        const std::size_t size = c.rows[i] * weights[i].rows + 1;
        alone.emplace_back(size, -7.0f);
        separate.emplace_back(size, -7.0f);
        runTiledProduct(productOf(weights[i], inputs[i].data(), c.K + 3, c.rows[i],
                                  alone.back().data(), weights[i].rows, c.alignment),
                        path);
        products.push_back(productOf(weights[i], inputs[i].data(), c.K + 3, c.rows[i],
                                     separate.back().data(), weights[i].rows, c.alignment));
      }
      runSeparateTiledProducts(products.data(), products.size(), path);
      for (std::size_t i = 0; i < weights.size(); ++i)
        ASSERT_EQ(separate[i], alone[i])
            << "path " << static_cast<int>(path) << " K=" << c.K << " product " << i;
    }
  }
  Matrix narrow{8, 16, randomValues(8 * 16, 1)}, deep{8, 32, randomValues(8 * 32, 2)};
  std::vector<float> x = randomValues(32 * 32, 3), out(2 * 32 * 8);
  const TiledProduct mismatched[] = {productOf(narrow, x.data(), 32, 32, out.data(), 8),
                                     productOf(deep, x.data(), 32, 32, out.data() + 32 * 8, 8)};
  EXPECT_THROW(runSeparateTiledProducts(mismatched, 2), std::invalid_argument);
}

// Plain rows read in place (float32, float16, bfloat16; on AVX2 up to 20 input rows): the floats
// of the same rows widened and copied first, which for up to 20 rows are the scalar path's sums
// in lanes and from 21 on the tile's. Products of one input, one plain and one copied, each
// still give their own floats when run together.
TEST(TiledProduct, PlainRowsGiveTheFloatsOfTheirCopies) {
  const std::size_t N = 37;
  std::mt19937 gen(9);
  std::uniform_int_distribution<int> bits(0, 0xFFFF);
  for (PlainElement element :
       {PlainElement::float32, PlainElement::float16, PlainElement::bfloat16}) {
    for (std::size_t K : {300, 5000}) {
      Matrix widened{N, K, randomValues(N * K, 12)};
      std::vector<std::uint16_t> halves(N * K);
      if (element != PlainElement::float32) {
        for (std::size_t i = 0; i < N * K; ++i) {
          // Finite values of either sign, small enough that no sum overflows.
          const int b = bits(gen);
          halves[i] = static_cast<std::uint16_t>(
              element == PlainElement::float16 ? (b & 0x83FF) | 0x3400 : (b & 0x807F) | 0x3E00);
        }
        widenHalf(halves.data(),
                  element == PlainElement::float16 ? HalfType::float16 : HalfType::bfloat16,
                  widened.values.data(), N * K, KernelPath::scalar);
      }
      const void* plain = element == PlainElement::float32
                              ? static_cast<const void*>(widened.values.data())
                              : halves.data();
      const std::size_t ldx = K + 3, ldo = N + 2;
      std::vector<float> x = randomValues(21 * ldx, 13);
      for (std::size_t M : {1, 5, 9, 12, 13, 16, 20, 21}) {
        std::vector<float> expected(M * ldo, -7.0f);
        runTiledProduct(productOf(widened, x.data(), ldx, M, expected.data(), ldo, 4),
                        M <= 20 ? KernelPath::scalar : availableKernelPaths().back());
        for (KernelPath path : availableKernelPaths()) {
          if (M > 20 && path != availableKernelPaths().back()) continue;
          TiledProduct t = productOf(widened, x.data(), ldx, M, nullptr, ldo, 4);
          t.plainRows = plain;
          t.plainElement = element;
          std::vector<float> out(M * ldo, -7.0f), copied(M * ldo, -7.0f);
          t.out = out.data();
          runTiledProduct(t, path);
          ASSERT_EQ(out, expected) << "element " << static_cast<int>(element) << " path "
                                   << static_cast<int>(path) << " M=" << M << " K=" << K;
          // Together with a copied product of the same input.
          TiledProduct pair[] = {t, productOf(widened, x.data(), ldx, M, copied.data(), ldo, 4)};
          std::fill(out.begin(), out.end(), -7.0f);
          runTiledProducts(pair, 2, path);
          std::vector<float> copiedAlone(M * ldo, -7.0f);
          runTiledProduct(productOf(widened, x.data(), ldx, M, copiedAlone.data(), ldo, 4), path);
          ASSERT_EQ(out, expected)
              << "together, element " << static_cast<int>(element) << " M=" << M;
          ASSERT_EQ(copied, copiedAlone)
              << "together, element " << static_cast<int>(element) << " M=" << M;
        }
      }
    }
  }
}

}  // namespace corlith::tile_product_test
