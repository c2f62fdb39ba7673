// The interface of an adapter layer: a module that stands in for one linear projection and adds
// a trainable low-rank correction to it (LoRALinear, QLoRALinear, DoRALinear, QDoRALinear).
#pragma once

#include "runtime/nn/module.h"

namespace corlith {

class LoRALayer {
 public:
  virtual ~LoRALayer() = default;

  // A plain (or quantized) layer with the adapter folded into its weights. The adapter layer
  // itself is unchanged; the adapter is folded in even while it is switched off.
  virtual nn::ModulePtr fused() const = 0;
  // A new plain (or quantized) layer over the same base arrays, without the adapter: it
  // computes what the wrapped layer computed. Only for adapter layers that are Linear.
  nn::ModulePtr reverted() const;

  // Whether the forward call applies the adapter. Default: always, and writes are ignored.
  virtual bool loraEnabled() const { return true; }
  virtual void setLoRAEnabled(bool) {}
};

// Sets loraEnabled on the receiver and every adapter layer below it; when any flag changes,
// the compiled traces under the receiver are dropped (pass the model, not a sub-tree).
void setLoRAEnabled(nn::Module& root, bool enabled);

}  // namespace corlith
