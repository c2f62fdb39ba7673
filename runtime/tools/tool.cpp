/*
 * Builds function-tool schemas from typed parameters, runs a call through a tool's handler and
 * writes tool output as JSON. Schema building is recursive: addProperties asks a parameter for its
 * schema, the parameter asks its type, and an object type calls addProperties again for its own
 * members. execute returns the handler's value untouched; toolResult is a separate step that turns
 * such a value into text with snake-case keys.
 */
#include "runtime/tools/tool.h"

#include <cctype>
#include <cmath>

#include "platform/json/json.h"

namespace corlith {

ToolError ToolError::nameMismatch(const std::string& toolName, const std::string& functionName) {
  return ToolError(
      "Tool", "nameMismatch",
      {labelled("toolName", quoted(toolName)), labelled("functionName", quoted(functionName))},
      "Tool name mismatch: expected '" + toolName + "' but got '" + functionName + "'");
}

namespace {
// Serves both a tool's top level and nested objects, so required names follow declaration order in
// both. Optional parameters appear in properties only.
void addProperties(const std::vector<ToolParameter>& parameters, JSONObject& properties,
                   JSONArray& required) {
  for (const auto& p : parameters) {
    properties.set(p.name, p.schema());
    if (p.isRequired) required.push_back(p.name);
  }
}
}  // namespace

ToolParameterType ToolParameterType::array(ToolParameterType elementType) {
  ToolParameterType t(Kind::array);
  // A type cannot contain itself by value, so the element sits behind a pointer. Copies of the
  // type share it, and const keeps one copy from changing another.
  t.element_ = std::make_shared<const ToolParameterType>(std::move(elementType));
  return t;
}

ToolParameterType ToolParameterType::object(std::vector<ToolParameter> properties) {
  ToolParameterType t(Kind::object);
  // ToolParameter holds a ToolParameterType by value, so the list is kept behind a pointer to
  // break that cycle.
  t.properties_ = std::make_shared<const std::vector<ToolParameter>>(std::move(properties));
  return t;
}

JSONObject ToolParameterType::schemaType() const {
  switch (kind_) {
    case Kind::string:
      return {{"type", "string"}};
    case Kind::boolean:
      return {{"type", "boolean"}};
    case Kind::integer:
      return {{"type", "integer"}};
    case Kind::number:
      return {{"type", "number"}};
    case Kind::data:
      return {{"type", "string"}, {"contentEncoding", "base64"}};
    case Kind::array:
      // The constructor is private and array() alone makes this kind, so element_ is set here, as
      // properties_ is for object. A moved-from type keeps its kind but loses the pointer and must
      // not be asked for its schema.
      return {{"type", "array"}, {"items", element_->schemaType()}};
    case Kind::object: {
      JSONObject properties;
      JSONArray required;
      addProperties(*properties_, properties, required);
      return {{"type", "object"}, {"properties", properties}, {"required", required}};
    }
  }
  return {};
}

ToolParameter ToolParameter::required(std::string name, ToolParameterType type,
                                      std::string description, JSONObject extraProperties) {
  return ToolParameter{std::move(name), std::move(type), std::move(description), true,
                       std::move(extraProperties)};
}

ToolParameter ToolParameter::optional(std::string name, ToolParameterType type,
                                      std::string description, JSONObject extraProperties) {
  return ToolParameter{std::move(name), std::move(type), std::move(description), false,
                       std::move(extraProperties)};
}

JSONObject ToolParameter::schema() const {
  JSONObject s = type.schemaType();
  s.set("description", description);
  // Extras go last so that they can refine or replace what the type gave: an integer with the
  // extra "minimum" keeps its type and gains the bound.
  for (const auto& [k, v] : extraProperties) s.set(k, v);
  return s;
}

Tool::Tool(std::string name, std::string description, const std::vector<ToolParameter>& parameters,
           Handler handler)
    : handler_(std::move(handler)) {
  JSONObject properties;
  JSONArray required;
  addProperties(parameters, properties, required);
  JSONObject function{
      {"name", std::move(name)},
      {"description", std::move(description)},
      {"parameters",
       JSONObject{{"type", "object"}, {"properties", properties}, {"required", required}}}};
  schema_ = JSONObject{{"type", "function"}, {"function", function}};
}

// The schema is stored without checking its layout. If it has no string at function.name, name()
// gives "" and execute accepts only a call whose name is empty too.
Tool::Tool(JSONObject schema, Handler handler)
    : schema_(std::move(schema)), handler_(std::move(handler)) {}

std::string Tool::name() const {
  const JSONValue* function = schema_.find("function");
  if (!function || !function->isObject()) return "";
  const JSONValue* name = function->find("name");
  return name && name->isString() ? name->asString() : "";
}

JSONValue execute(const ToolCall& call, const Tool& tool) {
  std::string toolName = tool.name();
  // This comparison is byte for byte, while ToolCall equality also accepts canonically equivalent
  // names.
  if (toolName != call.function.name) throw ToolError::nameMismatch(toolName, call.function.name);
  // Written and read back as JSON, as a decoder of the tool's input would see it.
  JSONValue input = parseJSON(writeJSON(JSONValue(call.function.arguments)));
  // Nothing is caught here, so exceptions from the JSON round trip and from the handler reach the
  // caller.
  return tool.handler()(input);
}

std::string snakeCaseMemberName(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    // The cctype functions are defined only for unsigned char values and EOF, so a negative char
    // must not reach them.
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (std::isupper(c)) {
      bool prevLowerOrDigit = i > 0 && (std::islower(static_cast<unsigned char>(name[i - 1])) ||
                                        std::isdigit(static_cast<unsigned char>(name[i - 1])));
      bool prevUpper = i > 0 && std::isupper(static_cast<unsigned char>(name[i - 1]));
      bool nextLower = i + 1 < name.size() && std::islower(static_cast<unsigned char>(name[i + 1]));
      if (!out.empty() && out.back() != '_' && (prevLowerOrDigit || (prevUpper && nextLower)))
        out += '_';
      out += static_cast<char>(std::tolower(c));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

namespace {
// Copies a value with its object keys converted at every level; string values stay as they are. A
// non-finite double at any depth returns false, which discards the whole result and not just that
// member.
bool snakeCased(const JSONValue& v, JSONValue& out) {
  if (v.isDouble() && !std::isfinite(v.asDouble())) return false;
  if (v.isArray()) {
    JSONArray a;
    for (const auto& e : v.asArray()) {
      JSONValue x;
      if (!snakeCased(e, x)) return false;
      a.push_back(std::move(x));
    }
    out = JSONValue(std::move(a));
    return true;
  }
  if (v.isObject()) {
    JSONObject o;
    for (const auto& [k, e] : v.asObject()) {
      JSONValue x;
      if (!snakeCased(e, x)) return false;
      o.set(snakeCaseMemberName(k), std::move(x));
    }
    out = JSONValue(std::move(o));
    return true;
  }
  out = v;
  return true;
}
}  // namespace

std::string toolResult(const JSONValue& value) {
  JSONValue converted;
  if (!snakeCased(value, converted)) return "{}";
  try {
    return writeJSON(converted);
  } catch (const std::exception&) {
    // A standard exception from writeJSON ends in the same "{}" as a failed conversion, so the
    // caller still gets a JSON object.
    return "{}";
  }
}

}  // namespace corlith
