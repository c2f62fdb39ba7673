// Times the attention kernel on SmolLM2-like heads (9 query, 3 key/value heads, width 64):
// a decode step (one query) over caches of 100, 256, 512 and 4096 keys, and causal prefill chunks
// of 128 and 512 queries over 512 and 4096 keys, the keys held as the used rows of a larger
// buffer, as a KV cache holds them.
//   attention_bench [repeats] [float32|bfloat16|q4|q8] [decode]
// decode: only the one-query shapes.
// q4 and q8: keys and values affine-quantized (group 64) as a quantized KV cache holds them.
// Threads: CORLITH_THREADS.
#include <mlx/mlx.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "runtime/nn/attention_kernel.h"
#include "runtime/nn/thread_pool.h"
#include "tools/program_options.h"

namespace mx = mlx::core;
using namespace corlith;

namespace {

using Clock = std::chrono::steady_clock;

double loadAverage() {
  double a[1] = {0};
  return getloadavg(a, 1) == 1 ? a[0] : -1;
}

struct Shape {
  int queries, keys;
};

constexpr const char* kUsage =
    R"(usage: attention_bench [repeats=20] [float32|bfloat16|q4|q8] [decode]

Times the attention kernel on SmolLM2-like heads: decode steps over caches of 100 to 4096 keys
and causal prefill chunks of 128 and 512 queries. q4 and q8 quantize keys and values (group 64)
as a quantized KV cache holds them; decode times only the one-query shapes.
Threads: CORLITH_THREADS.
)";
}  // namespace

int main(int argc, char** argv) {
  if (auto status = corlith::tools::answerHelpOrVersion(argc, argv, "attention_bench", kUsage))
    return *status;
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const std::string mode = argc > 2 ? argv[2] : "float32";
  const mx::Dtype dtype = mode == "bfloat16" ? mx::bfloat16 : mx::float32;
  const int bits = mode == "q4" ? 4 : mode == "q8" ? 8 : 0;
  constexpr int queryHeads = 9, kvHeads = 3, width = 64, spare = 64;
  std::printf("load average %.2f, threads %d, %s\n", loadAverage(), nn::cpuThreadCount(),
              mode.c_str());
  const std::vector<Shape> shapes = {{1, 100},   {1, 256},    {1, 512},   {1, 4096},
                                     {128, 512}, {128, 4096}, {512, 512}, {512, 4096}};
  const bool decodeOnly = argc > 3 && std::string(argv[3]) == "decode";
  for (const auto& s : shapes) {
    if (decodeOnly && s.queries > 1) continue;
    auto normal = [&](mx::Shape shape, int seed) {
      return mx::astype(mx::random::normal(shape, mx::float32, 0.0, 1.0, mx::random::key(seed)),
                        dtype);
    };
    auto q = normal({1, queryHeads, s.queries, width}, 1);
    auto kBuffer = normal({1, kvHeads, s.keys + spare, width}, 2);
    auto vBuffer = normal({1, kvHeads, s.keys + spare, width}, 3);
    mx::eval({q, kBuffer, vBuffer});
    auto k = mx::slice(kBuffer, {0, 0, 0, 0}, {1, kvHeads, s.keys, width});
    auto v = mx::slice(vBuffer, {0, 0, 0, 0}, {1, kvHeads, s.keys, width});
    mx::eval({k, v});
    const float scale = 0.125f;
    const bool causal = s.queries > 1;
    std::optional<nn::QuantizedRows> kq, vq;
    if (bits > 0) {
      auto quantizeRows = [&](const mx::array& buffer) {
        auto parts = mx::quantize(buffer, 64, bits);
        mx::eval(parts);
        auto used = [&](const mx::array& x) {
          return mx::slice(x, {0, 0, 0, 0}, {1, kvHeads, s.keys, x.shape(3)});
        };
        return nn::QuantizedRows{used(parts[0]), used(parts[1]), used(parts[2])};
      };
      kq = quantizeRows(kBuffer);
      vq = quantizeRows(vBuffer);
    }
    auto once = [&] {
      if (bits > 0) {
        mx::eval(nn::quantizedAttentionKernel(q, *kq, *vq, 64, bits, scale, causal));
      } else {
        mx::eval(nn::attentionKernel(q, k, v, scale, causal));
      }
    };
    // More repeats for the cheap decode steps, so each figure spans some milliseconds.
    const int runs = s.queries == 1 ? repeats * 20 : repeats;
    for (int i = 0; i < std::max(2, runs / 10); ++i) once();
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
      auto t0 = Clock::now();
      once();
      t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(t.begin(), t.end());
    std::printf("L %4d  K %5d   median %9.1f us   best %9.1f us\n", s.queries, s.keys,
                t[t.size() / 2], t.front());
  }
  std::printf("load average %.2f\n", loadAverage());
  return 0;
}
