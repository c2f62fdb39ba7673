// The system model's context window as the token budget and the status report see it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/fm/system_language_model.h"

namespace corlith::AppleModelBridge {

struct ContextCapabilities {
  int64_t size = 4096;
  bool supportsTokenCount = false;
  std::string source = "Fallback";  // "macOS" when the size came from the model
};

inline constexpr int64_t kFallbackContextSize = 4096;
inline constexpr int64_t kMinContextSize = 512;
inline constexpr int64_t kMaxContextSize = 262144;

ContextCapabilities contextCapabilities(fm::SystemLanguageModel& model);

}  // namespace corlith::AppleModelBridge
