/*
 * Takes the model's context size only on system 26.4 or later and within 512 to 262144; otherwise
 * 4096, with token counting still reported from 26.4 on.
 */
#include "system-model/context_capabilities.h"

#include "platform/fm/framework.h"

namespace corlith::AppleModelBridge {

ContextCapabilities contextCapabilities(fm::SystemLanguageModel& model) {
  if (!fm::isOperatingSystemAtLeast(26, 4)) return {kFallbackContextSize, false, "Fallback"};
  int64_t n = model.contextSize();
  if (n >= kMinContextSize && n <= kMaxContextSize) return {n, true, "macOS"};
  return {kFallbackContextSize, true, "Fallback"};
}

}  // namespace corlith::AppleModelBridge
