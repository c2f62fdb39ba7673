/*
 * Measures a JSON schema text against size, nesting, optional-property and enum bounds, and throws
 * invalidJSONSchema at the first one found exceeded. The byte length is tested before parsing; the
 * parsed tree is then walked with an explicit stack. Optional properties are judged during the
 * walk, depth and enum values after it.
 */
#include "fm-executor/guided/schema_limits.h"

#include <algorithm>
#include <set>
#include <vector>

#include "fm-executor/guided/grammar_error.h"
#include "platform/json/json.h"

namespace corlith {

namespace {

[[noreturn]] void refuse(const std::string& text) { throw GrammarError::invalidJSONSchema(text); }

std::string n(size_t value) { return std::to_string(value); }

[[noreturn]] void refuseDepth(size_t depth, size_t bound) {
  refuse("The schema nests " + n(depth) + " levels deep; at most " + n(bound) +
         " levels are supported");
}

// The members of "properties" that "required" does not name.
size_t optionalProperties(const JSONObject& schema) {
  const JSONValue* properties = schema.find("properties");
  if (properties == nullptr || !properties->isObject()) return 0;
  // With properties a, b and c and required [a, a, z], the result is 2: the set drops the repeat,
  // and z has no property to match.
  std::set<std::string> required;
  if (const JSONValue* names = schema.find("required"); names && names->isArray())
    for (size_t i = 0; i < names->size(); ++i)
      if ((*names)[i].isString()) required.insert((*names)[i].asString());
  size_t optional = 0;
  for (const auto& [name, _] : properties->asObject()) optional += required.count(name) == 0;
  return optional;
}

}  // namespace

void GrammarSourceLimits::check(const std::string& jsonText) const {
  if (jsonText.size() > maxBytes)
    refuse("The schema is " + n(jsonText.size()) + " bytes long; at most " + n(maxBytes) +
           " bytes are supported");
  JSONValue root;
  try {
    JSONReadOptions options;
    // One level of slack leaves a schema just over the bound to the walk below, which can report
    // its measured depth.
    options.maxDepth = maxDepth + 1;
    options.allowFragments = true;
    root = parseJSON(jsonText, options);
  } catch (const std::exception&) {
    // Too deep for the reader, or no JSON at all: tell the two apart with a plain depth count.
    size_t depth = 0, deepest = 0;
    bool inString = false, escaped = false;
    // Brackets inside strings are skipped: {"a[":[1]} reaches depth 2, not 3.
    for (char c : jsonText) {
      if (inString) {
        if (escaped)
          escaped = false;
        else if (c == '\\')
          escaped = true;
        else if (c == '"')
          inString = false;
      } else if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        deepest = std::max(deepest, ++depth);
      } else if ((c == '}' || c == ']') && depth > 0) {
        --depth;
      }
    }
    if (deepest > maxDepth) refuseDepth(deepest, maxDepth);
    // Unreadable text within the depth bound passes without complaint, so a normal return does not
    // mean the schema is valid JSON.
    return;
  }

  // Iterative, so a deep text costs no stack here either.
  size_t enumValues = 0, deepest = 0, optionalTotal = 0;
  // The root has depth 1 and scalars do not raise deepest, so {"a":[1]} measures 2, matching the
  // bracket count above.
  std::vector<std::pair<const JSONValue*, size_t>> pending{{&root, 1}};
  while (!pending.empty()) {
    // The pair is copied out, since pop_back destroys the element.
    auto [value, depth] = pending.back();
    pending.pop_back();
    if (value->isArray()) {
      deepest = std::max(deepest, depth);
      for (size_t i = 0; i < value->size(); ++i) pending.emplace_back(&(*value)[i], depth + 1);
    } else if (value->isObject()) {
      deepest = std::max(deepest, depth);
      // Objects are judged by their keys wherever they sit, so a "properties" member inside a
      // default value counts too.
      size_t optional = optionalProperties(value->asObject());
      if (optional > maxOptionalPropertiesPerObject)
        refuse("The schema has an object with " + n(optional) + " optional properties; at most " +
               n(maxOptionalPropertiesPerObject) + " are supported");
      // Stops as soon as the running total passes the bound; the full total is unknown then, hence
      // "more than" in the message.
      if ((optionalTotal += optional) > maxOptionalProperties)
        refuse("The schema has more than " + n(maxOptionalProperties) +
               " optional properties; at most " + n(maxOptionalProperties) + " are supported");
      for (const auto& [key, member] : value->asObject()) {
        if (key == "enum" && member.isArray()) enumValues += member.size();
        pending.emplace_back(&member, depth + 1);
      }
    }
  }
  if (deepest > maxDepth) refuseDepth(deepest, maxDepth);
  if (enumValues > maxEnumValues)
    refuse("The schema lists " + n(enumValues) + " enum values; at most " + n(maxEnumValues) +
           " are supported");
}

}  // namespace corlith
