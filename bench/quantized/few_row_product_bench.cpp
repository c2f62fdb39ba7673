// Products of a few input rows with half (float16) weights, as a speculative verification or a
// short prompt's tail runs them: median time and weight bytes per second for 1, 2, 3 and 5 rows,
// three rounds. A matrix that fits the last-level cache shows the kernel's own pace.
//   few_row_product_bench <N> <K>        e.g. 2048 8192 (a 1B model's down projection)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "runtime/nn/half_weight_kernels.h"
#include "runtime/nn/quantized_kernels.h"
#include "tools/program_options.h"

using namespace corlith::nn;

namespace {
constexpr const char* kUsage = R"(usage: few_row_product_bench <N> <K>     e.g. 2048 8192

Products of 1, 2, 3 and 5 input rows with float16 weights of N outputs and K inputs: median time
and weight bytes per second, three rounds.
)";
}  // namespace

int main(int argc, char** argv) {
  if (auto status =
          corlith::tools::answerHelpOrVersion(argc, argv, "few_row_product_bench", kUsage))
    return *status;
  if (argc < 3) {
    std::fprintf(stderr, "usage: few_row_product_bench <N> <K>\n");
    return 2;
  }
  const std::size_t N = std::strtoul(argv[1], nullptr, 10), K = std::strtoul(argv[2], nullptr, 10);
  std::vector<std::uint16_t> w(N * K);
  std::mt19937 g(1);
  for (auto& v : w) v = static_cast<std::uint16_t>(0x3c00 | (g() & 0x3ff));  // [1, 2)
  std::vector<float> x(8 * K, 0.5f), out(8 * N);
  const KernelPath path = availableKernelPaths().back();
  std::printf("N %zu, K %zu, path %s\n", N, K, kernelPathName(path));
  for (int round = 0; round < 3; ++round) {
    for (std::size_t M : {1, 2, 3, 5}) {
      std::vector<double> t;
      for (int i = 0; i < 21; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        halfWeightRowsProduct(w.data(), HalfType::float16, N, K, x.data(), M, out.data(), path);
        t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count());
      }
      std::sort(t.begin(), t.end());
      std::printf("  %zu rows %.3f ms (%.1f GB/s)", M, t[t.size() / 2],
                  N * K * 2 / t[t.size() / 2] / 1e6);
    }
    std::printf("\n");
  }
}
