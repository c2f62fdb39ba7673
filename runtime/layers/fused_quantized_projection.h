// Running several quantized projections of one input as one quantized product: the weights
// are stacked row-wise into one frozen QuantizedLinear, and every source projection gets a
// view over its rows of the stacked arrays, so a layer can swap its projections for the views
// and keep its forward pass unchanged.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "runtime/nn/linear.h"

namespace corlith::layers {

struct FusedQuantizedLinearProjection {
  std::shared_ptr<nn::QuantizedLinear> fused;
  std::vector<std::shared_ptr<nn::QuantizedLinear>> sourceViews;  // in source order
};

// Absent unless there are at least two layers, each exactly a QuantizedLinear without bias,
// sharing bits, group size, mode, input width, packed and scale dtypes, and all affine (with
// biases) or none. Builds new layers only; the sources are untouched.
std::optional<FusedQuantizedLinearProjection> fuseQuantizedLinearProjections(
    const std::vector<std::shared_ptr<nn::Linear>>& linears);

// Installing the views failed; the original projections were put back (or that failed too).
class FusedQuantizedLinearPreparationError : public Error {
 public:
  FusedQuantizedLinearPreparationError(std::exception_ptr installation,
                                       std::exception_ptr rollback);

  std::exception_ptr installationError() const { return installation_; }
  std::exception_ptr rollbackError() const { return rollback_; }  // null when rollback worked

 private:
  std::exception_ptr installation_;
  std::exception_ptr rollback_;
};

// Whether a layer fuses, per layer. Used on the model's task only; not locked.
class FusedQuantizedLinearProjectionCache {
 public:
  enum class State { unprepared, preparing, ready, ineligible };
  using Install = std::function<void(const std::vector<std::shared_ptr<nn::Linear>>&)>;

  // Fuses `linears` on first use and hands the views to `installSourceModules`; true when the
  // fused layer is ready. A failing install is rolled back by installing `linears` again, then
  // FusedQuantizedLinearPreparationError is thrown. Incompatible inputs make the layer
  // ineligible until invalidate().
  bool prepare(bool enabled, const std::vector<std::shared_ptr<nn::Linear>>& linears,
               const Install& installSourceModules);
  // Forget the fused layer (the owner's weights or projections changed). Ignored while
  // preparing: installing the views itself replaces the projections.
  void invalidate();

  bool isPrepared() const { return state_ == State::ready && fused_ != nullptr; }
  const std::shared_ptr<nn::QuantizedLinear>& fused() const { return fused_; }
  State state() const { return state_; }

 private:
  State state_ = State::unprepared;
  std::shared_ptr<nn::QuantizedLinear> fused_;
};

// The operator's switch for the four-projection fusion, read once from "MLX_QWEN_FOUR_GDN":
// off for "0", "false" or "off" (trimmed, any case), on otherwise and when unset.
bool qwen35FourGDNEnabled();
// The rule on one value (absent = unset), for tests.
bool parseFourGDNSwitch(const char* value);

}  // namespace corlith::layers
