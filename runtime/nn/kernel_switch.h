// Shared by our CPU kernels: the environment switch back to MLX's own op, and the float dtypes
// the kernels read.
#pragma once

#include <mlx/dtype.h>

#include <cstdlib>
#include <string_view>

namespace corlith::nn {

// True unless the variable `name` is "mlx". Read once per call site (keep the result static).
inline bool kernelSwitchedOn(const char* name) {
  const char* text = std::getenv(name);
  return !(text && std::string_view(text) == "mlx");
}

// True unless the variable `name` is "0": the settings that turn one of our behaviours off.
// Read once per call site (keep the result static).
inline bool settingOn(const char* name) {
  const char* text = std::getenv(name);
  return !(text && std::string_view(text) == "0");
}

inline bool isFloatDtype(mlx::core::Dtype t) {
  return t == mlx::core::float32 || t == mlx::core::float16 || t == mlx::core::bfloat16;
}

}  // namespace corlith::nn
