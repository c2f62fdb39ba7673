#include "runtime/nn/multi_projection.h"

#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>

#include "runtime/nn/custom_kernel.h"
#include "runtime/nn/float_weight_rows.h"
#include "runtime/nn/half_weight_kernels.h"
#include "runtime/nn/job_prefetch.h"
#include "runtime/nn/kernel_switch.h"
#include "runtime/nn/quantized_kernels.h"
#include "runtime/nn/quantized_matmul.h"
#include "runtime/nn/rms_norm_kernel.h"
#include "runtime/nn/rope_kernel.h"
#include "runtime/nn/rounded_activations.h"
#include "runtime/nn/row_contiguous.h"
#include "runtime/nn/thread_pool.h"
#include "runtime/nn/tile_product.h"
#include "runtime/nn/vector_matrix_product.h"

namespace corlith::nn {

namespace {

bool enabled() {
  static const bool on = [] { return settingOn("CORLITH_PROJECT_TOGETHER"); }();
  return on;
}

enum class WeightKind { float32, half, quantized };

struct ProjectionPlan {
  WeightKind kind = WeightKind::float32;
  int M = 0, K = 0;
  std::vector<int> widths;  // output rows of each layer
  std::vector<bool> biased;
  QuantizedFormat format;                 // quantized only
  HalfType halfType = HalfType::float16;  // half only
  KernelPath path = KernelPath::scalar;
  // Gated: one more output, activation(first layer's) · second layer's.
  std::optional<SigmoidGate> gate;
  // The input is the RMS normalization of a residual sum a + b (inputs a, b [, weight]), and
  // the sum is one more output, the last.
  bool normedSum = false, normWeighted = false;
  float normEps = 0.0f;
  // One row: the last layer's output as [1, lastHeads, 1, width / lastHeads] (attention heads,
  // the same bytes), else 0.
  int lastHeads = 0;
  // Gated: none, or the one layer (a plan of its own) that then takes the gated output, as a
  // gated MLP's down projection does; its output follows the gated one.
  std::vector<ProjectionPlan> then;
  // The first two layers' outputs (queries and keys) also rotated as ropeHeadsPair does, two
  // outputs after the layers'.
  std::optional<RopeHeads> rope;
  bool operator==(const ProjectionPlan& o) const {
    return kind == o.kind && M == o.M && K == o.K && widths == o.widths && biased == o.biased &&
           halfType == o.halfType && gate == o.gate && normedSum == o.normedSum &&
           normWeighted == o.normWeighted && normEps == o.normEps && lastHeads == o.lastHeads &&
           format.bits == o.format.bits && format.groupSize == o.format.groupSize &&
           format.scaleType == o.format.scaleType && path == o.path && then == o.then &&
           rope == o.rope;
  }
  // Where the layers' inputs start.
  std::size_t firstLayerInput() const { return normedSum ? (normWeighted ? 3 : 2) : 1; }
  // Inputs per layer: weight [, scales, biases] [, bias].
  int inputsOf(std::size_t layer) const {
    return (kind == WeightKind::quantized ? 3 : 1) + (biased[layer] ? 1 : 0);
  }
  // Where the layer of `then` has its inputs: after all of the layers'.
  std::size_t firstThenInput() const {
    std::size_t next = firstLayerInput();
    for (std::size_t l = 0; l < widths.size(); ++l) next += inputsOf(l);
    return next;
  }
  std::size_t totalWidth() const {
    return std::accumulate(widths.begin(), widths.end(), std::size_t{0});
  }
};

bool isFloatBias(const std::optional<mx::array>& bias, int width) {
  return !bias || (bias->dtype() == mx::float32 && bias->ndim() == 1 && bias->shape(0) == width);
}

std::optional<ScaleType> scaleTypeOf(mx::Dtype t) {
  if (t == mx::float32) return ScaleType::float32;
  if (t == mx::float16) return ScaleType::float16;
  if (t == mx::bfloat16) return ScaleType::bfloat16;
  return std::nullopt;
}

std::size_t scaleBytes(ScaleType t) { return t == ScaleType::float32 ? 4 : 2; }

// For `rows` float32 input rows of width K. With `manyRows`, also more rows than the row kernels
// take (a prompt), where every layer's own forward runs the pool's tiled product.
std::optional<ProjectionPlan> planForRows(int K, std::size_t rows,
                                          const std::vector<const Linear*>& layers,
                                          std::size_t minimumLayers, bool manyRows = false) {
  if (!enabled() || layers.size() < minimumLayers || layers.empty()) return {};
  if (K <= 0 || rows == 0) return {};
  const bool many = rows > static_cast<std::size_t>(fewRowsLimit);
  if (many && !manyRows) return {};
  ProjectionPlan plan;
  plan.K = K;
  plan.M = static_cast<int>(rows);
  for (const Linear* layer : layers)
    if (!layer) return {};
  const Linear& first = *layers[0];
  if (typeid(first) == typeid(Linear)) {
    // float32 weights, or half ones kept as stored (all of one dtype), widened as they are read.
    const mx::Dtype dtype = layers[0]->weight.dtype();
    if (dtype == mx::float32) {
      plan.kind = WeightKind::float32;
      plan.path = kernelPath();
    } else if (dtype == mx::float16 || dtype == mx::bfloat16) {
      plan.kind = WeightKind::half;
      plan.halfType = dtype == mx::bfloat16 ? HalfType::bfloat16 : HalfType::float16;
      plan.path = kernelPath();
    } else {
      return {};
    }
    if (many &&
        (plan.path == KernelPath::scalar ||
         !(plan.kind == WeightKind::half ? tiledProductForHalfRows() : tiledProductForFloatRows())))
      return {};
    for (const Linear* layer : layers) {
      const auto& w = layer->weight;
      if (typeid(*layer) != typeid(Linear) || w.dtype() != dtype || w.ndim() != 2 ||
          w.shape(1) != K || w.shape(0) == 0)
        return {};
      // More rows with a bias go through MLX's addmm in the layer, which we do not reproduce.
      if (layer->bias && (plan.M != 1 || !isFloatBias(layer->bias, w.shape(0)))) return {};
      plan.widths.push_back(w.shape(0));
      plan.biased.push_back(layer->bias.has_value());
    }
    return plan;
  }
  if (typeid(first) != typeid(QuantizedLinear)) return {};
  auto path = configuredQuantizedKernelPath();
  if (!path || (many && !quantizedManyRowsTiled())) return {};
  plan.kind = WeightKind::quantized;
  plan.path = *path;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const Linear& layer = *layers[i];
    if (typeid(layer) != typeid(QuantizedLinear)) return {};
    const auto& q = static_cast<const QuantizedLinear&>(layer);
    if (q.mode != "affine" || (q.bits != 4 && q.bits != 8) ||
        (q.groupSize != 32 && q.groupSize != 64 && q.groupSize != 128))
      return {};
    const auto& w = q.weight;
    if (w.dtype() != mx::uint32 || w.ndim() != 2 || w.shape(0) == 0 || q.scales.ndim() != 2 ||
        !q.biases || q.biases->dtype() != q.scales.dtype() ||
        q.biases->shape() != q.scales.shape() || q.scales.shape(0) != w.shape(0) ||
        static_cast<long long>(q.scales.shape(1)) * q.groupSize != K ||
        static_cast<long long>(w.shape(1)) * 32 != static_cast<long long>(K) * q.bits)
      return {};
    auto scaleType = scaleTypeOf(q.scales.dtype());
    if (!scaleType || !isFloatBias(q.bias, w.shape(0))) return {};
    QuantizedFormat f{QuantizedMode::affine, q.bits, q.groupSize, *scaleType};
    if (i == 0) {
      plan.format = f;
    } else if (f.bits != plan.format.bits || f.groupSize != plan.format.groupSize ||
               f.scaleType != plan.format.scaleType) {
      return {};
    }
    plan.widths.push_back(w.shape(0));
    plan.biased.push_back(q.bias.has_value());
  }
  return plan;
}

std::optional<ProjectionPlan> planFor(const mx::array& x, const std::vector<const Linear*>& layers,
                                      bool manyRows = false) {
  if (x.dtype() != mx::float32 || x.ndim() < 1 || x.size() == 0) return {};
  const int K = x.shape(-1);
  if (K <= 0) return {};
  return planForRows(K, x.size() / K, layers, 2, manyRows);
}

// Layer l of `p` on `input` as its own forward builds it, its inputs in[first...].
mx::array layerReference(const ProjectionPlan& p, std::size_t l, const mx::array& input,
                         const std::vector<mx::array>& in, std::size_t first) {
  mx::array y = p.kind != WeightKind::quantized
                    ? matmulTransposedWeight(input, in[first])
                    : quantizedMatmul(input, in[first], in[first + 1], in[first + 2], true,
                                      p.format.groupSize, p.format.bits, "affine");
  if (p.biased[l]) y = mx::add(y, in[first + p.inputsOf(l) - 1]);
  return y;
}

// What each layer's own forward builds, from the primitive's inputs: the gradients of the
// combined call are these graphs' gradients.
std::vector<mx::array> separateOutputs(const ProjectionPlan& plan,
                                       const std::vector<mx::array>& in) {
  std::vector<mx::array> outs;
  std::size_t next = plan.firstLayerInput();
  std::optional<mx::array> sum;
  mx::array x = in[0];
  if (plan.normedSum) {
    auto normed =
        addRmsNorm(in[0], in[1], plan.normWeighted ? std::optional<mx::array>(in[2]) : std::nullopt,
                   plan.normEps);
    sum = normed[0];
    x = normed[1];
  }
  for (std::size_t l = 0; l < plan.widths.size(); ++l) {
    mx::array y = layerReference(plan, l, x, in, next);
    next += plan.inputsOf(l);
    if (plan.lastHeads && l + 1 == plan.widths.size())
      y = mx::reshape(y, {1, plan.lastHeads, 1, plan.widths[l] / plan.lastHeads});
    outs.push_back(y);
  }
  if (plan.rope) {
    const RopeHeads& r = *plan.rope;
    auto rotated = ropeHeadsPair(outs[0], outs[1], r.queryHeads, r.keyHeads, r.dims, r.traditional,
                                 r.base, r.scale, r.offset);
    outs.push_back(rotated[0]);
    outs.push_back(rotated[1]);
  }
  if (plan.gate) outs.push_back(sigmoidGateReference(*plan.gate, outs[0], outs[1]));
  if (!plan.then.empty()) outs.push_back(layerReference(plan.then[0], 0, outs.back(), in, next));
  if (sum) outs.push_back(*sum);
  return outs;
}

struct LayerView {
  const void* weight = nullptr;
  const void* scales = nullptr;
  const void* biases = nullptr;
  const float* bias = nullptr;
  float* out = nullptr;
  std::size_t width = 0, start = 0;
};

std::vector<LayerView> viewsOf(const ProjectionPlan& plan, const std::vector<const void*>& in,
                               std::vector<mx::array>& out) {
  std::vector<LayerView> views(plan.widths.size());
  std::size_t next = plan.firstLayerInput(), start = 0;
  for (std::size_t l = 0; l < views.size(); ++l) {
    LayerView& v = views[l];
    v.weight = in[next];
    if (plan.kind == WeightKind::quantized) {
      v.scales = in[next + 1];
      v.biases = in[next + 2];
    }
    next += plan.inputsOf(l);
    if (plan.biased[l]) v.bias = static_cast<const float*>(in[next - 1]);
    v.out = out[l].data<float>();
    v.width = plan.widths[l];
    v.start = start;
    start += v.width;
  }
  return views;
}

// Rows [row, row + rows) of the layers' union (all input rows of them) are final: a run of one
// layer's rows, biases added.
struct RunHook {
  void (*call)(void* context, std::size_t row, std::size_t rows) = nullptr;
  void* context = nullptr;
  std::size_t multiple = 1;  // runs hold whole multiples of this many rows
};

// The union of all layers' rows over the pool, each range through the row kernels the layers'
// own products run (a nested parallelFor runs inline, so each range stays on its
// thread). With a hook, ranges hold whole multiples of its rows (every width one too).
void runFloat(const ProjectionPlan& plan, const std::vector<LayerView>& layers, const float* x,
              const RunHook* hook = nullptr) {
  const std::size_t K = plan.K, M = plan.M;
  const std::size_t unit = hook ? hook->multiple : 1;
  const std::size_t grain = std::max<std::size_t>(1, 16384 / K / unit);
  const std::size_t units = plan.totalWidth() / unit;
  noteJobStarts({layers[0].weight, units, plan.totalWidth(), K, M}, [&](JobFootprint& f) {
    const std::size_t elementBytes = plan.kind == WeightKind::half ? 2 : 4;
    fillFootprint(
        f, units, grain, [&](std::size_t unitBegin, std::size_t unitEnd, JobFootprint::Range& r) {
          std::size_t budget = footprintBytesPerThread;
          for (const LayerView& l : layers) {
            const std::size_t a = std::max(unitBegin * unit, l.start);
            const std::size_t b = std::min(unitEnd * unit, l.start + l.width);
            if (a >= b || budget == 0) continue;
            const std::size_t bytes = std::min(budget, (b - a) * K * elementBytes);
            if (!r.add(static_cast<const char*>(l.weight) + (a - l.start) * K * elementBytes,
                       bytes))
              break;
            budget -= bytes;
          }
        });
  });
  parallelFor(units, grain, [&](std::size_t unitBegin, std::size_t unitEnd) {
    const std::size_t begin = unitBegin * unit, end = unitEnd * unit;
    thread_local std::vector<float> rows;
    for (const LayerView& l : layers) {
      const std::size_t a = std::max(begin, l.start), b = std::min(end, l.start + l.width);
      if (a >= b) continue;
      const std::size_t first = a - l.start, count = b - a;
      // The layers' own row kernels, on a range of their rows.
      auto product = [&](std::size_t m, float* out) {
        if (plan.kind == WeightKind::half) {
          halfWeightRowsProduct(static_cast<const std::uint16_t*>(l.weight) + first * K,
                                plan.halfType, count, K, x, m, out, plan.path);
        } else {
          floatWeightRowsProduct(static_cast<const float*>(l.weight) + first * K, count, K, x, m,
                                 out, plan.path);
        }
      };
      if (M == 1) {
        float* out = l.out + first;
        product(1, out);
        if (l.bias)
          for (std::size_t n = 0; n < count; ++n) out[n] += l.bias[first + n];
      } else {
        if (rows.size() < M * count) rows.resize(M * count);
        product(M, rows.data());
        for (std::size_t m = 0; m < M; ++m)
          std::memcpy(l.out + m * l.width + first, rows.data() + m * count, count * sizeof(float));
      }
      if (hook) hook->call(hook->context, a, count);
    }
  });
}

// A prompt's rows: each layer the tiled product its own forward runs, the inputs packed once
// for all of them and all their blocks of weight rows in one pool job.
void runFloatTiled(const ProjectionPlan& plan, const std::vector<LayerView>& layers,
                   const float* x) {
  const std::size_t K = plan.K, M = plan.M;
  std::vector<FloatWeightRows> floats;
  std::vector<HalfWeightRows> halves;
  std::vector<TiledProduct> products;
  floats.reserve(layers.size());
  halves.reserve(layers.size());
  for (const LayerView& l : layers) {
    TiledProduct t{.x = x,
                   .ldx = K,
                   .out = l.out,
                   .ldo = l.width,
                   .M = M,
                   .N = l.width,
                   .K = K,
                   .plainRows = l.weight};
    if (plan.kind == WeightKind::half) {
      halves.push_back({static_cast<const std::uint16_t*>(l.weight), plan.halfType, K, plan.path});
      t.weightRows = widenHalfWeightRows;
      t.context = &halves.back();
      t.plainElement = plainElementOf(plan.halfType);
    } else {
      floats.push_back({static_cast<const float*>(l.weight), K});
      t.weightRows = copyFloatWeightRows;
      t.context = &floats.back();
    }
    products.push_back(t);
  }
  runTiledProducts(products.data(), products.size());
}

std::int64_t bytesBetween(const void* base, const void* p) {
  return static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(p) -
                                   reinterpret_cast<std::uintptr_t>(base));
}

