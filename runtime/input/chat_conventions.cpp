/*
 * Matches the model id against fixed substrings after lowercasing a copy; other ids get no answer.
 */
#include "runtime/input/chat_conventions.h"

#include <algorithm>
#include <cctype>

namespace corlith {

std::optional<ReasoningConfig> DeepSeekR1ConventionsResolver::reasoningConfig(
    const std::string& modelId, const std::string& modelType) const {
  (void)modelType;
  std::string lower = modelId;
  // tolower is undefined for negative values other than EOF, hence the unsigned char parameter.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.find("deepseek-r1") != std::string::npos ||
      lower.find("r1-distill") != std::string::npos) {
    return ReasoningConfig::alwaysOnThinking();
  }
  return std::nullopt;
}

}  // namespace corlith
