// Helpers the generation tests share.
#pragma once

#include <mlx/ops.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/generation/generate_parameters.h"
#include "runtime/loading/lm_input.h"

namespace corlith::test_generation {

// The tiny folder whose greedy continuation the generation tests replay.
inline const std::string kModel = "qwen3_untied";

inline LMInput promptInput(const std::vector<int>& prompt) {
  namespace mx = mlx::core;
  return LMInput(mx::array(prompt.data(), {static_cast<int>(prompt.size())}, mx::int32));
}

inline GenerateParameters greedy(std::optional<int64_t> maxTokens) {
  GenerateParameters p;
  p.temperature = 0;
  p.maxTokens = maxTokens;
  return p;
}

}  // namespace corlith::test_generation
