// The plain cache appends its new rows and attends in one kernel. It must match, bit for bit,
// storing the rows first and attending over the stored ones, and must never change a state
// someone else still holds.
#include <gtest/gtest.h>
#include <mlx/mlx.h>
#include <mlx/primitives.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/cache/attention_mask_mode.h"
#include "runtime/cache/attention_with_cache_update.h"
#include "runtime/cache/kv_cache_simple.h"
#include "runtime/nn/attention_kernel.h"
#include "runtime/nn/linear.h"
#include "runtime/nn/multi_projection.h"
#include "runtime/nn/quantized_matmul.h"

namespace corlith {
namespace {

namespace mx = mlx::core;

mx::array normal(const mx::Shape& shape, mx::Dtype dtype, int seed) {
  return mx::astype(mx::random::normal(shape, mx::float32, 0.0, 1.0, mx::random::key(seed)), dtype);
}

bool bitwiseEqual(const mx::array& a, const mx::array& b) {
  return a.shape() == b.shape() && a.dtype() == b.dtype() &&
         mx::array_equal(a, b, /*equal_nan=*/true).item<bool>();
}

std::vector<float> hostCopy(const mx::array& a) {
  auto f = mx::contiguous(mx::astype(a, mx::float32));
  mx::eval(f);
  return {f.data<float>(), f.data<float>() + f.size()};
}

struct Shapes {
  int batch, queryHeads, kvHeads, width;
  mx::Dtype dtype;
};

struct Step {
  mx::array q, k, v;
  AttentionMaskMode mask;
};

// A step of `tokens` new rows; the keys arrive as a transposed view, as a model's projections do.
Step makeStep(const Shapes& s, int tokens, int seed, bool arrayMask, int keysAfter) {
  auto q = normal({s.batch, s.queryHeads, tokens, s.width}, s.dtype, seed);
  auto k =
      mx::transpose(normal({s.batch, tokens, s.kvHeads, s.width}, s.dtype, seed + 1), {0, 2, 1, 3});
  auto v = normal({s.batch, s.kvHeads, tokens, s.width}, s.dtype, seed + 2);
  AttentionMaskMode mask = tokens > 1 ? AttentionMaskMode::causal() : AttentionMaskMode::none();
  if (arrayMask) {
    // Every other key hidden from the first batch row, all visible to the others.
    auto columns = mx::remainder(mx::arange(keysAfter, mx::int32), mx::array(2));
    auto row0 = mx::reshape(mx::equal(columns, mx::array(0)), {1, 1, 1, keysAfter});
    auto rest = mx::ones({s.batch - 1, 1, 1, keysAfter}, mx::bool_);
    mask = AttentionMaskMode::array(mx::concatenate({row0, rest}, 0));
  }
  return {q, k, v, mask};
}

// The other route: the cache's update, then the kernel over the rows it returns.
mx::array updateThenAttend(KVCacheSimple& cache, const Step& step, float scale,
                           const std::optional<mx::array>& sinks) {
  auto [k, v] = cache.update(step.k, step.v);
  return fusedAttention(step.q, k, v, scale, step.mask, sinks);
}

TEST(AppendAttention, EqualsUpdateThenAttendBitwise) {
  struct Case {
    std::string name;
    Shapes shapes;
    std::vector<int> steps;  // new rows per step
    bool arrayMask = false;
    bool sinks = false;
  };
  const std::vector<Case> table = {
      {"decode past two growths",
       {1, 4, 2, 64, mx::float32},
       {250, 1, 1, 1, 1, 1, 1, 1, 250, 1, 1}},
      {"batch of two, grouped heads", {2, 6, 3, 32, mx::float32}, {7, 1, 1, 3, 1}},
      {"multi-token step across a growth", {1, 2, 2, 64, mx::float32}, {200, 100, 1, 1}},
      {"bfloat16 rows", {1, 4, 1, 64, mx::bfloat16}, {30, 1, 1, 5}},
      {"mask array and sinks", {2, 4, 2, 32, mx::float32}, {9, 1, 4, 1}, true, true},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    KVCacheSimple fused, merged, plain;
    const float scale = 0.125f;
    std::optional<mx::array> sinks;
    if (c.sinks) sinks = normal({c.shapes.queryHeads}, mx::float32, 99);
    int seed = 10, keys = 0;
    for (int tokens : c.steps) {
      keys += tokens;
      SCOPED_TRACE("after " + std::to_string(keys) + " keys");
      auto step = makeStep(c.shapes, tokens, seed, c.arrayMask, keys);
      seed += 3;
      auto got = attentionWithCacheUpdate(step.q, step.k, step.v, &fused, scale, step.mask, sinks);
      auto side = attentionWithCacheUpdateMergingHeads(step.q, step.k, step.v, &merged, scale,
                                                       step.mask, sinks);
      auto want = updateThenAttend(plain, step, scale, sinks);
      // The fused route really ran: one node, its buffers the cache's.
      ASSERT_STREQ(got.primitive().name(), "AppendAttention");
      ASSERT_STREQ(side.primitive().name(), "AppendAttention");
      mx::eval({got, side, want, *fused.keys(), *fused.values(), *plain.keys(), *plain.values()});
      EXPECT_TRUE(bitwiseEqual(got, want));
      // Heads side by side: [B, L, Hq · Dv].
      auto wantMerged =
          mx::reshape(mx::transpose(want, {0, 2, 1, 3}), {want.shape(0), want.shape(2), -1});
      EXPECT_TRUE(bitwiseEqual(side, wantMerged));
      EXPECT_TRUE(bitwiseEqual(*merged.keys(), *plain.keys()));
      EXPECT_EQ(fused.offset(), plain.offset());
      EXPECT_EQ(fused.capacity(), plain.capacity());
      // Whole buffers, filler rows included.
      EXPECT_TRUE(bitwiseEqual(*fused.keys(), *plain.keys()));
      EXPECT_TRUE(bitwiseEqual(*fused.values(), *plain.values()));
    }
  }
}

// The output projection run in the attention's node: bitwise the merged heads through the
// layer's own forward, for float, half and quantized layers (with a bias), decode steps and a
// few rows at once; the cache's buffers still written in place. With heads of 64 values a
// quantized layer takes them rounded as they are written (4-bit groups of 32 and 64, 8-bit).
// Caches and dtypes the node does not take decline without storing anything.
TEST(AppendAttention, TheOutputProjectionInTheSameNode) {
  for (int width : {32, 64}) {
    SCOPED_TRACE("heads of " + std::to_string(width));
    const Shapes s{1, 4, 2, width, mx::float32};
    const int K = s.queryHeads * s.width;
    auto source = std::make_shared<nn::Linear>(normal({48, K}, mx::float32, 301),
                                               normal({48}, mx::float32, 302));
    struct Case {
      std::string name;
      std::shared_ptr<nn::Linear> layer;
      bool quantized;
    };
    const std::vector<Case> table = {
        // A float layer's bias only on one row (more rows go through MLX's addmm in the layer).
        {"float32 with a bias", source, false},
        {"float16",
         std::make_shared<nn::Linear>(mx::astype(source->weight, mx::float16), std::nullopt),
         false},
        {"4-bit with a bias", std::make_shared<nn::QuantizedLinear>(*source, 32, 4), true},
        {"4-bit, groups of 64", std::make_shared<nn::QuantizedLinear>(*source, 64, 4), true},
        {"8-bit", std::make_shared<nn::QuantizedLinear>(*source, 64, 8), true},
    };
    for (const auto& c : table) {
      SCOPED_TRACE(c.name);
      KVCacheSimple fused, separate;
      int seed = 400, keys = 0;
      const void* keyData = nullptr;
      // Then a long prompt: the decode steps after it split their keys over the pool.
      for (int tokens : {7, 1, 1, 3, 1, 1, 120, 1, 1}) {
        keys += tokens;
        auto step = makeStep(s, tokens, seed, false, keys);
        seed += 3;
        auto product = nn::LayerProduct::of(*c.layer, K, static_cast<std::size_t>(tokens));
        // Quantized layers run here only on our kernels.
        const bool declines = tokens > 8 || (c.quantized ? !nn::quantizedKernelsReadHalfScales()
                                                         : c.layer->bias.has_value() && tokens > 1);
        ASSERT_EQ(product.has_value(), !declines) << "after " << keys << " keys";
        if (!product) {
          for (auto* cache : {&fused, &separate})
            mx::eval((*c.layer)(attentionWithCacheUpdateMergingHeads(step.q, step.k, step.v, cache,
                                                                     0.125f, step.mask)));
          continue;
        }
        auto got = attentionWithCacheUpdateProjected(step.q, step.k, step.v, &fused, 0.125f,
                                                     step.mask, std::nullopt, *product);
        ASSERT_TRUE(got.has_value());
        ASSERT_STREQ(got->primitive().name(), "AppendAttention");
        // The layer's arrays are graph inputs only until they are evaluated (the first step).
        bool weightInGraph = false;
        for (const auto& in : got->inputs()) weightInGraph |= in.id() == c.layer->weight.id();
        EXPECT_EQ(weightInGraph, !c.layer->weight.is_available()) << "after " << keys << " keys";
        auto want = (*c.layer)(attentionWithCacheUpdateMergingHeads(step.q, step.k, step.v,
                                                                    &separate, 0.125f, step.mask));
        mx::eval({*got, want, *fused.keys(), *separate.keys()});
        EXPECT_TRUE(bitwiseEqual(*got, want)) << "after " << keys << " keys";
        EXPECT_TRUE(bitwiseEqual(*fused.keys(), *separate.keys()));
        EXPECT_EQ(fused.offset(), separate.offset());
        if (keys == 9) keyData = fused.keys()->data<void>();
        if (keys > 9 && keys < 20) {
          EXPECT_EQ(fused.keys()->data<void>(), keyData);
        }
      }
    }
    auto product = nn::LayerProduct::of(*source, K, 1);
    ASSERT_TRUE(product.has_value());
    auto step = makeStep(s, 1, 500, false, 1);
    EXPECT_FALSE(attentionWithCacheUpdateProjected(step.q, step.k, step.v, nullptr, 0.125f,
                                                   step.mask, std::nullopt, *product));
    KVCacheSimple half;
    auto bf = makeStep({1, 4, 2, 32, mx::bfloat16}, 1, 510, false, 1);
    EXPECT_FALSE(attentionWithCacheUpdateProjected(bf.q, bf.k, bf.v, &half, 0.125f, bf.mask,
                                                   std::nullopt, *product));
    EXPECT_EQ(half.offset(), 0);
  }
}

// A buffer nobody else holds takes the next rows in place; a held state (a saved prompt
// cache, a copy) keeps its values while the cache goes on.
TEST(AppendAttention, WritesInPlaceUnlessTheStateIsHeld) {
  const Shapes s{1, 4, 2, 64, mx::float32};
  KVCacheSimple cache, plain;
  int seed = 200, keys = 0;
  auto advance = [&](int tokens) {
    keys += tokens;
    auto step = makeStep(s, tokens, seed, false, keys);
    seed += 3;
    auto got = attentionWithCacheUpdate(step.q, step.k, step.v, &cache, 0.125f, step.mask);
    auto want = updateThenAttend(plain, step, 0.125f, std::nullopt);
    mx::eval({got, want, *cache.keys(), *cache.values(), *plain.keys(), *plain.values()});
    EXPECT_TRUE(bitwiseEqual(got, want));
  };
  advance(20);
  advance(1);
  const void* keyData = cache.keys()->data<void>();
  const void* valueData = cache.values()->data<void>();
  advance(1);
  advance(1);
  EXPECT_EQ(cache.keys()->data<void>(), keyData);
  EXPECT_EQ(cache.values()->data<void>(), valueData);

  // Held: the sliced state, the whole buffers (a full cache) and a copy of the cache.
  auto saved = cache.state();
  mx::eval(saved);
  const auto savedKeys = hostCopy(saved[0]), savedValues = hostCopy(saved[1]);
  auto copied = cache.copy();
  const int copiedOffset = copied->offset();
  // Trimmed, the next rows land on rows the held state still shows.
  EXPECT_EQ(cache.trim(2), 2);
  EXPECT_EQ(plain.trim(2), 2);
  keys -= 2;
  advance(1);
  advance(2);
  EXPECT_EQ(hostCopy(saved[0]), savedKeys);
  EXPECT_EQ(hostCopy(saved[1]), savedValues);
  EXPECT_EQ(copied->offset(), copiedOffset);
  EXPECT_EQ(hostCopy(copied->state()[0]), savedKeys);

  while (keys < 256) advance(1);
  ASSERT_EQ(cache.offset(), cache.capacity());  // state() is now the buffers themselves
  auto whole = cache.state();
  const auto wholeKeys = hostCopy(whole[0]);
  advance(1);  // grows past the full buffer
  advance(1);
  EXPECT_EQ(hostCopy(whole[0]), wholeKeys);
  EXPECT_EQ(hostCopy(mx::slice(*cache.keys(), {0, 0, 0, 0}, {1, 2, 256, 64})), wholeKeys);
}

// Cases the kernel does not take fall back to update-then-attend with the same result.
TEST(AppendAttention, UnsupportedCasesTakeTheUsualRoute) {
  // Queries in float32 over a bfloat16 cache: the kernel wants one dtype.
  const Shapes s{1, 2, 1, 32, mx::bfloat16};
  KVCacheSimple cache, plain;
  auto step = makeStep(s, 3, 300, false, 3);
  auto q = mx::astype(step.q, mx::float32);
  EXPECT_FALSE(nn::appendAttentionKernelSupports(q, mx::zeros({1, 1, 256, 32}, mx::bfloat16),
                                                 mx::zeros({1, 1, 256, 32}, mx::bfloat16), step.k,
                                                 step.v, 0, std::nullopt, std::nullopt));
  auto got = attentionWithCacheUpdate(q, step.k, step.v, &cache, 0.5f, step.mask);
  auto [k, v] = plain.update(step.k, step.v);
  auto want = fusedAttention(q, k, v, 0.5f, step.mask);
  EXPECT_TRUE(bitwiseEqual(got, want));
  EXPECT_EQ(cache.offset(), 3);
  // The merged form of the usual route.
  KVCacheSimple mergedCache;
  auto merged =
      attentionWithCacheUpdateMergingHeads(q, step.k, step.v, &mergedCache, 0.5f, step.mask);
  EXPECT_TRUE(bitwiseEqual(merged, mx::reshape(mx::transpose(want, {0, 2, 1, 3}), {1, 3, -1})));
  EXPECT_TRUE(bitwiseEqual(cache.state()[0], plain.state()[0]));
  // Rows that would not fit the buffers are refused.
  auto buffer = mx::zeros({1, 1, 4, 32}, mx::float32);
  auto rows = mx::zeros({1, 1, 2, 32}, mx::float32);
  auto queries = mx::zeros({1, 2, 2, 32}, mx::float32);
  EXPECT_TRUE(nn::appendAttentionKernelSupports(queries, buffer, buffer, rows, rows, 2,
                                                std::nullopt, std::nullopt));
  EXPECT_FALSE(nn::appendAttentionKernelSupports(queries, buffer, buffer, rows, rows, 3,
                                                 std::nullopt, std::nullopt));
  EXPECT_THROW(nn::appendAttentionKernel(queries, buffer, buffer, rows, rows, 3, 1.0f, false),
               std::invalid_argument);
}

}  // namespace
}  // namespace corlith
