// Float products of prefill shapes: the pool's tiled product against OpenBLAS's sgemm, best
// and median of `reps` alternating runs (the best is the figure least disturbed by a shared
// machine).
//   tile_product_bench [rows=128] [outputs=1536] [inputs=576] [reps=30]
// Threads: CORLITH_THREADS for the pool, OPENBLAS_NUM_THREADS for sgemm.
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "runtime/nn/thread_pool.h"
#include "runtime/nn/tile_product.h"

using namespace corlith;

namespace {

struct Weights {
  std::size_t K;
  const float* values;
};

void copyRows(const void* context, std::size_t firstRow, std::size_t rows, std::size_t firstColumn,
              std::size_t columns, float* out) {
  const auto& w = *static_cast<const Weights*>(context);
  for (std::size_t r = 0; r < rows; ++r)
    std::copy_n(w.values + (firstRow + r) * w.K + firstColumn, columns, out + r * columns);
}

double milliseconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
  const std::size_t M = arg(1, 128), N = arg(2, 1536), K = arg(3, 576);
  const int reps = arg(4, 30);
  std::mt19937 gen(1);
  std::normal_distribution<float> d;
  std::vector<float> x(M * K), w(N * K), out(M * N);
  for (auto& v : x) v = d(gen);
  for (auto& v : w) v = d(gen);
  Weights weights{K, w.data()};
  nn::TiledProduct t;
  t.x = x.data();
  t.ldx = K;
  t.out = out.data();
  t.ldo = N;
  t.M = M;
  t.N = N;
  t.K = K;
  t.weightRows = copyRows;
  t.context = &weights;
  std::vector<double> tiled, sgemm;
  for (int r = 0; r < reps; ++r) {
    auto start = std::chrono::steady_clock::now();
    nn::runTiledProduct(t);
    tiled.push_back(milliseconds(start));
    start = std::chrono::steady_clock::now();
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, M, N, K, 1.0f, x.data(), K, w.data(), K,
                0.0f, out.data(), N);
    sgemm.push_back(milliseconds(start));
  }
  const double flops = 2.0 * M * N * K;
  for (auto* v : {&tiled, &sgemm}) {
    std::sort(v->begin(), v->end());
    std::printf("%-6s best %8.3f ms (%6.1f GFLOP/s)  median %8.3f ms\n", v == &tiled ? "tiled" : "sgemm",
                v->front(), flops / v->front() / 1e6, (*v)[v->size() / 2]);
  }
  std::printf("threads %d, M=%zu N=%zu K=%zu\n", nn::cpuThreadCount(), M, N, K);
}
