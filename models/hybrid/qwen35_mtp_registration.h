// Tells the drafter type registry how to build Qwen3.5 multi-token-prediction drafters. Nothing
// calls it on its own: an application that wants these drafters calls it once before loading
// one. Calling it again changes nothing a load can see.
#pragma once
#include <string>

namespace corlith::Qwen35TextMTPRegistration {

// "qwen3_5_text" (any file), then "qwen3_5_mtp" (norms already converted), "qwen3_5" and
// "qwen3_5_moe", the last three only for text-only configurations.
void registerDrafters();

// False only for a strict-JSON object with a non-empty "vision_config" object.
bool isTextMTPConfiguration(const std::string& configuration);

}  // namespace corlith::Qwen35TextMTPRegistration