// All layers as one batch of equal products of `unit` rows each (the widths' greatest common
// divisor) on one input: one runQuantizedProduct call, so one rounding of the activations and
// one pool job over the union of the rows. Each layer's matrices are addressed from the lowest
// of the layers' buffers.

std::size_t batchUnit(const ProjectionPlan& plan) {
  std::size_t unit = 0;
  for (int w : plan.widths) unit = std::gcd(unit, static_cast<std::size_t>(w));
  return unit;
}

// A quantized product of a plan's layers: its batch tables and the layout of its runs made
// once from the plan, the layers' addresses and the hook (where the task is queued, for a
// projection node), then run on the input rows. The layers' outputs lie in one buffer (each
// [M, width] at its own place): the product writes them where they are, every batch's rows at
// its layer's row stride. Refers to itself: made in place, never moved.
struct QuantizedRun {
  QuantizedRun() = default;
  QuantizedRun(const QuantizedRun&) = delete;

  void prepare(const ProjectionPlan& plan, const std::vector<LayerView>& layerViews,
               const RunHook* hook) {
    layers = &layerViews;
    path = plan.path;
    const std::size_t unit = batchUnit(plan);
    const std::size_t total = plan.totalWidth(), batches = total / unit, M = plan.M;
    const std::size_t K = plan.K;
    const std::size_t rowBytes = K * plan.format.bits / 8;
    const std::size_t groupsPerRow = K / plan.format.groupSize;
    const std::size_t sb = scaleBytes(plan.format.scaleType);
    auto lowest = [&](auto member) {
      auto at = layerViews[0].*member;
      for (const auto& l : layerViews)
        if (reinterpret_cast<std::uintptr_t>(l.*member) < reinterpret_cast<std::uintptr_t>(at))
          at = l.*member;
      return at;
    };
    const void* wBase = lowest(&LayerView::weight);
    const void* sBase = lowest(&LayerView::scales);
    const void* bBase = lowest(&LayerView::biases);
    float* outBase = lowest(&LayerView::out);
    offsets.assign(6 * batches, 0);
    std::int64_t* xOffsets = offsets.data();
    std::int64_t* wOffsets = xOffsets + batches;
    std::int64_t* sOffsets = wOffsets + batches;
    std::int64_t* bOffsets = sOffsets + batches;
    std::int64_t* outOffsets = bOffsets + batches;
    std::int64_t* outStrides = outOffsets + batches;
    for (const auto& l : layerViews) {
      for (std::size_t j = 0; j < l.width / unit; ++j) {
        const std::size_t b = l.start / unit + j;
        const auto row = static_cast<std::int64_t>(j * unit);
        wOffsets[b] = bytesBetween(wBase, l.weight) + row * static_cast<std::int64_t>(rowBytes);
        sOffsets[b] = bytesBetween(sBase, l.scales) / static_cast<std::int64_t>(sb) +
                      row * static_cast<std::int64_t>(groupsPerRow);
        bOffsets[b] = bytesBetween(bBase, l.biases) / static_cast<std::int64_t>(sb) +
                      row * static_cast<std::int64_t>(groupsPerRow);
        outOffsets[b] =
            bytesBetween(outBase, l.out) / static_cast<std::int64_t>(sizeof(float)) + row;
        outStrides[b] = static_cast<std::int64_t>(l.width);
      }
    }
    p = QuantizedProduct{};
    p.w = static_cast<const std::uint8_t*>(wBase);
    p.scales = sBase;
    p.biases = bBase;
    p.out = outBase;
    p.M = static_cast<int>(M);
    p.N = static_cast<int>(unit);
    p.K = static_cast<int>(K);
    p.transpose = true;
    p.format = plan.format;
    p.batches = batches;
    p.xOffsets = xOffsets;
    p.wOffsets = wOffsets;
    p.scaleOffsets = sOffsets;
    p.biasOffsets = bOffsets;
    p.outOffsets = outOffsets;
    p.outRowStrides = outStrides;
    // Batches are units of the layers' rows in order; a run's biases are added (every input
    // row's) before the hook sees its rows.
    batchHook = {hook, unit, M, layers};
    if (hook) {
      p.afterRun = [](void* context, std::size_t batch, std::size_t row, std::size_t rows) {
        const auto* b = static_cast<const BatchHook*>(context);
        const std::size_t first = batch * b->unit + row;
        for (const LayerView& l : *b->layers)
          if (l.bias && first >= l.start && first < l.start + l.width)
            for (std::size_t m = 0; m < b->rows; ++m)
              for (std::size_t n = first - l.start; n < first - l.start + rows; ++n)
                l.out[m * l.width + n] += l.bias[n];
        b->hook->call(b->hook->context, first, rows);
      };
      p.afterRunContext = &batchHook;
      p.runMultiple = hook->multiple;
    }
    laidOut = layOutFewRows(p, path, layout);
  }

