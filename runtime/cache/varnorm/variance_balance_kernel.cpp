/*
 * Evens out the row and column spreads of matrix tiles as a lazy mlx operation.
 * balancedVarianceTiles prepares a float32 input and builds one VarianceBalance node with three
 * outputs; when mlx evaluates it, eval_cpu queues a task that hands ranges of tiles to the thread
 * pool. Each tile goes through balanceTile, which has its own working buffers and writes its own
 * stretch of the outputs, so tiles need no locking between them.
 */
#include "runtime/cache/varnorm/variance_balance_kernel.h"

#include <mlx/mlx.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "runtime/nn/custom_kernel.h"
#include "runtime/nn/thread_pool.h"

namespace corlith {

namespace mx = mlx::core;

namespace {

// Below this many elements the tiles are balanced on the calling thread.
constexpr std::size_t kMinParallelElements = 1 << 15;

// Sample standard deviation (one degree of freedom removed) of n values `stride` apart.
float sampleStd(const float* v, int64_t n, int64_t stride) {
  double mean = 0.0;
  for (int64_t i = 0; i < n; ++i) mean += v[i * stride];
  mean /= static_cast<double>(n);
  double sq = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    double d = v[i * stride] - mean;
    sq += d * d;
  }
  // Needs two or more values: with one, 0 / 0 gives NaN. The comparison with best in balanceTile
  // then fails, and a tile with a one-element axis keeps unit scales.
  return static_cast<float>(std::sqrt(sq / static_cast<double>(n - 1)));
}

// The 0.001 floor keeps the logarithm finite for a constant line, whose spread is 0.
float clippedStd(const float* v, int64_t n, int64_t stride) {
  return std::clamp(std::max(sampleStd(v, n, stride), 1e-8f), 0.001f, 1000.0f);
}

// Spreads 2 and 0.5 give 4. The floor avoids a division by zero when a line is constant; s must
// not be empty.
float spreadRatio(const std::vector<float>& s) {
  auto [lo, hi] = std::minmax_element(s.begin(), s.end());
  return *hi / std::max(*lo, 1e-8f);
}

float imbalance(const float* u, int64_t m, int64_t n, std::vector<float>& cols,
                std::vector<float>& rows) {
  for (int64_t c = 0; c < n; ++c) cols[c] = sampleStd(u + c, m, n);
  for (int64_t r = 0; r < m; ++r) rows[r] = sampleStd(u + r * n, n, 1);
  return spreadRatio(cols) + spreadRatio(rows);
}

// Scales are built up as logs: a column spread of 2 in the first pass adds 0.693 and makes the
// scale 2. Later passes measure what the current scales leave over, so a spread near 1 hardly
// moves them. With zero iterations out equals x.
void balanceTile(const float* x, int64_t m, int64_t n, int64_t iterations, float* out,
                 float* bestCol, float* bestRow) {
  std::vector<float> colLog(n, 0.0f), rowLog(m, 0.0f), colScale(n), rowScale(m, 1.0f);
  std::vector<float> u(x, x + m * n), cols(n), rows(m);
  std::fill(bestCol, bestCol + n, 1.0f);
  std::fill(bestRow, bestRow + m, 1.0f);
  float best = imbalance(x, m, n, cols, rows);
  for (int64_t it = 0; it < iterations; ++it) {
    for (int64_t c = 0; c < n; ++c) {
      colLog[c] = std::clamp(colLog[c] + std::log(clippedStd(u.data() + c, m, n)), -0.3f, 10.0f);
      colScale[c] = std::exp(colLog[c]);
    }
    // Row spreads are taken with the new column scales and the previous row scales.
    for (int64_t r = 0; r < m; ++r)
      for (int64_t c = 0; c < n; ++c) u[r * n + c] = x[r * n + c] / colScale[c] / rowScale[r];
    for (int64_t r = 0; r < m; ++r) {
      rowLog[r] =
          std::clamp(rowLog[r] + std::log(clippedStd(u.data() + r * n, n, 1)), -0.3f, 10.0f);
      rowScale[r] = std::exp(rowLog[r]);
    }
    // u is recomputed from x, not rescaled in place, so it matches the clamped scales and rounding
    // does not build up.
    for (int64_t r = 0; r < m; ++r)
      for (int64_t c = 0; c < n; ++c) u[r * n + c] = x[r * n + c] / colScale[c] / rowScale[r];
    float imb = imbalance(u.data(), m, n, cols, rows);
    // On a tie the later pass wins.
    if (imb <= best) {
      std::copy(colScale.begin(), colScale.end(), bestCol);
      std::copy(rowScale.begin(), rowScale.end(), bestRow);
      best = imb;
    }
  }
  for (int64_t r = 0; r < m; ++r)
    for (int64_t c = 0; c < n; ++c) out[r * n + c] = x[r * n + c] / bestCol[c] / bestRow[r];
}

class VarianceBalance : public mx::Primitive {
 public:
  VarianceBalance(mx::Stream stream, int64_t iterations)
      : mx::Primitive(stream), iterations_(iterations) {}

