#include "runtime/nn/bitlinear_kernel.h"

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <mlx/ops.h>

#include "runtime/nn/custom_kernel.h"

namespace corlith::nn {

namespace mx = mlx::core;

namespace {

constexpr int lanes = 32;

std::string shapeText(const mx::Shape& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

[[noreturn]] void refuse(const std::string& text) {
  throw std::invalid_argument("[bitlinear_matmul] " + text);
}

bool supportedFloat(mx::Dtype t) {
  return t == mx::float32 || t == mx::float16 || t == mx::bfloat16;
}

// The weights of quarter k, [O / 4, N] of -1, 0, +1 (a dense copy: only for the ops path).
mx::array quarterWeights(const mx::array& packed, int k, mx::StreamOrDevice s) {
  auto codes = mx::bitwise_and(mx::right_shift(packed, mx::array(2 * k, mx::uint8), s),
                               mx::array(3, mx::uint8), s);
  return mx::subtract(mx::astype(codes, mx::float32, s), mx::array(1.0f), s);
}

// The multiplier as a float32 scalar: the first scale element or its inverse.
mx::array multiplier(const mx::array& scale, bool invert, mx::StreamOrDevice s) {
  auto first =
      mx::astype(mx::reshape(mx::slice(mx::flatten(scale, s), {0}, {1}, s), {}, s), mx::float32, s);
  return invert ? mx::reciprocal(first, s) : first;
}

// Everything the loop reads stays inside the arrays it is given.
void checkInputs(const mx::array& x, const mx::array& packed, const mx::array& scale,
                 int outFeatures) {
  if (x.ndim() != 2) refuse("x must have two axes [M, N], got " + shapeText(x.shape()));
  if (!supportedFloat(x.dtype())) refuse("x must be float32, float16 or bfloat16");
  const int n = x.shape(1);
  if (n <= 0 || n % 4 != 0)
    refuse("the input width must be a positive multiple of 4, got " + std::to_string(n));
  if (outFeatures <= 0 || outFeatures % 4 != 0)
    refuse("out_features must be a positive multiple of 4, got " + std::to_string(outFeatures));
  if (packed.dtype() != mx::uint8) refuse("the packed weights must be uint8");
  const mx::Shape expected{outFeatures / 4, n};
  if (packed.shape() != expected)
    refuse("the packed weights must have shape " + shapeText(expected) + " for x " +
           shapeText(x.shape()) + " and " + std::to_string(outFeatures) + " outputs, got " +
           shapeText(packed.shape()));
  if (!supportedFloat(scale.dtype()))
    refuse("weight_scale must be float32, float16 or bfloat16");
  if (scale.size() == 0) refuse("weight_scale must hold at least one element");
}

// Input i of a row adds x_i · (code_k − 1) to output k of its four. Lanes of independent sums
// keep the loop vectorizable; they are joined once per output, as the thread group's lanes are.
template <class X>
void ternaryRow(const X* x, float* row, const uint8_t* packed, int n, int quarters, float scale,
                float* sums) {
  for (int i = 0; i < n; ++i) row[i] = static_cast<float>(x[i]);
  constexpr int width = 16;
  for (int r = 0; r < quarters; ++r) {
    const uint8_t* w = packed + static_cast<size_t>(r) * n;
    float acc[4][width] = {};
    int i = 0;
    for (; i + width <= n; i += width)
      for (int j = 0; j < width; ++j) {
        const float v = row[i + j];
        const int b = w[i + j];
        acc[0][j] += v * static_cast<float>((b & 3) - 1);
        acc[1][j] += v * static_cast<float>(((b >> 2) & 3) - 1);
        acc[2][j] += v * static_cast<float>(((b >> 4) & 3) - 1);
        acc[3][j] += v * static_cast<float>(((b >> 6) & 3) - 1);
      }
    for (int j = 0; i < n; ++i, ++j) {
      const float v = row[i];
      const int b = w[i];
      for (int k = 0; k < 4; ++k) acc[k][j] += v * static_cast<float>(((b >> (2 * k)) & 3) - 1);
    }
    for (int k = 0; k < 4; ++k) {
      float s = 0;
      for (int j = 0; j < width; ++j) s += acc[k][j];
      sums[r + k * quarters] = s * scale;
    }
  }
}

class BitLinearMatmul : public mx::UnaryPrimitive {
 public:
  BitLinearMatmul(mx::Stream stream, BitLinearLaunch launch)
      : mx::UnaryPrimitive(stream), launch_(std::move(launch)) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    switch (inputs[0].dtype()) {
      case mx::float32: return dispatchOut<float>(inputs, out);
      case mx::float16: return dispatchOut<mx::float16_t>(inputs, out);
      case mx::bfloat16: return dispatchOut<mx::bfloat16_t>(inputs, out);
      default: throw std::invalid_argument("[bitlinear_matmul] unsupported x dtype");
    }
  }
  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::runtime_error("[bitlinear_matmul] no GPU in this build");
  }
  // Through x only: the weights are frozen integers and the scale a constant of the checkpoint.
  std::vector<mx::array> vjp(const std::vector<mx::array>& primals,
                             const std::vector<mx::array>& cotangents,
                             const std::vector<int>& argnums,
                             const std::vector<mx::array>&) override {
    std::vector<mx::array> grads;
    for (int a : argnums) {
      if (a != 0) {
        grads.push_back(mx::zeros_like(primals[a], stream()));
        continue;
      }
      const auto& packed = primals[1];
      const int q = launch_.outFeatures / 4, m = primals[0].shape(0);
      auto cot = mx::astype(cotangents[0], mx::float32, stream());
      auto scale = multiplier(primals[2], launch_.invertWeightScales, stream());
      auto dx = mx::zeros({m, launch_.inFeatures}, mx::float32, stream());
      for (int k = 0; k < 4; ++k) {
        auto c = mx::slice(cot, {0, k * q}, {m, (k + 1) * q}, stream());
        dx = mx::add(dx, mx::matmul(c, quarterWeights(packed, k, stream()), stream()), stream());
      }
      grads.push_back(
          mx::astype(mx::multiply(dx, scale, stream()), primals[0].dtype(), stream()));
    }
    return grads;
  }
  const char* name() const override { return "BitLinearMatmul"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    auto* o = dynamic_cast<const BitLinearMatmul*>(&other);
    return o && o->launch_ == launch_;
  }

