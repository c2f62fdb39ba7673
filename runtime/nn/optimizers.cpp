/*
 * Turns gradients into new parameter values by dotted name, keeping running state between steps.
 * update reads the model's parameters, applyGradients counts the step and runs the subclass's
 * applySingle on each gradient, and the result is written back to the model. initSingle fills a
 * parameter's state the first time its name turns up, so applySingle can read its entries without
 * checking. The arithmetic builds lazy MLX arrays, which is why stateArrays exposes the state for
 * evaluation.
 */
#include "runtime/nn/optimizers.h"

#include <mlx/ops.h>

#include <cmath>

#include "runtime/nn/scalar_like.h"

namespace corlith::nn {

WeightMap Optimizer::applyGradients(const WeightMap& gradients, const WeightMap& parameters) {
  // Counted before the loop, so Adam's bias correction sees t = 1 on the first call; t = 0 would
  // make 1 − β^t zero and divide by it.
  ++step_;
  WeightMap out;
  for (const auto& [name, gradient] : gradients) {
    auto p = parameters.find(name);
    if (p == parameters.end()) throw ModuleError::keyNotFound(name);
    auto [slot, inserted] = state_.try_emplace(name);
    if (inserted) initSingle(p->second, slot->second);
    out.insert_or_assign(name, applySingle(gradient, p->second, slot->second));
  }
  return out;
}

void Optimizer::update(Module& model, const WeightMap& gradients) {
  model.update(applyGradients(gradients, model.parameterMap()),
               UpdateVerification{true, false, false});
}

std::vector<mx::array> Optimizer::stateArrays() const {
  std::vector<mx::array> out;
  for (const auto& [_, state] : state_)
    for (const auto& [__, a] : state) out.push_back(a);
  return out;
}

// ---- SGD ------------------------------------------------------------------------------------

SGD::SGD(float lr, double m, double wd, double d, bool n)
    : Optimizer(lr), momentum(m), weightDecay(wd), dampening(d), nesterov(n) {}

void SGD::initSingle(const mx::array& parameter, State& state) {
  state.insert_or_assign("v", mx::zeros_like(parameter));
}

mx::array SGD::applySingle(const mx::array& gradient, const mx::array& parameter, State& state) {
  auto g = gradient;
  if (weightDecay != 0) g = mx::add(g, mx::multiply(scalarLike(weightDecay, parameter), parameter));
  // The rate takes the gradient's dtype, since a float32 scalar would widen half-precision
  // gradients.
  auto lr = mx::array(learningRate, g.dtype());
  if (momentum <= 0) return mx::subtract(parameter, mx::multiply(lr, g));
  auto v = mx::multiply(scalarLike(momentum, state.at("v")), state.at("v"));
  // With momentum 0.9, dampening 0.1, v = 1 and g = 2, v becomes 0.9 + 0.9·2 = 2.7; Nesterov then
  // steps by 2 + 0.9·2.7 = 4.43.
  v = dampening > 0 ? mx::add(v, mx::multiply(scalarLike(1.0 - dampening, g), g)) : mx::add(v, g);
  auto update = nesterov ? mx::add(g, mx::multiply(scalarLike(momentum, v), v)) : v;
  state.insert_or_assign("v", v);
  return mx::subtract(parameter, mx::multiply(lr, update));
}

// ---- Adam -----------------------------------------------------------------------------------

Adam::Adam(float lr, double b1, double b2, double e, bool bc)
    : Optimizer(lr), beta1(b1), beta2(b2), eps(e), biasCorrection(bc) {}

void Adam::initSingle(const mx::array& parameter, State& state) {
  state.insert_or_assign("m", mx::zeros_like(parameter));
  state.insert_or_assign("v", mx::zeros_like(parameter));
}

mx::array Adam::applySingle(const mx::array& gradient, const mx::array& parameter, State& state) {
  const auto& g = gradient;
  auto lr = mx::array(learningRate, g.dtype());
  // The betas are Python floats in MLX: 1 − β is taken in double before it meets the array.
  auto m = mx::add(mx::multiply(scalarLike(beta1, state.at("m")), state.at("m")),
                   mx::multiply(scalarLike(1.0 - beta1, g), g));
  auto v = mx::add(mx::multiply(scalarLike(beta2, state.at("v")), state.at("v")),
                   mx::multiply(scalarLike(1.0 - beta2, g), mx::square(g)));
  state.insert_or_assign("m", m);
  state.insert_or_assign("v", v);
  if (biasCorrection) {
    // β^step with the step as an MLX integer array: computed in float32.
    const auto t = mx::array(static_cast<float>(step()));
    // On step 1 with β1 = 0.9 and β2 = 0.999, m = 0.1·g and c1 = 10·λ, while √v·c2 comes to |g|,
    // so the step is about λ in size while |g| is well above ε. The powers are taken in float32
    // and only the finished factors are cast to the gradient's dtype.
    auto c1 = mx::astype(
        mx::divide(
            lr, mx::subtract(mx::array(1.0f), mx::power(mx::array(static_cast<float>(beta1)), t))),
        g.dtype());
    auto c2 = mx::astype(mx::rsqrt(mx::subtract(
                             mx::array(1.0f), mx::power(mx::array(static_cast<float>(beta2)), t))),
                         g.dtype());
    auto numerator = mx::multiply(c1, m);
    auto denominator = mx::add(mx::multiply(mx::sqrt(v), c2), scalarLike(eps, v));
    return mx::subtract(parameter, mx::divide(numerator, denominator));
  }
  return mx::subtract(parameter,
                      mx::divide(mx::multiply(lr, m), mx::add(mx::sqrt(v), scalarLike(eps, v))));
}

// ---- AdamW ----------------------------------------------------------------------------------

AdamW::AdamW(float lr, double b1, double b2, double e, double wd, bool bc)
    : Adam(lr, b1, b2, e, bc), weightDecay(wd) {}

mx::array AdamW::applySingle(const mx::array& gradient, const mx::array& parameter, State& state) {
  auto lr = mx::array(learningRate, gradient.dtype());
  // The decay shrinks the weight itself and never enters the gradient, so m and v stay free of it.
  // With λ = 0.1 and decay 0.01 the weight is scaled by 0.999 before Adam's step.
  auto decayed =
      mx::multiply(parameter, mx::subtract(mx::array(1.0f, gradient.dtype()),
                                           mx::multiply(lr, scalarLike(weightDecay, lr))));
  return Adam::applySingle(gradient, decayed, state);
}

}  // namespace corlith::nn
