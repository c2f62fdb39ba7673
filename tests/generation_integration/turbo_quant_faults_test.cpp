// TurboQuant caches on routes that used to go wrong: first tokens through the compressed route
// followed by a long multi-token chunk, and the per-thread kernel trace over a long generation.
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "cache_turbo/turbo_test_support.h"
#include "runtime/cache/attention_mask_mode.h"
#include "runtime/cache/attention_with_cache_update.h"
#include "runtime/cache/turboquant/turbo_quant_kv_cache.h"
#include "runtime/nn/turbo_quant_kernel_ops.h"

namespace corlith::turbo_faults_test {
namespace {

namespace mx = mlx::core;
using namespace turbo_test;

TEST(TurboQuantFirstTokensCompressed, ThenALongChunkAttendsOverEveryToken) {
  const int hq = 4, hkv = 2, dim = 64, chunk = 300;
  for (int keyBits : {4, 0, 8}) {
    SCOPED_TRACE(keyBits);
    TurboQuantKVCache cache(4, keyBits, 4, 7, 64);
    const float scale = 0.125f;
    // One token through the compressed route on a fresh cache.
    auto first = attentionWithCacheUpdate(randn({1, hq, 1, dim}, 1), randn({1, hkv, 1, dim}, 2),
                                          randn({1, hkv, 1, dim}, 3), &cache, scale,
                                          AttentionMaskMode::none());
    mx::eval(first);
    EXPECT_TRUE(cache.isCompressed());
    // Then a chunk longer than one 256-token growth step.
    auto q = randn({1, hq, chunk, dim}, 4);
    auto out =
        attentionWithCacheUpdate(q, randn({1, hkv, chunk, dim}, 5), randn({1, hkv, chunk, dim}, 6),
                                 &cache, scale, AttentionMaskMode::causal());
    mx::eval(out);
    ASSERT_EQ(cache.offset(), chunk + 1);
    auto [k, v] = decodedKV(cache);
    ASSERT_EQ(k.shape(2), chunk + 1);
    // Query i sees the first token and chunk tokens 0 ..= i.
    auto expected = denseAttention(q, k, v, scale, causalMask(chunk, chunk + 1));
    EXPECT_LT(maxAbsDiff(out, expected), 1e-3f);
  }
}

TEST(TurboQuantDispatchTrace, LongGenerationKeepsNothingUnlessATestTurnsItOn) {
  const int hq = 2, hkv = 1, dim = 64;
  TurboQuantKVCache cache(4, 4, 4, 11, 64);
  mx::eval(attentionWithCacheUpdate(randn({1, hq, 16, dim}, 1), randn({1, hkv, 16, dim}, 2),
                                    randn({1, hkv, 16, dim}, 3), &cache, 0.125f,
                                    AttentionMaskMode::causal()));
  auto q = randn({1, hq, 1, dim}, 4), k = randn({1, hkv, 1, dim}, 5),
       v = randn({1, hkv, 1, dim}, 6);
  for (int step = 0; step < 2000; ++step) {
    auto out = attentionWithCacheUpdate(q, k, v, &cache, 0.125f, AttentionMaskMode::none());
    if (step % 64 == 0) mx::eval(out);
  }
  mx::synchronize();
  EXPECT_EQ(cache.offset(), 2016);
  EXPECT_TRUE(TurboQuantKernelOps::dispatchTrace().empty());

  TurboQuantKernelOps::startDispatchTrace();
  mx::eval(attentionWithCacheUpdate(q, k, v, &cache, 0.125f, AttentionMaskMode::none()));
  EXPECT_FALSE(TurboQuantKernelOps::dispatchTrace().empty());
  TurboQuantKernelOps::stopDispatchTrace();
  EXPECT_TRUE(TurboQuantKernelOps::dispatchTrace().empty());
}

}  // namespace
}  // namespace corlith::turbo_faults_test
