// The variance-normalized cache restored from a run with other element types.
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "runtime/cache/attention_mask_mode.h"
#include "runtime/cache/attention_with_cache_update.h"
#include "runtime/cache/kv_cache_error.h"
#include "runtime/cache/prompt/cache_restoration.h"
#include "runtime/cache/varnorm/variance_normalized_kv_cache.h"

namespace corlith {
namespace {

namespace mx = mlx::core;

// Values are drawn in float32 and cast afterwards, so one seed gives the same numbers, up to
// rounding, in each element type. The explicit key keeps the draw independent of global random
// state.
mx::array randn(mx::Shape shape, uint64_t seed, mx::Dtype type = mx::float32) {
  return mx::astype(mx::random::normal(shape, mx::float32, 0.0f, 1.0f, mx::random::key(seed)),
                    type);
}

// A float16 cache of 40 tokens goes through its saved state, then meets float32 input.
TEST(VarianceNormalizedRestore, OtherElementTypeIsAnError) {
  VarianceNormalizedKVCache saved(32, 4, 4, 2);
  saved.update(randn({1, 2, 40, 64}, 1, mx::float16), randn({1, 2, 40, 64}, 2, mx::float16));
  auto restored =
      restoreCacheFromMetaState("VarianceNormalizedKVCache", saved.state(), saved.metaState());
  ASSERT_EQ(restored->offset(), 40);
  auto q = randn({1, 2, 1, 64}, 3), k = randn({1, 2, 1, 64}, 4), v = randn({1, 2, 1, 64}, 5);
  try {
    // These arrays use the helper's float32 default. Evaluation sits inside the try block too, so
    // an error raised only then is also caught.
    mx::eval(attentionWithCacheUpdate(q, k, v, restored.get(), 0.125f, AttentionMaskMode::none()));
    ADD_FAILURE() << "float32 keys went into a float16 cache";
  } catch (const KVCacheError& e) {
    EXPECT_EQ(e.message(),
              "VarianceNormalizedKVCache holds float16 keys and float16 values; this model gives "
              "float32 and float32.");
  }
  EXPECT_EQ(restored->offset(), 40);  // nothing was taken
  // The types it was saved with still go in.
  auto [rk, rv] = restored->update(mx::astype(k, mx::float16), mx::astype(v, mx::float16));
  // 40 restored tokens plus this one, counted on axis 2.
  EXPECT_EQ(rk.shape(2), 41);
}

}  // namespace
}  // namespace corlith
