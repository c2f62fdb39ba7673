/*
 * Finds the index of the largest value in each row of the last axis. argmaxLastAxis checks the
 * requested path and the input, then returns either MLX's own argmax or a lazy ArgmaxLastAxis
 * node. When evaluated, the node makes the rows contiguous, takes the row function of its path
 * from the kernel table and runs it row by row, on the pool if there is enough work. Row functions
 * receive untyped bytes with an element tag and must agree on ties and NaN.
 */
#include "runtime/nn/argmax_kernel.h"

#include <mlx/ops.h>
#include <mlx/utils.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "runtime/nn/argmax_kernel_isa.h"
#include "runtime/nn/cpu_features.h"
#include "runtime/nn/custom_kernel.h"
#include "runtime/nn/kernel_switch.h"
#include "runtime/nn/kernel_table.h"
#include "runtime/nn/row_contiguous.h"
#include "runtime/nn/thread_pool.h"

namespace corlith::nn {

namespace mx = mlx::core;

namespace {

bool argmaxKernelEnabled() {
  static const bool enabled = kernelSwitchedOn("CORLITH_ARGMAX_KERNEL");
  return enabled;
}

using Element = PlainElement;
using RowFunction = unsigned (*)(const void*, Element, std::size_t);

// MLX's rule, which the vector paths share: a strict > from the first value on, so ties keep
// the first index, and a NaN wins over every number and every later NaN (the first NaN).
template <class T>
unsigned scalarRow(const T* x, std::size_t n) {
  float best = static_cast<float>(x[0]);
  // Needed before the loop: comparisons with a NaN best are false, so a later number could not
  // replace it, but a later NaN would wrongly be returned as the first.
  if (std::isnan(best)) return 0;
  unsigned at = 0;
  for (std::size_t i = 1; i < n; ++i) {
    const float v = static_cast<float>(x[i]);
    if (std::isnan(v)) return static_cast<unsigned>(i);
    if (v > best) {
      best = v;
      at = static_cast<unsigned>(i);
    }
  }
  return at;
}

}  // namespace

namespace detail {

// The default case reads the bytes as float32, so the tag must match the data. The row must hold
// at least one value, as scalarRow starts from x[0].
unsigned argmaxRowScalar(const void* x, Element type, std::size_t n) {
  switch (type) {
    case Element::float16:
      return scalarRow(static_cast<const mx::float16_t*>(x), n);
    case Element::bfloat16:
      return scalarRow(static_cast<const mx::bfloat16_t*>(x), n);
    default:
      return scalarRow(static_cast<const float*>(x), n);
  }
}

}  // namespace detail

namespace {

// Whatever is not one of the half types is tagged float32; this relies on argmaxLastAxis having
// filtered the dtypes.
Element elementOf(mx::Dtype t) {
  if (t == mx::float16) return Element::float16;
  if (t == mx::bfloat16) return Element::bfloat16;
  return Element::float32;
}

// Below this many values a job on the pool costs more than it saves (a 49K row takes a few µs).
constexpr std::size_t poolMinimumValues = std::size_t{1} << 18;

class ArgmaxLastAxis : public mx::UnaryPrimitive {
 public:
  ArgmaxLastAxis(mx::Stream stream, KernelPath path) : mx::UnaryPrimitive(stream), path_(path) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    runOnCpuStream(stream(), inputs, out, [x = inputs[0], out, path = path_]() mutable {
      std::vector<std::uint8_t> storage;
      // storage is declared in the task's own scope so that it outlives the row loops, should the
      // data be a contiguous copy held there.
      const auto* data = static_cast<const std::uint8_t*>(rowContiguousData(x, storage));
      // The output has one value per row, so its size is the row count; a rank 1 input has a
      // scalar output and thus one row.
      const std::size_t width = x.shape(-1), rows = out.size(), rowBytes = width * x.itemsize();
      const Element type = elementOf(x.dtype());
      const RowFunction row = kernelTable(path).argmaxRow;
      auto* o = out.data<std::uint32_t>();
      if (rows * width < poolMinimumValues) {
        for (std::size_t r = 0; r < rows; ++r) o[r] = row(data + r * rowBytes, type, width);
        return;
      }
      // Roughly 65536 values a chunk: rows of 1000 are grouped by 65, and rows wider than 65536 go
      // singly. The division needs a non-zero width, which argmaxLastAxis ensures.
      const std::size_t grain = std::max<std::size_t>(1, (poolMinimumValues / 4) / width);
      parallelFor(rows, grain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) o[r] = row(data + r * rowBytes, type, width);
      });
    });
  }
  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::runtime_error("[argmaxLastAxis] no GPU in this build");
  }
  const char* name() const override { return "ArgmaxLastAxis"; }
  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override {
    mx::Shape shape = inputs[0].shape();
    shape.pop_back();
    return {shape};
  }
  // The path counts as part of the identity, so nodes forced onto different paths are not taken
  // for the same computation.
  bool is_equivalent(const mx::Primitive& other) const override {
    auto* o = dynamic_cast<const ArgmaxLastAxis*>(&other);
    return o && o->path_ == path_;
  }

 private:
  KernelPath path_;
};

}  // namespace

mx::array argmaxLastAxis(const mx::array& x, std::optional<KernelPath> path) {
  const auto& paths = availableKernelPaths();
  // Checked ahead of the fallback, so an unavailable path throws even when MLX's op would have
  // been used.
  if (path && std::find(paths.begin(), paths.end(), *path) == paths.end())
    throw std::invalid_argument(std::string("[argmaxLastAxis] this CPU cannot run the ") +
                                kernelPathName(*path) + " path");
  if (!argmaxKernelEnabled() || x.ndim() < 1 || !isFloatDtype(x.dtype()) || x.shape(-1) == 0)
    return mx::argmax(x, -1);
  mx::Shape shape = x.shape();
  shape.pop_back();
  return mx::array(std::move(shape), mx::uint32,
                   std::make_shared<ArgmaxLastAxis>(mx::to_stream({}), path.value_or(kernelPath())),
                   {x});
}

}  // namespace corlith::nn
