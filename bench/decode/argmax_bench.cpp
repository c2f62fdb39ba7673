// The greedy pick over a vocabulary: nn::argmaxLastAxis against mx::argmax on [rows, vocabulary]
// logits, each evaluated on its own (the stream's dispatch included, as in a decode step).
// Alternating runs; median and best of `reps` each. The last column times the vector row loop
// alone on the calling thread (one row, no graph).
//   argmax_bench [reps=300]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <mlx/mlx.h>

#include "runtime/nn/argmax_kernel.h"
#include "runtime/nn/argmax_kernel_isa.h"
#include "runtime/nn/cpu_features.h"

namespace mx = mlx::core;

namespace {

using Clock = std::chrono::steady_clock;

struct Stats {
  double median, best;
};

Stats summarize(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return {t[t.size() / 2], t.front()};
}

double timeOnce(const mx::array& x, bool ours) {
  const auto t0 = Clock::now();
  mx::array r = ours ? corlith::nn::argmaxLastAxis(x) : mx::argmax(x, -1);
  mx::eval(r);
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// The best path's row loop over row 0, in µs per call.
double rowLoopMicros(const mx::array& x) {
  using corlith::nn::detail::ArgmaxElement;
  const auto type = x.dtype() == mx::float32 ? ArgmaxElement::float32 : ArgmaxElement::bfloat16;
  const bool avx512 = corlith::nn::cpuFeatures().avx512;
  if (!avx512 && !corlith::nn::cpuFeatures().avx2) return 0.0;
  const void* data = x.data<void>();
  const auto n = static_cast<std::size_t>(x.shape(-1));
  volatile unsigned sink = 0;
  std::vector<double> t;
  for (int rep = 0; rep < 21; ++rep) {
    const auto t0 = Clock::now();
    for (int i = 0; i < 100; ++i)
      sink = sink + (avx512 ? corlith::nn::detail::argmaxRowAvx512(data, type, n)
                            : corlith::nn::detail::argmaxRowAvx2(data, type, n));
    t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / 100);
  }
  return summarize(t).median;
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : 300;
  struct Shape {
    int rows, vocabulary;
  };
  const Shape shapes[] = {{1, 49152}, {1, 151936}, {1, 262144}, {8, 49152}, {64, 49152}};
  const mx::Dtype dtypes[] = {mx::float32, mx::bfloat16};
  std::printf("%-26s %22s %22s %8s %12s\n", "logits", "mx::argmax median/best",
              "ours median/best", "ratio", "row loop");
  for (const Shape& s : shapes) {
    for (mx::Dtype dtype : dtypes) {
      mx::array x = mx::astype(mx::random::normal({s.rows, s.vocabulary}), dtype);
      mx::eval(x);
      std::vector<double> theirs, ours;
      for (int i = 0; i < 5; ++i) timeOnce(x, i % 2 == 0);
      for (int i = 0; i < reps; ++i) {
        theirs.push_back(timeOnce(x, false));
        ours.push_back(timeOnce(x, true));
      }
      const Stats a = summarize(theirs), b = summarize(ours);
      std::printf("[%3d, %6d] %-10s %10.1f /%7.1f µs %10.1f /%7.1f µs %7.1fx %9.1f µs\n",
                  s.rows, s.vocabulary, dtype == mx::float32 ? "float32" : "bfloat16", a.median,
                  a.best, b.median, b.best, a.median / b.median, rowLoopMicros(x));
    }
  }
  return 0;
}
