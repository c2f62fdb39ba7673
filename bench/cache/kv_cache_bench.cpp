// Decode-step attention time and cache bytes for the cache kinds, side by side.
//   kv_cache_bench [tokens...]   (default 4096 16384); 32 query heads over 8 KV heads, D 128.
#include <mlx/mlx.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/cache/attention_with_cache_update.h"
#include "runtime/cache/kv_cache_simple.h"
#include "runtime/cache/quantized_kv_cache.h"
#include "runtime/cache/turboquant/turbo_quant_kv_cache.h"
#include "runtime/cache/varnorm/variance_normalized_kv_cache.h"
#include "tools/program_options.h"

namespace mx = mlx::core;
using namespace corlith;

namespace {

// Measures each cache kind in the same way: run builds a prefilled cache through a factory, feeds
// it kSteps single-token attention steps, and prints the mean step time and the size given by a
// per-kind byte counter. main draws one key and value prompt per token count and shares it among
// the factories, so the rows of the table differ by cache kind and not by data. Building and
// prefilling stay outside the timed part.
constexpr int kHq = 32, kHkv = 8, kDim = 128, kSteps = 5;

mx::array randn(mx::Shape s, uint64_t seed) {
  return mx::random::normal(s, mx::float32, 0.0f, 1.0f, mx::random::key(seed));
}

// Sums element count times element size. For 4096 tokens, float32 keys of shape [1, 8, 4096, 128]
// take 16 MiB, so keys and values together take 32 MiB before any spare capacity.
int64_t bytesOf(const std::vector<mx::array>& arrays) {
  int64_t n = 0;
  for (const auto& a : arrays) n += static_cast<int64_t>(a.nbytes());
  return n;
}

// bytes must suit the cache that make returns, since one of the callers' counters casts to a
// concrete type without a check.
void run(const std::string& name, int tokens, const std::function<std::shared_ptr<KVCache>()>& make,
         const std::function<int64_t(const KVCache&)>& bytes) {
  auto cache = make();
  // Finishes the lazy prefill and compression now, so that the first step does not carry their
  // cost.
  mx::eval(cache->innerState());
  double total = 0;
  for (int i = 0; i < kSteps; ++i) {
    // The seeds depend only on the step, so each cache kind gets the same queries, keys and
    // values.
    auto q = randn({1, kHq, 1, kDim}, 100 + i);
    auto k = randn({1, kHkv, 1, kDim}, 200 + i), v = randn({1, kHkv, 1, kDim}, 300 + i);
    mx::eval({q, k, v});
    auto start = std::chrono::steady_clock::now();
    auto out = attentionWithCacheUpdate(q, k, v, cache.get(), 0.088f, AttentionMaskMode::none());
    mx::eval(out);
    // Step 0 runs but is not counted, as it can include one-time setup; the mean below therefore
    // divides by kSteps - 1, which is 4.
    if (i > 0)
      total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                   .count();
  }
  // The size is read after the loop, when the cache has also been given the kSteps decoded tokens.
  std::printf("%-22s %7d %12.2f %14.2f\n", name.c_str(), tokens, total / (kSteps - 1),
              bytes(*cache) / (1024.0 * 1024.0));
}

constexpr const char* kUsage = R"(usage: kv_cache_bench [tokens...]   (default 4096 16384)

Decode-step attention time and cache bytes for each cache kind (32 query heads over 8 KV heads,
head size 128).
)";
}  // namespace

int main(int argc, char** argv) {
  if (auto status = corlith::tools::answerHelpOrVersion(argc, argv, "kv_cache_bench", kUsage))
    return *status;
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {4096, 16384};
  std::printf("%-22s %7s %12s %14s\n", "cache", "tokens", "step ms", "cache MiB");
  for (int t : sizes) {
    auto keys = randn({1, kHkv, t, kDim}, 1), values = randn({1, kHkv, t, kDim}, 2);
    mx::eval({keys, values});
    auto simple = [&] {
      auto c = std::make_shared<KVCacheSimple>();
      c->update(keys, values);
      return c;
    };
    run("simple (float32)", t, simple, [](const KVCache& c) { return bytesOf(c.innerState()); });
    // Starts from a freshly filled float cache and converts it, so the quantized row holds the
    // same prompt as the simple one.
    run(
        "affine 4-bit", t, [&] { return std::shared_ptr<KVCache>(simple()->toQuantized(64, 4)); },
        [](const KVCache& c) { return bytesOf(c.innerState()); });
    run(
        "TurboQuant 3-bit", t,
        [&] {
          auto c = std::make_shared<TurboQuantKVCache>(3, 3, 3, 42, 64);
          c->update(keys, values);
          c->compressRawCache();
          return c;
        },
        [](const KVCache& c) { return static_cast<const TurboQuantKVCache&>(c).memoryBytes(); });
    run(
        "variance-normalized 4/2", t,
        [&] {
          auto c = std::make_shared<VarianceNormalizedKVCache>(128, 4, 2, 8);
          c->append(keys, values);
          return c;
        },
        [](const KVCache& c) { return bytesOf(c.state()); });
  }
  return 0;
}
