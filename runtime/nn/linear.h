// Fully connected layers: Linear and its quantized form.
#pragma once

#include <optional>
#include <string>

#include "runtime/nn/module.h"

namespace corlith::nn {

// y = x · weightᵀ + bias. weight [outputDims, inputDims]. Initialised uniformly in
// [-1/sqrt(in), 1/sqrt(in)] (lazily: weight loading overwrites it before it is ever computed).
class Linear : public Module {
 public:
  Linear(int inputDims, int outputDims, bool bias = true);
  // From given arrays (used by fusion and tests).
  Linear(mx::array weight, std::optional<mx::array> bias);

  virtual mx::array operator()(const mx::array& x) const;

  // (outputDims, inputDims) of the unquantized weight.
  virtual int inputDims() const;
  virtual int outputDims() const;

  bool isQuantizable() const override { return true; }
  ModulePtr toQuantized(int groupSize, int bits, const std::string& mode) const override;

  mx::array weight;
  std::optional<mx::array> bias;
  // Set by loading when it leaves a float16/bfloat16 weight as stored in a model it casts to
  // float32 (precision.h): quantizing and adapters start from the weight widened to float32, as
  // they did from the cast weight.
  bool halfWeightKept = false;

 protected:
  // For subclasses that register their own parameters.
  struct NoRegistration {};
  Linear(NoRegistration, mx::array weight, std::optional<mx::array> bias);
};

// A Linear whose weight is stored quantized: weight is the packed uint32 matrix, scales (and
// for "affine" biases) hold one value per group of `groupSize` inputs. The layer is frozen.
class QuantizedLinear : public Linear {
 public:
  // Quantizes a float linear layer.
  QuantizedLinear(const Linear& source, int groupSize, int bits,
                  const std::string& mode = "affine");
  // From already quantized arrays.
  QuantizedLinear(mx::array weight, mx::array scales, std::optional<mx::array> biases,
                  std::optional<mx::array> bias, int groupSize, int bits,
                  const std::string& mode = "affine");

  mx::array operator()(const mx::array& x) const override;
  int inputDims() const override;
  int outputDims() const override;
  bool isQuantizable() const override { return false; }
  // Packed weights never train: after unfreezing, the layer freezes its own parameters again
  // (through freeze, so a subclass decides which of its own stay trainable).
  void unfreeze(bool recurse = true,
                const std::optional<std::vector<std::string>>& keys = {}) override;

  // The float weight it stands for.
  mx::array dequantizedWeight() const;

  mx::array scales;
  std::optional<mx::array> biases;
  int groupSize;
  int bits;
  std::string mode;

 private:
  void registerAll();
};

}  // namespace corlith::nn