  // x's rows ([M, K]; with `preRounded`, as the product's rounding rounded them).
  void run(const float* x, const RoundedRows* preRounded) {
    p.x = x;
    p.preRounded = preRounded;
    if (laidOut)
      runQuantizedProduct(p, path, layout);
    else
      runQuantizedProduct(p, path);
    // Without a hook the biases go on after the product; with one, its runs add them.
    if (!p.afterRun)
      for (const auto& l : *layers)
        if (l.bias)
          for (std::size_t m = 0; m < static_cast<std::size_t>(p.M); ++m)
            for (std::size_t n = 0; n < l.width; ++n) l.out[m * l.width + n] += l.bias[n];
  }

  struct BatchHook {
    const RunHook* hook;
    std::size_t unit, rows;
    const std::vector<LayerView>* layers;
  };
  const std::vector<LayerView>* layers = nullptr;
  KernelPath path = KernelPath::scalar;
  std::vector<std::int64_t> offsets;
  QuantizedProduct p;
  BatchHook batchHook{};
  FewRowsLayout layout;
  bool laidOut = false;
};

void runQuantized(const ProjectionPlan& plan, const std::vector<LayerView>& layers, const float* x,
                  const RunHook* hook = nullptr, const RoundedRows* preRounded = nullptr) {
  // Kept per thread: a decode step runs a hundred of these.
  thread_local QuantizedRun run;
  run.prepare(plan, layers, hook);
  run.run(x, preRounded);
}

