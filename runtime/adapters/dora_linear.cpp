/*
 * Constructs, runs and fuses the two DoRA layers on top of the shared adapter base. The base
 * constructor takes over the wrapped arrays and freezes what is not in the key list; the magnitude
 * is then measured from the base weight and registered as a parameter. Calls and fusing hand that
 * magnitude to the base's methods.
 */
#include "runtime/adapters/dora_linear.h"

#include "runtime/adapters/lora_linear.h"

namespace corlith {

namespace mx = mlx::core;

namespace {
// "m" must be listed although it is registered only after the base constructor has run: a later
// freeze() would otherwise stop it from training.
const std::vector<std::string> kDoRAKeys = {"lora_a", "lora_b", "m"};
}  // namespace

DoRALinear::DoRALinear(const nn::Linear& linear, int rank, float scale, float dropout)
    : AdapterLinear(linear, linear.weight.shape(-1), linear.weight.shape(0), rank, scale, dropout,
                    kDoRAKeys),
      magnitude(rowNorms(weight)) {  // the adapted (float32) weight
  registerParameter("m", magnitude);
}

DoRALinear::DoRALinear(const nn::Linear& linear, int rank, float scale)
    : DoRALinear(linear, rank, scale, 0.0f) {}

mx::array DoRALinear::operator()(const mx::array& x) const { return doraForward(x, magnitude); }
nn::ModulePtr DoRALinear::fused() const { return doraFused(magnitude); }

nn::ModulePtr DoRALinear::from(const nn::Linear& linear, int rank, float scale, float dropout) {
  nn::ModulePtr layer;
  // Tested first because a quantized layer also arrives as a Linear reference and would otherwise
  // be wrapped as a plain one.
  if (auto* q = dynamic_cast<const nn::QuantizedLinear*>(&linear))
    layer = std::make_shared<QDoRALinear>(*q, rank, scale, dropout);
  else
    layer = std::make_shared<DoRALinear>(linear, rank, scale, dropout);
  layer->train(linear.training());
  return layer;
}

// A quantized weight is stored packed, so the sizes come from logicalShape, whose pair is (output,
// input).
QDoRALinear::QDoRALinear(const nn::QuantizedLinear& linear, int rank, float scale, float dropout)
    : AdapterLinear(linear, logicalShape(linear).second, logicalShape(linear).first, rank, scale,
                    dropout, kDoRAKeys),
      magnitude(rowNorms(linear.dequantizedWeight())) {
  registerParameter("m", magnitude);
}

QDoRALinear::QDoRALinear(const nn::QuantizedLinear& linear, int rank, float scale)
    : QDoRALinear(linear, rank, scale, 0.0f) {}

mx::array QDoRALinear::operator()(const mx::array& x) const { return doraForward(x, magnitude); }
nn::ModulePtr QDoRALinear::fused() const { return doraFused(magnitude); }

}  // namespace corlith
