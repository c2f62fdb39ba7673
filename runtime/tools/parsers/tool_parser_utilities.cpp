/*
 * Reads tool specifications and turns argument text into typed values for the dialect parsers.
 * Type names are gathered by a recursive walk over a schema, while the lookups go through a
 * specification's "function" object and match its name exactly. convertParameterValue finds the
 * parameter's schema and leaves the typing to ToolArgumentNormalization. Missing or oddly shaped
 * specifications do not raise errors in the lookups written here: they lead to a fallback such as
 * the plain text, none or an empty object.
 */
#include "runtime/tools/parsers/tool_parser_utilities.h"

#include <set>

#include "platform/json/json.h"
#include "runtime/tools/tool_argument_normalization.h"
#include "runtime/tools/tool_schema_validator.h"

namespace corlith {

namespace {
// Nested combinators in a schema from outside input: deeper ones add nothing.
constexpr int kMaxSchemaDepth = 64;

// Adds to `out` the union of what "type", the kinds of the "enum" members and the nested
// combinators name; "allOf" is joined in the same way as the other two. A schema of type "string"
// with the enum values null and "a" gives null and string.
void collectTypes(const JSONValue* schema, std::set<std::string>& out, int depth) {
  if (!schema || !schema->isObject() || depth > kMaxSchemaDepth) {
    out.insert("string");
    return;
  }
  // Collected apart from `out` so that the fallback below looks at this schema alone. For "anyOf"
  // with an integer schema and an empty one, the empty one still adds "string", although "integer"
  // was found before it.
  std::set<std::string> names;
  if (const JSONValue* t = schema->find("type")) {
    if (t->isString())
      names.insert(t->asString());
    else if (t->isArray())
      for (const auto& e : t->asArray())
        if (e.isString()) names.insert(e.asString());
  }
  if (const JSONValue* e = schema->find("enum"); e && e->isArray()) {
    for (const auto& m : e->asArray()) {
      switch (m.kind()) {
        case JSONValue::Kind::null:
          names.insert("null");
          break;
        case JSONValue::Kind::boolean:
          names.insert("boolean");
          break;
        case JSONValue::Kind::integer:
          names.insert("integer");
          break;
        case JSONValue::Kind::number:
          names.insert("number");
          break;
        case JSONValue::Kind::string:
          names.insert("string");
          break;
        case JSONValue::Kind::array:
          names.insert("array");
          break;
        case JSONValue::Kind::object:
          names.insert("object");
          break;
      }
    }
  }
  for (const char* key : {"anyOf", "oneOf", "allOf"}) {
    const JSONValue* list = schema->find(key);
    if (!list || !list->isArray()) continue;
    // One member that is not an object makes the whole list count for nothing; an empty list
    // passes but adds no names.
    bool allObjects = true;
    for (const auto& m : list->asArray()) allObjects = allObjects && m.isObject();
    if (!allObjects) continue;
    for (const auto& m : list->asArray()) collectTypes(&m, names, depth + 1);
  }
  if (names.empty()) names.insert("string");
  out.insert(names.begin(), names.end());
}

// The result points into `node`, so it is valid only as long as the specification is.
const JSONObject* functionOf(const JSONObject& node) {
  const JSONValue* f = node.find("function");
  return f && f->isObject() ? &f->asObject() : nullptr;
}

bool nameIs(const JSONObject& function, const std::string& name) {
  const JSONValue* n = function.find("name");
  return n && n->isString() && *n == JSONValue(name);
}
}  // namespace

std::vector<std::string> extractTypesFromSchema(const JSONValue* schema) {
  std::set<std::string> names;
  collectTypes(schema, names, 0);
  return {names.begin(), names.end()};
}

JSONValue convertParameterValue(std::string_view text, const std::string& paramName,
                                const std::string& funcName,
                                const std::optional<ToolSpecList>& tools) {
  JSONValue value{std::string(text)};
  if (!tools) return value;
  // `properties` and `property` below point into this local copy, which therefore has to live
  // until normalize has returned.
  std::optional<JSONValue> parameters = ToolSchemaValidator::rawParametersSchema(funcName, *tools);
  if (!parameters || !parameters->isObject()) return value;
  const JSONValue* properties = parameters->find("properties");
  if (!properties || !properties->isObject()) return value;
  const JSONValue* property = properties->find(paramName);
  // A property whose schema is not an object is handled like an undeclared one: normalize still
  // runs, but with no schema to go by.
  if (property && !property->isObject()) property = nullptr;
  return ToolArgumentNormalization::normalize(value, property, 0).sendableValue();
}

std::optional<std::string> getParameterType(const std::string& funcName,
                                            const std::string& paramName,
                                            const std::optional<ToolSpecList>& tools) {
  if (!tools) return std::nullopt;
  for (const auto& node : *tools) {
    const JSONObject* function = functionOf(node);
    if (!function || !nameIs(*function, funcName)) continue;
    const JSONValue* parameters = function->find("parameters");
    const JSONValue* properties = parameters ? parameters->find("properties") : nullptr;
    const JSONValue* property = properties ? properties->find(paramName) : nullptr;
    const JSONValue* type = property ? property->find("type") : nullptr;
    // Without a type string here the search goes on, so a later specification with the same
    // function name can still answer.
    if (type && type->isString()) return type->asString();
  }
  return std::nullopt;
}

JSONObject getParameterConfig(const std::string& funcName,
                              const std::optional<ToolSpecList>& tools) {
  if (!tools) return {};
  for (const auto& node : *tools) {
    const JSONObject* function = functionOf(node);
    if (!function || !nameIs(*function, funcName)) continue;
    const JSONValue* parameters = function->find("parameters");
    const JSONValue* properties = parameters ? parameters->find("properties") : nullptr;
    if (properties && properties->isObject()) return properties->asObject();
  }
  return {};
}

std::string extractName(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  // Only the outer pair goes: a doubly quoted name keeps its inner quotes, blanks inside the
  // quotes stay, and a name that opens with one kind of quote and ends with the other is returned
  // whole.
  if (!text.empty() && (text.front() == '"' || text.front() == '\'') &&
      text.back() == text.front()) {
    // A lone quote is both first and last character, and size() - 2 would wrap around for it.
    if (text.size() == 1) return "";
    return std::string(text.substr(1, text.size() - 2));
  }
  return std::string(text);
}

std::optional<JSONValue> readJSONContainer(std::string_view text) {
  // Text that is not valid JSON is ordinary input here, so the reader's exception becomes none and
  // callers need no handler.
  try {
    return parseJSON(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

ToolCall makeToolCall(std::string name, const JSONObject& arguments,
                      std::optional<std::string> id) {
  JSONObject converted;
  for (const auto& [key, value] : arguments) converted.set(key, JSONValue::from(value));
  return ToolCall(ToolCall::Function(std::move(name), std::move(converted)), std::move(id));
}

bool isDeclaredTool(const std::string& name, const std::optional<ToolSpecList>& tools) {
  if (!tools || tools->empty()) return true;
  // Entries without a "function" object are passed over, so a non-empty list made up of such
  // entries refuses every name.
  for (const auto& node : *tools)
    if (const JSONObject* function = functionOf(node); function && nameIs(*function, name))
      return true;
  return false;
}

}  // namespace corlith