// The one layer of `plan`, its inputs' data from `data`, writing `out`.
LayerView singleLayerView(const ProjectionPlan& plan, const void* const* data, float* out) {
  LayerView view;
  view.weight = data[0];
  if (plan.kind == WeightKind::quantized) {
    view.scales = data[1];
    view.biases = data[2];
  }
  if (plan.biased[0]) view.bias = static_cast<const float*>(data[plan.inputsOf(0) - 1]);
  view.out = out;
  view.width = plan.widths[0];
  return view;
}

// The one layer of `plan` on x, its inputs' data from `data`, through the same row kernels as
// the layer on its own.
void runSingleLayer(const ProjectionPlan& plan, const void* const* data, const float* x, float* out,
                    const RoundedRows* preRounded = nullptr) {
  const LayerView view = singleLayerView(plan, data, out);
  if (plan.kind != WeightKind::quantized) {
    runFloat(plan, {view}, x);
  } else {
    runQuantized(plan, {view}, x, nullptr, preRounded);
  }
}

// The layer's arrays in the order its plan reads them.
void appendLayerInputs(const ProjectionPlan& plan, const Linear& layer,
                       std::vector<mx::array>& inputs) {
  inputs.push_back(layer.weight);
  if (plan.kind == WeightKind::quantized) {
    const auto& q = static_cast<const QuantizedLinear&>(layer);
    inputs.push_back(q.scales);
    inputs.push_back(*q.biases);
  }
  if (layer.bias) inputs.push_back(*layer.bias);
}

mx::Strides rowStrides(const mx::Shape& shape) {
  mx::Strides strides(shape.size(), 1);
  for (int d = static_cast<int>(shape.size()) - 2; d >= 0; --d)
    strides[d] = strides[d + 1] * shape[d + 1];
  return strides;
}

