/*
 * Computes products of float activations with quantized weights on the CPU, handing shapes and
 * formats the kernels do not cover to MLX's own ops. The two public functions check the arrays
 * while the graph is built, record the product in a ProductParams and return a lazy
 * QuantizedProductPrimitive node, cast to the result type if needed. On evaluation, layOutProduct
 * turns the input arrays into base pointers and per-matrix offsets, and runQuantizedProduct works
 * from those. The order of the node's inputs (x, w, scales, then biases if affine, then lhs and
 * rhs if gathered) is a contract between the builders, layOutProduct and vjp.
 */
#include "runtime/nn/quantized_matmul.h"

#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "runtime/nn/custom_kernel.h"
#include "runtime/nn/row_argmax.h"
#include "runtime/nn/row_contiguous.h"

namespace corlith::nn {

namespace mx = mlx::core;

namespace {

std::optional<QuantizedMode> modeFromName(const std::string& mode) {
  if (mode == "affine") return QuantizedMode::affine;
  if (mode == "mxfp4") return QuantizedMode::mxfp4;
  if (mode == "mxfp8") return QuantizedMode::mxfp8;
  if (mode == "nvfp4") return QuantizedMode::nvfp4;
  return std::nullopt;
}

// The format our kernels read, or nullopt when they do not cover these arrays.
std::optional<QuantizedFormat> kernelFormat(const mx::array& x, const mx::array& w,
                                            const mx::array& scales,
                                            const std::optional<mx::array>& biases, int groupSize,
                                            int bits, const std::string& modeName) {
  auto mode = modeFromName(modeName);
  // Scales must have as many dimensions as w, because the callers go on to compare the two shapes
  // dimension by dimension.
  if (!mode || w.dtype() != mx::uint32 || w.ndim() < 2 || scales.ndim() != w.ndim())
    return std::nullopt;
  // The node casts x to float32, so float64 input is left to MLX rather than losing precision.
  if (!mx::issubdtype(x.dtype(), mx::floating) || x.dtype() == mx::float64) return std::nullopt;
  QuantizedFormat f{*mode, bits, groupSize, ScaleType::float32};
  if (*mode == QuantizedMode::affine) {
    // Widths 1 to 6 and 8 pass; 7 is turned away, as are group sizes other than 32, 64 and 128.
    if (bits < 1 || bits > 8 || bits == 7 ||
        (groupSize != 32 && groupSize != 64 && groupSize != 128))
      return std::nullopt;
    // One scaleType describes both arrays, so biases must match the scales' type. Equal shapes
    // also let the callers' checks on the scales stand for the biases.
    if (!biases || biases->dtype() != scales.dtype() || biases->shape() != scales.shape())
      return std::nullopt;
    if (scales.dtype() == mx::float32)
      f.scaleType = ScaleType::float32;
    else if (scales.dtype() == mx::float16)
      f.scaleType = ScaleType::float16;
    else if (scales.dtype() == mx::bfloat16)
      f.scaleType = ScaleType::bfloat16;
    else
      return std::nullopt;
  } else {
    // Each of these modes has a single valid pair of bits and group size and takes no biases, so
    // their presence sends the call to MLX.
    bool ok = (*mode == QuantizedMode::mxfp4 && bits == 4 && groupSize == 32) ||
              (*mode == QuantizedMode::mxfp8 && bits == 8 && groupSize == 32) ||
              (*mode == QuantizedMode::nvfp4 && bits == 4 && groupSize == 16);
    if (!ok || biases || scales.dtype() != mx::uint8) return std::nullopt;
    f.scaleType = *mode == QuantizedMode::nvfp4 ? ScaleType::e4m3 : ScaleType::e8m0;
  }
  return f;
}

mx::Shape batchShape(const mx::array& a) {
  return mx::Shape(a.shape().begin(), a.shape().end() - 2);
}

// Offsets, in elements, of each matrix of `a` (batch dimensions right-aligned to `outBatch`,
// size-1 dimensions broadcast) for every index of `outBatch`.
std::vector<std::int64_t> broadcastOffsets(const mx::Shape& outBatch, const mx::array& a) {
  // An empty outBatch gives a count of 1 and the single offset 0. A zero dimension gives a count
  // of 0, so the loop, and its remainder by that dimension, never runs.
  std::size_t count = 1;
  for (int d : outBatch) count *= d;
  std::vector<std::int64_t> offsets(count, 0);
  int aBatch = static_cast<int>(a.ndim()) - 2;
  int shift = static_cast<int>(outBatch.size()) - aBatch;
  // Splits the flat index i into coordinates, last dimension first. With outBatch {2, 3} and a
  // batch of {3} whose stride is 20, shift is 1; i = 4 gives coordinate 1 in the last dimension
  // (offset 20) and coordinate 1 in the first, which `a` lacks and which adds nothing.
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t rest = i;
    std::int64_t offset = 0;
    for (int d = static_cast<int>(outBatch.size()) - 1; d >= 0; --d) {
      std::size_t coord = rest % outBatch[d];
      rest /= outBatch[d];
      int ad = d - shift;
      // A size-1 dimension is skipped whatever its stride, so each index along it reads the same
      // matrix.
      if (ad >= 0 && a.shape(ad) != 1) offset += static_cast<std::int64_t>(coord) * a.strides()[ad];
    }
    offsets[i] = offset;
  }
  return offsets;
}

// Offsets of the matrices of `a` picked by the flat batch indices `picks`.
std::vector<std::int64_t> pickedOffsets(const mx::array& a, const std::uint32_t* picks,
                                        std::size_t count) {
  // Unlike broadcastOffsets, the flat index runs over the batch of `a` itself. With batch {2, 3}
  // and strides {60, 20}, pick 5 splits into coordinates 1 and 2, giving 60 + 40 = 100. Picks must
  // already be in range: the remainders would wrap a larger one to some other matrix.
  mx::Shape batch = batchShape(a);
  std::vector<std::int64_t> offsets(count, 0);
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t rest = picks[i];
    std::int64_t offset = 0;
    for (int d = static_cast<int>(batch.size()) - 1; d >= 0; --d) {
      offset += static_cast<std::int64_t>(rest % batch[d]) * a.strides()[d];
      rest /= batch[d];
    }
    offsets[i] = offset;
  }
  return offsets;
}

