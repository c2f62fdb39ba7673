// Value rules of the system-model bridge's requests.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/fm/generation_options.h"
#include "platform/json/json_value.h"

namespace corlith::AppleRequestContract {

inline constexpr int kDefaultMaxTokens = 512;
inline constexpr int kMaxTokensCeiling = 2048;
inline constexpr size_t kMaxLineBytes = 524288;
inline constexpr size_t kMaxTools = 5;

// No temperature for an absent value or null; a finite number clamped to 0...1; anything else
// throws BridgeInput::invalid.
std::optional<double> temperature(const JSONValue* value);

// A number with an integral value, saturated to the 64-bit range; none for anything else.
std::optional<int64_t> integer(const JSONValue* value);

// "max_tokens": 512 when absent or not an integer, then clamped to 1...2048.
int tokenLimit(const JSONValue* value);

// Generation options made with the initializer this system has (the newer one from 27.0).
fm::GenerationOptions generationOptions(std::optional<double> temperature,
                                        std::optional<int> maximumResponseTokens);

}  // namespace corlith::AppleRequestContract
