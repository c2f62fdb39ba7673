// Weight-key tests that the Qwen3-Next and Qwen3.5 folders' sanitising shares.
#pragma once

#include <string>
#include <string_view>

namespace corlith::qwen_hybrid {

inline bool holds(const std::string& key, std::string_view piece) {
  return key.find(piece) != std::string::npos;
}

// The norms these checkpoints store as an offset from one.
inline bool isShiftedNorm(const std::string& key) {
  for (const char* end : {".input_layernorm.weight", ".post_attention_layernorm.weight",
                          "model.norm.weight", ".q_norm.weight", ".k_norm.weight"})
    if (key.ends_with(end)) return true;
  return false;
}

}  // namespace corlith::qwen_hybrid
