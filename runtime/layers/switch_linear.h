// Per-expert linear layers for mixture-of-experts blocks: every token-expert assignment is
// multiplied by its expert's matrix with MLX's gathered matrix products.
#pragma once

#include <optional>
#include <string>

#include "runtime/nn/module.h"

namespace corlith::layers {

namespace mx = mlx::core;

// weight [numExperts, outputDims, inputDims] (key "weight"), optional bias [numExperts,
// outputDims] (key "bias"). Quantizable: weight loading swaps it for QuantizedSwitchLinear.
class SwitchLinear : public nn::Module {
 public:
  // weight uniform in [-s, s], s = sqrt(1 / inputDims), float32; bias zeros.
  SwitchLinear(int inputDims, int outputDims, int numExperts, bool bias = true);
  SwitchLinear(mx::array weight, std::optional<mx::array> bias);

  std::string typeName() const override { return "SwitchLinear"; }

  // x [..., 1, D] (its batch axes broadcast against indices), indices uint32 [...] → [..., out]
  // per assignment. `sortedIndices` tells MLX that indices come in expert runs.
  virtual mx::array operator()(const mx::array& x, const mx::array& indices,
                               bool sortedIndices = false) const;

  bool isQuantizable() const override { return true; }
  nn::ModulePtr toQuantized(int groupSize, int bits, const std::string& mode) const override;

  mx::array weight;
  std::optional<mx::array> bias;
  int inputDims;
  int outputDims;
  int numExperts;

 protected:
  struct NoRegistration {};
  SwitchLinear(NoRegistration, const SwitchLinear& source);
  mx::array addBias(mx::array y, const mx::array& indices) const;
};

// The quantized form: weight is the packed matrix, scales (and for "affine" biases) per group;
// bias stays unquantized. Frozen. Built only from a SwitchLinear (or from quantized arrays).
class QuantizedSwitchLinear : public SwitchLinear {
 public:
  QuantizedSwitchLinear(const SwitchLinear& source, int groupSize, int bits,
                        const std::string& mode = "affine");

  std::string typeName() const override { return "QuantizedSwitchLinear"; }
  mx::array operator()(const mx::array& x, const mx::array& indices,
                       bool sortedIndices = false) const override;
  bool isQuantizable() const override { return false; }
  nn::ModulePtr toQuantized(int, int, const std::string&) const override { return nullptr; }

  mx::array scales;
  std::optional<mx::array> biases;
  int groupSize;
  int bits;
  std::string mode;
};

}  // namespace corlith::layers
