// The gated expert MLP of mixture-of-experts blocks: down(act(gate(x)) · up(x)) through the
// experts each token was routed to. Large batches are sorted by expert first so that the
// gathered products run over contiguous expert runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/layers/switch_linear.h"
#include "runtime/nn/activation_kind.h"

namespace corlith::layers {

using Activation = std::function<mx::array(const mx::array&)>;
using ActivationProduct = std::function<mx::array(const mx::array& gate, const mx::array& up)>;

// silu(gate) · up on the activation kernel.
mx::array compiledSiluProduct(const mx::array& gate, const mx::array& up);
// act(gate) · up for an activation of that kind (SiLU on the compiled product).
mx::array activatedProduct(nn::ActivationKind kind, const mx::array& gate, const mx::array& up);
// Σ over axis -2 of y · w[..., None]: y [..., K, D], w [..., K] → [..., D]; compiled once.
mx::array weightedExpertSum(const mx::array& y, const mx::array& w);

// Sorting token-expert assignments by expert. x [..., 1, 1, D] with indices [..., K]:
// sorted x [N·K, 1, D] (each assignment's token), sorted indices [N·K] and the inverse order.
struct GatherSorted {
  mx::array x;
  mx::array indices;
  mx::array inverseOrder;
};
GatherSorted gatherSort(const mx::array& x, const mx::array& indices);
// x taken at the inverse order along axis 0, then axis 0 unflattened into `shape` if given.
mx::array scatterUnsort(const mx::array& x, const mx::array& inverseOrder,
                        const std::optional<mx::Shape>& shape = std::nullopt);

// Assignments from which the expert block sorts (prefill and large batches).
inline constexpr size_t kSortThreshold = 64;

struct ExpertProjection {
  mx::array outputs;                      // [..., K, 1, D] or, sorted, [N·K, 1, D]
  std::optional<mx::array> inverseOrder;  // present exactly when sorted
};

// Keys "gate_proj", "up_proj" (inputDims → hiddenDims) and "down_proj" (hiddenDims → inputDims).
class SwitchGLU : public nn::Module {
 public:
  // SiLU with the compiled product.
  SwitchGLU(int inputDims, int hiddenDims, int numExperts, bool bias = false);
  // A caller's activation, applied as activation(gate) · up.
  SwitchGLU(int inputDims, int hiddenDims, int numExperts, Activation activation,
            bool bias = false);
  // The activation of that kind (SiLU with the compiled product).
  SwitchGLU(int inputDims, int hiddenDims, int numExperts, nn::ActivationKind activation,
            bool bias = false);

  std::string typeName() const override { return "SwitchGLU"; }

  // Hooks for subclasses (rotated expert blocks); identity here.
  virtual mx::array transformInput(const mx::array& x) const { return x; }
  virtual mx::array transformHidden(const mx::array& h) const { return h; }
  // The body shared by both calls: x [..., D], indices [..., K].
  virtual ExpertProjection projectExperts(const mx::array& x, const mx::array& indices) const;
  // When the fused unsort-and-sum kernel applies (bfloat16, 8 experts a token, plain frozen
  // quantized projections without bias, at least 64 assignments).
  virtual bool supportsDirectWeightedReduction(const mx::array& x, const mx::array& indices,
                                               const mx::array& weights) const;
  // x [..., D], indices uint32 [..., K] → [..., K, D], one unweighted output per expert.
  virtual mx::array operator()(const mx::array& x, const mx::array& indices) const;
  // Σ_k weights[..., k] · expert_k(x) → [..., D].
  virtual mx::array callAndWeightedReduce(const mx::array& x, const mx::array& indices,
                                          const mx::array& weights,
                                          bool fuseSortedReduction = true) const;

  std::shared_ptr<SwitchLinear> gateProj;
  std::shared_ptr<SwitchLinear> upProj;
  std::shared_ptr<SwitchLinear> downProj;
  int inputDims;
  int hiddenDims;
  int numExperts;
  Activation activation;
  std::optional<ActivationProduct> activationProduct;
};

// One "gate_up_proj" (inputDims → 2·hiddenDims, gate half first) and "down_proj".
class FusedGateUpSwitchGLU : public nn::Module {
 public:
  FusedGateUpSwitchGLU(int inputDims, int hiddenDims, int numExperts, bool bias = false);
  FusedGateUpSwitchGLU(int inputDims, int hiddenDims, int numExperts, Activation activation,
                       bool bias = false);

  std::string typeName() const override { return "FusedGateUpSwitchGLU"; }
  virtual mx::array operator()(const mx::array& x, const mx::array& indices) const;

  std::shared_ptr<SwitchLinear> gateUpProj;
  std::shared_ptr<SwitchLinear> downProj;
  int inputDims;
  int hiddenDims;
  int numExperts;
  Activation activation;
  std::optional<ActivationProduct> activationProduct;
};

}  // namespace corlith::layers