// The rotation of the queries and keys (the first two layers' outputs, [M, width] each) into
// their own outputs [1, heads, M, D], head by head as runs of rows complete: the run that
// completes a head's rows rotates it, at every position (input row m is position offset + m).
struct HeadsRotation {
  HeadsRotation(const ProjectionPlan& plan, const float* queriesIn, const float* keysIn,
                float* queries, float* keys)
      : row(*plan.rope, plan.widths[0] / plan.rope->queryHeads, plan.M),
        queriesIn(queriesIn),
        keysIn(keysIn),
        queries(queries),
        keys(keys),
        queryWidth(static_cast<std::size_t>(plan.widths[0])),
        keyWidth(static_cast<std::size_t>(plan.widths[1])),
        headDim(static_cast<std::size_t>(plan.widths[0] / plan.rope->queryHeads)),
        positions(static_cast<std::size_t>(plan.M)),
        done((queryWidth + keyWidth) / headDim) {
    for (auto& d : done) d.store(0, std::memory_order_relaxed);
    hook.call = [](void* context, std::size_t first, std::size_t rows) {
      static_cast<HeadsRotation*>(context)->complete(first, rows);
    };
    hook.context = this;
    hook.multiple = headDim;
  }
  HeadsRotation(const HeadsRotation&) = delete;
  void complete(std::size_t first, std::size_t rows) {
    const std::size_t end = std::min(first + rows, queryWidth + keyWidth);
    for (std::size_t at = first; at < end;) {
      const std::size_t head = at / headDim;
      const std::size_t piece = std::min(end, (head + 1) * headDim) - at;
      // Acquire and release: the last piece's thread sees the others' rows.
      if (done[head].fetch_add(static_cast<std::uint32_t>(piece), std::memory_order_acq_rel) +
              piece ==
          headDim) {
        if (head * headDim < queryWidth)
          rotateHead(queriesIn, queryWidth, head, queries);
        else
          rotateHead(keysIn, keyWidth, head - queryWidth / headDim, keys);
      }
      at += piece;
    }
  }
  void rotateHead(const float* in, std::size_t width, std::size_t head, float* out) const {
    for (std::size_t m = 0; m < positions; ++m)
      row.rotate(in + m * width + head * headDim, out + (head * positions + m) * headDim, 1,
                 static_cast<int>(m));
  }
  RopeRow row;
  const float* queriesIn;
  const float* keysIn;
  float* queries;
  float* keys;
  std::size_t queryWidth, keyWidth, headDim, positions;
  std::vector<std::atomic<std::uint32_t>> done;  // rows made of each head
  RunHook hook;
};

// Whether `plan`'s one layer (quantized) takes `rows` input rows rounded piece by piece.
bool prepareRounding(const ProjectionPlan& plan, PieceRounding& rounding, std::size_t rows) {
  return plan.kind == WeightKind::quantized && plan.M == static_cast<int>(rows) &&
         plan.widths.size() == 1 && rounding.prepare(plan.format, plan.path, plan.K, rows);
}

// A gated pair's activation(gate) · up ([M, width] each), block by block of rows as runs
// complete: the run that completes a block's rows of both layers computes the block, in place
// of a pass after the job.
struct GatePieces {
  static constexpr std::size_t block = 64;
  GatePieces(SigmoidGate kind, const float* gate, const float* up, float* gated, std::size_t width,
             std::size_t rows)
      : kind(kind),
        gate(gate),
        up(up),
        gated(gated),
        width(width),
        rows(rows),
        done((width + block - 1) / block) {
    for (auto& d : done) d.store(0, std::memory_order_relaxed);
    hook.call = [](void* context, std::size_t first, std::size_t count) {
      static_cast<GatePieces*>(context)->complete(first, count);
    };
    hook.context = this;
    hook.multiple = block;
  }
  GatePieces(const GatePieces&) = delete;
  // Rows [first, first + count) of one of the two layers.
  void complete(std::size_t first, std::size_t count) {
    const std::size_t begin = first % width, end = begin + count;
    for (std::size_t at = begin; at < end;) {
      const std::size_t b = at / block, blockEnd = std::min((b + 1) * block, width);
      const std::size_t piece = std::min(end, blockEnd) - at;
      // Acquire and release: the last piece's thread sees the others' rows.
      if (done[b].fetch_add(static_cast<std::uint32_t>(piece), std::memory_order_acq_rel) + piece ==
          2 * (blockEnd - b * block)) {
        for (std::size_t m = 0; m < rows; ++m) {
          float* made = gated + m * width + b * block;
          sigmoidGateContiguous(kind, gate + m * width + b * block, up + m * width + b * block,
                                made, blockEnd - b * block);
          if (rounding) rounding->round(made, m, b * block, blockEnd - b * block);
        }
      }
      at += piece;
    }
  }
  SigmoidGate kind;
  const float* gate;
  const float* up;
  float* gated;
  std::size_t width, rows;
  std::vector<std::atomic<std::uint32_t>> done;  // rows made of each block, both layers
  RunHook hook;
  // Where set, each block is also rounded for the quantized layer that takes the gated rows,
  // while it is in this thread's cache.
  PieceRounding* rounding = nullptr;
};

// What a ProjectTogether task holds: the inputs' data, the inputs that need a row-major copy,
// the outputs and the plan.
struct TaskState {
  std::vector<const void*> data;
  std::vector<std::pair<std::size_t, mx::array>> strided;
  std::vector<mx::array> outs;
  std::shared_ptr<const ProjectionPlan> plan;
  // From the plan and the data's addresses alone: the layers' views and the hooks of the
  // product's runs, made where the task is queued when no input needs a copy.
  bool prepared = false;
  std::vector<LayerView> layers;
  std::optional<HeadsRotation> rotation;
  std::optional<GatePieces> gatePieces;
  const RunHook* hook = nullptr;
  // Quantized: the layers' product, and the next layer's where it is quantized too.
  QuantizedRun product, thenProduct;
  std::vector<LayerView> thenLayers;

