/*
 * Holds attention through a cache to a plain softmax attention written out here. Most tests feed
 * random queries, keys and values step by step, a long prompt and then short steps, and keep the
 * full history outside the cache, so the expected result does not depend on how the cache stores
 * its rows. In each step the mask is made from the cache before the call, because the call stores
 * the new rows and moves the offset. The remaining tests cover attention over quantized keys and
 * values directly, and the choice of route for each kind of cache.
 */
#include "runtime/cache/attention_with_cache_update.h"

#include <gtest/gtest.h>

#include <cmath>

#include "cache_test_support.h"
#include "runtime/cache/attention_mask.h"
#include "runtime/cache/kv_cache_simple.h"
#include "runtime/cache/quantized_kv_cache.h"
#include "runtime/cache/rotating_kv_cache.h"

namespace corlith {
namespace {

namespace mx = mlx::core;

// Each key/value head serves 32 / 8 = 4 query heads. A head's row of 64 values is also exactly one
// quantization group in the tests below.
constexpr int kQueryHeads = 32;
constexpr int kKVHeads = 8;
constexpr int kHeadDim = 64;

// The seed alone decides the values, so callers step it to keep queries, keys and values different
// from one another.
mx::array randomTensor(int heads, int tokens, int seed) {
  return mx::random::normal({1, heads, tokens, kHeadDim}, mx::float32, 0.0, 1.0,
                            mx::random::key(seed));
}

// Softmax attention written out: every query head reads its key/value head; query i (at
// position offset + i) sees the keys at positions within `window` before it.
mx::array referenceAttention(const mx::array& q, const mx::array& keys, const mx::array& values,
                             float scale, int offset, std::optional<int> window = std::nullopt) {
  // Repeating along the head axis puts copies next to each other: with 32 query heads over 8,
  // query heads 0 to 3 read key/value head 0. The division must come out whole for the shapes to
  // match.
  int groups = q.shape(1) / keys.shape(1);
  auto k = mx::repeat(keys, groups, 1);
  auto v = mx::repeat(values, groups, 1);
  auto scores = mx::matmul(q, mx::swapaxes(k, -1, -2)) * scale;
  int l = q.shape(2), s = keys.shape(2);
  // Keys sit at positions offset + l - s ... offset + l - 1.
  auto qPos = mx::reshape(mx::arange(offset, offset + l, mx::int32), {l, 1});
  // Keys are aligned to the end of the queries. With offset 4, 3 queries and 7 keys, the queries
  // are at 4 to 6 and the keys at 0 to 6.
  auto kPos = mx::reshape(mx::arange(offset + l - s, offset + l, mx::int32), {1, s});
  auto allowed = mx::less_equal(kPos, qPos);
  // The lower bound is exclusive: with window 16 a query at position 40 sees keys 25 to 40, which
  // is 16 keys counting its own.
  if (window) allowed = mx::logical_and(allowed, mx::greater(kPos, qPos - *window));
  // Softmax turns minus infinity into zero weight. A query still sees the key at its own position,
  // so no row is hidden entirely, which would give NaN.
  scores = mx::where(allowed, scores, mx::array(-INFINITY));
  return mx::matmul(mx::softmax(scores, -1), v);
}

// Subtraction broadcasts, so a mismatch in shape may not show here and needs its own check.
float maxDifference(const mx::array& a, const mx::array& b) {
  return mx::max(mx::abs(a - b)).item<float>();
}

// A 300-token prefill then five one-token steps, through the entry, with the mask a model
// computes before its layer loop.
TEST(AttentionWithCacheUpdate, SimpleCacheEqualsSoftmaxAttention) {
  KVCacheSimple cache;
  float scale = 1.0f / std::sqrt(static_cast<float>(kHeadDim));
  std::optional<mx::array> allKeys, allValues;
  int seed = 10;
  for (int step : {300, 1, 1, 1, 1, 1}) {
    // Read before the call, which advances it; the reference needs the position of the step's
    // first query.
    int offset = cache.offset();
    auto q = randomTensor(kQueryHeads, step, seed++);
    auto k = randomTensor(kKVHeads, step, seed++);
    auto v = randomTensor(kKVHeads, step, seed++);
    // Made before the update: afterwards the offset would already include this step's rows and the
    // mask would count them twice.
    auto mask = createAttentionMask(mx::zeros({1, step, 1}), &cache);
    auto out = attentionWithCacheUpdate(q, k, v, &cache, scale, mask);
    allKeys = allKeys ? mx::concatenate({*allKeys, k}, 2) : k;
    allValues = allValues ? mx::concatenate({*allValues, v}, 2) : v;
    EXPECT_EQ(out.shape(), (mx::Shape{1, kQueryHeads, step, kHeadDim}));
    EXPECT_EQ(cache.offset(), offset + step);
    EXPECT_LT(maxDifference(out, referenceAttention(q, *allKeys, *allValues, scale, offset)), 1e-5)
        << "step at offset " << offset;
  }
}

// The reference reads the dequantized state, not the original keys and values, so the loss from
// quantizing does not count as an error. The 1e-3 bound covers just the difference in arithmetic
// between the two routes.
TEST(AttentionWithCacheUpdate, QuantizedCacheEqualsAttentionOverItsDequantizedState) {
  for (int bits : {4, 8}) {
    QuantizedKVCache cache(64, bits, QuantizationMode::affine);
    EXPECT_FALSE(usesPlainAttentionCacheRoute(cache));
    float scale = 1.0f / std::sqrt(static_cast<float>(kHeadDim));
    int seed = 50;
    for (int step : {300, 1, 1, 1, 1, 1}) {
      int offset = cache.offset();
      auto q = randomTensor(kQueryHeads, step, seed++);
      auto k = randomTensor(kKVHeads, step, seed++);
      auto v = randomTensor(kKVHeads, step, seed++);
      auto mask = createAttentionMask(mx::zeros({1, step, 1}), &cache);
      auto out = attentionWithCacheUpdate(q, k, v, &cache, scale, mask);
      EXPECT_EQ(out.shape(), (mx::Shape{1, kQueryHeads, step, kHeadDim}));
      // Taken after the call, so the state includes the rows this step added; the shape check
      // below relies on that.
      auto [qk, qv] = *cache.getQuantizedState();
      auto keys = mx::dequantize(qk.wq, qk.scales, qk.biases, cache.groupSize(), bits);
      auto values = mx::dequantize(qv.wq, qv.scales, qv.biases, cache.groupSize(), bits);
      EXPECT_EQ(keys.shape(2), offset + step);
      EXPECT_LT(maxDifference(out, referenceAttention(q, keys, values, scale, offset)), 1e-3)
          << "bits " << bits << " offset " << offset;
      // And it is the quantized attention over the cache's own state.
      auto direct = quantizedScaledDotProductAttention(q, qk, qv, scale, mask, cache.groupSize(),
                                                       bits, QuantizationMode::affine);
      // Both sides run over the same quantized rows with the same mask, hence a far tighter bound
      // than against the softmax reference.
      EXPECT_LT(maxDifference(out, direct), 1e-6);
    }
  }
}

// A sliding-window layer on a cache that keeps everything still sees only its window.
TEST(AttentionWithCacheUpdate, WindowedLayerOnAnUnboundedCache) {
  const int window = 16;
  float scale = 0.125f;
  KVCacheSimple simple;
  RotatingKVCache rotating(window, 0);
  RotatingKVCache roomy(2 * window, 0);  // larger than the window: one-token steps get a mask
  std::optional<mx::array> allKeys, allValues;
  int seed = 90;
  // The first 40 tokens exceed both rotating caches, of 16 and 32 rows. Single tokens then follow,
  // and the steps of 7 and 20 add several rows at once to caches that have already seen more than
  // they keep.
  for (int step : {40, 1, 1, 1, 7, 1, 1, 1, 20, 1, 1}) {
    int offset = simple.offset();
    auto q = randomTensor(kQueryHeads, step, seed++);
    auto k = randomTensor(kKVHeads, step, seed++);
    auto v = randomTensor(kKVHeads, step, seed++);
    allKeys = allKeys ? mx::concatenate({*allKeys, k}, 2) : k;
    allValues = allValues ? mx::concatenate({*allValues, v}, 2) : v;
    // One expected result serves all three caches: whatever a cache still holds from before the
    // window must be hidden by its mask.
    auto expected = referenceAttention(q, *allKeys, *allValues, scale, offset, window);

    auto h = mx::zeros({1, step, 1});
    auto simpleOut =
        attentionWithCacheUpdate(q, k, v, &simple, scale, createAttentionMask(h, &simple, window));
    EXPECT_LT(maxDifference(simpleOut, expected), 1e-5) << "simple at offset " << offset;
    auto rotatingOut = attentionWithCacheUpdate(q, k, v, &rotating, scale,
                                                createAttentionMask(h, &rotating, window));
    EXPECT_LT(maxDifference(rotatingOut, expected), 1e-5) << "rotating at offset " << offset;
    auto roomyOut =
        attentionWithCacheUpdate(q, k, v, &roomy, scale, createAttentionMask(h, &roomy, window));
    EXPECT_LT(maxDifference(roomyOut, expected), 1e-5) << "roomy rotating at offset " << offset;
  }
}

// With no cache, the result must match MLX's own attention over just the given keys. With one, the
// step's row joins the 10 stored, so the offset becomes 11.
TEST(AttentionWithCacheUpdate, WithoutACacheAndOneStepOfASimpleCache) {
  auto q = randomTensor(4, 3, 1);
  auto k = randomTensor(2, 3, 2);
  auto v = randomTensor(2, 3, 3);
  auto out = attentionWithCacheUpdate(q, k, v, nullptr, 0.5f, AttentionMaskMode::causal());
  auto fused = mx::fast::scaled_dot_product_attention(q, k, v, 0.5f, "causal");
  EXPECT_LE(maxDifference(out, fused), 1e-5f);

  KVCacheSimple cache;
  cache.update(randomTensor(2, 10, 4), randomTensor(2, 10, 5));
  auto one =
      attentionWithCacheUpdate(randomTensor(4, 1, 6), randomTensor(2, 1, 7), randomTensor(2, 1, 8),
                               &cache, 0.5f, AttentionMaskMode::none());
  EXPECT_EQ(cache.offset(), 11);
  EXPECT_EQ(one.shape(), (mx::Shape{1, 4, 1, kHeadDim}));
}

// The plain arrays are the triples dequantized again, not the random input, so a comparison with
// them leaves out the quantization loss.
struct QuantizedFixture {
  QuantizedTriple keys, values;
  mx::array plainKeys, plainValues;
};

QuantizedFixture quantizedFixture(int tokens) {
  auto k = randomTensor(kKVHeads, tokens, 21);
  auto v = randomTensor(kKVHeads, tokens, 22);
  auto qk = mx::quantize(k, 64, 8);
  auto qv = mx::quantize(v, 64, 8);
  QuantizedTriple keys{qk[0], qk[1], qk[2]}, values{qv[0], qv[1], qv[2]};
  return {keys, values, mx::dequantize(qk[0], qk[1], qk[2], 64, 8),
          mx::dequantize(qv[0], qv[1], qv[2], 64, 8)};
}

TEST(QuantizedScaledDotProductAttention, MaskModes) {
  auto f = quantizedFixture(7);
  auto q = randomTensor(kQueryHeads, 3, 23);
  auto run = [&](const AttentionMaskMode& mask) {
    return quantizedScaledDotProductAttention(q, f.keys, f.values, 0.2f, mask, 64, 8,
                                              QuantizationMode::affine);
  };
  // Causal aligned to the end of the keys: query 0 sees keys 0..4, query 2 keys 0..6.
  auto causal = run(AttentionMaskMode::causal());
  // An offset of 4 puts the 3 queries at positions 4 to 6 of the 7 keys.
  EXPECT_LT(maxDifference(causal, referenceAttention(q, f.plainKeys, f.plainValues, 0.2f, 4)),
            1e-3);
  auto boolean = run(AttentionMaskMode::array(createCausalMask(3, 4)));
  EXPECT_LT(maxDifference(causal, boolean), 1e-6);
  // The same mask in additive form: 0 leaves a score unchanged, minus infinity removes the key.
  auto additive = mx::where(createCausalMask(3, 4), mx::array(0.0f), mx::array(-INFINITY));
  EXPECT_LT(maxDifference(run(AttentionMaskMode::array(additive)), boolean), 1e-6);
  // A four-dimensional mask broadcasts over the grouped heads.
  auto perRow = mx::reshape(createCausalMask(3, 4), {1, 1, 3, 7});
  EXPECT_LT(maxDifference(run(AttentionMaskMode::array(perRow)), boolean), 1e-6);
  EXPECT_LT(maxDifference(run(AttentionMaskMode::arrays({createCausalMask(3, 4)})), boolean), 1e-6);
  auto none = run(AttentionMaskMode::none());
  // An empty list of arrays means no mask, the same as letting each query see all 7 keys.
  EXPECT_LT(maxDifference(run(AttentionMaskMode::arrays({})), none), 1e-7);
  auto everyKey = mx::ones({3, 7}, mx::bool_);
  EXPECT_LT(maxDifference(none, run(AttentionMaskMode::array(everyKey))), 1e-7);
  // Shows that the mask matters for these inputs; if it were ignored, the comparisons above would
  // still agree with each other.
  EXPECT_GT(maxDifference(none, causal), 1e-2);
}

// 12 query heads over 8 leave a remainder of 4, so they cannot be shared out evenly.
TEST(QuantizedScaledDotProductAttentionDeathTest, HeadsMustGroup) {
  auto f = quantizedFixture(4);
  auto q = randomTensor(12, 1, 1);
  EXPECT_DEATH(
      quantizedScaledDotProductAttention(q, f.keys, f.values, 1.0f, AttentionMaskMode::none(), 64,
                                         8, QuantizationMode::affine),
      testing::fatalPattern("quantizedScaledDotProductAttention needs query heads (12) "
                            "to be a whole multiple of key/value heads (8)"));
}

// A cache that attends itself gets the whole job.
class SelfAttendingCache : public KVCacheSimple, public KVCacheAttentionProtocol {
 public:
  // Stores the rows first and then attends over what the update returns, so the new tokens see
  // themselves; the counter proves that this route was taken.
  mx::array updateAndAttend(const mx::array& queries, const mx::array& keys,
                            const mx::array& values, float scale,
                            const AttentionMaskMode& mask) override {
    ++calls;
    auto [k, v] = update(keys, values);
    return fusedAttention(queries, k, v, scale, mask);
  }
  int calls = 0;
};

TEST(AttentionWithCacheUpdate, RoutesBySelfAttendingKind) {
  SelfAttendingCache cache;
  attentionWithCacheUpdate(randomTensor(4, 2, 1), randomTensor(2, 2, 2), randomTensor(2, 2, 3),
                           &cache, 0.5f, AttentionMaskMode::causal());
  EXPECT_EQ(cache.calls, 1);
  // Two rows stored once. If the caller had also updated the cache, the offset would be 4.
  EXPECT_EQ(cache.offset(), 2);
  // Attending by itself does not take a cache off the plain route; the quantized cache above is
  // the one that answers false.
  EXPECT_TRUE(usesPlainAttentionCacheRoute(cache));
  EXPECT_TRUE(usesPlainAttentionCacheRoute(KVCacheSimple()));
  EXPECT_TRUE(usesPlainAttentionCacheRoute(RotatingKVCache(8, 0)));
}

}  // namespace
}  // namespace corlith
