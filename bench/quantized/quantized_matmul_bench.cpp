// Times quantized products of decode and prefill shapes on every kernel path and on MLX's own
// kernel, interleaved, and prints each as weight bytes streamed per second.
//   quantized_matmul_bench [rows=1] [outputs=8192] [inputs=2048] [bits=4] [group=64] [reps=20]
// Threads: CORLITH_THREADS (and OPENBLAS_NUM_THREADS for the many-row sgemm). QMM_PATHS picks
// the variants (a comma-separated list of mlx, scalar, avx2, avx512).
#include <mlx/mlx.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/nn/quantized_kernels.h"
#include "runtime/nn/quantized_matmul.h"
#include "runtime/nn/thread_pool.h"
#include "tools/program_options.h"

namespace mx = mlx::core;
using namespace corlith;

namespace {
constexpr const char* kUsage =
    R"(usage: quantized_matmul_bench [rows=1] [outputs=8192] [inputs=2048] [bits=4] [group=64] [reps=20]

Quantized products on every kernel path and on MLX's own kernel, as weight bytes per second.
Threads: CORLITH_THREADS (OPENBLAS_NUM_THREADS for sgemm); QMM_PATHS picks the variants
(comma-separated: mlx, scalar, avx2, avx512).
)";
}  // namespace

// One random matrix is quantized once, and every variant multiplies the same input by it. Variants
// take turns within each repetition, so a change in machine load reaches all of them, and their
// times are sorted only at the end for the median and best.
int main(int argc, char** argv) {
  if (auto status =
          corlith::tools::answerHelpOrVersion(argc, argv, "quantized_matmul_bench", kUsage))
    return *status;
  auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
  int M = arg(1, 1), N = arg(2, 8192), K = arg(3, 2048), bits = arg(4, 4), group = arg(5, 64);
  int reps = arg(6, 20);
  mx::random::seed(1);
  auto parts = mx::quantize(mx::random::normal({N, K}), group, bits);
  auto x = mx::random::normal({M, K});
  // MLX arrays are lazy: without these evaluations the first timed product would also pay for
  // generating and quantizing the weights.
  mx::eval(parts);
  mx::eval(x);
  // Codes, scales and biases together. The defaults give 8 MiB of codes and 1 MiB each of float32
  // scales and biases.
  double bytes = static_cast<double>(parts[0].nbytes() + parts[1].nbytes() + parts[2].nbytes());
  struct Variant {
    std::string name;
    // Empty for MLX's own kernel, which is how the timed loop tells it from ours.
    std::optional<nn::KernelPath> path;
    std::vector<double> ms;
  };
  std::vector<Variant> variants;
  // QMM_PATHS=avx512,mlx (say) times only those.
  const char* only = std::getenv("QMM_PATHS");
  auto wanted = [&](const std::string& name) {
    // Commas around both the list and the name make only whole names match: "avx512,mlx" does not
    // select "avx2", nor would "avx" select anything. Spaces are not trimmed.
    return !only || ("," + std::string(only) + ",").find("," + name + ",") != std::string::npos;
  };
  if (wanted("mlx")) variants.push_back({"mlx", std::nullopt, {}});
  for (auto p : nn::availableKernelPaths())
    if (wanted(nn::kernelPathName(p))) variants.push_back({nn::kernelPathName(p), p, {}});
  for (int r = 0; r < reps; ++r) {
    for (auto& v : variants) {
      auto start = std::chrono::steady_clock::now();
      auto y = v.path ? nn::quantizedMatmul(x, parts[0], parts[1], parts[2], true, group, bits,
                                            "affine", {v.path})
                      : mx::quantized_matmul(x, parts[0], parts[1], parts[2], true, group, bits);
      // The product runs by the end of this call at the latest, so it has to stay inside the timed
      // span.
      mx::eval(y);
      v.ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
    }
  }
  // Read after the runs, so it reflects the load they add themselves. It stays 0 if the file
  // cannot be opened and prints -1 if it cannot be parsed.
  double load[3] = {0, 0, 0};
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
    std::fclose(f);
  }
  std::printf("[%d, %d] x [%d, %d]^T, %d-bit group %d, %d threads, load average %.1f\n", M, K, N, K,
              bits, group, nn::cpuThreadCount(), load[0]);
  for (auto& v : variants) {
    std::sort(v.ms.begin(), v.ms.end());
    double median = v.ms[v.ms.size() / 2];
    // Bytes over milliseconds times 1e6 is GB/s: 10485760 bytes in 2 ms print as 5.2.
    std::printf("  %-8s median %8.3f ms  best %8.3f ms  %6.1f GB/s of weights\n", v.name.c_str(),
                median, v.ms.front(), bytes / (median * 1e6));
  }
  return 0;
}