  void prepare() {
    const ProjectionPlan& p = *plan;
    layers = viewsOf(p, data, outs);
    // Each head of queries and keys is rotated, and each block of the gated pair made, where
    // a run completes it, on any rows of one sequence: float products in their own ranges,
    // quantized ones in runs of whole heads or blocks.
    const std::size_t n = p.widths.size();
    const bool quantized = p.kind == WeightKind::quantized;
    // Float rows on the tiled product take no hook: rotated and gated after its job.
    const bool hooked = quantized || p.M <= fewRowsLimit;
    if (hooked && p.rope && outs[n].shape(0) == 1 &&
        p.widths[0] / p.rope->queryHeads == p.widths[1] / p.rope->keyHeads) {
      rotation.emplace(p, outs[0].data<float>(), outs[1].data<float>(), outs[n].data<float>(),
                       outs[n + 1].data<float>());
      if (!quantized) rotation->hook.multiple = 1;
      if (batchUnit(p) % rotation->hook.multiple != 0) rotation.reset();
    }
    // One hook a product: with a rotation hooked, the gate (if any) is made after the job.
    if (hooked && !rotation && p.gate &&
        (!quantized || static_cast<std::size_t>(p.widths[0]) % GatePieces::block == 0)) {
      gatePieces.emplace(*p.gate, outs[0].data<float>(), outs[1].data<float>(),
                         outs[n].data<float>(), static_cast<std::size_t>(p.widths[0]),
                         static_cast<std::size_t>(p.M));
      if (!quantized) gatePieces->hook.multiple = 1;
    }
    hook = rotation ? &rotation->hook : gatePieces ? &gatePieces->hook : nullptr;
    if (quantized) product.prepare(p, layers, hook);
    if (!p.then.empty() && p.then[0].kind == WeightKind::quantized) {
      thenLayers = {
          singleLayerView(p.then[0], data.data() + p.firstThenInput(), outs[n + 1].data<float>())};
      thenProduct.prepare(p.then[0], thenLayers, nullptr);
    }
    prepared = true;
  }
};

// Tasks' states, once run, are released by the thread that queues the next node rather
// than on the stream's thread: their arrays' reference counts and their allocations were last
// written there, and releasing them on the stream's thread took about two microseconds of cache
// misses between a node's last job and the next node's first.
class SpentStates {
 public:
  void put(TaskState* state) {
    std::lock_guard lock(mutex_);
    spent_.push_back(state);
  }
  void release() {
    std::lock_guard releasing(releaseMutex_);
    {
      std::lock_guard lock(mutex_);
      if (spent_.empty()) return;
      spent_.swap(taken_);  // the stream's thread keeps pushing into a vector with room
    }
    for (TaskState* state : taken_) delete state;
    taken_.clear();
  }

 private:
  std::mutex mutex_, releaseMutex_;
  std::vector<TaskState*> spent_;  // under mutex_
  std::vector<TaskState*> taken_;  // under releaseMutex_
};

SpentStates& spentStates() {
  static SpentStates* s = new SpentStates();  // never destroyed: tasks may finish at exit
  return *s;
}

// Inputs: x, then per layer its weight (quantized: weight, scales, biases) and its bias if it
// has one. One output per layer.
class ProjectTogether : public mx::Primitive {
 public:
  ProjectTogether(mx::Stream stream, ProjectionPlan plan)
      : mx::Primitive(stream), plan_(std::make_shared<const ProjectionPlan>(std::move(plan))) {}

