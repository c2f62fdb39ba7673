/*
 * Multiplies float rows by packed two-bit ternary weights as a lazy MLX graph node that runs on a
 * CPU stream. The kernel's operator() checks the inputs, makes them row contiguous and wraps them
 * with a launch record in a BitLinearMatmul; evaluation later picks the loop for the element types
 * of x and the scale. That loop decodes one packed row at a time into a float tile and takes its
 * products with one or two rows of x. The same checks guard a version built from ordinary MLX ops,
 * whose weight unpacking also serves the gradient.
 */
#include "runtime/nn/bitlinear_kernel.h"

#include <mlx/ops.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>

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
  // Shifting by 2k brings bit pair k to the bottom and the mask drops the pairs above it. Both
  // constants are uint8, so the codes stay bytes until the cast.
  auto codes = mx::bitwise_and(mx::right_shift(packed, mx::array(2 * k, mx::uint8), s),
                               mx::array(3, mx::uint8), s);
  return mx::subtract(mx::astype(codes, mx::float32, s), mx::array(1.0f), s);
}

// The multiplier as a float32 scalar: the first scale element or its inverse.
mx::array multiplier(const mx::array& scale, bool invert, mx::StreamOrDevice s) {
  // Flattening first lets a scale of any rank work, and the final reshape to no axes makes it
  // broadcast over any product.
  auto first =
      mx::astype(mx::reshape(mx::slice(mx::flatten(scale, s), {0}, {1}, s), {}, s), mx::float32, s);
  return invert ? mx::reciprocal(first, s) : first;
}

// Everything the loop reads stays inside the arrays it is given.
void checkInputs(const mx::array& x, const mx::array& packed, const mx::array& scale,
                 int outFeatures) {
  // The axis count comes first because the width and the expected weight shape below are read from
  // x's second axis.
  if (x.ndim() != 2) refuse("x must have two axes [M, N], got " + shapeText(x.shape()));
  if (!supportedFloat(x.dtype())) refuse("x must be float32, float16 or bfloat16");
  const int n = x.shape(1);
  if (n <= 0 || n % 4 != 0)
    refuse("the input width must be a positive multiple of 4, got " + std::to_string(n));
  if (outFeatures <= 0 || outFeatures % 4 != 0)
    refuse("out_features must be a positive multiple of 4, got " + std::to_string(outFeatures));
  if (packed.dtype() != mx::uint8) refuse("the packed weights must be uint8");
  // One byte serves one input and four outputs. The loop reads n bytes from offset r·n for r below
  // O / 4, so a matching shape keeps every weight read inside the array.
  const mx::Shape expected{outFeatures / 4, n};
  if (packed.shape() != expected)
    refuse("the packed weights must have shape " + shapeText(expected) + " for x " +
           shapeText(x.shape()) + " and " + std::to_string(outFeatures) + " outputs, got " +
           shapeText(packed.shape()));
  if (!supportedFloat(scale.dtype())) refuse("weight_scale must be float32, float16 or bfloat16");
  if (scale.size() == 0) refuse("weight_scale must hold at least one element");
}

// Row r of the packed weights as four float rows of -1, 0, +1 (quarter k at k·n): a scratch
// tile of one row, decoded once and used by every row of x.
// O3 for this loop: gcc's -O2 cost model leaves the byte-to-float widening scalar (clang has no
// such attribute).
#if defined(__clang__)
#define CORLITH_LOOP_O3
#else
#define CORLITH_LOOP_O3 __attribute__((optimize("O3")))
#endif
CORLITH_LOOP_O3 void decodeRow(const uint8_t* __restrict packed, int n, float* __restrict tile) {
  float* __restrict t0 = tile;
  float* __restrict t1 = tile + n;
  float* __restrict t2 = tile + 2 * n;
  float* __restrict t3 = tile + 3 * n;
  int i = 0;
  // The fixed inner count of 16 gives the compiler a whole block to vectorize. As n is a multiple
  // of 4, the loop after it handles 0, 4, 8 or 12 values.
  for (; i + 16 <= n; i += 16)
    for (int j = 0; j < 16; ++j) {
      // Byte 0x92 is the bit pairs 10, 01, 00, 10 from the top, so t0 gets 2 - 1 = +1, t1 gets 0 -
      // 1 = -1, t2 gets 1 - 1 = 0 and t3 gets +1.
      const int b = packed[i + j];
      t0[i + j] = static_cast<float>((b & 3) - 1);
      t1[i + j] = static_cast<float>(((b >> 2) & 3) - 1);
      t2[i + j] = static_cast<float>(((b >> 4) & 3) - 1);
      t3[i + j] = static_cast<float>(((b >> 6) & 3) - 1);
    }
  for (; i < n; ++i)
    for (int k = 0; k < 4; ++k)
      tile[k * n + i] = static_cast<float>(((packed[i] >> (2 * k)) & 3) - 1);
}