  const BitLinearLaunch& launch() const { return launch_; }

 private:
  template <class X>
  void dispatchOut(const std::vector<mx::array>& inputs, mx::array& out) {
    switch (out.dtype()) {
      case mx::float32: return run<X, float>(inputs, out);
      case mx::float16: return run<X, mx::float16_t>(inputs, out);
      case mx::bfloat16: return run<X, mx::bfloat16_t>(inputs, out);
      default: throw std::invalid_argument("[bitlinear_matmul] unsupported weight_scale dtype");
    }
  }

  template <class X, class T>
  void run(const std::vector<mx::array>& inputs, mx::array& out) {
    runOnCpuStream(stream(), inputs, out,
                   [x = inputs[0], packed = inputs[1], scale = inputs[2], out,
                    launch = launch_]() mutable {
                     const int m = x.shape(0), n = launch.inFeatures, o = launch.outFeatures;
                     const int quarters = o / 4;
                     float s = 0;
                     switch (scale.dtype()) {
                       case mx::float16: s = static_cast<float>(scale.data<mx::float16_t>()[0]); break;
                       case mx::bfloat16: s = static_cast<float>(scale.data<mx::bfloat16_t>()[0]); break;
                       default: s = scale.data<float>()[0];
                     }
                     if (launch.invertWeightScales) s = 1.0f / s;
                     std::vector<float> row(n), sums(o);
                     const X* xs = x.data<X>();
                     const uint8_t* w = packed.data<uint8_t>();
                     T* y = out.data<T>();
                     for (int r = 0; r < m; ++r) {
                       ternaryRow(xs + static_cast<size_t>(r) * n, row.data(), w, n, quarters, s,
                                  sums.data());
                       T* yr = y + static_cast<size_t>(r) * o;
                       for (int j = 0; j < o; ++j) yr[j] = static_cast<T>(sums[j]);
                     }
                   });
  }

  BitLinearLaunch launch_;
};

std::atomic<int> holderCount{0};

}  // namespace

mx::array BitLinearKernel::operator()(const mx::array& x, const mx::array& packed,
                                      const mx::array& scale, int outFeatures,
                                      bool invertWeightScales, mx::StreamOrDevice s) const {
  checkInputs(x, packed, scale, outFeatures);
  auto stream = mx::to_stream(s);
  const int m = x.shape(0);
  BitLinearLaunch launch{.outputType = scale.dtype(),
                         .invertWeightScales = invertWeightScales,
                         .inFeatures = x.shape(1),
                         .outFeatures = outFeatures,
                         .grid = {lanes, m * outFeatures / 4, 1},
                         .threadGroup = {lanes, 1, 1},
                         .outputShape = {m, outFeatures}};
  std::vector<mx::array> inputs{x, packed, scale};
  if (ensureRowContiguous)
    for (auto& a : inputs) a = mx::contiguous(a, false, stream);
  auto shape = launch.outputShape;
  auto type = launch.outputType;
  return mx::array(std::move(shape), type, std::make_shared<BitLinearMatmul>(stream, launch),
                   std::move(inputs));
}

BitLinearKernel makeBitLinearKernel() {
  BitLinearKernel k;
  k.name = "bitlinear_matmul";
  k.inputNames = {"x", "packed_weights", "weight_scale"};
  k.outputNames = {"out"};
  k.templateNames = {"T", "invert_weight_scales", "in_features", "out_features"};
  k.ensureRowContiguous = true;
  k.atomicOutputs = false;
  return k;
}

BitLinearKernelManager::BitLinearKernelManager() : bitlinearKernel(makeBitLinearKernel()) {
  holderCount.fetch_add(1);
}

BitLinearKernelManager& BitLinearKernelManager::shared() {
  static BitLinearKernelManager holder;  // initialised once, thread-safely
  return holder;
}

int BitLinearKernelManager::creations() { return holderCount.load(); }

std::optional<BitLinearLaunch> bitLinearLaunchOf(const mx::array& y) {
  if (!y.has_primitive()) return std::nullopt;
  auto* p = dynamic_cast<const BitLinearMatmul*>(&y.primitive());
  if (!p) return std::nullopt;
  return p->launch();
}

mx::array bitLinearMatmulReference(const mx::array& x, const mx::array& packed,
                                   const mx::array& scale, int outFeatures,
                                   bool invertWeightScales, mx::StreamOrDevice s) {
  checkInputs(x, packed, scale, outFeatures);
  auto xf = mx::astype(x, mx::float32, s);
  std::vector<mx::array> parts;
  for (int k = 0; k < 4; ++k)
    parts.push_back(mx::matmul(xf, mx::transpose(quarterWeights(packed, k, s), s), s));
  auto y = mx::multiply(mx::concatenate(parts, 1, s), multiplier(scale, invertWeightScales, s), s);
  return mx::astype(y, scale.dtype(), s);
}

}  // namespace corlith::nn
