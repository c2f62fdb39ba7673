// Checks a call's arguments against its tool's JSON-schema parameters.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/tools/tool_call.h"

namespace corlith {

struct ToolSchemaValidator {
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
  };

  // The "parameters" of the first specification named `toolName` ("function"."name", or the
  // specification's own "name" when it has no "function" object); none when no specification
  // matches or the first match has no "parameters".
  static std::optional<JSONValue> rawParametersSchema(const std::string& toolName, const ToolSpecList& tools);

  static Result validate(const JSONObject& arguments, const std::string& toolName,
                         const std::optional<ToolSpecList>& tools);
  // One line: the first `limit` violations joined by "; ", then "; and N more"; cut to 511
  // characters and an ellipsis past 512.
  static std::string describe(const std::vector<Violation>& violations, int limit);
};

}  // namespace corlith
