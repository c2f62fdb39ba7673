// Times the ternary product ("bitlinear_matmul") at the projection shapes of a 2B Bitnet
// (hidden 2560, intermediate 6912) for one decode row and a prefill block, against the same
// product written as MLX ops (weights unpacked per call), and reports the packed bytes read per
// second. Everything runs on the main thread, as MLX wants.
//   ternary_matmul_bench [repeats]
#include <mlx/mlx.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "runtime/nn/bitlinear_kernel.h"
#include "tools/program_options.h"

namespace mx = mlx::core;
using namespace corlith;

namespace {

using Clock = std::chrono::steady_clock;

// Median milliseconds of `repeats` runs after one unmeasured run.
double medianMs(int repeats, const std::function<void()>& body) {
  body();
  std::vector<double> t;
  for (int i = 0; i < repeats; ++i) {
    auto t0 = Clock::now();
    body();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

constexpr const char* kUsage = R"(usage: ternary_matmul_bench [repeats=10]

The ternary product at a 2B Bitnet's projection shapes against the same product as MLX ops.
)";
}  // namespace

int main(int argc, char** argv) {
  if (auto status = corlith::tools::answerHelpOrVersion(argc, argv, "ternary_matmul_bench", kUsage))
    return *status;
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const auto& kernel = nn::BitLinearKernelManager::shared().bitlinearKernel;
  struct Shape {
    const char* name;
    int in, out;
  };
  const Shape shapes[] = {
      {"q_proj", 2560, 2560}, {"gate_proj", 2560, 6912}, {"down_proj", 6912, 2560}};
  std::printf("%-10s %5s %12s %12s %10s\n", "layer", "rows", "kernel ms", "ops ms", "GB/s");
  for (const auto& s : shapes)
    for (int rows : {1, 64}) {
      auto packed = mx::astype(mx::random::randint(0, 3, {s.out / 4, s.in}), mx::uint8);
      auto x = mx::astype(mx::random::normal({rows, s.in}), mx::bfloat16);
      auto scale = mx::array({0.02f}, mx::bfloat16);
      mx::eval(packed, x, scale);
      double k = medianMs(repeats, [&] { mx::eval(kernel(x, packed, scale, s.out, false)); });
      double o = medianMs(
          repeats, [&] { mx::eval(nn::bitLinearMatmulReference(x, packed, scale, s.out, false)); });
      std::printf("%-10s %5d %12.3f %12.3f %10.2f\n", s.name, rows, k, o,
                  static_cast<double>(packed.nbytes()) / (k * 1e6));
    }
  return 0;
}
