// Quantized layers that rotate their input first (pairwise_rotation.h): a linear layer, and an
// expert block whose gate and up projections share one rotation of the block input and whose
// down projection reads hidden activations through another.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "runtime/layers/switch_glu.h"
#include "runtime/nn/linear.h"
#include "runtime/paro/pairwise_rotation.h"

namespace corlith::paro {

// Keys of its base plus "theta", "pairs", "channel_scales". The packed weight and its scales
// stay frozen as in every quantized layer; the rotation tensors do not.
class RotateQuantizedLinear : public nn::QuantizedLinear, public RotationStatePreparing {
 public:
  // Zero weights and the identity rotation. Throws std::invalid_argument for a geometry
  // rotationGeometryProblem refuses or an inputDims·bits beyond int range.
  RotateQuantizedLinear(int inputDims, int outputDims, bool hasBias, int groupSize, int bits,
                        int krot);
  std::string typeName() const override { return "RotateQuantizedLinear"; }

  std::vector<mx::array> prepareDerivedRotationState() override;
  mx::array operator()(const mx::array& x) const override;
  int inputDims() const override { return channelScales.shape(-1); }

  mx::array theta;
  mx::array pairs;
  mx::array channelScales;

 private:
  RotationDerivedState state_;
};

// A SwitchGLU with children "gate_up_rot" (width inputDims) and "down_rot" (hiddenDims).
class RotateSwitchGLU : public layers::SwitchGLU {
 public:
  RotateSwitchGLU(int inputDims, int hiddenDims, int numExperts, int groupSize, int krot,
                  bool bias = false);
  std::string typeName() const override { return "RotateSwitchGLU"; }

  mx::array transformInput(const mx::array& x) const override { return gateUpRot->rotate(x); }
  mx::array transformHidden(const mx::array& h) const override { return downRot->rotate(h); }

  std::shared_ptr<PairwiseRotation> gateUpRot;
  std::shared_ptr<PairwiseRotation> downRot;
};

}  // namespace corlith::paro
