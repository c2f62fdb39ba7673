// Helpers the dialect parsers share for tool specifications and parameter values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json_value.h"
#include "runtime/tools/tool_call.h"

namespace corlith {

// The type names a JSON-schema fragment allows, each once, in no particular order (callers
// test membership); ["string"] when the schema is absent or names none.
std::vector<std::string> extractTypesFromSchema(const JSONValue* schema);

// An argument text typed by the declared parameter's schema; the text itself without one.
JSONValue convertParameterValue(std::string_view text, const std::string& paramName,
                                const std::string& funcName,
                                const std::optional<ToolSpecList>& tools);

// The first declared "type" string of a parameter of the named function.
std::optional<std::string> getParameterType(const std::string& funcName,
                                            const std::string& paramName,
                                            const std::optional<ToolSpecList>& tools);

// The "properties" of the named function's parameters, or an empty object.
JSONObject getParameterConfig(const std::string& funcName,
                              const std::optional<ToolSpecList>& tools);

// Trims spaces and tabs, then one pair of matching double or single quotes.
std::string extractName(std::string_view text);

// A value as the JSON reader gave it, as a loosely typed value. Our reader already gives the
// one value type, so this is the identity; it is kept as the single crossing point.
inline const JSONValue& asSendable(const JSONValue& value) { return value; }

// Strict JSON (top level an object or an array), or none.
std::optional<JSONValue> readJSONContainer(std::string_view text);

// A call (no id) from a loosely typed argument dictionary, every value taken through
// JSONValue::from.
ToolCall makeToolCall(std::string name, const JSONObject& arguments,
                      std::optional<std::string> id = std::nullopt);

// True when the list is absent or empty, or some "function"."name" equals `name`.
bool isDeclaredTool(const std::string& name, const std::optional<ToolSpecList>& tools);

}  // namespace corlith