// The four sums x_q · tile_k for R consecutive rows of x (stride n), sharing each load of the
// tile. Lanes of independent sums keep the loop vectorizable; they are joined once per output,
// as the thread group's lanes are. The same lanes whatever R, so a row's result does not depend
// on the rows computed with it (one call equals prefill then decode, bit for bit).
template <int R>
void quarterSums(const float* __restrict x, const float* __restrict tile, int n,
                 float (*__restrict sums)[4]) {
  constexpr int width = 8;
  float acc[R][4][width] = {};
  int i = 0;
  for (; i + width <= n; i += width)
    for (int k = 0; k < 4; ++k)
      for (int q = 0; q < R; ++q)
        for (int j = 0; j < width; ++j)
          acc[q][k][j] += x[static_cast<size_t>(q) * n + i + j] * tile[k * n + i + j];
  // Fewer than 8 values are left, so j stays within the lanes; with n a multiple of 4 it is none
  // or four, added to lanes 0 to 3.
  for (int j = 0; i < n; ++i, ++j)
    for (int k = 0; k < 4; ++k)
      for (int q = 0; q < R; ++q)
        acc[q][k][j] += x[static_cast<size_t>(q) * n + i] * tile[k * n + i];
  for (int q = 0; q < R; ++q)
    for (int k = 0; k < 4; ++k) {
      // Float addition depends on order, so the lanes are joined from 0 to 7 for one row and for
      // two alike. Changing this for one R alone would break the bit-for-bit match.
      float sum = 0;
      for (int j = 0; j < width; ++j) sum += acc[q][k][j];
      sums[q][k] = sum;
    }
}

// The graph node behind the kernel's result. It holds only the launch; the arrays arrive as inputs
// in the fixed order x, packed weights, scale, which evaluation, the gradient and the kernel's
// operator() must agree on.
class BitLinearMatmul : public mx::UnaryPrimitive {
 public:
  BitLinearMatmul(mx::Stream stream, BitLinearLaunch launch)
      : mx::UnaryPrimitive(stream), launch_(std::move(launch)) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    // The type is chosen in two steps: x's type here, then the output's type in dispatchOut. The
    // output has the scale's type because operator() creates it that way, so nine combinations of
    // run are instantiated.
    switch (inputs[0].dtype()) {
      case mx::float32:
        return dispatchOut<float>(inputs, out);
      case mx::float16:
        return dispatchOut<mx::float16_t>(inputs, out);
      case mx::bfloat16:
        return dispatchOut<mx::bfloat16_t>(inputs, out);
      default:
        throw std::invalid_argument("[bitlinear_matmul] unsupported x dtype");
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
      // A zero gradient still takes its slot, so the results line up with argnums.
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
        // Output columns k·q to (k + 1)·q came from quarter k, so their cotangent [m, q] times
        // that quarter's weights [q, N] gives its share of dx. With 8 outputs q is 2, and k = 1
        // takes columns 2 and 3.
        auto c = mx::slice(cot, {0, k * q}, {m, (k + 1) * q}, stream());
        dx = mx::add(dx, mx::matmul(c, quarterWeights(packed, k, stream()), stream()), stream());
      }
      // The shares are summed and scaled in float32, then cast to x's type once.
      grads.push_back(mx::astype(mx::multiply(dx, scale, stream()), primals[0].dtype(), stream()));
    }
    return grads;
  }
  const char* name() const override { return "BitLinearMatmul"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    // Two nodes match only when the whole launch does, including the output type and the inversion
    // flag, since either changes the result.
    auto* o = dynamic_cast<const BitLinearMatmul*>(&other);
    return o && o->launch_ == launch_;
  }

  const BitLinearLaunch& launch() const { return launch_; }

 private:
  template <class X>
  void dispatchOut(const std::vector<mx::array>& inputs, mx::array& out) {
    switch (out.dtype()) {
      case mx::float32:
        return run<X, float>(inputs, out);
      case mx::float16:
        return run<X, mx::float16_t>(inputs, out);
      case mx::bfloat16:
        return run<X, mx::bfloat16_t>(inputs, out);
      default:
        throw std::invalid_argument("[bitlinear_matmul] unsupported weight_scale dtype");
    }
  }

  template <class X, class T>
  void run(const std::vector<mx::array>& inputs, mx::array& out) {
    // The lambda holds its own array handles, which share the buffers and keep them alive while
    // the work runs. The launch is copied too, so the loop does not reach back into this node.
    runOnCpuStream(
        stream(), inputs, out,
        [x = inputs[0], packed = inputs[1], scale = inputs[2], out, launch = launch_]() mutable {
          const int m = x.shape(0), n = launch.inFeatures, o = launch.outFeatures;
          const int quarters = o / 4;
          // Only the first element is read. The default case is float32, as checkInputs admits no
          // fourth type.
          float s = 0;
          switch (scale.dtype()) {
            case mx::float16:
              s = static_cast<float>(scale.data<mx::float16_t>()[0]);
              break;
            case mx::bfloat16:
              s = static_cast<float>(scale.data<mx::bfloat16_t>()[0]);
              break;
            default:
              s = scale.data<float>()[0];
          }
          // Inverting once here lets every output be finished with a multiplication.
          if (launch.invertWeightScales) s = 1.0f / s;
          // x as float32 rows (read in place when it already is).
          std::vector<float> converted;
          const float* xs = nullptr;
          if constexpr (std::is_same_v<X, float>) {
            xs = x.data<float>();
          } else {
            converted.resize(static_cast<size_t>(m) * n);
            const X* in = x.data<X>();
            for (size_t i = 0; i < converted.size(); ++i) converted[i] = static_cast<float>(in[i]);
            xs = converted.data();
          }
          // Four float rows of n, overwritten for each packed row, so the decoded weights never
          // take more than this.
          std::vector<float> tile(static_cast<size_t>(4) * n);
          const uint8_t* w = packed.data<uint8_t>();
          T* y = out.data<T>();
          float sums[2][4];
          auto store = [&](int row, const float* rowSums, int r) {
            // Packed row r feeds four outputs a quarter apart: with o = 8, quarters is 2 and r = 1
            // fills features 1, 3, 5 and 7. The scale is applied in float32 before the one cast to
            // T.
            T* yr = y + static_cast<size_t>(row) * o + r;
            for (int k = 0; k < 4; ++k) yr[k * quarters] = static_cast<T>(rowSums[k] * s);
          };
          // Blocks of rows small enough to stay in cache while every packed row passes by.
          const int block = std::max(2, static_cast<int>((256 * 1024) / (sizeof(float) * n)) & ~1);
          // For n = 2560 a block is 262144 / 10240 = 25 rows, made even to 24; very wide inputs
          // still get 2. Even blocks mean that only the last one can leave a row without a
          // partner. Each block decodes all packed rows again, which is the price of keeping its
          // rows of x in cache.
          for (int first = 0; first < m; first += block) {
            const int end = std::min(m, first + block);
            for (int r = 0; r < quarters; ++r) {
              decodeRow(w + static_cast<size_t>(r) * n, n, tile.data());
              int row = first;
              // Two rows of x share each decoded tile, which halves the passes over it.
              for (; row + 2 <= end; row += 2) {
                quarterSums<2>(xs + static_cast<size_t>(row) * n, tile.data(), n, sums);
                store(row, sums[0], r);
                store(row + 1, sums[1], r);
              }
              // The unpaired last row uses the same lanes and joining order, so its result equals
              // what it would get in a pair.
              if (row < end) {
                quarterSums<1>(xs + static_cast<size_t>(row) * n, tile.data(), n, sums);
                store(row, sums[0], r);
              }
            }
          }
        });
  }

  BitLinearLaunch launch_;
};