// Whether each matrix of `a` has its rows one after another (its batch dimensions may have
// any strides, as in a slice of a larger cache buffer).
bool matricesAreCompact(const mx::array& a) {
  int n = a.ndim();
  // The stride of a size-1 dimension is never stepped along, so it is ignored here and for
  // single-row matrices below.
  if (a.strides()[n - 1] != 1 && a.shape(n - 1) != 1) return false;
  return a.shape(n - 2) == 1 || a.strides()[n - 2] == a.shape(n - 1);
}

// A row-contiguous copy of `a` in `storage`, for the rare input whose matrices are not compact.
template <class T>
void compactCopy(const mx::array& a, std::vector<std::uint8_t>& storage) {
  // T only has to match the element width, since the values are moved and not interpreted.
  storage.resize(a.size() * sizeof(T));
  T* out = reinterpret_cast<T*>(storage.data());
  const T* in = a.data<T>();
  std::vector<int> coord(a.ndim(), 0);
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::int64_t offset = 0;
    for (std::size_t d = 0; d < a.ndim(); ++d) offset += coord[d] * a.strides()[d];
    out[i] = in[offset];
    // Advances coord like an odometer: the last dimension steps first, and one that reaches its
    // end resets to 0 and carries to the dimension before it. This visits the elements in
    // row-major order.
    for (int d = static_cast<int>(a.ndim()) - 1; d >= 0; --d) {
      if (++coord[d] < a.shape(d)) break;
      coord[d] = 0;
    }
  }
}

