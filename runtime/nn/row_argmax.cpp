/*
 * Replaces an argmax over a product's not yet computed logits by one node that runs the product
 * and keeps just the best entries. argmaxFromProduct walks back from the logits through
 * order-keeping views to an ArgmaxFusibleProduct, which is asked for a node of picks. When such a
 * node is evaluated, its run sizes the sink with reset and hands values to take, and finish then
 * folds the units' slots into one index per row.
 */
#include "runtime/nn/row_argmax.h"

#include <mlx/ops.h>

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <string_view>
#include <tuple>

#include "runtime/nn/argmax_kernel.h"
#include "runtime/nn/custom_kernel.h"
#include "runtime/nn/kernel_switch.h"
#include "runtime/nn/kernel_table.h"

namespace corlith::nn {

namespace mx = mlx::core;

namespace {

// Marks an empty slot, so a real index must stay below it.
constexpr std::uint32_t none = UINT32_MAX;

std::atomic<std::size_t> fusedCount{0};

class FusedArgmax : public mx::UnaryPrimitive {
 public:
  FusedArgmax(mx::Stream stream, FusedArgmaxRun run)
      : mx::UnaryPrimitive(stream), run_(std::move(run)) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    // The task owns copies of the arrays and of run, so it needs neither eval_cpu's references nor
    // this primitive once it runs.
    runOnCpuStream(stream(), inputs, out, [inputs, out, run = run_]() mutable {
      // The stream's thread reuses its slots step after step.
      thread_local RowArgmaxSink sink;
      // When run resets the sink for its units, the row count must again be out.size(), since
      // finish writes one pick for each row of the sink.
      sink.reset(0, out.size());  // the run lays out its own units
      run(inputs, sink);
      sink.finish(out.data<std::uint32_t>());
    });
  }
  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::runtime_error("[FusedArgmax] no GPU in this build");
  }
  const char* name() const override { return "FusedArgmax"; }
  bool is_equivalent(const mx::Primitive& other) const override { return this == &other; }

 private:
  FusedArgmaxRun run_;
};

// Views whose values are their input's, in the same order, with the same last axis.
bool keepsValues(const mx::array& a) {
  if (a.inputs().size() != 1) return false;
  const mx::array& in = a.inputs()[0];
  if (in.size() != a.size() || in.dtype() != a.dtype() || in.ndim() == 0 || a.ndim() == 0 ||
      in.shape(-1) != a.shape(-1))
    return false;
  const std::string_view name = a.primitive().name();
  if (name == "Reshape" || name == "Squeeze" || name == "ExpandDims") return true;
  if (name != "Slice") return false;
  const auto [start, stop, strides] = static_cast<const mx::Slice&>(a.primitive()).state();
  // Equal shapes alone don't settle it: a slice with stride −1 keeps the shape and reverses the
  // values.
  if (in.shape() != a.shape()) return false;
  for (std::size_t d = 0; d < start.size(); ++d)
    if (start[d] != 0 || strides[d] != 1) return false;
  return true;
}

}  // namespace

float* fusedPieceValues() {
  thread_local std::vector<float> values(fusedPieceRows * 8);
  return values.data();
}

void RowArgmaxSink::reset(std::size_t units, std::size_t rows) {
  units_ = units;
  rows_ = rows;
  best_.assign(units * rows, Best{0.0f, none});
}

// later must hold higher indices than into: the strict comparison keeps the first of equal values,
// and a NaN once held stays. Values 2, 5, 5 give index 1.
void RowArgmaxSink::fold(Best& into, Best later) {
  if (into.index == none ||
      (!std::isnan(into.value) && (std::isnan(later.value) || later.value > into.value)))
    into = later;
}

void RowArgmaxSink::take(std::size_t unit, std::size_t row, const float* values, std::size_t first,
                         std::size_t count) {
  if (count == 0) return;
  const unsigned at = kernels().argmaxRow(values, PlainElement::float32, count);
  // at counts from the piece's start: first = 256 and at = 3 make index 259.
  fold(best_[row * units_ + unit], Best{values[at], static_cast<std::uint32_t>(first + at)});
}

void RowArgmaxSink::finish(std::uint32_t* out) const {
  for (std::size_t r = 0; r < rows_; ++r) {
    Best b{0.0f, none};
    for (std::size_t u = 0; u < units_; ++u) {
      const Best& s = best_[r * units_ + u];
      // An empty slot's value of 0.0 would otherwise beat a best of −3 and wipe out its index.
      if (s.index != none) fold(b, s);
    }
    out[r] = b.index == none ? 0 : b.index;
  }
}

mx::array fusedArgmaxNode(mx::Shape shape, std::vector<mx::array> inputs, FusedArgmaxRun run) {
  return mx::array(
      std::move(shape), mx::uint32,
      std::make_shared<FusedArgmax>(mx::default_stream(mx::Device::cpu), std::move(run)),
      std::move(inputs));
}

std::optional<mx::array> fusedRowsArgmax(const std::vector<mx::array>& inputs,
                                         const mx::Shape& outShape, std::size_t maxRows,
                                         FusedArgmaxRun run) {
  const mx::array& x = inputs[0];
  const mx::array& w = inputs[1];
  const std::size_t N = w.shape(0), K = w.shape(1);
  // K is tested before it divides; the quotient is the number of input rows.
  if (N == 0 || K == 0 || x.size() / K > maxRows) return std::nullopt;
  mx::Shape shape = outShape;
  shape.pop_back();
  return fusedArgmaxNode(std::move(shape), inputs, std::move(run));
}

std::optional<mx::array> argmaxFromProduct(const mx::array& logits) {
  // The settings are read once, at the first call.
  static const bool on =
      settingOn("CORLITH_FUSED_ARGMAX") && kernelSwitchedOn("CORLITH_ARGMAX_KERNEL");
  if (!on || logits.ndim() < 1 || logits.shape(-1) == 0 || logits.dtype() != mx::float32)
    return std::nullopt;
  mx::array a = logits;
  for (;;) {
    // Computed or being computed: the pick reads the values.
    if (!a.has_primitive() || a.status() != mx::array::Status::unscheduled || a.is_tracer())
      return std::nullopt;
    if (const auto* f = dynamic_cast<const ArgmaxFusibleProduct*>(&a.primitive())) {
      // A product with several outputs (siblings) is not ours to replace.
      if (!a.siblings().empty()) return std::nullopt;
      auto picks = f->fusedArgmax(a.inputs(), a.shape());
      if (!picks) return std::nullopt;
      fusedCount.fetch_add(1, std::memory_order_relaxed);
      // Views may have changed the leading axes: a product of [1, 1, N] squeezed to [N] has picks
      // of [1, 1], reshaped here to a scalar.
      mx::Shape shape = logits.shape();
      shape.pop_back();
      return picks->shape() == shape ? *picks : mx::reshape(*picks, shape);
    }
    if (!keepsValues(a)) return std::nullopt;
    a = a.inputs()[0];
  }
}

std::size_t fusedArgmaxCount() { return fusedCount.load(std::memory_order_relaxed); }

}  // namespace corlith::nn
