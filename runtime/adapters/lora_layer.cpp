#include "runtime/adapters/lora_layer.h"

#include "runtime/nn/linear.h"

namespace corlith {

nn::ModulePtr LoRALayer::reverted() const {
  if (auto* q = dynamic_cast<const nn::QuantizedLinear*>(this))
    return std::make_shared<nn::QuantizedLinear>(q->weight, q->scales, q->biases, q->bias,
                                                 q->groupSize, q->bits, q->mode);
  if (auto* l = dynamic_cast<const nn::Linear*>(this))
    return std::make_shared<nn::Linear>(l->weight, l->bias);
  fatalError("reverted() needs an adapter layer that is a Linear");
}

void setLoRAEnabled(nn::Module& root, bool enabled) {
  if (auto* self = dynamic_cast<LoRALayer*>(&root)) self->setLoRAEnabled(enabled);
  for (auto& [_, module] : root.namedModules())
    if (auto* layer = dynamic_cast<LoRALayer*>(module.get())) layer->setLoRAEnabled(enabled);
}

}  // namespace corlith
