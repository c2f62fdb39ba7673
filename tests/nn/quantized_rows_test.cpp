// Looked-up rows of a quantized table equal MLX's dequantize of the gathered rows, bit for bit,
// over widths, group sizes and scale dtypes; ids of any shape, negative ids, ids past the end.
#include "runtime/nn/quantized_rows.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>

#include "runtime/nn/embedding.h"

namespace corlith::quantized_rows_test {

namespace mx = mlx::core;
using namespace corlith::nn;

namespace {

struct Table {
  mx::array weight, scales, biases;
};

Table quantizedTable(int rows, int dims, int groupSize, int bits, mx::Dtype dtype) {
  mx::random::seed(static_cast<std::uint64_t>(rows * 131 + dims + groupSize * 7 + bits));
  auto w = mx::astype(mx::random::normal({rows, dims}), dtype);
  auto parts = mx::quantize(w, groupSize, bits);
  mx::eval(parts);
  return {parts[0], parts[1], parts[2]};
}

mx::array reference(const Table& t, const mx::array& ids, int groupSize, int bits) {
  auto flat = mx::flatten(ids);
  auto rows = mx::dequantize(mx::take(t.weight, flat, 0), mx::take(t.scales, flat, 0),
                             mx::take(t.biases, flat, 0), groupSize, bits);
  auto shape = ids.shape();
  shape.push_back(rows.shape(-1));
  return mx::reshape(rows, shape);
}

}  // namespace

TEST(DequantizedRows, EqualMLXDequantizeOfTheGatheredRows) {
  for (mx::Dtype dtype : {mx::float32, mx::float16, mx::bfloat16})
    for (int bits : {2, 3, 4, 5, 6, 8})
      for (int groupSize : {32, 64, 128}) {
        const int rows = 37, dims = 256;
        Table t = quantizedTable(rows, dims, groupSize, bits, dtype);
        ASSERT_TRUE(
            dequantizedRowsSupports(t.weight, t.scales, t.biases, groupSize, bits, "affine"));
        for (const auto& ids : {mx::array({5}), mx::array({0, 36, 12, 12, 3, 7}, {2, 3}),
                                mx::array(9), mx::array({-1, -37}, mx::int64)}) {
          auto ours = dequantizedRows(ids, t.weight, t.scales, t.biases, groupSize, bits);
          auto want = reference(t, ids, groupSize, bits);
          ASSERT_EQ(ours.shape(), want.shape());
          ASSERT_EQ(ours.dtype(), want.dtype());
          EXPECT_TRUE(mx::array_equal(ours, want).item<bool>())
              << "bits " << bits << " group " << groupSize << " dtype " << dtype;
        }
      }
}

TEST(DequantizedRows, IdsPastTheTableGiveZeroRows) {
  Table t = quantizedTable(10, 64, 32, 4, mx::float32);
  auto rows = dequantizedRows(mx::array({10, 3, -11}), t.weight, t.scales, t.biases, 32, 4);
  auto zero = mx::zeros({64});
  EXPECT_TRUE(mx::array_equal(mx::take(rows, mx::array(0), 0), zero).item<bool>());
  EXPECT_TRUE(mx::array_equal(mx::take(rows, mx::array(2), 0), zero).item<bool>());
  EXPECT_TRUE(mx::array_equal(mx::take(rows, mx::array(1), 0),
                              mx::take(reference(t, mx::array({3}), 32, 4), mx::array(0), 0))
                  .item<bool>());
}

TEST(DequantizedRows, TakesOnlyTablesItCanRead) {
  Table t = quantizedTable(8, 64, 32, 4, mx::float32);
  EXPECT_FALSE(dequantizedRowsSupports(t.weight, t.scales, t.biases, 32, 4, "mxfp4"));
  EXPECT_FALSE(dequantizedRowsSupports(t.weight, t.scales, t.biases, 64, 4, "affine"));
  EXPECT_FALSE(dequantizedRowsSupports(t.weight, t.scales, t.biases, 32, 8, "affine"));
  // A table not yet computed is left to the graph of MLX ops.
  EXPECT_FALSE(dequantizedRowsSupports(mx::add(t.weight, mx::array(0u)), t.scales, t.biases, 32, 4,
                                       "affine"));
  EXPECT_THROW(dequantizedRows(mx::array({1.0f}), t.weight, t.scales, t.biases, 32, 4),
               std::invalid_argument);
}

// The quantized embedding looks its rows up through the one node, with the same values as before.
TEST(DequantizedRows, QuantizedEmbeddingUsesThem) {
  Table t = quantizedTable(50, 128, 64, 4, mx::float16);
  QuantizedEmbedding embedding(t.weight, t.scales, t.biases, 64, 4);
  auto ids = mx::array({3, 49, 0}, {1, 3});
  auto rows = embedding(ids);
  // One node over the ids and the table's parts.
  EXPECT_EQ(rows.inputs().size(), 4u);
  EXPECT_EQ(rows.inputs()[0].id(), ids.id());
  EXPECT_TRUE(mx::array_equal(rows, reference(t, ids, 64, 4)).item<bool>());
}

// A table whose half scales loading kept: its rows come out in float32, equal to those of the
// same table with float32 scales and biases, in the one node and on MLX's ops alike.
TEST(DequantizedRows, WidenedRowsEqualThoseOfFloat32Scales) {
  for (mx::Dtype dtype : {mx::float16, mx::bfloat16}) {
    Table t = quantizedTable(40, 128, 64, 4, dtype);
    Table cast{t.weight, mx::astype(t.scales, mx::float32), mx::astype(t.biases, mx::float32)};
    auto ids = mx::array({5, -1, 0, 39}, {2, 2});
    auto rows = dequantizedRows(ids, t.weight, t.scales, t.biases, 64, 4, true);
    EXPECT_EQ(rows.dtype(), mx::float32);
    EXPECT_TRUE(mx::array_equal(rows, reference(cast, ids, 64, 4)).item<bool>());
    QuantizedEmbedding embedding(t.weight, t.scales, t.biases, 64, 4);
    embedding.halfWeightKept = true;
    auto looked = embedding(ids);
    EXPECT_EQ(looked.dtype(), mx::float32);
    EXPECT_TRUE(mx::array_equal(looked, reference(cast, ids, 64, 4)).item<bool>());
    // Left as loading did not mark it, the rows keep the scales' dtype.
    EXPECT_EQ(QuantizedEmbedding(t.weight, t.scales, t.biases, 64, 4)(ids).dtype(), dtype);
  }
}

// Microscaled tables (integer scales) come out in float32, not MLX's default bfloat16, so a
// family that scales the rows (Gemma, by the square root of the width) scales the dequantized
// float values themselves.
TEST(DequantizedRows, MicroscaledTablesGiveFloat32Rows) {
  struct Case {
    const char* mode;
    int groupSize, bits;
  };
  for (const Case& c : {Case{"mxfp4", 32, 4}, Case{"nvfp4", 16, 4}, Case{"mxfp8", 32, 8}}) {
    SCOPED_TRACE(c.mode);
    mx::random::seed(11);
    Embedding source(mx::random::normal({20, 128}));
    QuantizedEmbedding embedding(source, c.groupSize, c.bits, c.mode);
    auto ids = mx::array({4, 19, 0}, {1, 3});
    auto rows = embedding(ids);
    EXPECT_EQ(rows.dtype(), mx::float32);
    auto flat = mx::flatten(ids);
    auto expected = mx::reshape(
        mx::dequantize(mx::take(embedding.weight, flat, 0), mx::take(embedding.scales, flat, 0),
                       std::nullopt, c.groupSize, c.bits, c.mode, std::nullopt, mx::float32),
        {1, 3, 128});
    EXPECT_TRUE(mx::array_equal(rows, expected).item<bool>());
    const float scale = std::sqrt(128.0f);
    auto scaled = mx::multiply(rows, mx::array(scale, rows.dtype()));
    EXPECT_EQ(mx::max(mx::abs(mx::subtract(scaled, mx::multiply(expected, mx::array(scale)))))
                  .item<float>(),
              0.0f);
  }
}

}  // namespace corlith::quantized_rows_test
