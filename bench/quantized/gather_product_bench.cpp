// Times a prompt's expert product: T tokens each routed to `top` of E experts (random, distinct
// per token), sorted by expert as the mixture-of-experts layers sort a prompt, through our
// gathered quantized product, and prints the median and best times and GFLOP/s.
//   gather_product_bench [tokens=512] [experts=128] [top=8] [outputs=768] [inputs=2048]
//                        [bits=4] [group=64] [reps=10]
// Threads: CORLITH_THREADS.
#include <mlx/mlx.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <vector>

#include "runtime/layers/switch_glu.h"
#include "runtime/nn/quantized_matmul.h"
#include "runtime/nn/thread_pool.h"
#include "tools/program_options.h"

namespace mx = mlx::core;
using namespace corlith;

namespace {
constexpr const char* kUsage =
    R"(usage: gather_product_bench [tokens=512] [experts=128] [top=8] [outputs=768] [inputs=2048]
                            [bits=4] [group=64] [reps=10]

A prompt's mixture-of-experts product through the gathered quantized product: median and best
times and GFLOP/s. Threads: CORLITH_THREADS.
)";
}  // namespace

int main(int argc, char** argv) {
  if (auto status = corlith::tools::answerHelpOrVersion(argc, argv, "gather_product_bench", kUsage))
    return *status;
  auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
  const int T = arg(1, 512), E = arg(2, 128), top = std::min(arg(3, 8), arg(2, 128));
  const int N = arg(4, 768), K = arg(5, 2048), bits = arg(6, 4), group = arg(7, 64);
  const int reps = arg(8, 10);
  mx::random::seed(1);
  auto parts = mx::quantize(mx::random::normal({E, N, K}), group, bits);
  auto x = mx::random::normal({T, 1, 1, K});
  std::mt19937 rng(7);
  std::vector<std::uint32_t> picks;
  std::vector<std::uint32_t> experts(E);
  std::iota(experts.begin(), experts.end(), 0u);
  for (int t = 0; t < T; ++t) {
    std::shuffle(experts.begin(), experts.end(), rng);
    picks.insert(picks.end(), experts.begin(), experts.begin() + top);
  }
  auto indices = mx::array(picks.data(), {T, top}, mx::uint32);
  auto sorted = layers::gatherSort(x, indices);
  mx::eval(parts);
  mx::eval({sorted.x, sorted.indices});
  std::vector<double> ms;
  for (int r = 0; r < reps + 1; ++r) {
    auto start = std::chrono::steady_clock::now();
    auto y = nn::gatherQuantizedMatmul(sorted.x, parts[0], parts[1], parts[2], std::nullopt,
                                       sorted.indices, true, group, bits, "affine", true);
    mx::eval(y);
    const double t =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (r > 0) ms.push_back(t);  // the first warms the pool and the allocator
  }
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  const double flops = 2.0 * T * top * static_cast<double>(N) * K;
  std::printf(
      "%d tokens, top %d of %d experts, [%d, %d] %d-bit group %d, %d threads: median %.2f ms"
      " (%.1f GFLOP/s), best %.2f ms\n",
      T, top, E, N, K, bits, group, nn::cpuThreadCount(), median, flops / (median * 1e6),
      ms.front());
  return 0;
}
