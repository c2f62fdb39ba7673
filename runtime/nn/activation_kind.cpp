/*
 * Maps activation names to kinds and back. Matching is exact and case-sensitive, and several names
 * share a kind, so the way back gives one fixed spelling: "gelu_new" returns as
 * "gelu_pytorch_tanh".
 */
#include "runtime/nn/activation_kind.h"

namespace corlith::nn {

std::optional<ActivationKind> activationNamed(std::string_view name) {
  if (name == "silu" || name == "swish") return ActivationKind::silu;
  if (name == "gelu") return ActivationKind::gelu;
  if (name == "gelu_pytorch_tanh" || name == "gelu_new" || name == "gelu_fast")
    return ActivationKind::geluTanh;
  if (name == "relu") return ActivationKind::relu;
  if (name == "relu2") return ActivationKind::relu2;
  return std::nullopt;
}

std::string activationName(ActivationKind kind) {
  switch (kind) {
    case ActivationKind::silu:
      return "silu";
    case ActivationKind::gelu:
      return "gelu";
    case ActivationKind::geluTanh:
      return "gelu_pytorch_tanh";
    case ActivationKind::relu:
      return "relu";
    case ActivationKind::relu2:
      return "relu2";
  }
  // Reached by a value outside the enum, and it agrees with activate(), which also falls back to
  // silu.
  return "silu";
}

}  // namespace corlith::nn
