/*
 * Turns optional request fields into values within fixed ranges and builds generation options. A
 * temperature of the wrong type is an error, whereas an unusable token limit falls back to the
 * default. tokenLimit relies on integer() to saturate large numbers, so its own clamp starts from
 * a valid 64-bit value.
 */
#include "system-model/apple_request_contract.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/fm/framework.h"
#include "system-model/bridge_input.h"

namespace corlith::AppleRequestContract {

std::optional<double> temperature(const JSONValue* value) {
  if (!value || value->isNull()) return std::nullopt;
  if (!value->isNumber()) throw BridgeInput::invalid();
  double t = value->asDouble();
  // Needed before the clamp, which would return NaN unchanged and turn an infinity into 0 or 1.
  if (!std::isfinite(t)) throw BridgeInput::invalid();
  return std::clamp(t, 0.0, 1.0);
}

std::optional<int64_t> integer(const JSONValue* value) {
  if (!value) return std::nullopt;
  if (value->isInt()) return value->asInt();
  if (!value->isWholeNumber()) return std::nullopt;
  double d = value->asDouble();
  // 2^63 is exactly representable; anything at or beyond it saturates.
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  // -2^63 itself fits, hence the strict comparison; below it the cast would be undefined.
  if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

int tokenLimit(const JSONValue* value) {
  int64_t n = integer(value).value_or(kDefaultMaxTokens);
  // Clamping in 64 bits first keeps the narrowing lossless: 0 gives 1 and 5000000000 gives 2048.
  return static_cast<int>(std::clamp<int64_t>(n, 1, kMaxTokensCeiling));
}

fm::GenerationOptions generationOptions(std::optional<double> temperature,
                                        std::optional<int> maximumResponseTokens) {
  if (fm::isOperatingSystemAtLeast(27, 0))
    return fm::GenerationOptions::withSamplingMode(std::nullopt, temperature,
                                                   maximumResponseTokens);
  return fm::GenerationOptions::withSampling(std::nullopt, temperature, maximumResponseTokens);
}

}  // namespace corlith::AppleRequestContract
