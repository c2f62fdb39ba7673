// Per-head linear maps: one matrix per head, applied to that head's rows. Latent attention uses
// them to fold a per-head up-projection into the queries ("embed_q") and out of the attention
// output ("unembed_out"). Quantizable like a linear layer.
#pragma once

#include <optional>
#include <string>

#include "runtime/nn/module.h"

namespace corlith::layers {

namespace mx = mlx::core;

// weight [numHeads, outputDims, inputDims] (key "weight"). x [..., numHeads, L, inputDims] →
// [..., numHeads, L, outputDims].
class MultiLinear : public nn::Module {
 public:
  // weight uniform in [-s, s], s = sqrt(1 / inputDims), float32.
  MultiLinear(int inputDims, int outputDims, int numHeads);

  std::string typeName() const override { return "MultiLinear"; }
  virtual mx::array operator()(const mx::array& x) const;

  bool isQuantizable() const override { return true; }
  nn::ModulePtr toQuantized(int groupSize, int bits, const std::string& mode) const override;

  mx::array weight;
  int inputDims;
  int outputDims;
  int numHeads;

 protected:
  struct NoRegistration {};
  MultiLinear(NoRegistration, const MultiLinear& source);
};

// The quantized form: packed weight, scales and (affine) biases per group of inputs. Frozen.
class QuantizedMultiLinear : public MultiLinear {
 public:
  QuantizedMultiLinear(const MultiLinear& source, int groupSize, int bits,
                       const std::string& mode = "affine");

  std::string typeName() const override { return "QuantizedMultiLinear"; }
  mx::array operator()(const mx::array& x) const override;
  bool isQuantizable() const override { return false; }
  nn::ModulePtr toQuantized(int, int, const std::string&) const override { return nullptr; }

  mx::array scales;
  std::optional<mx::array> biases;
  int groupSize;
  int bits;
  std::string mode;
};

}  // namespace corlith::layers
