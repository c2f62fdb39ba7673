// JSON schemas from a request, turned into the framework's dynamic generation schemas.
#pragma once

#include <string>

#include "platform/fm/generation_schema.h"
#include "platform/json/json_value.h"

namespace corlith::AppleSchema {

// Nesting beyond this many schema levels is refused as an invalid request, so that a
// hostile schema cannot exhaust the stack.
inline constexpr int kMaxDepth = 64;

// Supported: "object", "array", "string" (with "enum"), "integer", "number", "boolean".
// Throws BridgeInput::invalid for anything else; the first failure ends the conversion.
fm::DynamicGenerationSchema dynamic(const JSONValue& schema, const std::string& name);

}  // namespace corlith::AppleSchema