// Base pointer and per-matrix element offsets of a weight-side input.
struct MatrixSource {
  // Points either into the array's own buffer or into `storage` below. A copy of this struct would
  // still point into the storage of the struct it was copied from.
  const void* data = nullptr;
  std::vector<std::int64_t> offsets;
  std::vector<std::uint8_t> storage;
};

// Fills `source` with one offset per product, counted in elements of `a`. With null picks the
// matrices follow outBatch by broadcasting; otherwise picks[i] names the matrix of product i.
// `count` must equal the product of outBatch's dimensions, because broadcastOffsets derives its
// length from outBatch alone.
void locate(const mx::array& a, const mx::Shape& outBatch, const std::uint32_t* picks,
            std::size_t count, MatrixSource& source) {
  if (matricesAreCompact(a)) {
    // Read as bytes only to get an untyped base address; the offsets remain in elements of the
    // array's real type.
    source.data = a.data<std::uint8_t>();
    source.offsets = picks ? pickedOffsets(a, picks, count) : broadcastOffsets(outBatch, a);
    return;
  }
  // Chosen by width alone: 1 byte for the uint8 scales, 2 for the half-width floats, 4 for packed
  // weights and float32 scales.
  switch (a.itemsize()) {
    case 1:
      compactCopy<std::uint8_t>(a, source.storage);
      break;
    case 2:
      compactCopy<std::uint16_t>(a, source.storage);
      break;
    default:
      compactCopy<std::uint32_t>(a, source.storage);
      break;
  }
  source.data = source.storage.data();
  // Offsets of the compact layout: recomputed from row-contiguous strides.
  mx::Shape shape = a.shape();
  // The copy no longer has the strides of `a`, so they are rebuilt from the last dimension
  // backwards: shape {2, 3, 4} gives {12, 4, 1}.
  mx::Strides strides(shape.size(), 1);
  for (int d = static_cast<int>(shape.size()) - 2; d >= 0; --d)
    strides[d] = strides[d + 1] * shape[d + 1];
  std::vector<std::int64_t> offsets(count, 0);
  mx::Shape batch = batchShape(a);
  int shift = static_cast<int>(outBatch.size()) - static_cast<int>(batch.size());
  // The same two index walks as pickedOffsets and broadcastOffsets, but over the rebuilt strides;
  // those functions read the strides of the array and would be wrong for the copy.
  for (std::size_t i = 0; i < count; ++i) {
    std::int64_t offset = 0;
    if (picks) {
      std::size_t rest = picks[i];
      for (int d = static_cast<int>(batch.size()) - 1; d >= 0; --d) {
        offset += static_cast<std::int64_t>(rest % batch[d]) * strides[d];
        rest /= batch[d];
      }
    } else {
      std::size_t rest = i;
      for (int d = static_cast<int>(outBatch.size()) - 1; d >= 0; --d) {
        std::size_t c = rest % outBatch[d];
        rest /= outBatch[d];
        int ad = d - shift;
        if (ad >= 0 && batch[ad] != 1) offset += static_cast<std::int64_t>(c) * strides[ad];
      }
    }
    offsets[i] = offset;
  }
  source.offsets = std::move(offsets);
}

// All that is known of a product when its node is built. M is the number of rows taken from x per
// product, K the length of those rows and N the length of an output row. outBatch stays empty for
// 2-D weights, which makes one product.
struct ProductParams {
  QuantizedFormat format;
  bool transpose = true;
  bool gather = false;
  bool foldRows = false;  // 2-D weights: every row of x is one row of one product
  int M = 0, N = 0, K = 0;
  mx::Shape outBatch;
  KernelPath path = KernelPath::scalar;
  bool roundActivations = true;
  std::string modeName;
  // modeName is left out because format.mode is derived from it one to one. A new field that
  // changes the result must be added here, or is_equivalent will take different products for the
  // same one.
  bool operator==(const ProductParams& o) const {
    return format.mode == o.format.mode && format.bits == o.format.bits &&
           format.groupSize == o.format.groupSize && format.scaleType == o.format.scaleType &&
           transpose == o.transpose && gather == o.gather && foldRows == o.foldRows && M == o.M &&
           N == o.N && K == o.K && outBatch == o.outBatch && path == o.path &&
           roundActivations == o.roundActivations;
  }
};

