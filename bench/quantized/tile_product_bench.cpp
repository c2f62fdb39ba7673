// Products of prefill shapes: the pool's tiled product of float32 rows (read in place where it
// reads them so) against OpenBLAS's sgemm, and the products of the same shape with half weights
// and with 4- and 8-bit affine weights (group 64, half scales) as the layers run them (for 9-64
// rows on rounded activations, CORLITH_PROMPT_ACTIVATIONS choosing how, and again as "f" on the
// float route), best and
// median of `reps` alternating runs (the best is the figure least disturbed by a shared machine).
//   tile_product_bench [rows=128] [outputs=1536] [inputs=576] [reps=30] [cold=1] [path]
// cold: each run starts with the weights out of the caches (96 MiB read in between, untimed), as
// a layer's weights are in a forward pass; 0 leaves them where the last run left them.
// path: the float32 rows' tiled product on "scalar", "avx2" or "avx512" (the best by default).
// Threads: CORLITH_THREADS for the pool, OPENBLAS_NUM_THREADS for sgemm.
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "runtime/nn/byte_activations.h"
#include "runtime/nn/half_weight_kernels.h"
#include "runtime/nn/quantized_kernels.h"
#include "runtime/nn/thread_pool.h"
#include "runtime/nn/tile_product.h"
#include "tools/program_options.h"

using namespace corlith;

namespace {

double milliseconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
      .count();
}

constexpr const char* kUsage =
    R"(usage: tile_product_bench [rows=128] [outputs=1536] [inputs=576] [reps=30] [cold=1] [path]

Prefill-shaped products: the pool's tiled float32 product against OpenBLAS's sgemm, and the same
shape with half, 4-bit and 8-bit weights. cold=0 leaves the weights in the caches between runs;
path is scalar, avx2 or avx512 (the best by default).
Threads: CORLITH_THREADS for the pool, OPENBLAS_NUM_THREADS for sgemm.
)";
}  // namespace

int main(int argc, char** argv) {
  if (auto status = corlith::tools::answerHelpOrVersion(argc, argv, "tile_product_bench", kUsage))
    return *status;
  auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
  const std::size_t M = arg(1, 128), N = arg(2, 1536), K = arg(3, 576);
  const int reps = arg(4, 30);
  const bool cold = arg(5, 1) != 0;
  nn::KernelPath tilePath = nn::availableKernelPaths().back();
  if (argc > 6) {
    const std::string name = argv[6];
    if (name != "scalar" && name != "avx2" && name != "avx512") {
      std::fprintf(stderr, "path: scalar, avx2 or avx512, not %s\n", name.c_str());
      return 2;
    }
    tilePath = name == "scalar" ? nn::KernelPath::scalar
               : name == "avx2" ? nn::KernelPath::avx2
                                : nn::KernelPath::avx512;
    const auto& paths = nn::availableKernelPaths();
    if (std::find(paths.begin(), paths.end(), tilePath) == paths.end()) {
      std::fprintf(stderr, "this machine does not run the %s path\n", name.c_str());
      return 2;
    }
  }
  std::vector<float> evictor(cold ? (std::size_t{96} << 20) / 4 : 0, 1.0f);
  volatile float sink = 0;
  auto evict = [&] {
    float sum = 0;
    for (std::size_t i = 0; i < evictor.size(); i += 16) sum += evictor[i];
    sink = sink + sum;
  };
  std::mt19937 gen(1);
  std::normal_distribution<float> d;
  std::vector<float> x(M * K), w(N * K), out(M * N);
  for (auto& v : x) v = d(gen);
  for (auto& v : w) v = d(gen);
  nn::FloatWeightRows weights{w.data(), K};
  nn::TiledProduct t;
  t.x = x.data();
  t.ldx = K;
  t.out = out.data();
  t.ldo = N;
  t.M = M;
  t.N = N;
  t.K = K;
  t.weightRows = nn::copyFloatWeightRows;
  t.context = &weights;
  t.plainRows = w.data();
  // Half weights (random small floats) and quantized ones (random codes, fixed scales).
  std::vector<std::uint16_t> half(N * K);
  std::uniform_int_distribution<int> mantissa(0, 0x3ff), byte(0, 255);
  for (auto& h : half)
    h = static_cast<std::uint16_t>(0x3000 | mantissa(gen) | (mantissa(gen) & 1) << 15);
  std::vector<std::uint8_t> packed8(N * K), packed4(N * K / 2);
  for (auto& b : packed8) b = static_cast<std::uint8_t>(byte(gen));
  for (auto& b : packed4) b = static_cast<std::uint8_t>(byte(gen));
  std::vector<std::uint16_t> scales(N * K / 64, 0x2000), biases(N * K / 64, 0xa400);
  const nn::KernelPath path = nn::availableKernelPaths().back();
  auto quantized = [&](int bits, bool floats = false) {
    nn::QuantizedProduct q;
    q.x = x.data();
    q.w = bits == 8 ? packed8.data() : packed4.data();
    q.scales = scales.data();
    q.biases = biases.data();
    q.out = out.data();
    q.M = static_cast<int>(M);
    q.N = static_cast<int>(N);
    q.K = static_cast<int>(K);
    q.format = {nn::QuantizedMode::affine, bits, 64, nn::ScaleType::float16};
    const nn::PromptActivations before = nn::promptActivations();
    if (floats) nn::setPromptActivations(nn::PromptActivations::float32);
    nn::runQuantizedProduct(q, path);
    nn::setPromptActivations(before);
  };
  struct Variant {
    const char* name;
    std::function<void()> run;
    std::vector<double> ms;
  };
  std::vector<Variant> variants{{"tiled", [&] { nn::runTiledProduct(t, tilePath); }, {}},
                                {"sgemm",
                                 [&] {
                                   cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, M, N, K,
                                               1.0f, x.data(), K, w.data(), K, 0.0f, out.data(), N);
                                 },
                                 {}},
                                {"half",
                                 [&] {
                                   nn::halfWeightRowsProduct(half.data(), nn::HalfType::float16, N,
                                                             K, x.data(), M, out.data(), path);
                                 },
                                 {}},
                                {"8-bit", [&] { quantized(8); }, {}},
                                {"4-bit", [&] { quantized(4); }, {}},
                                {"8-bit f", [&] { quantized(8, true); }, {}},
                                {"4-bit f", [&] { quantized(4, true); }, {}}};
  for (int r = 0; r < reps; ++r)
    for (auto& v : variants) {
      evict();
      auto start = std::chrono::steady_clock::now();
      v.run();
      v.ms.push_back(milliseconds(start));
    }
  const double flops = 2.0 * M * N * K;
  for (auto& v : variants) {
    std::sort(v.ms.begin(), v.ms.end());
    std::printf("%-7s best %8.3f ms (%6.1f GFLOP/s)  median %8.3f ms\n", v.name, v.ms.front(),
                flops / v.ms.front() / 1e6, v.ms[v.ms.size() / 2]);
  }
  std::printf("threads %d, M=%zu N=%zu K=%zu\n", nn::cpuThreadCount(), M, N, K);
}