  void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
    spentStates().release();
    const ProjectionPlan& plan = *plan_;
    // The inputs' data read here, where the step is queued: MLX holds their buffers until the
    // task has run, so the task itself touches no input array (their descriptions were last
    // written on this thread, and each remote read or reference count cost the stream thread
    // a cache miss, a dozen a node). Only inputs that need a row-major copy go along.
    std::vector<const void*> ready(inputs.size(), nullptr);
    std::vector<std::pair<std::size_t, mx::array>> strided;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      if (inputs[i].flags().row_contiguous)
        ready[i] = inputs[i].data<void>();
      else
        strided.emplace_back(i, inputs[i]);
    }
    // One buffer for all the layers' outputs, each a view at its layer's offset (one
    // allocation; the quantized batch writes straight into it).
    const std::size_t layerOutputs = plan.widths.size();
    for (std::size_t o = layerOutputs; o < outputs.size(); ++o)
      outputs[o].set_data(mx::allocator::malloc(outputs[o].nbytes()));
    outputs[0].set_data(mx::allocator::malloc(plan.totalWidth() * plan.M * sizeof(float)));
    std::size_t offset = outputs[0].size();
    for (std::size_t l = 1; l < layerOutputs; ++l) {
      auto& o = outputs[l];
      mx::array::Flags flags{};
      flags.contiguous = true;
      flags.row_contiguous = true;
      // One row: a vector, which MLX also flags column-contiguous; a row of heads is not.
      int wide = 0;
      for (int d : o.shape()) wide += d > 1 ? 1 : 0;
      flags.col_contiguous = wide <= 1;
      o.copy_shared_buffer(outputs[0], rowStrides(o.shape()), flags, o.size(),
                           static_cast<std::int64_t>(offset));
      offset += o.size();
    }
    auto& encoder = mx::cpu::get_command_encoder(stream());
    for (const auto& a : inputs) encoder.set_input_array(a);
    for (auto& o : outputs) encoder.set_output_array(o);
    auto* state = new TaskState{
        .data = std::move(ready), .strided = std::move(strided), .outs = outputs, .plan = plan_};
    if (state->strided.empty()) state->prepare();
    dispatchOnCpuStream(stream(), outputBytes(outputs), [state] {
      auto& data = state->data;
      const auto& strided = state->strided;
      auto& outs = state->outs;
      const ProjectionPlan& plan = *state->plan;
      std::vector<std::vector<std::uint8_t>> copies(strided.size());
      for (std::size_t i = 0; i < strided.size(); ++i)
        data[strided[i].first] = rowContiguousData(strided[i].second, copies[i]);
      if (!state->prepared) state->prepare();
      const auto& layers = state->layers;
      auto& rotation = state->rotation;
      auto& gatePieces = state->gatePieces;
      const float* x = static_cast<const float*>(data[0]);
      thread_local std::vector<float> normedStorage;
      if (plan.normedSum) {
        const std::size_t rows = plan.M, width = plan.K;
        normedStorage.resize(rows * width);
        addRmsNormRows(x, static_cast<const float*>(data[1]),
                       plan.normWeighted ? static_cast<const float*>(data[2]) : nullptr,
                       plan.normEps, rows, width, outs.back().data<float>(), normedStorage.data());
        x = normedStorage.data();
      }
      const std::size_t n = plan.widths.size();
      const bool quantized = plan.kind == WeightKind::quantized;
      // The layer after the gate reads rows rounded where their blocks were made.
      // (A quantized pair's blocks are whole: its width is a multiple of 64.)
      thread_local PieceRounding gatedRounding;
      if (gatePieces && quantized && !plan.then.empty() &&
          prepareRounding(plan.then[0], gatedRounding, static_cast<std::size_t>(plan.M)))
        gatePieces->rounding = &gatedRounding;
      if (!quantized && plan.M > fewRowsLimit) {
        runFloatTiled(plan, layers, x);
      } else if (!quantized) {
        runFloat(plan, layers, x, state->hook);
      } else {
        state->product.run(x, nullptr);
      }
      const RoundedRows* gatedRounded =
          gatePieces && gatePieces->rounding ? gatePieces->rounding->finish() : nullptr;
      if (plan.rope && !rotation) {
        ropeHeadsPairInto(outs[0], outs[1], outs[n], outs[n + 1], *plan.rope);
      }
      if (plan.gate && !gatePieces) {
        mx::array& act = outs[plan.widths.size()];
        sigmoidGateContiguous(*plan.gate, outs[0].data<float>(), outs[1].data<float>(),
                              act.data<float>(), act.size());
      }
      if (!state->thenLayers.empty())
        state->thenProduct.run(outs[n].data<float>(), gatedRounded);
      else if (!plan.then.empty())
        runSingleLayer(plan.then[0], data.data() + plan.firstThenInput(), outs[n].data<float>(),
                       outs[n + 1].data<float>(), gatedRounded);
      // At most eight rows: small enough to hold until the next node is queued. A prompt's
      // outputs are let go at once.
      if (plan.M > fewRowsLimit)
        delete state;
      else
        spentStates().put(state);
    });
  }
  void eval_gpu(const std::vector<mx::array>&, std::vector<mx::array>&) override {
    throw std::runtime_error("[ProjectTogether] no GPU in this build");
  }
  std::vector<mx::array> vjp(const std::vector<mx::array>& primals,
                             const std::vector<mx::array>& cotangents,
                             const std::vector<int>& argnums,
                             const std::vector<mx::array>&) override {
    // Only the asked-for inputs vary: a quantized weight has no gradient to ask for.
    auto separate = [&](const std::vector<mx::array>& varied) {
      std::vector<mx::array> all = primals;
      for (std::size_t i = 0; i < argnums.size(); ++i) all[argnums[i]] = varied[i];
      return separateOutputs(*plan_, all);
    };
    std::vector<mx::array> varied;
    for (int a : argnums) varied.push_back(primals[a]);
    return mx::vjp(separate, varied, cotangents).second;
  }
  const char* name() const override { return "ProjectTogether"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    auto* o = dynamic_cast<const ProjectTogether*>(&other);
    return o && *o->plan_ == *plan_;
  }

 private:
  std::shared_ptr<const ProjectionPlan> plan_;
};

std::vector<mx::array> separately(const mx::array& x, const std::vector<const Linear*>& layers) {
  std::vector<mx::array> outs;
  outs.reserve(layers.size());
  for (const Linear* layer : layers) outs.push_back((*layer)(x));
  return outs;
}

}  // namespace

bool projectsTogether(const mx::array& x, const std::vector<const Linear*>& layers) {
  return planFor(x, layers, true).has_value();
}

namespace {

// The primitive over `inputs` (x, or a, b [, weight] for a normalized sum) and the layers.
std::vector<mx::array> makeTogether(std::vector<mx::array> inputs, const mx::Shape& xShape,
                                    const std::vector<const Linear*>& layers, ProjectionPlan plan,
                                    const Linear* thenLayer = nullptr) {
  std::vector<mx::Shape> shapes;
  for (std::size_t l = 0; l < layers.size(); ++l) {
    appendLayerInputs(plan, *layers[l], inputs);
    mx::Shape shape = xShape;
    shape.back() = plan.widths[l];
    if (plan.lastHeads && l + 1 == layers.size())
      shape = {1, plan.lastHeads, 1, plan.widths[l] / plan.lastHeads};
    shapes.push_back(std::move(shape));
  }
  if (plan.rope) {
    const RopeHeads& r = *plan.rope;
    shapes.push_back({xShape[0], r.queryHeads, xShape[1], plan.widths[0] / r.queryHeads});
    shapes.push_back({xShape[0], r.keyHeads, xShape[1], plan.widths[1] / r.keyHeads});
  }
  if (plan.gate) shapes.push_back(shapes[0]);
  if (!plan.then.empty()) {
    const ProjectionPlan& next = plan.then[0];
    appendLayerInputs(next, *thenLayer, inputs);
    mx::Shape shape = xShape;
    shape.back() = next.widths[0];
    shapes.push_back(std::move(shape));
  }
  if (plan.normedSum) shapes.push_back(xShape);
  std::vector<mx::Dtype> dtypes(shapes.size(), mx::float32);
  auto stream = mx::default_stream(mx::Device::cpu);
  return mx::array::make_arrays(std::move(shapes), dtypes,
                                std::make_shared<ProjectTogether>(stream, std::move(plan)), inputs);
}

}  // namespace

std::vector<mx::array> projectTogether(const mx::array& x,
                                       const std::vector<const Linear*>& layers) {
  auto plan = planFor(x, layers, true);
  if (!plan) return separately(x, layers);
  return makeTogether({x}, x.shape(), layers, std::move(*plan));
}

