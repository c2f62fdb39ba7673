// Compressed attention against dense softmax attention over the keys and values decoded from
// the cache's own codes.
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "runtime/cache/attention_with_cache_update.h"
#include "runtime/cache/kv_cache_simple.h"
#include "runtime/cache/turboquant/turbo_quant_kv_cache.h"
#include "runtime/nn/turbo_quant_kernel_ops.h"
#include "turbo_test_support.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using namespace turbo_test;

// One row of the route table. A keyBits of 0 keeps the keys raw and 8 stores them
// affine-quantized; the smaller widths use codebook codes. The cache holds prefill tokens before
// the call, and l is the number of tokens in the query and in the new keys and values.
struct Case {
  const char* name;
  int keyBits, valueBits, dim, hq, hkv, prefill, l;
  enum { none, causal, boolArray, additive } mask;
  std::string expectedKernelPrefix;
};

class CompressedAttention : public ::testing::TestWithParam<Case> {};

// Fills the cache in its raw phase, makes one compressed call, then rebuilds the answer densely
// from what the cache stored. Because the reference uses the decoded codes and not the original
// inputs, quantization loss cancels out and the tolerance covers only the attention arithmetic.
TEST_P(CompressedAttention, EqualsDenseAttentionOverDecodedCache) {
  const Case c = GetParam();
  const int b = 1;
  TurboQuantKVCache cache(std::max(c.keyBits, c.valueBits), c.keyBits, c.valueBits, 42, 64);
  cache.update(randn({b, c.hkv, c.prefill, c.dim}, 1), randn({b, c.hkv, c.prefill, c.dim}, 2));
  auto q = randn({b, c.hq, c.l, c.dim}, 3);
  auto k = randn({b, c.hkv, c.l, c.dim}, 4);
  auto v = randn({b, c.hkv, c.l, c.dim}, 5);
  // compressedAttention appends k and v itself, so masks must span the old and new tokens
  // together: 60 prefilled plus 1 new gives 61.
  const int t = c.prefill + c.l;
  const float scale = 1.0f / std::sqrt(static_cast<float>(c.dim));

  AttentionMaskMode mode = AttentionMaskMode::none();
  std::optional<mx::array> refMask;
  if (c.mask == Case::causal) {
    mode = AttentionMaskMode::causal();
    refMask = causalMask(c.l, t);
  } else if (c.mask == Case::boolArray) {
    // Every third key hidden.
    auto m = mx::not_equal(mx::remainder(mx::arange(t), mx::array(3)), mx::array(0));
    // True means visible, so keys 0, 3, 6 and so on are hidden, in the same way for each of the l
    // query rows.
    refMask = mx::broadcast_to(mx::reshape(m, {1, 1, 1, t}), {1, 1, c.l, t});
    mode = AttentionMaskMode::array(*refMask);
  } else if (c.mask == Case::additive) {
    // Each key gets its own bias, -0.01 times its position, so a mask applied at the wrong
    // position changes the result. With 42 keys the last one gets -0.41.
    refMask = mx::multiply(mx::astype(mx::reshape(mx::arange(t), {1, 1, 1, t}), mx::float32),
                           mx::array(-0.01f));
    mode = AttentionMaskMode::array(*refMask);
  }

  // Tracing has to start before the call, and it stops only after the recorded names have been
  // read.
  TurboQuantKernelOps::startDispatchTrace();
  auto out = cache.compressedAttention(q, k, v, scale, mode);
  // MLX arrays are lazy, so this runs the graph before the cache and the trace are inspected.
  mx::eval(out);
  EXPECT_TRUE(cache.isCompressed());
  EXPECT_EQ(cache.offset(), t);
  auto [kd, vd] = decodedKV(cache);
  auto expected = denseAttention(q, kd, vd, scale, refMask);
  EXPECT_EQ(out.shape(), (mx::Shape{b, c.hq, c.l, c.dim}));
  EXPECT_LT(maxAbsDiff(out, expected), 1e-4f) << c.name;
  bool sawKernel = false;
  // rfind with position 0 matches only at the start of the name. One matching dispatch is enough,
  // since a route may run several kernels.
  for (const auto& name : TurboQuantKernelOps::dispatchTrace())
    sawKernel |= name.rfind(c.expectedKernelPrefix, 0) == 0;
  TurboQuantKernelOps::stopDispatchTrace();
  EXPECT_TRUE(sawKernel) << c.name << " expected " << c.expectedKernelPrefix;
}