// Raised by the holder's constructor and read by creations().
std::atomic<int> holderCount{0};

}  // namespace

mx::array BitLinearKernel::operator()(const mx::array& x, const mx::array& packed,
                                      const mx::array& scale, int outFeatures,
                                      bool invertWeightScales, mx::StreamOrDevice s) const {
  checkInputs(x, packed, scale, outFeatures);
  auto stream = mx::to_stream(s);
  const int m = x.shape(0);
  // The launch is both the loop's parameters and the record for callers. Three rows and 8 outputs
  // give a grid of {32, 6, 1}; the CPU loop itself reads only the widths and the inversion flag.
  BitLinearLaunch launch{.outputType = scale.dtype(),
                         .invertWeightScales = invertWeightScales,
                         .inFeatures = x.shape(1),
                         .outFeatures = outFeatures,
                         .grid = {lanes, m * outFeatures / 4, 1},
                         .threadGroup = {lanes, 1, 1},
                         .outputShape = {m, outFeatures}};
  std::vector<mx::array> inputs{x, packed, scale};
  // The loop walks raw buffers with a row stride of n, so a transposed or strided view has to be
  // made contiguous first. Passing false rules out column-major order as well.
  if (ensureRowContiguous)
    for (auto& a : inputs) a = mx::contiguous(a, false, stream);
  // Separate copies, because the shape is moved into the array while the launch must keep its own
  // outputShape.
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
  // The one field of this description that operator() acts on.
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
  // The cast fails for a node of any other kind, which tells this kernel's arrays from the rest.
  auto* p = dynamic_cast<const BitLinearMatmul*>(&y.primitive());
  if (!p) return std::nullopt;
  return p->launch();
}

mx::array bitLinearMatmulReference(const mx::array& x, const mx::array& packed,
                                   const mx::array& scale, int outFeatures, bool invertWeightScales,
                                   mx::StreamOrDevice s) {
  checkInputs(x, packed, scale, outFeatures);
  auto xf = mx::astype(x, mx::float32, s);
  std::vector<mx::array> parts;
  // Each product is [M, O / 4]. Joining them along axis 1 in order of k puts quarter k at column
  // k·O / 4, the same place the kernel's store writes it.
  for (int k = 0; k < 4; ++k)
    parts.push_back(mx::matmul(xf, mx::transpose(quarterWeights(packed, k, s), s), s));
  auto y = mx::multiply(mx::concatenate(parts, 1, s), multiplier(scale, invertWeightScales, s), s);
  return mx::astype(y, scale.dtype(), s);
}

}  // namespace corlith::nn
