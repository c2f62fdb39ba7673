// Time to compress a prompt's keys and values into the TurboQuant and variance-normalized
// caches (the prefill side; kv_cache_bench times the decode step).
//   cache_compression_bench [tokens...]   (default 4096 16384); 8 KV heads, D 128.
#include <mlx/mlx.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "runtime/cache/turboquant/turbo_quant_kv_cache.h"
#include "runtime/cache/varnorm/variance_normalized_kv_cache.h"
#include "tools/program_options.h"

namespace mx = mlx::core;
using namespace corlith;

namespace {

// For each token count, draws one fixed-seed pair of key and value arrays, evaluates it, and times
// how long each cache takes to absorb it. bestMs runs a closure kRuns times and keeps the fastest
// run. Each closure builds a new cache, so no run starts from one already filled, and ends in
// mx::eval, because MLX is lazy and the clock would otherwise stop before the compression had run.
constexpr int kHkv = 8, kDim = 128, kRuns = 3;

// There is no warm-up run: taking the minimum drops one-time costs of the first run when a later
// one is faster. The start value only has to exceed any real time.
double bestMs(const std::function<void()>& work) {
  double best = 1e300;
  for (int i = 0; i < kRuns; ++i) {
    auto start = std::chrono::steady_clock::now();
    work();
    best = std::min(
        best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                  .count());
  }
  return best;
}

constexpr const char* kUsage = R"(usage: cache_compression_bench [tokens...]   (default 4096 16384)

Time to compress a prompt's keys and values into the TurboQuant and variance-normalized caches
(8 KV heads, head size 128).
)";
}  // namespace

int main(int argc, char** argv) {
  if (auto status =
          corlith::tools::answerHelpOrVersion(argc, argv, "cache_compression_bench", kUsage))
    return *status;
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {4096, 16384};
  std::printf("%-24s %7s %12s\n", "cache", "tokens", "compress ms");
  for (int t : sizes) {
    auto keys = mx::random::normal({1, kHkv, t, kDim}, mx::float32, 0.0f, 1.0f, mx::random::key(1));
    auto values =
        mx::random::normal({1, kHkv, t, kDim}, mx::float32, 0.0f, 1.0f, mx::random::key(2));
    // Evaluated before timing, or the first closure would also pay for drawing the random numbers.
    mx::eval({keys, values});
    double turbo = bestMs([&] {
      TurboQuantKVCache c(3, 3, 3, 42, 64);
      c.update(keys, values);
      // The codec's work is requested here explicitly, after update has handed over the whole
      // prompt, so it falls inside the timed run.
      c.compressRawCache();
      mx::eval(c.innerState());
    });
    std::printf("%-24s %7d %12.1f\n", "TurboQuant 3-bit", t, turbo);
    double varnorm = bestMs([&] {
      VarianceNormalizedKVCache c(128, 4, 2, 8);
      c.append(keys, values);
      mx::eval(c.state());
    });
    std::printf("%-24s %7d %12.1f\n", "variance-normalized 4/2", t, varnorm);
  }
  return 0;
}
