// Attention through the cache entry (our kernel over the caches' buffers in place) against the
// same cache kind updated alike and attended by MLX's composition.
#include <gtest/gtest.h>
#include <mlx/mlx.h>
#include <mlx/primitives.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <typeinfo>
#include <vector>

#include "runtime/cache/attention_with_cache_update.h"
#include "runtime/cache/chunked_kv_cache.h"
#include "runtime/cache/kv_cache_simple.h"
#include "runtime/cache/quantized_kv_cache.h"
#include "runtime/cache/rotating_kv_cache.h"
#include "runtime/nn/attention_kernel.h"
#include "step_test_support.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using step_test::normal;

// make is a factory because the test needs two separate caches of the same kind. window goes to
// makeMask, and sinks says whether attention also gets a per-head array.
struct CacheCase {
  std::string name;
  std::function<std::shared_ptr<KVCache>()> make;
  std::optional<int> window;
  bool sinks = false;
};

// The reference with the mask the model would pass.
mx::array referenceAttention(const mx::array& q, const mx::array& k, const mx::array& v,
                             float scale, const AttentionMaskMode& mask,
                             const std::optional<mx::array>& sinks) {
  // The causal flag is passed on as it is. Only the first mask array is used, and an empty list
  // leaves the mask unset.
  std::optional<mx::array> maskArray;
  if (!mask.masks().empty()) maskArray = mask.masks().front();
  return nn::attentionReference(q, k, v, scale, mask.isCausal(), maskArray, sinks);
}

// Two caches of a kind get identical keys and values: ours through attentionWithCacheUpdate, twin
// through its own update followed by the reference. Both keep their state between steps, so a
// wrong store in one step can also show in a later one.
TEST(AttentionCacheRoute, EveryCacheKindEqualsTheComposition) {
  const std::vector<CacheCase> cases = {
      {"simple", [] { return std::make_shared<KVCacheSimple>(); }, std::nullopt},
      {"simple with a window and sinks", [] { return std::make_shared<KVCacheSimple>(); }, 6, true},
      {"rotating past its size", [] { return std::make_shared<RotatingKVCache>(16, 0, 8); },
       std::nullopt},
      {"rotating with a kept prefix and a window",
       [] { return std::make_shared<RotatingKVCache>(16, 4, 8); }, 12, true},
      {"chunked", [] { return std::make_shared<ChunkedKVCache>(24); }, std::nullopt},
      {"quantized, 4 bits",
       [] { return std::make_shared<QuantizedKVCache>(32, 4, QuantizationMode::affine); },
       std::nullopt},
      {"quantized, 8 bits, window and sinks",
       [] { return std::make_shared<QuantizedKVCache>(64, 8, QuantizationMode::affine); }, 6, true},
  };
  const int queryHeads = 6, kvHeads = 2, width = 32;
  const float scale = 1.0f / std::sqrt(static_cast<float>(width));
  // The steps are 10 positions, 20 single ones, 5 together and 4 single ones: 39 in all, beyond
  // the 16 and 24 that the rotating and chunked caches are built with.
  std::vector<int> steps{10};
  for (int i = 0; i < 20; ++i) steps.push_back(1);
  steps.push_back(5);
  for (int i = 0; i < 4; ++i) steps.push_back(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ours = c.make();
    auto twin = c.make();
    std::optional<mx::array> sinks;
    if (c.sinks) sinks = normal({queryHeads}, 5);
    int seed = 1000;
    for (int n : steps) {
      auto q = normal({1, queryHeads, n, width}, seed++);
      auto k = normal({1, kvHeads, n, width}, seed++);
      auto v = normal({1, kvHeads, n, width}, seed++);
      // Both masks are made before the update, from the state ahead of these n positions, because
      // attentionWithCacheUpdate advances ours.
      auto mask = ours->makeMask(n, c.window, false);
      auto twinMask = twin->makeMask(n, c.window, false);
      auto got = attentionWithCacheUpdate(q, k, v, ours.get(), scale, mask, sinks);
      // The plain cache appends and attends in one node; the others attend what they return.
      if (nn::attentionKernelEnabled()) {
        // The name is read while got is still lazy, since evaluation detaches an array from its
        // primitive. typeid compares the exact dynamic type, so a class derived from KVCacheSimple
        // would not count as plain.
        EXPECT_STREQ(got.primitive().name(), typeid(*ours) == typeid(KVCacheSimple)
                                                 ? "AppendAttention"
                                                 : "ScaledDotProductAttention");
      }
      mx::array kk = k, vv = v;
      if (auto* quantized = dynamic_cast<QuantizedKVCache*>(twin.get())) {
        auto [qk, qv] = quantized->updateQuantized(k, v);
        // The twin's packed keys and values are expanded to floats before the reference attends
        // them. Both sides then carry the same quantization error, which is why the 1e-5 bound can
        // hold even at 4 bits.
        auto plain = [&](const QuantizedTriple& t) {
          return mx::dequantize(t.wq, t.scales, t.biases, quantized->groupSize(),
                                quantized->bits());
        };
        kk = plain(qk);
        vv = plain(qv);
      } else {
        std::tie(kk, vv) = twin->update(k, v);
      }
      auto want = referenceAttention(q, kk, vv, scale, twinMask, sinks);
      ASSERT_EQ(got.shape(), want.shape());
      EXPECT_LE(mx::max(mx::abs(got - want)).item<float>(), 1e-5f) << "offset " << twin->offset();
      // Trimming comes after the comparison and on both caches, so they enter the next step in the
      // same state.
      if (auto* chunked = dynamic_cast<ChunkedKVCache*>(ours.get())) {
        chunked->maybeTrimFront();
        dynamic_cast<ChunkedKVCache*>(twin.get())->maybeTrimFront();
      }
    }
    EXPECT_EQ(ours->offset(), twin->offset());
  }
}

}  // namespace
}  // namespace corlith
