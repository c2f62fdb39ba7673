// A JSON Schema checker for the keywords the guided tests' schemas use: type, enum, const,
// minimum and maximum, minLength and maxLength, pattern, minItems and maxItems, items,
// properties, required, additionalProperties false, anyOf, and "$ref" into "$defs". Anything
// else fails loudly rather than passing. The outputs are also checked with the `jsonschema`
// package (scripts/oracle/validate_guided_schemas.py).
#pragma once

#include <cstdint>
#include <regex>
#include <string>

#include "platform/json/json.h"

namespace corlith::test_guided {

// Walks a value and a schema object side by side and returns the first problem as text, or an
// empty string when the value satisfies the schema. The public check starts at the root with the
// path "$", and the private overload calls itself for references, items, properties and anyOf
// branches. The root stays the same throughout, so a "$ref" met at any depth is looked up in the
// whole document, while the schema and the path narrow.
class SchemaChecker {
 public:
  explicit SchemaChecker(const JSONObject& root) : root_(root) {}

  std::string check(const JSONValue& value) const { return check(value, root_, "$"); }

 private:
  // Held by reference, so the parsed schema must outlive the checker.
  const JSONObject& root_;

  // Numbers compare as doubles, so an output of 1.0 matches an enum member 1.
  static bool equal(const JSONValue& a, const JSONValue& b) {
    if (a.isNumber() && b.isNumber()) return a.asDouble() == b.asDouble();
    return a == b;
  }

  static bool hasType(const JSONValue& v, const std::string& type) {
    if (type == "object") return v.isObject();
    if (type == "array") return v.isArray();
    if (type == "string") return v.isString();
    if (type == "boolean") return v.isBool();
    if (type == "null") return v.isNull();
    if (type == "number") return v.isNumber();
    // A double without a fraction, such as 3.0, counts as an integer too.
    if (type == "integer") return v.isInt() || (v.isDouble() && v.isWholeNumber());
    return false;
  }

  static size_t codePoints(const std::string& s) {
    size_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted: "é" is C3 A9, where C3
    // counts and A9 does not, giving 1.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  }

  std::string check(const JSONValue& v, const JSONObject& s, const std::string& at) const {
    for (const auto& [key, rule] : s) {
      std::string problem;
      if (key == "$ref") {
        const std::string prefix = "#/$defs/";
        const std::string& ref = rule.asString();
        // Cutting off the prefix turns "#/$defs/item" into "item". The path stays as it is,
        // because a reference does not step into the value.
        const JSONValue* def = root_.find("$defs")->asObject().find(ref.substr(prefix.size()));
        problem = check(v, def->asObject(), at);
      } else if (key == "$defs") {
        continue;
      } else if (key == "type") {
        if (!hasType(v, rule.asString())) problem = at + " is not " + rule.asString();
      } else if (key == "enum") {
        bool found = false;
        for (const auto& option : rule.asArray()) found = found || equal(v, option);
        if (!found) problem = at + " is not in the enum";
      } else if (key == "const") {
        if (!equal(v, rule)) problem = at + " is not the constant";
      } else if (key == "minimum" || key == "maximum") {
        // A value that is no number passes here; rejecting it is left to "type".
        if (v.isNumber() &&
            (key == "minimum" ? v.asDouble() < rule.asDouble() : v.asDouble() > rule.asDouble()))
          problem = at + " breaks " + key;
      } else if (key == "minLength" || key == "maxLength") {
        if (v.isString()) {
          auto n = static_cast<int64_t>(codePoints(v.asString()));
          if (key == "minLength" ? n < rule.asInt() : n > rule.asInt())
            problem = at + " breaks " + key;
        }
      } else if (key == "minItems" || key == "maxItems") {
        if (v.isArray()) {
          auto n = static_cast<int64_t>(v.asArray().size());
          if (key == "minItems" ? n < rule.asInt() : n > rule.asInt())
            problem = at + " breaks " + key;
        }
      } else if (key == "items") {
        if (v.isArray())
          for (size_t i = 0; i < v.asArray().size() && problem.empty(); ++i)
            problem = check(v.asArray()[i], rule.asObject(), at + "[" + std::to_string(i) + "]");
      } else if (key == "properties") {
        // A property missing from the value is no problem here; "required" reports it.
        if (v.isObject())
          for (const auto& [name, sub] : rule.asObject())
            if (const JSONValue* field = v.asObject().find(name); field && problem.empty())
              problem = check(*field, sub.asObject(), at + "." + name);
      } else if (key == "required") {
        if (v.isObject())
          for (const auto& name : rule.asArray())
            if (!v.asObject().contains(name.asString())) problem = at + " lacks " + name.asString();
      } else if (key == "additionalProperties") {
        if (v.isObject() && rule.isBool() && !rule.asBool()) {
          // The allowed names come from the sibling "properties" of the same schema. Without one,
          // every member is extra.
          const JSONValue* props = s.find("properties");
          for (const auto& [name, field] : v.asObject())
            if (!props || !props->asObject().contains(name)) problem = at + " has extra " + name;
        }
      } else if (key == "pattern") {
        // The pattern may match anywhere in the string, so one meant for the whole string needs
        // its own ^ and $.
        if (v.isString() && !std::regex_search(v.asString(), std::regex(rule.asString())))
          problem = at + " does not match " + rule.asString();
      } else if (key == "anyOf") {
        bool any = false;
        for (const auto& option : rule.asArray())
          any = any || check(v, option.asObject(), at).empty();
        if (!any) problem = at + " matches no anyOf branch";
      } else {
        problem = "the checker does not know " + key;
      }
      // Each keyword's problem is tested before the next is read, so a later rule cannot overwrite
      // it.
      if (!problem.empty()) return problem;
    }
    return {};
  }
};

}  // namespace corlith::test_guided
