// The greedy pick over a vocabulary: nn::argmaxLastAxis against mx::argmax on [rows, vocabulary]
// logits, each evaluated on its own (the stream's dispatch included, as in a decode step).
// Alternating runs; median and best of `reps` each. The last column times the vector row loop
// alone on the calling thread (one row, no graph).
//   argmax_bench [reps=300]
// With `head`, a large vocabulary's output head (one row times a 262,144 x 640 weight, float16,
// 4-bit and 8-bit) and its pick, as a decode step runs them: the pick of the written logits
// against the pick fused into the product (row_argmax.h), alternating, median and best of each.
//   argmax_bench head [reps=100]
#include <mlx/mlx.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "runtime/nn/argmax_kernel.h"
#include "runtime/nn/argmax_kernel_isa.h"
#include "runtime/nn/cpu_features.h"
#include "runtime/nn/quantized_matmul.h"
#include "runtime/nn/row_argmax.h"
#include "runtime/nn/thread_pool.h"
#include "runtime/nn/vector_matrix_product.h"
#include "tools/program_options.h"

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
  using corlith::nn::PlainElement;
  const auto type = x.dtype() == mx::float32 ? PlainElement::float32 : PlainElement::bfloat16;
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

int headBench(int reps) {
  const int N = 262144, K = 640;
  auto w = mx::random::normal({N, K}, mx::float32, mx::random::key(3));
  auto x = mx::random::normal({1, K}, mx::float32, mx::random::key(4));
  auto half = mx::astype(w, mx::float16);
  mx::eval(x, half);
  struct Head {
    const char* name;
    std::function<mx::array()> logits;
  };
  std::vector<Head> heads;
  heads.push_back({"float16", [&] { return corlith::nn::matmulTransposedWeight(x, half); }});
  for (int bits : {4, 8}) {
    auto q = mx::quantize(half, 64, bits);
    mx::eval(q);
    heads.push_back({bits == 4 ? "4-bit" : "8-bit", [q, bits, &x] {
                       return corlith::nn::quantizedMatmul(x, q[0], q[1], q[2], true, 64, bits,
                                                           "affine");
                     }});
  }
  w = mx::array(0.0f);
  std::printf("%d threads\n%-8s %24s %24s %8s\n", corlith::nn::cpuThreadCount(), "head",
              "pick of the row median/best", "fused median/best", "ratio");
  for (const Head& h : heads) {
    auto once = [&](bool fused) {
      const auto t0 = Clock::now();
      mx::array logits = h.logits();
      mx::array pick =
          fused ? *corlith::nn::argmaxFromProduct(logits) : corlith::nn::argmaxLastAxis(logits);
      mx::eval(pick);
      return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    };
    std::vector<double> plain, fused;
    for (int i = 0; i < 5; ++i) once(i % 2 == 0);
    for (int i = 0; i < reps; ++i) {
      plain.push_back(once(false));
      fused.push_back(once(true));
    }
    const Stats a = summarize(plain), b = summarize(fused);
    std::printf("%-8s %14.1f /%8.1f µs %14.1f /%8.1f µs %7.2fx\n", h.name, a.median, a.best,
                b.median, b.best, a.median / b.median);
  }
  return 0;
}

namespace {
constexpr const char* kUsage = R"(usage: argmax_bench [reps=300]
       argmax_bench head [reps=100]

The greedy pick over a vocabulary against mx::argmax; with head, a 262,144-token output head's
product and pick (float16, 4-bit, 8-bit), the pick fused into the product or not.
)";
}  // namespace

int main(int argc, char** argv) {
  if (auto status = corlith::tools::answerHelpOrVersion(argc, argv, "argmax_bench", kUsage))
    return *status;
  if (argc > 1 && std::string(argv[1]) == "head")
    return headBench(argc > 2 ? std::atoi(argv[2]) : 100);
  const int reps = argc > 1 ? std::atoi(argv[1]) : 300;
  struct Shape {
    int rows, vocabulary;
  };
  const Shape shapes[] = {{1, 49152}, {1, 151936}, {1, 262144}, {8, 49152}, {64, 49152}};
  const mx::Dtype dtypes[] = {mx::float32, mx::bfloat16};
  std::printf("%-26s %22s %22s %8s %12s\n", "logits", "mx::argmax median/best", "ours median/best",
              "ratio", "row loop");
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
      std::printf("[%3d, %6d] %-10s %10.1f /%7.1f µs %10.1f /%7.1f µs %7.1fx %9.1f µs\n", s.rows,
                  s.vocabulary, dtype == mx::float32 ? "float32" : "bfloat16", a.median, a.best,
                  b.median, b.best, a.median / b.median, rowLoopMicros(x));
    }
  }
  return 0;
}
