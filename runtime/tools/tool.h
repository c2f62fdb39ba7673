// Tools declared in process by a library user: their definition in the function-tool
// layout (what chat templates receive) and a handler that runs a call.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/json_value.h"
#include "runtime/tools/tool_call.h"

namespace corlith {

class ToolError : public Error {
 public:
  static ToolError nameMismatch(const std::string& toolName, const std::string& functionName);

 private:
  using Error::Error;
};

struct ToolParameter;

// The type of one argument; arrays and objects nest without a depth limit.
class ToolParameterType {
 public:
  enum class Kind { array, object, string, boolean, integer, number, data };

  static ToolParameterType array(ToolParameterType elementType);
  static ToolParameterType object(std::vector<ToolParameter> properties);
  static ToolParameterType string() { return ToolParameterType(Kind::string); }
  static ToolParameterType boolean() { return ToolParameterType(Kind::boolean); }
  static ToolParameterType integer() { return ToolParameterType(Kind::integer); }
  static ToolParameterType number() { return ToolParameterType(Kind::number); }
  static ToolParameterType data() { return ToolParameterType(Kind::data); }

  Kind kind() const { return kind_; }
  JSONObject schemaType() const;

 private:
  explicit ToolParameterType(Kind k) : kind_(k) {}
  Kind kind_;
  std::shared_ptr<const ToolParameterType> element_;
  std::shared_ptr<const std::vector<ToolParameter>> properties_;
};

struct ToolParameter {
  std::string name;
  ToolParameterType type;
  std::string description;
  bool isRequired = false;
  JSONObject extraProperties;

  static ToolParameter required(std::string name, ToolParameterType type, std::string description,
                                JSONObject extraProperties = {});
  static ToolParameter optional(std::string name, ToolParameterType type, std::string description,
                                JSONObject extraProperties = {});
  // The type's fragment with "description", then the extra properties merged over it.
  JSONObject schema() const;
};

class ToolProtocol {
 public:
  virtual ~ToolProtocol() = default;
  virtual JSONObject schema() const = 0;
};

// The handler takes the call's arguments as written back through JSON (kinds unchanged) and
// gives the tool's output value; it may throw, and may be called from any thread.
class Tool : public ToolProtocol {
 public:
  using Handler = std::function<JSONValue(const JSONValue& input)>;

  Tool(std::string name, std::string description, const std::vector<ToolParameter>& parameters,
       Handler handler);
  Tool(JSONObject schema, Handler handler);

  JSONObject schema() const override { return schema_; }
  const Handler& handler() const { return handler_; }
  // "function"."name" of the schema, or "" when absent.
  std::string name() const;

 private:
  JSONObject schema_;
  Handler handler_;
};

// Runs `call` with `tool`; throws ToolError::nameMismatch when the names differ (exactly).
JSONValue execute(const ToolCall& call, const Tool& tool);

// Compact JSON of a tool's output with member names in snake case; "{}" when it cannot be
// written (a non-finite double).
std::string toolResult(const JSONValue& value);
// myURLProperty -> my_url_property.
std::string snakeCaseMemberName(const std::string& name);

}  // namespace corlith