std::optional<mx::array> projectGatedTogether(const mx::array& x, const Linear& gate,
                                              const Linear& up, SigmoidGate kind) {
  if (!sigmoidGateUsesKernel()) return std::nullopt;
  std::vector<const Linear*> layers{&gate, &up};
  auto plan = planFor(x, layers);
  if (!plan || plan->widths[0] != plan->widths[1]) return std::nullopt;
  plan->gate = kind;
  return makeTogether({x}, x.shape(), layers, std::move(*plan)).back();
}

namespace {

// projectNormedSumTogether's outputs, with `then` applied to the gated output where given.
std::optional<std::vector<mx::array>> normedSumTogether(
    const mx::array& a, const mx::array& b, const std::optional<mx::array>& weight, float eps,
    const std::vector<const Linear*>& layers, std::optional<SigmoidGate> gate, int lastHeads,
    const Linear* then, const std::optional<RopeHeads>& rope) {
  if (a.dtype() != mx::float32 || b.dtype() != mx::float32 || a.shape() != b.shape() ||
      a.ndim() < 1)
    return std::nullopt;
  if (weight &&
      (weight->dtype() != mx::float32 || weight->ndim() != 1 || weight->shape(0) != a.shape(-1)))
    return std::nullopt;
  if (gate && (!sigmoidGateUsesKernel() || layers.size() != 2)) return std::nullopt;
  // A short prompt's rows too, on float weights' tiled product: the sum, its norm, the rotation
  // and the gate then cost no nodes of their own (each a hand-over on the stream). Longer
  // prompts keep the separate nodes, so the norm's scratch rows stay small; quantized rows
  // there ran slower together (their runs' hooks).
  const std::size_t rows = a.shape(-1) > 0 ? a.size() / a.shape(-1) : 0;
  auto plan = planFor(a, layers, !lastHeads && rows <= normedSumRowsLimit);
  if (!plan || (gate && plan->widths[0] != plan->widths[1])) return std::nullopt;
  if (plan->M > fewRowsLimit && plan->kind == WeightKind::quantized) return std::nullopt;
  if (lastHeads) {
    if (gate || plan->M != 1 || lastHeads < 0 || plan->widths.back() % lastHeads != 0)
      return std::nullopt;
    plan->lastHeads = lastHeads;
  }
  plan->gate = gate;
  plan->normedSum = true;
  plan->normWeighted = weight.has_value();
  plan->normEps = eps;
  if (rope) {
    if (gate || layers.size() < 2 || a.ndim() != 3) return std::nullopt;
    mx::Shape q = a.shape(), k = a.shape();
    q.back() = plan->widths[0];
    k.back() = plan->widths[1];
    if (!ropeHeadsPairTakes(q, k, *rope)) return std::nullopt;
    plan->rope = rope;
  }
  if (then) {
    if (!gate) return std::nullopt;
    auto next = planForRows(plan->widths[0], static_cast<std::size_t>(plan->M), {then}, 1);
    if (!next) return std::nullopt;
    plan->then.push_back(std::move(*next));
  }
  std::vector<mx::array> inputs{a, b};
  if (weight) inputs.push_back(*weight);
  auto outs = makeTogether(std::move(inputs), a.shape(), layers, std::move(*plan), then);
  // {sum, then the layers' outputs, the gated one or the next layer's}.
  std::vector<mx::array> result{outs.back()};
  if (then) {
    result.push_back(outs[layers.size() + 1]);
  } else if (gate) {
    result.push_back(outs[layers.size()]);
  } else if (rope) {
    // The rotated queries and keys in place of the layers' own.
    result.push_back(outs[layers.size()]);
    result.push_back(outs[layers.size() + 1]);
    for (std::size_t l = 2; l < layers.size(); ++l) result.push_back(outs[l]);
  } else {
    for (std::size_t l = 0; l < layers.size(); ++l) result.push_back(outs[l]);
  }
  return result;
}

}  // namespace

std::optional<std::vector<mx::array>> projectNormedSumTogether(
    const mx::array& a, const mx::array& b, const std::optional<mx::array>& weight, float eps,
    const std::vector<const Linear*>& layers, std::optional<SigmoidGate> gate, int lastHeads,
    const std::optional<RopeHeads>& rope) {
  return normedSumTogether(a, b, weight, eps, layers, gate, lastHeads, nullptr, rope);
}

std::optional<std::array<mx::array, 2>> projectNormedSumGatedThen(
    const mx::array& a, const mx::array& b, const std::optional<mx::array>& weight, float eps,
    const Linear& gate, const Linear& up, SigmoidGate kind, const Linear& then) {
  auto outs = normedSumTogether(a, b, weight, eps, {&gate, &up}, kind, 0, &then, std::nullopt);
  if (!outs) return std::nullopt;
  return std::array<mx::array, 2>{(*outs)[0], (*outs)[1]};
}

struct LayerPlan {
  ProjectionPlan plan;
};

std::optional<LayerProduct> LayerProduct::of(const Linear& layer, int K, std::size_t rows) {
  auto plan = planForRows(K, rows, {&layer}, 1);
  if (!plan) return std::nullopt;
  LayerProduct p;
  appendLayerInputs(*plan, layer, p.inputs_);
  p.plan_ = std::make_shared<const LayerPlan>(LayerPlan{std::move(*plan)});
  return p;
}

int LayerProduct::width() const { return plan_->plan.widths[0]; }

void LayerProduct::run(const void* const* data, const float* x, float* out,
                       const RoundedRows* preRounded) const {
  runSingleLayer(plan_->plan, data, x, out, preRounded);
}

bool LayerProduct::prepareRounding(PieceRounding& rounding, std::size_t rows) const {
  return nn::prepareRounding(plan_->plan, rounding, rows);
}

mx::array LayerProduct::reference(const mx::array& x, const std::vector<mx::array>& inputs) const {
  return layerReference(plan_->plan, 0, x, inputs, 0);
}

bool LayerProduct::operator==(const LayerProduct& other) const {
  return plan_->plan == other.plan_->plan;
}

std::vector<mx::array> projectTogether(const mx::array& x,
                                       std::initializer_list<const Linear*> layers) {
  return projectTogether(x, std::vector<const Linear*>(layers));
}

}  // namespace corlith::nn
