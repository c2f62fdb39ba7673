// Optimizers over a module's parameters by dotted name, with the update rules of MLX's own
// Python optimizers (mlx.optimizers SGD, Adam, AdamW), so training curves match theirs.
//
//   nn::AdamW optimizer(1e-5f);
//   auto [values, gradients] = valueAndGrad(inputs);
//   optimizer.update(model, gradients);
//   mx::eval(optimizer.stateArrays());
//
// State (per parameter, created on the first update) lives with the optimizer; one optimizer
// serves one model, on one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "runtime/nn/module.h"

namespace corlith::nn {

class Optimizer {
 public:
  virtual ~Optimizer() = default;

  // Counts a step, then gives the new value of every parameter that has a gradient.
  WeightMap applyGradients(const WeightMap& gradients, const WeightMap& parameters);
  // applyGradients against the model's current parameters, written back into the model.
  void update(Module& model, const WeightMap& gradients);

  // The state's arrays (to evaluate together with the model after a step).
  std::vector<mx::array> stateArrays() const;
  // Steps taken so far.
  int64_t step() const { return step_; }
  float learningRate;

 protected:
  explicit Optimizer(float learningRate) : learningRate(learningRate) {}
  using State = std::map<std::string, mx::array>;
  virtual void initSingle(const mx::array& parameter, State& state) = 0;
  virtual mx::array applySingle(const mx::array& gradient, const mx::array& parameter,
                                State& state) = 0;

 private:
  std::map<std::string, State> state_;
  int64_t step_ = 0;
};

// v ← μ·v + (1 − τ)·g (τ = 0: v ← μ·v + g); w ← w − λ·v (Nesterov: w ← w − λ·(g + μ·v)).
// Weight decay adds decay·w to the gradient first. Without momentum: w ← w − λ·g.
class SGD : public Optimizer {
 public:
  explicit SGD(float learningRate, double momentum = 0, double weightDecay = 0,
               double dampening = 0, bool nesterov = false);
  // Plain numbers as MLX's Python optimizers keep them (doubles meeting float32 arrays).
  double momentum, weightDecay, dampening;
  bool nesterov;

 protected:
  void initSingle(const mx::array& parameter, State& state) override;
  mx::array applySingle(const mx::array& gradient, const mx::array& parameter,
                        State& state) override;
};

// m ← β1·m + (1 − β1)·g, v ← β2·v + (1 − β2)·g², w ← w − λ·m / (√v + ε); with bias
// correction the step is λ/(1 − β1^t)·m / (√v·(1 − β2^t)^−½ + ε).
class Adam : public Optimizer {
 public:
  explicit Adam(float learningRate, double beta1 = 0.9, double beta2 = 0.999, double eps = 1e-8,
                bool biasCorrection = false);
  double beta1, beta2, eps;
  bool biasCorrection;

 protected:
  void initSingle(const mx::array& parameter, State& state) override;
  mx::array applySingle(const mx::array& gradient, const mx::array& parameter,
                        State& state) override;
};

// Adam on the decayed weight w·(1 − λ·decay).
class AdamW : public Adam {
 public:
  explicit AdamW(float learningRate, double beta1 = 0.9, double beta2 = 0.999, double eps = 1e-8,
                 double weightDecay = 0.01, bool biasCorrection = false);
  double weightDecay;

 protected:
  mx::array applySingle(const mx::array& gradient, const mx::array& parameter,
                        State& state) override;
};

}  // namespace corlith::nn
