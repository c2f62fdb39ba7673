// Memory read bandwidth with our kernels' thread pool: sums a buffer far larger than the caches
// (default 1 GiB) with CORLITH_THREADS threads; prints the best of a few passes in GB/s.
//   memory_bandwidth_probe [MiB=1024] [passes=5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "runtime/nn/quantized_kernels.h"
#include "runtime/nn/thread_pool.h"
#include "tools/program_options.h"

using namespace corlith;

namespace {
constexpr const char* kUsage = R"(usage: memory_bandwidth_probe [MiB=1024] [passes=5]

Memory read bandwidth with the kernels' thread pool (CORLITH_THREADS threads): the best of a few
passes in GB/s.
)";
}  // namespace

int main(int argc, char** argv) {
  if (auto status =
          corlith::tools::answerHelpOrVersion(argc, argv, "memory_bandwidth_probe", kUsage))
    return *status;
  std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  int passes = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::size_t K = 4096;
  const std::size_t rows = mib * 1024 * 1024 / sizeof(float) / K;
  std::vector<float> buffer(rows * K, 1.0f), x(K, 1.0f), out(rows);
  double best = 0;
  for (int p = 0; p < passes; ++p) {
    auto start = std::chrono::steady_clock::now();
    // Each row is one dot product: the same streaming the one-row float product does.
    nn::matrixVectorProduct(buffer.data(), rows, K, x.data(), out.data());
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::max(best, rows * K * sizeof(float) / s / 1e9);
  }
  std::printf("threads %d: %.1f GB/s\n", nn::cpuThreadCount(), best);
  return out[0] == K ? 0 : 1;
}
