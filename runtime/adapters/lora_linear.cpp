/*
 * Builds low-rank adapter layers around plain and quantized linear layers. Both classes pass the
 * wrapped layer, the factor sizes and the factor names to AdapterLinear, whose shared code does
 * the forward pass and the folding. The factories read the sizes off the weight and pick the class
 * that fits the layer.
 */
#include "runtime/adapters/lora_linear.h"

namespace corlith {

namespace mx = mlx::core;

namespace {
const std::vector<std::string> kLoRAKeys = {"lora_a", "lora_b"};
}  // namespace

std::pair<int, int> logicalShape(const nn::QuantizedLinear& linear) {
  // Packed columns are 32-bit words: 64 words at 4 bits hold 64 × 32 / 4 = 512 inputs. Multiplying
  // before dividing keeps widths such as 6 bits exact.
  return {linear.weight.shape(0), linear.weight.shape(-1) * 32 / linear.bits};
}

LoRALinear::LoRALinear(int inputDims, int outputDims, int rank, bool, float scale, float dropout,
                       const nn::Linear& linear)
    : AdapterLinear(linear, inputDims, outputDims, rank, scale, dropout, kLoRAKeys) {}

LoRALinear::LoRALinear(int inputDims, int outputDims, int rank, bool bias, float scale,
                       const nn::Linear& linear)
    : LoRALinear(inputDims, outputDims, rank, bias, scale, 0.0f, linear) {}

mx::array LoRALinear::operator()(const mx::array& x) const { return loraForward(x); }
nn::ModulePtr LoRALinear::fused() const { return loraFused(); }

nn::ModulePtr LoRALinear::from(const nn::Linear& linear, int rank, float scale, float dropout) {
  // Must come first: a packed weight has fewer columns than the layer has inputs, so sizing by
  // shape(-1) below would give a wrong lora_a.
  if (auto* q = dynamic_cast<const nn::QuantizedLinear*>(&linear))
    return QLoRALinear::from(*q, rank, scale, dropout);
  auto layer = std::make_shared<LoRALinear>(linear.weight.shape(-1), linear.weight.shape(0), rank,
                                            false, scale, dropout, linear);
  layer->train(linear.training());
  return layer;
}

QLoRALinear::QLoRALinear(int inputDims, int outputDims, int rank, bool, float scale, float dropout,
                         const nn::QuantizedLinear& linear)
    : AdapterLinear(linear, inputDims, outputDims, rank, scale, dropout, kLoRAKeys) {}

QLoRALinear::QLoRALinear(int inputDims, int outputDims, int rank, bool bias, float scale,
                         const nn::QuantizedLinear& linear)
    : QLoRALinear(inputDims, outputDims, rank, bias, scale, 0.0f, linear) {}

mx::array QLoRALinear::operator()(const mx::array& x) const { return loraForward(x); }
nn::ModulePtr QLoRALinear::fused() const { return loraFused(); }

nn::ModulePtr QLoRALinear::from(const nn::QuantizedLinear& linear, int rank, float scale,
                                float dropout) {
  // Rows come first in the pair, so outputs precede inputs here, while the constructor takes
  // inputs first.
  auto [out, in] = logicalShape(linear);
  auto layer = std::make_shared<QLoRALinear>(in, out, rank, false, scale, dropout, linear);
  layer->train(linear.training());
  return layer;
}

}  // namespace corlith
