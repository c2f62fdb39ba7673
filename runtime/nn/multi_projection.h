// Several linear layers applied to the same input in one kernel call: a decode step's q, k and
// v (or gate and up) projections each cost an MLX operation and a pool job of their own, and at
// a few milliseconds per step that overhead, not the products, dominates. Here the output rows
// of all the layers are shared out over the pool in one job.
//
// Covered: x float32 with at most 8 rows, and either every layer exactly an nn::Linear with a
// float32 weight (a float32 bias only with one row: more rows with a bias go through MLX's
// addmm in the layer itself), or every layer exactly an nn::QuantizedLinear with affine 4- or
// 8-bit weights of one format (same bits, group size, scale dtype and input width; optional
// float32 bias). Each output is bitwise what the layer's own forward gives: the kernel runs the
// same per-row code. projectTogether also takes more rows (a prompt) where each layer alone would
// run the pool's tiled product, all layers then in one tiled job (runTiledProducts). Anything
// else, and CORLITH_PROJECT_TOGETHER=0, calls each layer. Gradients flow as through the separate
// layers.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/nn/activation_kernel.h"
#include "runtime/nn/linear.h"
#include "runtime/nn/rope_kernel.h"

namespace corlith::nn {

// One output per layer, in order: (*layers[i])(x).
std::vector<mx::array> projectTogether(const mx::array& x,
                                       std::initializer_list<const Linear*> layers);
std::vector<mx::array> projectTogether(const mx::array& x,
                                       const std::vector<const Linear*>& layers);

// A gated unit's input half: activation(x · gateᵀ) · (x · upᵀ), the two projections and the
// activation in one kernel call (bitwise sigmoidGate(kind, gate(x), up(x))). std::nullopt when
// projectTogether would not take the pair or the activation's kernel is off.
std::optional<mx::array> projectGatedTogether(const mx::array& x, const Linear& gate,
                                              const Linear& up, SigmoidGate kind);

// The most rows projectNormedSumTogether takes (past fewRowsLimit: float layers that would run
// the tiled product): a short prompt's.
constexpr std::size_t normedSumRowsLimit = 64;

// The projections (or the gated pair, with `gate`) of the RMS normalization of a residual sum,
// in one kernel call: {a + b, then projectTogether's outputs or the gated one}, bitwise
// addRmsNorm(a, b, weight, eps) followed by the projections of its normalization. std::nullopt
// where the layers would not run together (or a, b, weight are not float32 of one width).
// `lastHeads` (one row, no gate): the last output as [1, lastHeads, 1, width / lastHeads], the
// heads of an attention's values without a reshape node. `rope` (no gate, a of [B, L, width]):
// the first two outputs rotated, bitwise ropeHeadsPair of the projections (std::nullopt where
// ropeHeadsPairTakes does not hold).
std::optional<std::vector<mx::array>> projectNormedSumTogether(
    const mx::array& a, const mx::array& b, const std::optional<mx::array>& weight, float eps,
    const std::vector<const Linear*>& layers, std::optional<SigmoidGate> gate = std::nullopt,
    int lastHeads = 0, const std::optional<RopeHeads>& rope = std::nullopt);

// A gated MLP on the RMS normalization of a residual sum, in one kernel call: {a + b,
// then(activation(gate(n)) · up(n))} with n the normalization, bitwise addRmsNorm followed by
// projectGatedTogether and `then`'s forward. std::nullopt where projectNormedSumTogether would
// not take the gated pair or `then` would not run on our kernels.
std::optional<std::array<mx::array, 2>> projectNormedSumGatedThen(
    const mx::array& a, const mx::array& b, const std::optional<mx::array>& weight, float eps,
    const Linear& gate, const Linear& up, SigmoidGate kind, const Linear& then);

// One layer's product for a kernel that computes the layer's input itself, so that one node
// does both: the layer's arrays to add to the node's inputs, and the product on their data,
// bitwise the layer's own forward (the row kernels projectTogether runs).
struct LayerPlan;
struct RoundedRows;
class PieceRounding;
class LayerProduct {
 public:
  // std::nullopt where projectTogether would not run the layer on our kernels for `rows` float32
  // rows of width K.
  static std::optional<LayerProduct> of(const Linear& layer, int K, std::size_t rows);
  // The weight [, scales, biases] [, bias].
  const std::vector<mx::array>& inputs() const { return inputs_; }
  int width() const;
  // x [rows, K] into out [rows, width()], from the data of inputs() (row-contiguous), on the
  // calling thread and the pool; with `preRounded`, x's rows as `rounding` rounded them.
  void run(const void* const* data, const float* x, float* out,
           const RoundedRows* preRounded = nullptr) const;
  // Whether the product takes its `rows` input rows rounded piece by piece where they are made
  // (then `rounding` is prepared for them).
  bool prepareRounding(PieceRounding& rounding, std::size_t rows) const;
  // The layer's own forward on x from the arrays of inputs() (gradients, references).
  mx::array reference(const mx::array& x, const std::vector<mx::array>& inputs) const;
  bool operator==(const LayerProduct& other) const;

 private:
  std::shared_ptr<const LayerPlan> plan_;
  std::vector<mx::array> inputs_;
};

// Whether projectTogether would run these layers in one kernel call (tests, diagnostics).
bool projectsTogether(const mx::array& x, const std::vector<const Linear*>& layers);

}  // namespace corlith::nn
