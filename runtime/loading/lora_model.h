// How the adapter machinery sees a model: the blocks adapters may be placed into and the
// projections inside them adapted by default. Every text model implements it (through
// LLMModel); a model that does not cannot take adapters.
#pragma once

#include <string>
#include <vector>

#include "runtime/nn/module.h"

namespace corlith {

// The contract summed up for a model type: how many blocks take adapters and the default
// target paths, sorted.
struct LoRAModelMetadata {
  int layerCount = 0;
  std::vector<std::string> defaultKeys;
  bool operator==(const LoRAModelMetadata&) const = default;
};

class LoRAModel {
 public:
  virtual ~LoRAModel() = default;
  // The blocks, in layer order; an adapter reaches the last `numLayers` of them.
  virtual std::vector<nn::ModulePtr> loraLayers() const = 0;
  // Default: the paths, relative to a block, of every linear layer (quantized and adapter
  // layers included) in any block, each once, in no particular order.
  virtual std::vector<std::string> loraDefaultKeys() const;

  // Read from the current module tree at every call.
  LoRAModelMetadata loraMetadata() const;
};

}  // namespace corlith