// The rows pair an input shape with the kernel it must reach. Codebook keys with a causal chunk
// stay on a flash kernel, while raw or affine keys with a causal chunk are expected to reach
// turbo_value. Array masks and an unmasked chunk leave the flash kernels too. Changing a width,
// dim or token count can move a row to another route, so its prefix must be changed with it.
INSTANTIATE_TEST_SUITE_P(
    Routes, CompressedAttention,
    ::testing::Values(
        Case{"single pass", 3, 3, 128, 4, 2, 60, 1, Case::none, "turbo_flash_single_3_3_128_true"},
        Case{"two pass", 3, 3, 128, 8, 2, 300, 1, Case::causal, "turbo_flash_p1_nr0_3_3_128_2"},
        Case{"two pass one row", 4, 2, 64, 2, 2, 200, 1, Case::none, "turbo_flash_p1_4_2_64"},
        Case{"dense rotation", 3, 4, 96, 4, 1, 150, 1, Case::none, "turbo_flash_p1_nr0_3_4_96_2"},
        Case{"causal chunk", 3, 3, 128, 8, 2, 100, 6, Case::causal,
             "turbo_flash_p1_nr0_causal_3_3_128_2"},
        Case{"causal chunk odd", 2, 3, 64, 3, 1, 70, 3, Case::causal,
             "turbo_flash_p1_causal_2_3_64"},
        Case{"score route", 4, 4, 64, 4, 2, 80, 4, Case::none, "turbo_score_4_64"},
        Case{"bool mask", 3, 3, 128, 2, 2, 90, 1, Case::boolArray, "turbo_value_3_128"},
        Case{"additive mask", 3, 3, 64, 4, 2, 40, 2, Case::additive, "turbo_score_3_64"},
        Case{"raw keys decode", 0, 3, 128, 8, 2, 130, 1, Case::none,
             "turbo_flash_p1_rawk_3_128_float32"},
        Case{"raw keys causal", 0, 4, 64, 4, 2, 50, 4, Case::causal, "turbo_value_4_64"},
        Case{"affine keys decode", 8, 3, 128, 8, 2, 130, 1, Case::causal,
             "turbo_flash_p1_affk_3_128_64_float32_float32"},
        Case{"affine keys chunk", 8, 2, 64, 8, 2, 50, 3, Case::causal, "turbo_value_2_64"}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in parameterized test names, so
      // the spaces are replaced.
      std::string n = info.param.name;
      for (auto& ch : n)
        if (ch == ' ') ch = '_';
      return n;
    });

// Uneven key coordinates make the cache calibrate, and the resulting scale must be saved with the
// codes, because the keys cannot be decoded correctly without it.
TEST(CompressedAttention, CalibratedKeysKeepTheirScaleInState) {
  const int dim = 64, hkv = 2, prefill = 64;
  // Uses the same dim, key width and seed as the cache below, so the spread is laid out along the
  // axes of the rotation that the cache applies.
  auto codec = TurboQuantKVCache::getOrCreateCodec(dim, 3, 42);
  // Rotated coordinates with very different spreads, mapped back to the model space.
  auto spread = mx::reshape(mx::linspace(0.2f, 3.0f, dim), {1, 1, 1, dim});
  auto rotated = mx::multiply(randn({1, hkv, prefill, dim}, 8), spread);
  auto keys = mx::matmul(rotated, codec->rotation());
  TurboQuantKVCache cache(3, 3, 3, 42, 64);
  cache.update(keys, randn({1, hkv, prefill, dim}, 9));
  auto q = randn({1, 4, 1, dim}, 10);
  auto out = cache.compressedAttention(q, randn({1, hkv, 1, dim}, 11), randn({1, hkv, 1, dim}, 12),
                                       0.125f, AttentionMaskMode::none());
  ASSERT_TRUE(cache.keyCalibScale().has_value());
  auto state = cache.state();
  // Codes and norms for keys and for values make four arrays; the fifth is the key scale, with one
  // entry per dimension. Only the keys are decoded with it.
  ASSERT_EQ(state.size(), 5u);
  EXPECT_EQ(state[4].shape(), (mx::Shape{dim}));
  auto kd = decode(state[0], state[1], *cache.keyCodec(), state[4]);
  auto vd = decode(state[2], state[3], *cache.valueCodec());
  EXPECT_LT(maxAbsDiff(out, denseAttention(q, kd, vd, 0.125f, std::nullopt)), 1e-4f);
}