// A product's kernel arguments and the storage they point into.
struct LaidOutProduct {
  // Holds raw pointers into the members below, so the whole struct must stay alive and in place
  // until the kernel returns.
  QuantizedProduct p;
  std::optional<mx::array> x;
  std::vector<std::uint32_t> lhsClamped, rhsClamped;
  std::vector<std::int64_t> xOffsets;
  MatrixSource w, s, b;
};

// Inputs: x (float32, any strides), w, scales, [biases], [lhs, rhs (uint32, flat, for
// gather)]; out: the float32 output (null where the values go elsewhere). On the stream.
void layOutProduct(const std::vector<mx::array>& in, const ProductParams& params, float* out,
                   LaidOutProduct& laid) {
  const bool hasBiases = params.format.mode == QuantizedMode::affine;
  // Kept in `laid` so that the buffer p.x points into outlives this function, whether or not a
  // copy was made.
  laid.x = rowContiguous(in[0]);
  const mx::array& x = *laid.x;
  std::size_t batches = 1;
  for (int d : params.outBatch) batches *= d;
  const std::uint32_t* lhs = nullptr;
  const std::uint32_t* rhs = nullptr;
  if (params.gather) {
    // An index past the end would read outside the arrays: it takes the last matrix.
    auto clamped = [&](const mx::array& indices, std::size_t matrices,
                       std::vector<std::uint32_t>& storage) {
      // The indices are read as `batches` consecutive uint32 values, which holds because
      // gatherQuantizedMatmul flattens them and makes them contiguous. The clamped values go to a
      // copy, leaving the input array untouched.
      const std::uint32_t* data = indices.data<std::uint32_t>();
      storage.assign(data, data + batches);
      for (auto& i : storage)
        i = std::min<std::uint32_t>(i, static_cast<std::uint32_t>(matrices - 1));
      return storage.data();
    };
    // The minimum of 1 keeps `matrices - 1` from wrapping round to the largest index.
    auto matrices = [](const mx::array& a) {
      return std::max<std::size_t>(
          1, a.size() / (static_cast<std::size_t>(a.shape(-1)) * a.shape(-2)));
    };
    // lhs picks matrices of x and rhs matrices of w; both sit one place later when biases are
    // present.
    lhs = clamped(in[hasBiases ? 4 : 3], matrices(x), laid.lhsClamped);
    rhs = clamped(in[hasBiases ? 5 : 4], matrices(in[1]), laid.rhsClamped);
  }
  QuantizedProduct& p = laid.p;
  p.M = params.M;
  p.N = params.N;
  p.K = params.K;
  p.transpose = params.transpose;
  p.format = params.format;
  p.roundActivations = params.roundActivations;
  p.batches = batches;
  p.x = x.data<float>();
  p.out = out;
  if (params.gather) {
    // x is row-contiguous by now, so matrix i starts at i·M·K: with M = 2 and K = 64, index 3
    // starts at element 384.
    std::size_t xMatrix = static_cast<std::size_t>(params.M) * params.K;
    laid.xOffsets.resize(batches);
    for (std::size_t i = 0; i < batches; ++i) laid.xOffsets[i] = lhs[i] * xMatrix;
    p.xOffsets = laid.xOffsets.data();
  } else if (!params.foldRows) {
    // With foldRows neither branch runs: all rows of x form one M×K matrix that starts at p.x.
    laid.xOffsets = broadcastOffsets(params.outBatch, x);
    p.xOffsets = laid.xOffsets.data();
  }
  locate(in[1], params.outBatch, rhs, batches, laid.w);
  // p.w is a byte pointer while locate counts uint32 elements, so an offset of 6 words becomes 24
  // bytes. The scale and bias offsets stay in elements.
  for (auto& o : laid.w.offsets) o *= 4;
  // Scales, and biases below, use the same rhs picks as w, so each weight matrix meets its own
  // scales.
  locate(in[2], params.outBatch, rhs, batches, laid.s);
  p.wOffsets = laid.w.offsets.data();
  p.scaleOffsets = laid.s.offsets.data();
  if (hasBiases) {
    locate(in[3], params.outBatch, rhs, batches, laid.b);
    p.biasOffsets = laid.b.offsets.data();
  }
  p.w = static_cast<const std::uint8_t*>(laid.w.data);
  p.scales = laid.s.data;
  p.biases = hasBiases ? laid.b.data : nullptr;
}