  void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
    for (auto& o : outputs) o.set_data(mx::allocator::malloc(o.nbytes()));
    auto& encoder = mx::cpu::get_command_encoder(stream());
    encoder.set_input_array(inputs[0]);
    for (auto& o : outputs) encoder.set_output_array(o);
    // The task may run after eval_cpu returns, so it captures array handles, which keep the
    // buffers alive, and a copy of iterations instead of this.
    nn::dispatchOnCpuStream(
        stream(), nn::outputBytes(outputs),
        [x = inputs[0], outputs, iterations = iterations_]() mutable {
          const int64_t m = x.shape(-2), n = x.shape(-1);
          // A [2, 8, 64, 32] input has 32768 elements, so 16 tiles and a grain of 1. An empty tile
          // shape gives 0 tiles instead of a division by zero.
          const std::size_t tiles = m * n == 0 ? 0 : x.size() / static_cast<std::size_t>(m * n);
          const float* in = x.data<float>();
          float* out = outputs[0].data<float>();
          float* cols = outputs[1].data<float>();
          float* rows = outputs[2].data<float>();
          const std::size_t grain = x.size() < kMinParallelElements ? tiles : 1;
          nn::parallelFor(tiles, grain, [&](std::size_t begin, std::size_t end) {
            for (std::size_t t = begin; t < end; ++t)
              balanceTile(in + t * m * n, m, n, iterations, out + t * m * n, cols + t * n,
                          rows + t * m);
          });
        });
  }
  void eval_gpu(const std::vector<mx::array>&, std::vector<mx::array>&) override {
    throw std::runtime_error("[variance_balance] no GPU in this build");
  }
  const char* name() const override { return "VarianceBalance"; }
  // mlx can merge equivalent nodes, so a parameter that changes the result must be compared here.
  bool is_equivalent(const mx::Primitive& other) const override {
    auto* o = dynamic_cast<const VarianceBalance*>(&other);
    return o && o->iterations_ == iterations_;
  }

 private:
  int64_t iterations_;
};

}  // namespace

std::tuple<mx::array, mx::array, mx::array> balancedVarianceTiles(const mx::array& x,
                                                                  int64_t iterations) {
  if (x.ndim() < 2)
    throw std::invalid_argument("balancedVarianceTiles: needs [..., M, N], got " +
                                std::to_string(x.ndim()) + " dimensions");
  auto stream = mx::default_stream(mx::Device::cpu);
  // balanceTile is given plain offsets into the buffer, so the input has to be row-contiguous;
  // false rules out a column-major layout.
  auto in = mx::contiguous(mx::astype(x, mx::float32, stream), false, stream);
  auto colShape = x.shape(), rowShape = x.shape();
  colShape[colShape.size() - 2] = 1;
  rowShape.back() = 1;
  auto out = mx::array::make_arrays({x.shape(), colShape, rowShape},
                                    {mx::float32, mx::float32, mx::float32},
                                    std::make_shared<VarianceBalance>(stream, iterations), {in});
  return {out[0], out[1], out[2]};
}

}  // namespace corlith