TEST(CompressedAttention, BrainFloatQueriesGiveBrainFloatOutput) {
  auto bf = [](const mx::array& a) { return mx::astype(a, mx::bfloat16); };
  for (int keyBits : {3, 0, 8})
    for (auto mode : {AttentionMaskMode::none(), AttentionMaskMode::causal()}) {
      TurboQuantKVCache cache(std::max(keyBits, 3), keyBits, 3, 42, 64);
      cache.update(bf(randn({1, 2, 20, 64}, 1)), bf(randn({1, 2, 20, 64}, 2)));
      // Both lengths run on the same cache: the single token compresses the 20 raw tokens, then
      // the chunk of 3 is added to compressed storage.
      for (int l : {1, 3}) {
        auto out =
            cache.compressedAttention(bf(randn({1, 4, l, 64}, 3)), bf(randn({1, 2, l, 64}, 4)),
                                      bf(randn({1, 2, l, 64}, 5)), 0.125f, mode);
        mx::eval(out);
        EXPECT_EQ(out.dtype(), mx::bfloat16) << keyBits;
        EXPECT_EQ(out.shape(), (mx::Shape{1, 4, l, 64}));
      }
    }
}

TEST(AttentionRouting, TurboQuantCachesTakeTheCompressedRouteForDecodingSteps) {
  auto cache = std::make_shared<TurboQuantKVCache>(3, 3, 3, 42, 64);
  EXPECT_FALSE(usesPlainAttentionCacheRoute(*cache));
  EXPECT_TRUE(usesPlainAttentionCacheRoute(KVCacheSimple()));
  // Five tokens in the raw phase: fused attention over the raw buffers.
  auto q5 = randn({1, 2, 5, 64}, 1), k5 = randn({1, 2, 5, 64}, 2), v5 = randn({1, 2, 5, 64}, 3);
  auto raw = attentionWithCacheUpdate(q5, k5, v5, cache.get(), 0.125f, AttentionMaskMode::causal());
  // A multi-token chunk does not start compression, so the result must match plain fused
  // attention.
  EXPECT_FALSE(cache->isCompressed());
  EXPECT_LT(maxAbsDiff(raw, fusedAttention(q5, k5, v5, 0.125f, AttentionMaskMode::causal())),
            1e-6f);
  // One token: compression, then the flash route.
  auto q1 = randn({1, 2, 1, 64}, 4);
  attentionWithCacheUpdate(q1, randn({1, 2, 1, 64}, 5), randn({1, 2, 1, 64}, 6), cache.get(),
                           0.125f, AttentionMaskMode::none());
  EXPECT_TRUE(cache->isCompressed());
  EXPECT_EQ(cache->offset(), 6);
  // Once compressed, chunks stay compressed too.
  attentionWithCacheUpdate(q5, k5, v5, cache.get(), 0.125f, AttentionMaskMode::causal());
  // The chunk length that stayed raw earlier is now encoded: 6 tokens plus 5 gives 11.
  EXPECT_EQ(cache->offset(), 11);
  // Four arrays means that no calibration scale was stored for this short cache.
  EXPECT_EQ(cache->state().size(), 4u);
}

}  // namespace
}  // namespace corlith
