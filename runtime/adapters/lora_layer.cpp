/*
 * Takes an adapter off a layer and switches adapters on or off across a module tree. Both jobs
 * cast at run time between the adapter interface and the module classes, so modules without that
 * interface are passed over.
 */
#include "runtime/adapters/lora_layer.h"

#include "runtime/generation/compiled_trace.h"
#include "runtime/nn/linear.h"

namespace corlith {

nn::ModulePtr LoRALayer::reverted() const {
  // Tested before Linear because a quantized layer is a Linear too, and that branch would lose its
  // scales and biases.
  if (auto* q = dynamic_cast<const nn::QuantizedLinear*>(this))
    return std::make_shared<nn::QuantizedLinear>(q->weight, q->scales, q->biases, q->bias,
                                                 q->groupSize, q->bits, q->mode);
  if (auto* l = dynamic_cast<const nn::Linear*>(this))
    return std::make_shared<nn::Linear>(l->weight, l->bias);
  fatalError("reverted() needs an adapter layer that is a Linear");
}

void setLoRAEnabled(nn::Module& root, bool enabled) {
  bool changed = false;
  auto set = [&](LoRALayer* layer) {
    if (!layer) return;
    changed = changed || layer->loraEnabled() != enabled;
    layer->setLoRAEnabled(enabled);
  };
  set(dynamic_cast<LoRALayer*>(&root));
  for (auto& [_, module] : root.namedModules()) set(dynamic_cast<LoRALayer*>(module.get()));
  // A compiled trace took the flag's branch when it was traced; a flip must retrace.
  if (changed) invalidateCompiledTraces(root);
}

}  // namespace corlith
