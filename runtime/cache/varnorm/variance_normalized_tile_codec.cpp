/*
 * Packs keys and values into balanced, affine-quantized tiles and computes attention directly on
 * the packed form. Compression cuts the tokens into tiles, balances and quantizes each one, folds
 * the row scales into the affine parameters and keeps the column scales as a separate factor. Each
 * read path multiplies those column scales back in after the quantized product or the
 * dequantization. A tile does not record its bit widths or group sizes, so it has to be read with
 * the codec settings that wrote it. The plain matmul functions do the same attention steps for
 * unquantized keys and values.
 */
#include "runtime/cache/varnorm/variance_normalized_tile_codec.h"

#include <mlx/mlx.h>

#include <string>

#include "platform/error/error.h"
#include "runtime/cache/kv_cache_error.h"
#include "runtime/cache/kv_cache_simple.h"
#include "runtime/cache/varnorm/variance_balance_kernel.h"
#include "runtime/nn/quantized_matmul.h"

namespace corlith {

namespace mx = mlx::core;

namespace {

// The largest finite float16; a bigger value would turn into infinity in the cast.
constexpr float kHalfMax = 65504.0f;

mx::array toHalf(const mx::array& a) {
  return mx::astype(mx::clip(a, mx::array(-kHalfMax), mx::array(kHalfMax)), mx::float16);
}

mx::array f32(const mx::array& a) { return mx::astype(a, mx::float32); }

bool isPowerOfTwo(int n) { return n >= 1 && (n & (n - 1)) == 0; }

// Multiplies x by w itself, not by its transpose (the false argument), so the last axis of x must
// match the row count of w. Scales and biases are stored as float16 and widened here, so the
// product runs in float32.
mx::array qmm(const mx::array& x, const mx::array& w, const mx::array& s, const mx::array& b,
              int groupSize, int bits) {
  return nn::quantizedMatmul(f32(x), w, f32(s), f32(b), false, groupSize, bits, "affine");
}

}  // namespace

// The order is a contract with fromArrays and with the per-part loop in compressedBatch: four key
// arrays, then the same four for values.
std::vector<mx::array> VarianceNormalizedKVTile::arrays() const {
  return {keyWeight,   keyScales,   keyBiases,   keyColumnScales,
          valueWeight, valueScales, valueBiases, valueColumnScales};
}

// Reads eight consecutive arrays starting at `at`, without a bounds check, so the list must hold
// at least at + 8 entries.
VarianceNormalizedKVTile VarianceNormalizedKVTile::fromArrays(const std::vector<mx::array>& a,
                                                              size_t at) {
  return {a[at], a[at + 1], a[at + 2], a[at + 3], a[at + 4], a[at + 5], a[at + 6], a[at + 7]};
}

void evaluate(const VarianceNormalizedKVTile& tile) { mx::eval(tile.arrays()); }

// The transform is orthonormal and its own inverse: applying it twice restores the input, and
// rotating both queries and keys leaves their dot products unchanged. A last axis of 64 is
// rotated, one of 96 passes through untouched, and both sides of a product must take the same
// path.
mx::array varianceNormalizedRotation(const mx::array& x) {
  if (x.size() == 0 || x.ndim() == 0 || !isPowerOfTwo(x.shape(-1))) return x;
  return mx::hadamard_transform(x);
}

// Sample deviation (divisor N - 1) with the axis kept, limited to 0.001..1000. A constant row has
// deviation 0 and yields 0.001, so it never produces a zero scale.
mx::array clippedStd(const mx::array& x, int axis) {
  auto sd = mx::std(x, std::vector<int>{axis}, true, 1);
  return mx::clip(mx::maximum(sd, mx::array(1e-8f)), mx::array(0.001f), mx::array(1000.0f));
}

// Adds the largest-to-smallest spread ratio of the columns to that of the rows, one number per
// matrix. Perfect balance gives 1 + 1 = 2; column spreads of 1 and 4 with equal row spreads give 4
// + 1 = 5.
mx::array varianceImbalance(const mx::array& x) {
  auto cs = mx::std(x, std::vector<int>{-2}, true, 1);
  auto rs = mx::std(x, std::vector<int>{-1}, true, 1);
  auto ratio = [](const mx::array& s) {
    return mx::divide(mx::max(s, std::vector<int>{-2, -1}, true),
                      mx::maximum(mx::min(s, std::vector<int>{-2, -1}, true), mx::array(1e-8f)));
  };
  return mx::add(ratio(cs), ratio(rs));
}

std::tuple<mx::array, mx::array, mx::array> VarianceNormalizedCodec::varianceNormalize(
    const mx::array& input) const {
  return balancedVarianceTiles(input, sinkhornIterations);
}

std::vector<mx::array> quantizeBalanced(const mx::array& x, int groupSize, int bits) {
  auto q = mx::quantize(x, groupSize, bits, "affine");
  // Callers index q[2] unconditionally, so a result without biases gets zeros of the same shape as
  // the scales.
  if (q.size() < 3) q.push_back(mx::zeros_like(q[1]));
  return q;
}

// The preferred size is Dv clamped to 32..128: 64 asks for 64, 256 asks for 128. The read paths
// call this again with the Dv taken from the tile, so it must keep giving the same answer for the
// same Dv, or stored tiles would be unpacked with the wrong grouping.
int validatedValueGroupSize(int dv) {
  auto g = resolvedKVQuantizationGroupSize(std::min(std::max(dv, 32), 128), dv, dv);
  if (!g)
    throw KVCacheError("VarianceNormalizedKVCache requires value head dimension " +
                       std::to_string(dv) +
                       " to be compatible with MLX quantization group sizes 32, 64, or 128.");
  return *g;
}

VarianceNormalizedKVTile VarianceNormalizedCodec::compressedHeadBatch(
    const mx::array& keys, const mx::array& values) const {
  const int b = keys.shape(0), h = keys.shape(1), total = keys.shape(2);
  const int t = static_cast<int>(tileSize);
  if (total < t || total % t != 0) fatalError("compressedHeadBatch needs whole tiles");
  const int n = total / t, dk = keys.shape(3), dv = values.shape(3);
  // Keys are stored transposed, Dk rows by T tokens. A query row can then multiply the packed
  // matrix directly, and a group size of T gives each row exactly one scale and bias.
  auto k = mx::swapaxes(mx::reshape(keys, {b, h, n, t, dk}), -1, -2);
  auto [kn, kCol, kRow] = varianceNormalize(k);
  auto kq = quantizeBalanced(kn, t, static_cast<int>(keyBits));
  const int g = validatedValueGroupSize(dv);
  auto v = mx::reshape(values, {b, h, n, t, dv});
  auto [vn, vCol, vRow] = varianceNormalize(v);
  auto vq = quantizeBalanced(vn, g, static_cast<int>(valueBits));
  // Since (w·s + b)·r = w·(s·r) + b·r, a row scale that is constant across a group disappears into
  // that group's scale and bias. The column scale varies inside a group, so it cannot be folded
  // and is stored on its own.
  return {kq[0],
          toHalf(mx::multiply(f32(kq[1]), kRow)),
          toHalf(mx::multiply(f32(kq[2]), kRow)),
          toHalf(kCol),
          vq[0],
          toHalf(mx::multiply(f32(vq[1]), vRow)),
          toHalf(mx::multiply(f32(vq[2]), vRow)),
          toHalf(vCol)};
}

// With more than four heads the work is split, so ten heads are compressed as 0-3, 4-7 and 8-9. Up
// to four heads are returned still lazy, whereas the split path returns an evaluated record.
VarianceNormalizedKVTile VarianceNormalizedCodec::compressedBatch(const mx::array& keys,
                                                                  const mx::array& values) const {
  const int h = keys.shape(1);
  if (values.shape(1) != h) fatalError("compressedBatch needs equal key and value head counts");
  if (h <= 4) return compressedHeadBatch(keys, values);
  std::vector<std::vector<mx::array>> parts(8);
  for (int start = 0; start < h; start += 4) {
    const int end = std::min(h, start + 4);
    auto headSlice = [&](const mx::array& a) {
      return mx::slice(a, {0, start, 0, 0}, {a.shape(0), end, a.shape(2), a.shape(3)});
    };
    auto group = compressedHeadBatch(headSlice(keys), headSlice(values));
    // Evaluating here keeps the balancing intermediates of one group from piling up with those of
    // the next.
    evaluate(group);
    auto arrays = group.arrays();
    for (size_t i = 0; i < 8; ++i) parts[i].push_back(arrays[i]);
  }
  std::vector<mx::array> joined;
  // Axis 1 is the head axis in all eight arrays, so one concatenation rule serves them all.
  for (auto& p : parts) joined.push_back(mx::contiguous(mx::concatenate(p, 1)));
  auto record = VarianceNormalizedKVTile::fromArrays(joined, 0);
  evaluate(record);
  return record;
}

// Inverts compression up to quantization error: dequantizing already restores the row scale, then
// the column scale is applied, and keys are swapped back to token-major order. The Hadamard
// rotation is left in place for the caller to undo.
std::pair<mx::array, mx::array> VarianceNormalizedCodec::reconstructedRotated(
    const VarianceNormalizedKVTile& tile) const {
  auto k = mx::dequantize(tile.keyWeight, f32(tile.keyScales), f32(tile.keyBiases),
                          static_cast<int>(tileSize), static_cast<int>(keyBits), "affine");
  k = mx::swapaxes(mx::multiply(k, f32(tile.keyColumnScales)), -1, -2);
  const int g = validatedValueGroupSize(tile.valueColumnScales.shape(-1));
  auto v = mx::dequantize(tile.valueWeight, f32(tile.valueScales), f32(tile.valueBiases), g,
                          static_cast<int>(valueBits), "affine");
  v = mx::multiply(v, f32(tile.valueColumnScales));
  return {mx::astype(k, keyDType.value_or(mx::float32)),
          mx::astype(v, valueDType.value_or(mx::float32))};
}

// Gives [B, Hq, L, T] scores for one 4-D tile. The column scales hold one factor per token, so
// they can be applied after the product. Hq is expected to be a multiple of the key heads.
mx::array VarianceNormalizedCodec::quantizedTileScores(const mx::array& q,
                                                       const VarianceNormalizedKVTile& tile,
                                                       float scale) const {
  const int b = q.shape(0), hq = q.shape(1), l = q.shape(2), d = q.shape(3);
  const int hkv = tile.keyWeight.shape(1), groups = hq / hkv;
  const int t = static_cast<int>(tileSize), kb = static_cast<int>(keyBits);
  auto cols = f32(tile.keyColumnScales);
  if (groups < 2)
    return mx::multiply(
        mx::multiply(qmm(q, tile.keyWeight, tile.keyScales, tile.keyBiases, t, kb), cols),
        mx::array(scale));
  // With 8 query heads and 2 key heads, q becomes [B, 2, 4, L, D], and the tile gains an axis of
  // length 1 that broadcasts over the 4 queries sharing each key head.
  auto x = mx::reshape(q, {b, hkv, groups, l, d});
  auto e = [](const mx::array& a) { return mx::expand_dims(a, -3); };
  auto s = mx::multiply(
      mx::multiply(qmm(x, e(tile.keyWeight), e(tile.keyScales), e(tile.keyBiases), t, kb), e(cols)),
      mx::array(scale));
  return mx::reshape(s, {b, hq, l, t});
}

// Here the column scales hold one factor per value channel, so they too apply after the product.
// The result is only this tile's share of the attention output; the weights must already be
// normalized over all tokens.
mx::array VarianceNormalizedCodec::quantizedTileValues(const mx::array& weights,
                                                       const VarianceNormalizedKVTile& tile,
                                                       int queryHeads) const {
  const int b = weights.shape(0), l = weights.shape(2), t = weights.shape(3);
  const int hkv = tile.valueWeight.shape(1), groups = queryHeads / hkv;
  const int dv = tile.valueColumnScales.shape(-1), g = validatedValueGroupSize(dv);
  const int vb = static_cast<int>(valueBits);
  auto cols = f32(tile.valueColumnScales);
  if (groups < 2)
    return mx::multiply(qmm(weights, tile.valueWeight, tile.valueScales, tile.valueBiases, g, vb),
                        cols);
  auto x = mx::reshape(weights, {b, hkv, groups, l, t});
  auto e = [](const mx::array& a) { return mx::expand_dims(a, -3); };
  auto out = mx::multiply(
      qmm(x, e(tile.valueWeight), e(tile.valueScales), e(tile.valueBiases), g, vb), e(cols));
  return mx::reshape(out, {b, queryHeads, l, dv});
}

mx::array VarianceNormalizedCodec::stackedTileScores(const mx::array& q,
                                                     const VarianceNormalizedKVTile& r, int n,
                                                     float scale) const {
  const int b = q.shape(0), hq = q.shape(1), l = q.shape(2), d = q.shape(3);
  const int hkv = r.keyWeight.shape(1), groups = hq / hkv;
  const int t = static_cast<int>(tileSize), kb = static_cast<int>(keyBits);
  auto cols = f32(r.keyColumnScales);
  if (groups < 2) {
    auto s = qmm(mx::expand_dims(q, 2), r.keyWeight, r.keyScales, r.keyBiases, t, kb);
    s = mx::multiply(mx::multiply(s, cols), mx::array(scale));
    // The product is [B, H, n, L, T]. The tile axis has to move next to the token axis before
    // flattening, so that columns run through tile 0's tokens, then tile 1's; reshaping directly
    // would mix query rows with tiles.
    return mx::reshape(mx::transpose(s, {0, 1, 3, 2, 4}), {b, hq, l, n * t});
  }
  auto x = mx::expand_dims(mx::reshape(q, {b, hkv, groups, l, d}), 2);
  auto e = [](const mx::array& a) { return mx::expand_dims(a, 3); };
  auto s = qmm(x, e(r.keyWeight), e(r.keyScales), e(r.keyBiases), t, kb);
  s = mx::multiply(mx::multiply(s, e(cols)), mx::array(scale));
  return mx::reshape(mx::transpose(s, {0, 1, 3, 4, 2, 5}), {b, hq, l, n * t});
}

// Undoes the flattening of stackedTileScores: the n·T weight columns are split per tile, each tile
// is multiplied in one batch, and summing over the tile axis completes the weighted sum over
// tokens.
mx::array VarianceNormalizedCodec::stackedTileValues(const mx::array& weights,
                                                     const VarianceNormalizedKVTile& r, int n,
                                                     int queryHeads) const {
  const int b = weights.shape(0), l = weights.shape(2);
  const int t = static_cast<int>(tileSize);
  const int hkv = r.valueWeight.shape(1), groups = queryHeads / hkv;
  const int dv = r.valueColumnScales.shape(-1), g = validatedValueGroupSize(dv);
  const int vb = static_cast<int>(valueBits);
  auto cols = f32(r.valueColumnScales);
  if (groups < 2) {
    auto w = mx::transpose(mx::reshape(weights, {b, queryHeads, l, n, t}), {0, 1, 3, 2, 4});
    auto out = mx::multiply(qmm(w, r.valueWeight, r.valueScales, r.valueBiases, g, vb), cols);
    return mx::sum(out, 2);
  }
  auto w = mx::transpose(mx::reshape(weights, {b, hkv, groups, l, n, t}), {0, 1, 4, 2, 3, 5});
  auto e = [](const mx::array& a) { return mx::expand_dims(a, 3); };
  auto out =
      mx::multiply(qmm(w, e(r.valueWeight), e(r.valueScales), e(r.valueBiases), g, vb), e(cols));
  return mx::reshape(mx::sum(out, 2), {b, queryHeads, l, dv});
}

mx::array applyAttentionMask(const mx::array& scores, const AttentionMaskMode& mask) {
  // A finite fill instead of infinity: a row with every column masked gives a uniform softmax, not
  // NaN.
  auto fill = mx::array(-mx::finfo(scores.dtype()).max, scores.dtype());
  auto withArray = [&](const mx::array& m) {
    // A boolean mask keeps scores where it is true; any other type is added to the scores.
    if (m.dtype() == mx::bool_) return mx::where(m, scores, fill);
    return mx::add(scores, m);
  };
  switch (mask.kind()) {
    case AttentionMaskMode::Kind::none:
      return scores;
    case AttentionMaskMode::Kind::causal: {
      const int l = scores.shape(-2), s = scores.shape(-1);
      // The L queries are taken as the last L of the S columns. With L = 2 and S = 5 the rows are
      // numbered 3 and 4, so the first query sees columns 0..3 and the second sees all five.
      auto rows = mx::reshape(mx::arange(s - l, s, mx::int32), {l, 1});
      auto cols = mx::reshape(mx::arange(0, s, mx::int32), {1, s});
      return mx::where(mx::greater_equal(rows, cols), scores, fill);
    }
    case AttentionMaskMode::Kind::array:
    case AttentionMaskMode::Kind::arrays:
      if (mask.masks().empty()) return scores;
      return withArray(mask.masks().front());
  }
  return scores;
}

mx::array attentionScores(const mx::array& queries, const mx::array& keys, float scale) {
  const int b = queries.shape(0), hq = queries.shape(1), l = queries.shape(2), d = queries.shape(3);
  const int hkv = keys.shape(1), groups = hq / hkv;
  // The scale is built in the queries' type so that a float16 query is not promoted to float32.
  auto q = mx::multiply(queries, mx::array(scale, queries.dtype()));
  if (groups < 2) return mx::matmul(q, mx::swapaxes(keys, -1, -2));
  auto s = mx::matmul(mx::reshape(q, {b, hkv, groups, l, d}),
                      mx::swapaxes(mx::expand_dims(keys, -3), -1, -2));
  return mx::reshape(s, {b, hq, l, keys.shape(2)});
}

mx::array attentionValues(const mx::array& weights, const mx::array& values, int queryHeads) {
  const int b = weights.shape(0), l = weights.shape(2), s = weights.shape(3);
  const int hkv = values.shape(1), groups = queryHeads / hkv;
  if (groups < 2) return mx::matmul(weights, values);
  // The added axis lets each value head broadcast over the query heads that share it.
  auto out = mx::matmul(mx::reshape(weights, {b, hkv, groups, l, s}), mx::expand_dims(values, -3));
  return mx::reshape(out, {b, queryHeads, l, values.shape(3)});
}

}  // namespace corlith