// The graph node of one product. Its parameters are fixed at construction; evaluation lays out the
// inputs afresh each time, and fusedArgmax can offer a node that yields only the row picks in
// place of the float output.
class QuantizedProductPrimitive : public mx::UnaryPrimitive, public ArgmaxFusibleProduct {
 public:
  QuantizedProductPrimitive(mx::Stream stream, ProductParams params)
      : mx::UnaryPrimitive(stream), params_(std::move(params)) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    // The task captures its own array handles and parameters, so it does not depend on this
    // primitive still existing when it runs.
    std::vector<mx::array> in = inputs;
    ProductParams params = params_;
    runOnCpuStream(stream(), inputs, out, [in, params, out]() mutable {
      LaidOutProduct laid;
      layOutProduct(in, params, out.data<float>(), laid);
      runQuantizedProduct(laid.p, params.path);
    });
  }
  // One product of at most 8 rows with a 2-D weight, on the rounded few-rows path.
  std::optional<mx::array> fusedArgmax(const std::vector<mx::array>& inputs,
                                       const mx::Shape& outShape) const override {
    // No arrays are laid out at this point, so a bare product carrying only the shape and format
    // fields is enough to ask whether the rounded path applies.
    const ProductParams& q = params_;
    QuantizedProduct shape;
    shape.M = q.M;
    shape.K = q.K;
    shape.transpose = q.transpose;
    shape.format = q.format;
    shape.roundActivations = q.roundActivations;
    // Empty products are turned away too: with N == 0 a row has no largest element, and with M ==
    // 0 there are no rows.
    if (q.gather || !q.foldRows || q.N == 0 || q.M == 0 || !usesRoundedActivations(shape, q.path))
      return std::nullopt;
    // The argmax removes the last axis: an output of {2, 1, 1000} gives picks of {2, 1}.
    mx::Shape picksShape = outShape;
    picksShape.pop_back();
    // The lambda copies the parameters and passes a null output to layOutProduct, since the
    // results go to `picks` and no float matrix is stored.
    return fusedArgmaxNode(std::move(picksShape), inputs,
                           [params = q](const std::vector<mx::array>& in, RowArgmaxSink& picks) {
                             LaidOutProduct laid;
                             layOutProduct(in, params, nullptr, laid);
                             quantizedProductPicks(laid.p, params.path, picks);
                           });
  }
  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::runtime_error("[QuantizedProduct] no GPU in this build");
  }
  std::vector<mx::array> vjp(const std::vector<mx::array>& primals,
                             const std::vector<mx::array>& cotangents,
                             const std::vector<int>& argnums,
                             const std::vector<mx::array>&) override {
    // MLX's own op holds the gradient rules (with respect to x only); our kernel only
    // computes the forward faster.
    const ProductParams& q = params_;
    bool hasBiases = q.format.mode == QuantizedMode::affine;
    std::optional<mx::array> biases;
    if (hasBiases) biases = primals[3];
    // Rebuilds the product with MLX's op as a function of x alone, the other primals being
    // captured as constants. primals[0] is the float32 cast of x, so the result is float32 like
    // this node's output, and the reshape matches it to the cotangent.
    auto reference = [&](const std::vector<mx::array>& a) -> std::vector<mx::array> {
      mx::array y = q.gather
                        ? mx::gather_qmm(a[0], primals[1], primals[2], biases,
                                         primals[hasBiases ? 4 : 3], primals[hasBiases ? 5 : 4],
                                         q.transpose, q.format.groupSize, q.format.bits, q.modeName)
                        : mx::quantized_matmul(a[0], primals[1], primals[2], biases, q.transpose,
                                               q.format.groupSize, q.format.bits, q.modeName);
      return {mx::reshape(y, cotangents[0].shape())};
    };
    std::vector<mx::array> result;
    // Only input 0 has a gradient. Asking for any other input, biases and indices included, throws
    // instead of returning zeros.
    for (int a : argnums) {
      if (a != 0)
        throw std::invalid_argument(
            "[QuantizedProduct::vjp] no gradient wrt the quantized weights.");
      result.push_back(mx::vjp(reference, {primals[0]}, cotangents).second[0]);
    }
    return result;
  }
  const char* name() const override { return "QuantizedProduct"; }
  // The cast gives null for another kind of primitive, which then compares as not equivalent.
  bool is_equivalent(const mx::Primitive& other) const override {
    auto* o = dynamic_cast<const QuantizedProductPrimitive*>(&other);
    return o && o->params_ == params_;
  }

 private:
  ProductParams params_;
};

