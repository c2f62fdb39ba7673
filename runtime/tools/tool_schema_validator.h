// Checks a call's arguments against its tool's JSON-schema parameters. Only a subset of JSON
// Schema is understood; anything outside it (or malformed) makes the verdict unknown unless a
// violation is found, and unknown never refuses a call.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/tools/tool_call.h"

namespace corlith {

struct ToolSchemaValidator {
  // Schemas and arguments come from outside: deeper checks answer unknown.
  static constexpr int maximumDepth = 64;
  static constexpr size_t maximumDescriptionScalars = 512;

  struct Violation {
    std::string path;
    std::string requirement;
    std::string description() const { return path + " " + requirement; }
    bool operator==(const Violation&) const = default;
  };
  struct Result {
    enum class Kind { invalid, valid, unknown };
    Kind kind = Kind::valid;
    std::vector<Violation> violations;  // non-empty for invalid
    bool operator==(const Result&) const = default;

    static Result valid() { return {Kind::valid, {}}; }
    static Result unknown() { return {Kind::unknown, {}}; }
    static Result invalid(std::vector<Violation> v) { return {Kind::invalid, std::move(v)}; }
  };

  // Valid without a tool list, for an undeclared tool and for a tool without "parameters";
  // otherwise the arguments are checked at the path "arguments".
  static Result validate(const JSONObject& arguments, const std::string& toolName,
                         const std::optional<ToolSpecList>& tools);
  // Valid without a schema.
  static Result validate(const JSONObject& arguments, const std::optional<JSONObject>& schema);
  // One value against a schema of any kind (a boolean schema included).
  static Result validate(const JSONValue& value, const JSONValue& schema,
                         const std::string& path = "$");

  // The "parameters" of the first definition named `toolName` ("function"."name", or the
  // definition's own "name" when it has no "function" object); none when no definition
  // matches or the first match has no "parameters".
  static std::optional<JSONValue> rawParametersSchema(const std::string& toolName,
                                                      const ToolSpecList& tools);
  // The same, only when it is an object.
  static std::optional<JSONObject> parametersSchema(const std::string& toolName,
                                                    const ToolSpecList& tools);

  // One line: the first `limit` violations joined by "; ", then "; and N more"; below a limit
  // of 1 only the count. Never longer than 512 scalars (511 and an ellipsis).
  static std::string describe(const std::vector<Violation>& violations, int limit = 3);

  // The path of a member below `parent`: parent.name for identifier-like names, otherwise
  // parent["name"] with the name as a JSON string.
  static std::string childPath(const std::string& parent, const std::string& name);
};

}  // namespace corlith
