/*
 * Coerces the string arguments of a tool call to the types declared by the tool's parameter
 * schema. The call-level normalize looks up the schema and hands each argument to the value-level
 * one, which reduces its fragment to a set of canonical type names, reads a string when a single
 * target is left, and recurses into arrays and objects. Where the schema is unclear or a text does
 * not parse, that value stays as it came. No state is shared between calls, and a depth counter
 * bounds the recursion.
 */
#include "runtime/tools/tool_argument_normalization.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>
#include <string>

#include "platform/unicode/unicode.h"
#include "runtime/tools/parsers/python_literal_parser.h"
#include "runtime/tools/parsers/tool_parser_utilities.h"
#include "runtime/tools/tool_schema_validator.h"
#include "runtime/tools/tool_text.h"

namespace corlith {

namespace {

using TypeSet = std::set<std::string>;

bool startsWithAny(const std::string& s, std::initializer_list<const char*> prefixes) {
  for (const char* p : prefixes)
    if (tooltext::startsWith(s, p)) return true;
  return false;
}

// Exact names are tried before prefixes, so "int" matches the table while "int64" and "list[str]"
// are caught by prefix as integer and array. An unrecognised name gives nullopt, which makes
// declaredTypes give up on the whole schema.
std::optional<std::string> canonicalType(std::string_view written) {
  std::string t = unicode::asciiLowercase(written);
  struct Row {
    const char* canonical;
    // Unused slots are null, and the lookup skips them.
    const char* names[7];
  };
  static const Row exact[] = {
      {"string", {"string", "str", "text", "varchar", "char", "enum"}},
      {"integer", {"integer", "int", "uint", "long", "short", "unsigned"}},
      {"number", {"number", "float"}},
      {"boolean", {"boolean", "bool", "binary"}},
      {"object", {"object", "dict"}},
      {"array", {"array", "arr", "list"}},
      {"null", {"null"}},
  };
  for (const Row& row : exact)
    for (const char* n : row.names)
      if (n && t == n) return std::string(row.canonical);
  if (startsWithAny(t, {"int", "uint", "long", "short", "unsigned"})) return "integer";
  if (startsWithAny(t, {"num", "float"})) return "number";
  if (startsWithAny(t, {"dict"})) return "object";
  if (startsWithAny(t, {"list"})) return "array";
  return std::nullopt;
}

// Collects the type names a schema allows. No value means the types are unknown, either because
// nothing declares them or because something was not understood; an empty set means the
// declarations contradict each other, as in an allOf of string and integer.
std::optional<TypeSet> declaredTypes(const JSONValue& schema, int depth) {
  // The count starts from normalize's own depth, so value nesting and schema nesting share one
  // limit.
  if (depth >= 32) return std::nullopt;
  // These keywords can change the allowed types in ways a plain set cannot express, so the schema
  // counts as unknown.
  for (const char* k : {"$ref", "$dynamicRef", "not", "if", "then", "else"})
    if (schema.find(k)) return std::nullopt;
  std::optional<TypeSet> set;
  if (const JSONValue* type = schema.find("type")) {
    TypeSet names;
    auto add = [&](const JSONValue& v) {
      if (!v.isString()) return false;
      auto c = canonicalType(v.asString());
      if (!c) return false;
      names.insert(*c);
      return true;
    };
    if (type->isString()) {
      if (!add(*type)) return std::nullopt;
    } else if (type->isArray() && type->size() > 0) {
      for (const auto& v : type->asArray())
        if (!add(v)) return std::nullopt;
    } else {
      return std::nullopt;
    }
    // An integer is also a number. Without this, an allOf of number and integer would intersect to
    // nothing instead of to integer.
    if (names.count("number")) names.insert("integer");
    set = std::move(names);
  }
  for (const char* key : {"anyOf", "oneOf", "allOf"}) {
    const JSONValue* list = schema.find(key);
    if (!list) continue;
    if (!list->isArray() || list->size() == 0) return std::nullopt;
    std::optional<TypeSet> combined;
    for (const auto& branch : list->asArray()) {
      if (!branch.isObject()) return std::nullopt;
      auto b = declaredTypes(branch, depth + 1);
      // One unreadable branch spoils the result, since it might allow a string that must then be
      // left alone.
      if (!b) return std::nullopt;
      if (!combined) {
        combined = std::move(b);
      } else if (std::string_view(key) == "allOf") {
        TypeSet both;
        for (const auto& n : *combined)
          if (b->count(n)) both.insert(n);
        combined = std::move(both);
      } else {
        combined->insert(b->begin(), b->end());
      }
    }
    // A "type" beside a combinator must hold as well, so the sets are intersected: ["integer",
    // "null"] with an anyOf of integer and string leaves integer.
    if (set) {
      TypeSet both;
      for (const auto& n : *set)
        if (combined->count(n)) both.insert(n);
      set = std::move(both);
    } else {
      set = std::move(combined);
    }
  }
  return set;
}

// Reads decimal text as an exact int64 without going through double, which would round large
// values. "1.50e1" has digits 150, two fraction digits and exponent 1, so the shift is -1;
// dropping one final zero gives 15. "1.5" would have to drop a 5, so it is not whole and gives
// nullopt.
std::optional<int64_t> decimalInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  std::string_view mantissa = text;
  long exponent = 0;
  size_t e = text.find_first_of("eE");
  if (e != std::string_view::npos) {
    mantissa = text.substr(0, e);
    std::string_view ex = text.substr(e + 1);
    if (ex.find_first_of("eE") != std::string_view::npos) return std::nullopt;
    std::string_view digits = ex;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
      if (c < '0' || c > '9') return std::nullopt;
    // Any exponent beyond a few digits is out of reach either way; saturate instead of
    // overflowing.
    size_t significant = digits.find_first_not_of('0');
    // Leading zeros are removed so that they do not count towards the six-digit limit: "0000002"
    // is 2, not a saturated exponent.
    digits =
        significant == std::string_view::npos ? std::string_view("0") : digits.substr(significant);
    exponent = digits.size() > 6 ? 10000000 : std::strtol(std::string(digits).c_str(), nullptr, 10);
    if (ex[0] == '-') exponent = -exponent;
  }
  size_t dot = mantissa.find('.');
  std::string digits;
  long fraction = 0;
  if (dot != std::string_view::npos) {
    if (mantissa.find('.', dot + 1) != std::string_view::npos) return std::nullopt;
    digits = std::string(mantissa.substr(0, dot)) + std::string(mantissa.substr(dot + 1));
    fraction = static_cast<long>(mantissa.size() - dot - 1);
  } else {
    digits = std::string(mantissa);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  size_t nz = digits.find_first_not_of('0');
  // Zero stays zero whatever the exponent, and a minus sign is lost.
  if (nz == std::string::npos) return 0;
  digits = digits.substr(nz);
  long shift = exponent - fraction;
  if (shift < 0) {
    // The first digit is nonzero by now, so dropping all the digits would lose part of the value:
    // "0.5" is digits 5 with shift -1.
    if (static_cast<size_t>(-shift) >= digits.size()) return std::nullopt;
    for (size_t i = digits.size() - static_cast<size_t>(-shift); i < digits.size(); ++i)
      if (digits[i] != '0') return std::nullopt;
    digits.resize(digits.size() - static_cast<size_t>(-shift));
  } else {
    // An int64 has at most 19 digits. Testing the shift by itself first also turns away saturated
    // exponents before the append could allocate for them.
    if (shift > 19 || digits.size() + static_cast<size_t>(shift) > 19) return std::nullopt;
    digits.append(static_cast<size_t>(shift), '0');
  }
  if (negative) digits.insert(digits.begin(), '-');
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(digits.c_str(), &end, 10);
  // Digit strings that are still too large, such as 9223372036854775808, are caught here by
  // ERANGE.
  if (errno == ERANGE || *end) return std::nullopt;
  return static_cast<int64_t>(v);
}

// Plain digits are read as int64 first to keep them exact. Other text must be a finite number, and
// a whole one becomes an integer even for a number target: "3.0" gives 3. "2.5" gives a double, or
// nullopt when wantInteger is set. Digits beyond int64 follow the same path and end as a double or
// nullopt.
std::optional<JSONValue> readNumber(std::string_view text, bool wantInteger) {
  std::string s(text);
  {
    std::string_view d = text;
    if (!d.empty() && (d[0] == '+' || d[0] == '-')) d.remove_prefix(1);
    bool digits = !d.empty();
    for (char c : d) digits = digits && c >= '0' && c <= '9';
    if (digits) {
      errno = 0;
      char* end = nullptr;
      long long v = std::strtoll(s.c_str(), &end, 10);
      if (errno != ERANGE && !*end) return JSONValue(static_cast<int64_t>(v));
    }
  }
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  // Trailing text as in "3px" leaves *end nonzero, while "nan", "inf" and an overflowing "1e999"
  // fail the finite test.
  if (*end || !std::isfinite(d)) return std::nullopt;
  if (auto whole = decimalInteger(text)) return JSONValue(*whole);
  if (wantInteger) return std::nullopt;
  return JSONValue(d);
}

std::optional<JSONValue> coerceString(const std::string& raw, const TypeSet& all,
                                      const TypeSet& targets) {
  std::string text(tooltext::trim(raw));
  std::string low = unicode::asciiLowercase(text);
  // Null words are tested before the empty-target check because a schema that allows only null
  // leaves no target.
  if (all.count("null") && (low == "null" || low == "none" || low == "nil")) return JSONValue();
  if (targets.empty()) return std::nullopt;
  // normalize passes at most one target, so the first element is the only one.
  const std::string& target = *targets.begin();
  if (target == "integer") return readNumber(text, true);
  if (target == "number") return readNumber(text, false);
  if (target == "boolean") {
    if (low == "true" || low == "1" || low == "yes" || low == "on") return JSONValue(true);
    if (low == "false" || low == "0" || low == "no" || low == "off") return JSONValue(false);
    return std::nullopt;
  }
  if (target == "object" || target == "array") {
    std::optional<JSONValue> parsed = readJSONContainer(text);
    if (!parsed) parsed = PythonLiteralParser::parse(text);
    if (!parsed) return std::nullopt;
    JSONValue v = JSONValue::from(*parsed);
    // The parsed kind must match the target, so "[1]" is refused for an object.
    if ((target == "array" && v.isArray()) || (target == "object" && v.isObject())) return v;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

JSONValue ToolArgumentNormalization::normalize(const JSONValue& value, const JSONValue* schema,
                                               int depth) {
  if (!value.isString() && !value.isArray() && !value.isObject()) return value;
  if (!schema || !schema->isObject() || depth > 31) return value;
  // A plain string type needs no coercion, so the schema walk is skipped.
  if (const JSONValue* t = schema->find("type"); t && t->isString() && t->asString() == "string")
    return value;
  std::optional<TypeSet> all = declaredTypes(*schema, depth);
  if (!all) return value;
  TypeSet targets = *all;
  targets.erase("null");
  // declaredTypes adds integer to every number, so the pair has to count as a single target.
  if (targets.count("number")) targets.erase("integer");
  // If a string is allowed the value is already valid, and with two targets the reading would be a
  // guess: "1" could be an integer or a boolean.
  if (all->count("string") || targets.size() >= 2) return value;

  JSONValue current = value;
  if (value.isString()) {
    std::optional<JSONValue> coerced = coerceString(value.asString(), *all, targets);
    if (!coerced) return value;
    if (!coerced->isArray() && !coerced->isObject()) return *coerced;
    // A container read from text goes on through the recursion below, so its members are coerced
    // too: the text ["1"] with integer items first becomes an array holding a string, then one
    // holding 1.
    current = std::move(*coerced);
  }
  if (current.isArray()) {
    const JSONValue* items = schema->find("items");
    if (!items || !items->isObject()) return current;
    JSONArray& elements = current.mutableArray();
    for (auto& e : elements) e = normalize(e, items, depth + 1);
    return current;
  }
  // Scalars and unread strings have returned by now, so current is an object here.
  const JSONValue* properties = schema->find("properties");
  if (properties && !properties->isObject()) properties = nullptr;
  const JSONValue* fallback = schema->find("additionalProperties");
  if (fallback && !fallback->isObject()) fallback = nullptr;
  if (!properties && !fallback) return current;
  JSONObject out;
  for (const auto& [key, member] : current.asObject()) {
    const JSONValue* own = properties ? properties->find(key) : nullptr;
    // A member without an object schema of its own uses additionalProperties. If that gives none
    // either, s is null and the recursive call returns the member unchanged.
    const JSONValue* s = own && own->isObject() ? own : fallback;
    out.set(key, normalize(member, s, depth + 1));
  }
  return JSONValue(std::move(out));
}

ToolCall ToolArgumentNormalization::normalize(const ToolCall& call,
                                              const std::optional<ToolSpecList>& tools) {
  if (call.function.arguments.empty() || !tools) return call;
  std::optional<JSONValue> schema =
      ToolSchemaValidator::rawParametersSchema(call.function.name, *tools);
  if (!schema || !schema->isObject()) return call;
  const JSONValue* properties = schema->find("properties");
  if (!properties || !properties->isObject()) return call;
  JSONObject arguments;
  bool changed = false;
  for (const auto& [name, value] : call.function.arguments) {
    const JSONValue* property = properties->find(name);
    JSONValue normalized =
        normalize(value, property && property->isObject() ? property : nullptr, 0);
    // Kinds matter here: int(1) and double(1.0) are different arguments.
    changed = changed || normalized.kind() != value.kind() || normalized != value;
    arguments.set(name, std::move(normalized));
  }
  // The rebuilt arguments are used only if some value or its kind changed; the new call keeps the
  // original id.
  if (!changed) return call;
  return ToolCall(ToolCall::Function(call.function.name, std::move(arguments)), call.id);
}

}  // namespace corlith
