// Swapping a freshly built model's layers for rotated ones, driven by the rotation tensors of
// the (sanitized) weight set. Each step checks every layer it will replace before it changes
// the model, and reports the first fault as a ParoQuantError.
#pragma once

#include <map>
#include <string>

#include "runtime/nn/module.h"

namespace corlith::paro {

using nn::WeightMap;

// Every leaf module of the tree by dotted path.
std::map<std::string, nn::ModulePtr> rotationLeafModules(const nn::Module& model);

struct RotationModuleGeometry {
  int inputDims;
  int outputDims;
  bool hasBias;
  int krot;
};

// The checks of one rotated linear layer at `prefix`; throws the first ParoQuantError met.
RotationModuleGeometry rotationModuleSpec(const std::string& prefix,
                                          const std::map<std::string, nn::ModulePtr>& leafModules,
                                          const WeightMap& weights, int bits, int groupSize);

// Every "<b>.gate_up_rot.theta" turns the SwitchGLU at b into a RotateSwitchGLU.
void patchMoESwitchGLULayers(nn::Module& model, const WeightMap& weights, int groupSize);
// Every other "<m>.theta" turns the linear layer at m into a RotateQuantizedLinear; the
// model's compiled traces are dropped when any layer was swapped.
void patchRotationLayers(nn::Module& model, const WeightMap& weights, int bits, int groupSize);

}  // namespace corlith::paro
