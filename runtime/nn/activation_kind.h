// The activations a folder names by their transformers names ("hidden_act" and kin).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corlith::nn {

enum class ActivationKind { silu, gelu, geluTanh, relu, relu2 };

// "silu" or "swish", "gelu" (exact), "gelu_pytorch_tanh", "gelu_new" or "gelu_fast" (the tanh
// form), "relu", "relu2"; none for any other name.
std::optional<ActivationKind> activationNamed(std::string_view name);
// The first name of each kind above.
std::string activationName(ActivationKind kind);

}  // namespace corlith::nn
