/*
 * Converts tool calls to and from JSON and defines when two calls are equal and how they hash.
 * Reading is strict: a missing or wrongly typed field throws a JSONError. Names and ids compare by
 * canonical Unicode equivalence, so hashing normalizes them to NFC first; equality and hash have
 * to change together.
 */
#include "runtime/tools/tool_call.h"

#include <functional>

#include "platform/json/json.h"
#include "platform/unicode/unicode.h"

namespace corlith {

namespace {
// The result depends on the order of the two inputs, so a key and its value are not
// interchangeable.
size_t mix(size_t seed, size_t v) {
  return seed ^ (v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}
}  // namespace

JSONValue ToolCall::Function::toJSON() const {
  JSONObject o;
  o.set("name", name);
  o.set("arguments", arguments);
  return o;
}

ToolCall::Function ToolCall::Function::fromJSON(const JSONValue& value) {
  if (!value.isObject()) throw JSONError::dataCorrupted("A tool-call function must be an object");
  const JSONValue* name = value.find("name");
  if (!name) throw JSONError::dataCorrupted("A tool-call function needs \"name\"");
  if (!name->isString()) throw JSONError::dataCorrupted("\"name\" must be a string");
  const JSONValue* arguments = value.find("arguments");
  if (!arguments) throw JSONError::dataCorrupted("A tool-call function needs \"arguments\"");
  if (!arguments->isObject()) throw JSONError::dataCorrupted("\"arguments\" must be an object");
  return Function(name->asString(), arguments->asObject());
}

bool ToolCall::Function::operator==(const Function& other) const {
  return unicode::canonicallyEqual(name, other.name) &&
         JSONValue(arguments) == JSONValue(other.arguments);
}

size_t ToolCall::Function::hash() const {
  size_t h = std::hash<std::string>{}(unicode::nfc(name));
  size_t entries = 0;
  // XOR makes the result independent of argument order. Each key is mixed with its value
  // beforehand, so exchanging two arguments' values still alters what is combined.
  for (const auto& [k, v] : arguments) entries ^= mix(std::hash<std::string>{}(k), v.hash());
  return mix(h, entries);
}

JSONValue ToolCall::toJSON() const {
  JSONObject o;
  o.set("function", function.toJSON());
  if (id) o.set("id", *id);
  return o;
}

ToolCall ToolCall::fromJSON(const JSONValue& value) {
  if (!value.isObject()) throw JSONError::dataCorrupted("A tool call must be an object");
  const JSONValue* function = value.find("function");
  if (!function) throw JSONError::dataCorrupted("A tool call needs \"function\"");
  ToolCall call(Function::fromJSON(*function));
  // An absent id and a null id both leave call.id empty, and toJSON then omits the field.
  if (const JSONValue* id = value.find("id"); id && !id->isNull()) {
    if (!id->isString()) throw JSONError::dataCorrupted("\"id\" must be a string or null");
    call.id = id->asString();
  }
  return call;
}

bool ToolCall::operator==(const ToolCall& other) const {
  if (!(function == other.function) || id.has_value() != other.id.has_value()) return false;
  return !id || unicode::canonicallyEqual(*id, *other.id);
}

size_t ToolCall::hash() const {
  size_t h = function.hash();
  // The markers 0 and 1 feed the presence of an id into the hash, as equality also distinguishes a
  // missing id from an empty one.
  if (!id) return mix(h, 0);
  return mix(mix(h, 1), std::hash<std::string>{}(unicode::nfc(*id)));
}

}  // namespace corlith