// The type the caller gets back, although the kernels write float32. In affine mode the scales
// take part: float16 x with float32 scales gives float32, and with float16 scales it stays
// float16.
mx::Dtype resultDtype(const mx::array& x, const mx::array& scales, QuantizedMode mode) {
  if (mode != QuantizedMode::affine) return x.dtype();
  return mx::promote_types(x.dtype(), scales.dtype());
}

// A path requested by the caller comes before the configured one, even when the environment
// selects MLX. An empty result means that MLX's op is to be used.
std::optional<KernelPath> pathFor(std::optional<KernelPath> requested) {
  if (requested) return runnablePath(*requested);
  return configuredQuantizedKernelPath();
}

mx::array finish(mx::array y, mx::Dtype dtype) {
  return y.dtype() == dtype ? y : mx::astype(y, dtype);
}

}  // namespace

namespace {

struct QuantizedSetting {
  bool mlx = false;
  std::optional<KernelPath> named;
};

// The environment variable is read once, on the first call, so later changes to it have no effect
// in the process.
const QuantizedSetting& quantizedSetting() {
  static const QuantizedSetting setting = [] {
    QuantizedSetting s;
    const char* text = std::getenv("CORLITH_QUANTIZED_KERNEL");
    const std::string name = text ? text : "";
    s.mlx = name == "mlx";
    // Only paths available here are matched. Any other name leaves `named` empty, and the default
    // path is then used without an error.
    for (KernelPath p : availableKernelPaths())
      if (name == kernelPathName(p)) s.named = p;
    return s;
  }();
  return setting;
}

}  // namespace

// The order of precedence matters: "mlx" wins even over a forced path, a forced path wins over the
// named one, and kernelPath() is the last resort.
std::optional<KernelPath> configuredQuantizedKernelPath() {
  const QuantizedSetting& s = quantizedSetting();
  if (s.mlx) return std::nullopt;
  if (auto forced = forcedKernelPath()) return forced;
  return s.named ? *s.named : kernelPath();
}

// Depends on the environment setting alone; a path requested for a single call does not change the
// answer.
bool quantizedKernelsReadHalfScales() { return !quantizedSetting().mlx; }

