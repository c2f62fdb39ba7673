// What a checked request asks of the generation: its tools and its sampling settings.
#pragma once

#include <optional>
#include <vector>

#include "platform/json/json_value.h"
#include "runtime/generation/generate_parameters.h"
#include "runtime/loading/tokenizer.h"

namespace corlith::bridge {

// "tools" as a list of objects; anything else, or an empty list, means no tools.
std::optional<std::vector<ToolSpec>> requestTools(const JSONValue& body);
// "temperature" as a number (booleans count as 1 and 0); anything else is 0.
float requestTemperature(const JSONValue& body);
// The bridge's fixed generation settings around the request's limit and temperature.
GenerateParameters bridgeGenerateParameters(int64_t maxTokens, float temperature);

}  // namespace corlith::bridge
