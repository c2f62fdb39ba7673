/*
 * Applies gated expert MLPs to tokens, each expert chosen by index. A call shapes the input for
 * gathering, sorts the assignments by expert when there are enough of them, runs the projections,
 * and puts the results back in token order. projectExperts stops before that last step and returns
 * the inverse order, so callAndWeightedReduce can restore the order and sum in one kernel. Whoever
 * calls it has to undo the sort whenever an inverse is present.
 */
#include "runtime/layers/switch_glu.h"

#include <mlx/compile.h>
#include <mlx/ops.h>

#include <typeinfo>

#include "runtime/layers/weighted_expert_unsort.h"
#include "runtime/nn/activations.h"

namespace corlith::layers {

namespace {

std::vector<mx::array> weightedSumGraph(const std::vector<mx::array>& in) {
  return {mx::sum(mx::multiply(in[0], mx::expand_dims(in[1], -1)), -2)};
}

// x [..., D] → [..., 1, 1, D]
mx::array expertInput(const mx::array& x) { return mx::expand_dims(x, {-2, -3}); }

// `inverse` doubles as the flag for sorted data: when it is empty, x and indices still have their
// original layout.
struct Sorting {
  mx::array x;
  mx::array indices;
  std::optional<mx::array> inverse;
};

Sorting maybeSort(mx::array x, const mx::array& indices) {
  // The size counts assignments, not tokens: at 8 experts a token, 8 tokens are sorted and 7 are
  // not.
  if (indices.size() >= kSortThreshold) {
    auto s = gatherSort(x, indices);
    return {s.x, s.indices, s.inverseOrder};
  }
  return {std::move(x), indices, std::nullopt};
}

// Unsorted [..., K, 1, D] (or sorted [N·K, 1, D] plus inverse) → [..., K, D].
mx::array unsortOutputs(const mx::array& y, const std::optional<mx::array>& inverse,
                        const mx::array& indices) {
  auto out = inverse ? scatterUnsort(y, *inverse, indices.shape()) : y;
  return mx::squeeze(out, -2);
}

}  // namespace

// The activation kernel in float32, else MLX's compiled composition.
mx::array compiledSiluProduct(const mx::array& gate, const mx::array& up) {
  return nn::swiglu(gate, up);
}

mx::array activatedProduct(nn::ActivationKind kind, const mx::array& gate, const mx::array& up) {
  if (kind == nn::ActivationKind::silu) return compiledSiluProduct(gate, up);
  return mx::multiply(nn::activate(kind, gate), up);
}

mx::array weightedExpertSum(const mx::array& y, const mx::array& w) {
  // One expert per token: the shapeless compiled sum over a length-1 axis crashes inside MLX's
  // CPU build, and there is nothing to add up anyway.
  if (y.ndim() >= 2 && y.shape(-2) == 1)
    return mx::squeeze(mx::multiply(y, mx::expand_dims(w, -1)), -2);
  // Built on the first call and then reused; shapeless compilation lets later calls with other
  // sizes share the same graph.
  static const auto fn = mx::compile(weightedSumGraph, /*shapeless=*/true);
  return fn({y, w})[0];
}

// Sorts the flattened assignments and repeats each token's input for every expert it uses. For
// indices [[2, 0], [3, 1]] the flat list is [2, 0, 3, 1], order is [1, 3, 0, 2], the sorted
// experts are [0, 1, 2, 3], the tokens are [0, 1, 0, 1] and the inverse is [2, 0, 3, 1].
GatherSorted gatherSort(const mx::array& x, const mx::array& indices) {
  int k = indices.shape(-1);
  auto flat = mx::flatten(indices);
  auto order = mx::argsort(flat);
  // Sorting a permutation's own entries yields its inverse.
  auto inverse = mx::argsort(order);
  // Merges the batch axes with the first of the two unit axes, giving [N, 1, D].
  auto xf = mx::flatten(x, 0, x.ndim() - 3);
  // Flat position q belongs to token q / k. k is uint32 like argsort's result, so the quotient
  // remains a valid index type.
  auto tokens = mx::floor_divide(order, mx::array(static_cast<uint32_t>(k)));
  return {mx::take(xf, tokens, 0), mx::take(flat, order), inverse};
}

mx::array scatterUnsort(const mx::array& x, const mx::array& inverseOrder,
                        const std::optional<mx::Shape>& shape) {
  // Row i of the result is the sorted row that holds assignment i, which restores the flat token
  // order.
  auto y = mx::take(x, inverseOrder, 0);
  if (shape) y = mx::unflatten(y, 0, *shape);
  return y;
}

// ---- SwitchGLU -------------------------------------------------------------------------------

SwitchGLU::SwitchGLU(int in, int hidden, int experts, bool bias)
    : SwitchGLU(in, hidden, experts, nn::ActivationKind::silu, bias) {}

SwitchGLU::SwitchGLU(int in, int hidden, int experts, nn::ActivationKind kind, bool bias)
    : SwitchGLU(in, hidden, experts,
                Activation([kind](const mx::array& x) { return nn::activate(kind, x); }), bias) {
  // The delegated constructor leaves activationProduct empty; setting it makes projectExperts
  // bypass `activation`.
  if (kind == nn::ActivationKind::silu) activationProduct = compiledSiluProduct;
}

SwitchGLU::SwitchGLU(int in, int hidden, int experts, Activation act, bool bias)
    : inputDims(in), hiddenDims(hidden), numExperts(experts), activation(std::move(act)) {
  registerModule("gate_proj", gateProj, std::make_shared<SwitchLinear>(in, hidden, experts, bias));
  registerModule("up_proj", upProj, std::make_shared<SwitchLinear>(in, hidden, experts, bias));
  registerModule("down_proj", downProj, std::make_shared<SwitchLinear>(hidden, in, experts, bias));
}

ExpertProjection SwitchGLU::projectExperts(const mx::array& x, const mx::array& indices) const {
  // The hook sees the input before sorting, shaped [..., 1, 1, D], so an override need not handle
  // the sorted layout.
  auto sorting = maybeSort(transformInput(expertInput(x)), indices);
  bool sorted = sorting.inverse.has_value();
  auto up = (*upProj)(sorting.x, sorting.indices, sorted);
  auto gate = (*gateProj)(sorting.x, sorting.indices, sorted);
  // The gate comes first: it alone goes through the activation, so swapping the arguments changes
  // the result.
  auto h = activationProduct ? (*activationProduct)(gate, up) : mx::multiply(activation(gate), up);
  h = transformHidden(h);
  return {(*downProj)(h, sorting.indices, sorted), sorting.inverse};
}

mx::array SwitchGLU::operator()(const mx::array& x, const mx::array& indices) const {
  auto p = projectExperts(x, indices);
  return unsortOutputs(p.outputs, p.inverseOrder, indices);
}

bool SwitchGLU::supportsDirectWeightedReduction(const mx::array& x, const mx::array& indices,
                                                const mx::array& weights) const {
  // These conditions describe the one case the fused kernel is used for; any mismatch sends the
  // caller down the general path.
  if (inputDims % 64 != 0) return false;
  if (x.ndim() != 2 || x.shape(1) != inputDims || x.dtype() != mx::bfloat16) return false;
  if (indices.ndim() != 2 || indices.shape(0) != x.shape(0) || indices.shape(1) != 8 ||
      indices.dtype() != mx::uint32)
    return false;
  if (weights.shape() != indices.shape() || weights.dtype() != mx::bfloat16) return false;
  if (indices.size() < kSortThreshold) return false;
  for (const auto* p : {gateProj.get(), upProj.get(), downProj.get()}) {
    // The exact type is compared, so a subclass of QuantizedSwitchLinear is refused too. The null
    // test has to come before the dereference.
    if (!p || typeid(*p) != typeid(QuantizedSwitchLinear) || p->bias) return false;
  }
  return trainableParameters().empty();
}

mx::array SwitchGLU::callAndWeightedReduce(const mx::array& x, const mx::array& indices,
                                           const mx::array& weights, bool fuse) const {
  if (fuse && supportsDirectWeightedReduction(x, indices, weights)) {
    auto p = projectExperts(x, indices);
    const auto& y = p.outputs;
    // projectExperts is virtual and an override may return another layout, so its actual result is
    // checked again. If it does not fit, the outputs already computed go through the ordinary
    // unsort and sum.
    if (p.inverseOrder && y.ndim() == 3 && y.shape(0) == static_cast<int>(indices.size()) &&
        y.shape(1) == 1 && y.shape(2) == inputDims && y.dtype() == mx::bfloat16)
      return weightedExpertUnsort(mx::squeeze(y, -2), *p.inverseOrder, weights);
    return weightedExpertSum(unsortOutputs(y, p.inverseOrder, indices), weights);
  }
  // Goes through the virtual call operator, so a subclass's override takes effect here as well.
  return weightedExpertSum((*this)(x, indices), weights);
}

// ---- FusedGateUpSwitchGLU --------------------------------------------------------------------

FusedGateUpSwitchGLU::FusedGateUpSwitchGLU(int in, int hidden, int experts, bool bias)
    : FusedGateUpSwitchGLU(in, hidden, experts, nn::silu, bias) {
  activationProduct = compiledSiluProduct;
}

FusedGateUpSwitchGLU::FusedGateUpSwitchGLU(int in, int hidden, int experts, Activation act,
                                           bool bias)
    : inputDims(in), hiddenDims(hidden), numExperts(experts), activation(std::move(act)) {
  // One projection produces both halves, hence twice the hidden width, while down_proj takes a
  // single half.
  registerModule("gate_up_proj", gateUpProj,
                 std::make_shared<SwitchLinear>(in, 2 * hidden, experts, bias));
  registerModule("down_proj", downProj, std::make_shared<SwitchLinear>(hidden, in, experts, bias));
}

mx::array FusedGateUpSwitchGLU::operator()(const mx::array& x, const mx::array& indices) const {
  auto sorting = maybeSort(expertInput(x), indices);
  bool sorted = sorting.inverse.has_value();
  auto gu = (*gateUpProj)(sorting.x, sorting.indices, sorted);
  // The first half of the last axis is the gate and the second is up: with hiddenDims 4, entries 0
  // … 3 gate entries 4 … 7. Stored weights depend on this order.
  auto halves = mx::split(gu, 2, -1);
  auto h = activationProduct ? (*activationProduct)(halves[0], halves[1])
                             : mx::multiply(activation(halves[0]), halves[1]);
  auto y = (*downProj)(h, sorting.indices, sorted);
  return unsortOutputs(y, sorting.inverse, indices);
}

}  // namespace corlith::layers