// Nothing is multiplied here: the call only checks shapes and returns a graph node. Each check
// that fails returns MLX's op on the untouched arguments.
mx::array quantizedMatmul(const mx::array& x, const mx::array& w, const mx::array& scales,
                          const std::optional<mx::array>& biases, bool transpose, int groupSize,
                          int bits, const std::string& mode,
                          const QuantizedProductOptions& options) {
  auto kernelPath = pathFor(options.path);
  auto format = kernelFormat(x, w, scales, biases, groupSize, bits, mode);
  auto fallback = [&] {
    return mx::quantized_matmul(x, w, scales, biases, transpose, groupSize, bits, mode);
  };
  if (!kernelPath || !format || x.ndim() < 1) return fallback();
  const int wd = w.ndim();
  ProductParams q;
  q.format = *format;
  q.transpose = transpose;
  q.path = *kernelPath;
  q.roundActivations = options.roundActivations;
  q.modeName = mode;
  int packedLength = w.shape(-1);
  int rowLength = scales.shape(-1) * groupSize;
  // Checks that a packed row holds exactly the values its scales cover. With 8 groups of 64 at 4
  // bits, 512 · 4 = 2048 bits must equal 64 words · 32. The 64-bit products avoid int overflow.
  if (static_cast<long long>(packedLength) * 32 != static_cast<long long>(rowLength) * bits)
    return fallback();
  // With transpose the weight rows have length K and there are N of them; without it w has K rows
  // of length N.
  q.K = transpose ? rowLength : w.shape(-2);
  q.N = transpose ? w.shape(-2) : rowLength;
  if (x.shape(-1) != q.K || scales.shape(-2) != w.shape(-2)) return fallback();
  // layOutProduct finds the scales by the same batch index as the weights, so their batch
  // dimensions must agree exactly; broadcasting between them is not accepted.
  for (int d = 0; d < wd - 2; ++d)
    if (scales.shape(d) != w.shape(d)) return fallback();
  mx::Shape outShape;
  mx::array xin = x;
  if (wd == 2) {
    q.foldRows = true;
    // All leading dimensions of x fold into rows: {2, 5, 512} with K = 512 gives M = 10 and an
    // output of {2, 5, N}. A 1-D x gives one row and an output of {N}. The max avoids dividing by
    // zero before K == 0 falls back below.
    q.M = static_cast<int>(x.size() / std::max(q.K, 1));
    if (q.K == 0) q.M = x.ndim() >= 2 ? static_cast<int>(x.size()) : 1;
    outShape = x.shape();
    outShape.back() = q.N;
  } else {
    if (x.ndim() < 2) return fallback();
    q.M = x.shape(-2);
    // broadcast_shapes throws when the batch shapes do not fit together; those inputs go to MLX's
    // op.
    try {
      q.outBatch = mx::broadcast_shapes(batchShape(x), batchShape(w));
    } catch (const std::exception&) {
      return fallback();
    }
    outShape = q.outBatch;
    outShape.push_back(q.M);
    outShape.push_back(q.N);
  }
  if (q.K == 0) return fallback();
  auto stream = mx::default_stream(mx::Device::cpu);
  // No contiguous node: the primitive copies a strided x itself.
  xin = mx::astype(xin, mx::float32, stream);
  std::vector<mx::array> inputs{xin, w, scales};
  if (biases && format->mode == QuantizedMode::affine) inputs.push_back(*biases);
  auto y = mx::array(outShape, mx::float32,
                     std::make_shared<QuantizedProductPrimitive>(stream, std::move(q)), inputs);
  // Takes the mode from `format`, because q has been moved into the primitive.
  return finish(y, resultDtype(x, scales, format->mode));
}

// Makes one product per pair of indices, lhs choosing a matrix of x and rhs one of w.
// sortedIndices matters only to the MLX fallback; the node does not record it.
mx::array gatherQuantizedMatmul(const mx::array& x, const mx::array& w, const mx::array& scales,
                                const std::optional<mx::array>& biases,
                                std::optional<mx::array> lhsIndices,
                                std::optional<mx::array> rhsIndices, bool transpose, int groupSize,
                                int bits, const std::string& mode, bool sortedIndices,
                                const QuantizedProductOptions& options) {
  auto kernelPath = pathFor(options.path);
  auto format = kernelFormat(x, w, scales, biases, groupSize, bits, mode);
  auto fallback = [&] {
    return mx::gather_qmm(x, w, scales, biases, lhsIndices, rhsIndices, transpose, groupSize, bits,
                          mode, std::nullopt, sortedIndices);
  };
  if (!kernelPath || !format || x.ndim() < 2 || w.ndim() < 3) return fallback();
  int packedLength = w.shape(-1);
  int rowLength = scales.shape(-1) * groupSize;
  if (static_cast<long long>(packedLength) * 32 != static_cast<long long>(rowLength) * bits)
    return fallback();
  ProductParams q;
  q.format = *format;
  q.transpose = transpose;
  q.gather = true;
  q.path = *kernelPath;
  q.roundActivations = options.roundActivations;
  q.modeName = mode;
  q.K = transpose ? rowLength : w.shape(-2);
  q.N = transpose ? w.shape(-2) : rowLength;
  q.M = x.shape(-2);
  if (x.shape(-1) != q.K || q.K == 0 || scales.shape(-2) != w.shape(-2)) return fallback();
  auto stream = mx::default_stream(mx::Device::cpu);
  // Missing indices number the matrices in row-major order in the shape of the batch: {2, 3} gives
  // [[0, 1, 2], [3, 4, 5]]. Keeping that shape lets them broadcast against the indices of the
  // other side.
  auto defaultIndices = [&](const mx::array& a) {
    mx::Shape batch = batchShape(a);
    int count = 1;
    for (int d : batch) count *= d;
    return mx::reshape(mx::arange(count, mx::uint32, stream), batch, stream);
  };
  auto lhs = lhsIndices ? *lhsIndices : defaultIndices(x);
  auto rhs = rhsIndices ? *rhsIndices : defaultIndices(w);
  if (!mx::issubdtype(lhs.dtype(), mx::integer) || !mx::issubdtype(rhs.dtype(), mx::integer))
    return fallback();
  mx::Shape indexShape;
  try {
    // The two index shapes broadcast together: lhs {4, 1} with rhs {1, 3} gives {4, 3}, so 12
    // products.
    indexShape = mx::broadcast_shapes(lhs.shape(), rhs.shape());
  } catch (const std::exception&) {
    return fallback();
  }
  // Broadcasting can repeat elements through zero strides, so the result is made contiguous;
  // layOutProduct reads it through a plain pointer.
  auto flat = [&](const mx::array& i) {
    auto b = mx::broadcast_to(mx::astype(i, mx::uint32, stream), indexShape, stream);
    return mx::contiguous(mx::flatten(b, stream), false, stream);
  };
  // Must be the shape the indices were broadcast to, because its product is the number of indices
  // layOutProduct reads.
  q.outBatch = indexShape;
  mx::Shape outShape = indexShape;
  outShape.push_back(q.M);
  outShape.push_back(q.N);
  auto xin = mx::astype(x, mx::float32, stream);
  std::vector<mx::array> inputs{xin, w, scales};
  // Dereferencing is valid here since kernelFormat accepts affine mode only with biases present.
  if (format->mode == QuantizedMode::affine) inputs.push_back(*biases);
  // The indices go last, lhs before rhs, where layOutProduct and vjp look for them.
  inputs.push_back(flat(lhs));
  inputs.push_back(flat(rhs));
  auto y = mx::array(outShape, mx::float32,
                     std::make_shared<QuantizedProductPrimitive>(stream, std::move(q)), inputs);
  return finish(y, resultDtype(x, scales, format->mode));
}

}  // namespace corlith::nn
