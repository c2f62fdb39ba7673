/*
 * Judges a JSON value, such as a tool call's arguments, against a JSON Schema and answers valid,
 * invalid with located violations, or unknown when part of the schema can't be interpreted. The
 * validate overloads settle on a schema and hand it to the recursive check, which runs the checks
 * that fit the value's kind and then the combinators. Small readers turn keywords into absent,
 * malformed or a value, so that a malformed keyword leads to unknown and not to a violation.
 * Findings gather in one Check per schema level and are merged into the parent's, where a
 * violation outranks unknown. Equality for const, enum and uniqueItems rests on one canonical
 * string form.
 */
#include "runtime/tools/tool_schema_validator.h"

#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "platform/json/json.h"
#include "platform/unicode/unicode.h"
#include "runtime/tools/exact_decimal.h"

namespace corlith {

namespace {

using Result = ToolSchemaValidator::Result;
using Violation = ToolSchemaValidator::Violation;

const std::unordered_set<std::string>& supportedTypes() {
  static const std::unordered_set<std::string> s = {"null",  "boolean", "string", "object",
                                                    "array", "number",  "integer"};
  return s;
}

// The keywords that the checks below read. A keyword outside this set and the annotation set makes
// the verdict unknown unless a violation is found, so a name added here without a check to go with
// it would be passed over in silence.
const std::unordered_set<std::string>& supportedKeywords() {
  static const std::unordered_set<std::string> s = {"type",
                                                    "properties",
                                                    "required",
                                                    "additionalProperties",
                                                    "items",
                                                    "minItems",
                                                    "maxItems",
                                                    "uniqueItems",
                                                    "minLength",
                                                    "maxLength",
                                                    "minimum",
                                                    "maximum",
                                                    "exclusiveMinimum",
                                                    "exclusiveMaximum",
                                                    "enum",
                                                    "const",
                                                    "anyOf",
                                                    "oneOf",
                                                    "allOf"};
  return s;
}

// Keywords that are accepted and have no effect on the verdict. Definitions can stand here because
// a schema that refers to one by "$ref" is answered with unknown before its other keywords are
// looked at.
const std::unordered_set<std::string>& annotationKeywords() {
  static const std::unordered_set<std::string> s = {
      "$schema",      "$id",       "$anchor",         "$dynamicAnchor",
      "$comment",     "$defs",     "definitions",     "title",
      "description",  "default",   "examples",        "deprecated",
      "readOnly",     "writeOnly", "contentEncoding", "contentMediaType",
      "contentSchema"};
  return s;
}

// A keyword's reading: absent, malformed, or a value.
template <class T>
struct Keyword {
  // Absent and malformed must stay apart: an absent keyword constrains nothing, while a malformed
  // one means the constraint exists but can't be applied, which callers turn into unknown.
  enum class State { absent, malformed, value } state = State::absent;
  T value{};
  static Keyword absent() { return {}; }
  static Keyword malformed() { return {State::malformed, {}}; }
  static Keyword of(T v) { return {State::value, std::move(v)}; }
  bool isValue() const { return state == State::value; }
  bool isMalformed() const { return state == State::malformed; }
};

// Holds both shapes of exclusiveMinimum and exclusiveMaximum found in JSON Schema drafts: a
// boolean that makes the neighbouring minimum or maximum strict, or a number that is a bound in
// its own right.
struct ExclusiveBound {
  enum class State { absent, malformed, flag, bound } state = State::absent;
  bool flag = false;
  ExactDecimal bound;
};

// Gives integers and doubles one exact type, so that bounds and values compare without rounding a
// large integer to a double. A value that is not a number gives none, which the keyword readers
// report as malformed.
std::optional<ExactDecimal> decimalOf(const JSONValue& v) {
  if (v.isInt()) return ExactDecimal::fromInteger(v.asInt());
  if (v.isDouble()) return ExactDecimal::fromDouble(v.asDouble());
  return std::nullopt;
}

Keyword<std::vector<std::string>> declaredTypes(const JSONObject& schema) {
  const JSONValue* t = schema.find("type");
  if (!t) return Keyword<std::vector<std::string>>::absent();
  std::vector<std::string> names;
  // Refuses a non-string, an unsupported type name and a repeat. One refusal makes the whole
  // keyword malformed, so ["string", "string"] is not read as "string".
  auto add = [&](const JSONValue& v) {
    if (!v.isString() || !supportedTypes().count(v.asString())) return false;
    if (std::find(names.begin(), names.end(), v.asString()) != names.end()) return false;
    names.push_back(v.asString());
    return true;
  };
  if (t->isString()) {
    if (!add(*t)) return Keyword<std::vector<std::string>>::malformed();
  } else if (t->isArray() && t->size() > 0) {
    for (const auto& v : t->asArray())
      if (!add(v)) return Keyword<std::vector<std::string>>::malformed();
  } else {
    return Keyword<std::vector<std::string>>::malformed();
  }
  return Keyword<std::vector<std::string>>::of(std::move(names));
}

Keyword<std::vector<std::string>> stringArray(const JSONObject& schema, std::string_view key) {
  const JSONValue* v = schema.find(key);
  if (!v) return Keyword<std::vector<std::string>>::absent();
  if (!v->isArray()) return Keyword<std::vector<std::string>>::malformed();
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& e : v->asArray()) {
    // Repeats are found by composed form, so a composed and a decomposed "é" count as the same
    // entry and make the list malformed. The list handed out keeps the original spelling.
    if (!e.isString() || !seen.insert(unicode::nfc(e.asString())).second)
      return Keyword<std::vector<std::string>>::malformed();
    out.push_back(e.asString());
  }
  return Keyword<std::vector<std::string>>::of(std::move(out));
}

// Reads a count such as minLength. A double with no fraction is accepted, so 3.0 reads as 3, while
// 2.5, -1 and "3" are malformed.
Keyword<int64_t> nonNegativeInteger(const JSONObject& schema, std::string_view key) {
  const JSONValue* v = schema.find(key);
  if (!v) return Keyword<int64_t>::absent();
  if (v->isInt())
    return v->asInt() >= 0 ? Keyword<int64_t>::of(v->asInt()) : Keyword<int64_t>::malformed();
  if (v->isDouble()) {
    // The range tests must come before the cast, because converting a double that int64_t can't
    // hold is undefined behaviour.
    double d = v->asDouble();
    // 2^63 itself is out of range.
    if (std::isfinite(d) && d >= 0 && d < 9223372036854775808.0 && std::floor(d) == d)
      return Keyword<int64_t>::of(static_cast<int64_t>(d));
  }
  return Keyword<int64_t>::malformed();
}

Keyword<ExactDecimal> numericKeyword(const JSONObject& schema, std::string_view key) {
  const JSONValue* v = schema.find(key);
  if (!v) return Keyword<ExactDecimal>::absent();
  if (auto d = decimalOf(*v)) return Keyword<ExactDecimal>::of(*d);
  return Keyword<ExactDecimal>::malformed();
}

ExclusiveBound exclusiveBound(const JSONObject& schema, std::string_view key) {
  ExclusiveBound b;
  const JSONValue* v = schema.find(key);
  if (!v) return b;
  if (v->isBool()) {
    b.state = ExclusiveBound::State::flag;
    b.flag = v->asBool();
  } else if (auto d = decimalOf(*v)) {
    b.state = ExclusiveBound::State::bound;
    b.bound = *d;
  } else {
    b.state = ExclusiveBound::State::malformed;
  }
  return b;
}

Keyword<bool> booleanKeyword(const JSONObject& schema, std::string_view key) {
  const JSONValue* v = schema.find(key);
  if (!v) return Keyword<bool>::absent();
  return v->isBool() ? Keyword<bool>::of(v->asBool()) : Keyword<bool>::malformed();
}

Keyword<const JSONArray*> schemaArray(const JSONObject& schema, std::string_view key) {
  const JSONValue* v = schema.find(key);
  if (!v) return Keyword<const JSONArray*>::absent();
  // An empty list of branches is malformed, so the combinators can rely on at least one branch.
  // The pointer returned below refers into the schema and is good only as long as the schema
  // lives.
  if (!v->isArray() || v->size() == 0) return Keyword<const JSONArray*>::malformed();
  return Keyword<const JSONArray*>::of(&v->asArray());
}

// The comparison form of a datum as one canonical string: integers and doubles meet as exact
// decimals, strings and member names as their canonical composition; members in key order.
// None for a datum without a form (a non-finite number).
bool appendComparable(const JSONValue& v, std::string& out, int depth) {
  // Bounds the recursion on deeply nested data. A datum beyond the limit has no form, and its
  // callers then answer unknown.
  if (depth > ToolSchemaValidator::maximumDepth * 8) return false;
  switch (v.kind()) {
    // Each kind opens with its own mark, so values of different kinds can't share a form: the
    // string "t" becomes s"t" while true becomes t. The array [true, "a"] becomes [t,s"a",].
    case JSONValue::Kind::null:
      out += 'z';
      return true;
    case JSONValue::Kind::boolean:
      out += v.asBool() ? "t" : "f";
      return true;
    case JSONValue::Kind::integer:
    case JSONValue::Kind::number: {
      auto d = decimalOf(v);
      if (!d) return false;
      out += 'n';
      out += d->toString();
      out += ';';
      return true;
    }
    case JSONValue::Kind::string:
      out += 's';
      // Writing the string as JSON quotes and escapes it, so that commas, brackets or quotes
      // inside the text can't pass for the structure of the form.
      out += writeJSON(JSONValue(unicode::nfc(v.asString())));
      return true;
    case JSONValue::Kind::array:
      out += '[';
      for (const auto& e : v.asArray()) {
        if (!appendComparable(e, out, depth + 1)) return false;
        out += ',';
      }
      out += ']';
      return true;
    case JSONValue::Kind::object: {
      // Names are composed before sorting, so that two objects with the same members in a
      // different order or normalization get the same form. The pointers refer into v, which
      // outlives this list.
      std::vector<std::pair<std::string, const JSONValue*>> members;
      for (const auto& [k, m] : v.asObject()) members.emplace_back(unicode::nfc(k), &m);
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      out += '{';
      for (const auto& [k, m] : members) {
        out += writeJSON(JSONValue(k));
        out += ':';
        if (!appendComparable(*m, out, depth + 1)) return false;
        out += ',';
      }
      out += '}';
      return true;
    }
  }
  return false;
}

// A failure deep inside leaves a half-written string behind; it is dropped here, so callers see a
// complete form or none.
std::optional<std::string> comparable(const JSONValue& v) {
  std::string out;
  if (!appendComparable(v, out, 0)) return std::nullopt;
  return out;
}

bool matchesType(const JSONValue& v, const std::string& type) {
  switch (v.kind()) {
    case JSONValue::Kind::boolean:
      return type == "boolean";
    case JSONValue::Kind::integer:
      return type == "integer" || type == "number";
    // A double without a fraction is also an integer: 3.0 matches both types, 3.5 only "number".
    // The finiteness test is needed because an infinity equals its own floor.
    case JSONValue::Kind::number: {
      if (type == "number") return true;
      double d = v.asDouble();
      return type == "integer" && std::isfinite(d) && std::floor(d) == d;
    }
    case JSONValue::Kind::string:
      return type == "string";
    case JSONValue::Kind::array:
      return type == "array";
    case JSONValue::Kind::object:
      return type == "object";
    case JSONValue::Kind::null:
      return type == "null";
  }
  return false;
}

// Words the type rule for a violation: "must be an integer", "must be a string", or "must be one
// of these types: string, null". Expects at least one name, which declaredTypes ensures.
std::string typeRequirement(const std::vector<std::string>& names) {
  if (names.size() == 1) {
    const std::string& n = names[0];
    if (n == "null") return "must be null";
    bool vowel = !n.empty() && std::string_view("aeiou").find(n[0]) != std::string_view::npos;
    return (vowel ? "must be an " : "must be a ") + n;
  }
  std::string out = "must be one of these types: ";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
  return out;
}

std::string plural(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Visiting names in sorted order gives the violations a fixed order whatever order the object
// iterates in, and describe shows only the first of them.
std::vector<std::string> sortedKeys(const JSONObject& o) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : o) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// One pass of checks over one schema; `unknown` is reported only when nothing was violated.
struct Check {
  // Kept even when unknown is set: a violation proven by a readable keyword stands, whatever an
  // unreadable one might have added.
  std::vector<Violation> violations;
  bool unknown = false;

  // Takes over a subschema's outcome. One unknown child makes this level unknown, and a child's
  // violations are copied with the paths they already carry; a valid child changes nothing.
  void absorb(const Result& r) {
    if (r.kind == Result::Kind::unknown)
      unknown = true;
    else if (r.kind == Result::Kind::invalid)
      violations.insert(violations.end(), r.violations.begin(), r.violations.end());
  }
  void add(const std::string& path, std::string requirement) {
    violations.push_back({path, std::move(requirement)});
  }
  Result result() const {
    if (!violations.empty()) return Result::invalid(violations);
    return unknown ? Result::unknown() : Result::valid();
  }
};

// Declared ahead because the array, object and combinator checks call back into it for their
// subschemas.
Result check(const JSONValue& value, const JSONValue& schema, const std::string& path, int depth);

// Applies to values of every kind. Both sides are compared by canonical form, so 1 equals 1.0 and
// the order of an object's members doesn't matter.
void checkConstAndEnum(const JSONValue& value, const JSONObject& schema, const std::string& path,
                       Check& c) {
  if (const JSONValue* constant = schema.find("const")) {
    auto a = comparable(value), b = comparable(*constant);
    if (!a || !b)
      c.unknown = true;
    else if (*a != *b)
      c.add(path, "must equal the declared constant");
  }
  if (const JSONValue* list = schema.find("enum")) {
    std::unordered_set<std::string> members;
    bool readable = list->isArray() && list->size() > 0;
    if (readable) {
      for (const auto& m : list->asArray()) {
        auto form = comparable(m);
        // The whole list is read before the value is looked up, so a repeat anywhere, such as 1
        // beside 1.0, leaves the verdict unknown even if the value matches an earlier member.
        if (!form || !members.insert(*form).second) {
          readable = false;
          break;
        }
      }
    }
    auto mine = comparable(value);
    if (!readable || !mine)
      c.unknown = true;
    else if (!members.count(*mine))
      c.add(path, "must be one of the allowed values");
  }
}

// Tests the lower and then the upper limits, in both the boolean and the numeric style of
// exclusive bound. A malformed limit marks the result unknown but doesn't stop the readable ones
// from being tested.
void checkNumber(const JSONValue& value, const JSONObject& schema, const std::string& path,
                 Check& c) {
  auto v = decimalOf(value);
  if (!v) {
    c.unknown = true;
    return;
  }
  auto minimum = numericKeyword(schema, "minimum");
  auto maximum = numericKeyword(schema, "maximum");
  auto exMin = exclusiveBound(schema, "exclusiveMinimum");
  auto exMax = exclusiveBound(schema, "exclusiveMaximum");
  // Only a true flag makes the limit strict. With minimum 5 and exclusiveMinimum true, the value 5
  // fails with "must be greater than 5"; with the flag false or absent, 5 passes.
  bool exMinFlag = exMin.state == ExclusiveBound::State::flag && exMin.flag;
  bool exMaxFlag = exMax.state == ExclusiveBound::State::flag && exMax.flag;
  if (minimum.isMalformed() || maximum.isMalformed() ||
      exMin.state == ExclusiveBound::State::malformed ||
      exMax.state == ExclusiveBound::State::malformed)
    c.unknown = true;

  if (minimum.isValue()) {
    if (exMinFlag && *v <= minimum.value)
      c.add(path, "must be greater than " + minimum.value.toString());
    else if (!exMinFlag && *v < minimum.value)
      c.add(path, "must be at least " + minimum.value.toString());
  } else if (exMinFlag) {
    // A true flag has nothing to sharpen without a readable minimum, so the limit it means can't
    // be known.
    c.unknown = true;
  }
  // A numeric exclusive bound is tested in addition to minimum. The value 3 against minimum 5 and
  // exclusiveMinimum 4 yields two violations.
  if (exMin.state == ExclusiveBound::State::bound && *v <= exMin.bound)
    c.add(path, "must be greater than " + exMin.bound.toString());

  if (maximum.isValue()) {
    if (exMaxFlag && *v >= maximum.value)
      c.add(path, "must be less than " + maximum.value.toString());
    else if (!exMaxFlag && *v > maximum.value)
      c.add(path, "must be at most " + maximum.value.toString());
  } else if (exMaxFlag) {
    c.unknown = true;
  }
  if (exMax.state == ExclusiveBound::State::bound && *v >= exMax.bound)
    c.add(path, "must be less than " + exMax.bound.toString());
}

void checkString(const JSONValue& value, const JSONObject& schema, const std::string& path,
                 Check& c) {
  auto minLength = nonNegativeInteger(schema, "minLength");
  auto maxLength = nonNegativeInteger(schema, "maxLength");
  if (minLength.isMalformed() || maxLength.isMalformed()) c.unknown = true;
  // Returns before counting when no readable limit needs the length.
  if (!minLength.isValue() && !maxLength.isValue()) return;
  // Length is in code points, not bytes, and the text is not normalized first: a composed "é"
  // counts as one although it takes two bytes in UTF-8, a decomposed one as two.
  auto length = static_cast<int64_t>(unicode::codePointCount(value.asString()));
  if (minLength.isValue() && length < minLength.value)
    c.add(path, "must have at least " + plural(minLength.value, "character", "characters"));
  if (maxLength.isValue() && length > maxLength.value)
    c.add(path, "must have at most " + plural(maxLength.value, "character", "characters"));
}

void checkArray(const JSONValue& value, const JSONObject& schema, const std::string& path,
                int depth, Check& c) {
  const JSONArray& elements = value.asArray();
  auto n = static_cast<int64_t>(elements.size());
  auto minItems = nonNegativeInteger(schema, "minItems");
  auto maxItems = nonNegativeInteger(schema, "maxItems");
  if (minItems.isMalformed() || maxItems.isMalformed()) c.unknown = true;
  if (minItems.isValue() && n < minItems.value)
    c.add(path, "must have at least " + plural(minItems.value, "item", "items"));
  if (maxItems.isValue() && n > maxItems.value)
    c.add(path, "must have at most " + plural(maxItems.value, "item", "items"));

  auto unique = booleanKeyword(schema, "uniqueItems");
  if (unique.isMalformed()) c.unknown = true;
  if (unique.isValue() && unique.value) {
    // Holds the canonical forms seen so far, which makes the search for repeats one pass and
    // treats 1 and 1.0 as the same item. The first repeat ends it, so at most one violation is
    // reported for the array.
    std::unordered_set<std::string> seen;
    for (const auto& e : elements) {
      auto form = comparable(e);
      if (!form) {
        c.unknown = true;
        break;
      }
      if (!seen.insert(*form).second) {
        c.add(path, "must not contain duplicate items");
        break;
      }
    }
  }

  if (const JSONValue* items = schema.find("items")) {
    // Beside prefixItems, items governs only the elements after the prefix. Testing every element
    // against it could produce false violations, and these would outrank unknown. The older form
    // of items, a list of schemas, is left undecided too.
    if (schema.contains("prefixItems") || !(items->isBool() || items->isObject())) {
      c.unknown = true;
    } else {
      for (size_t i = 0; i < elements.size(); ++i)
        c.absorb(check(elements[i], *items, path + "[" + std::to_string(i) + "]", depth + 1));
    }
  }
}

void checkObject(const JSONValue& value, const JSONObject& schema, const std::string& path,
                 int depth, Check& c) {
  const JSONObject& object = value.asObject();
  auto required = stringArray(schema, "required");
  if (required.isMalformed()) c.unknown = true;
  if (required.isValue()) {
    // Sorted on a copy, so that missing names are reported in a fixed order and not in the order
    // the schema lists them.
    std::vector<std::string> names = required.value;
    std::sort(names.begin(), names.end());
    for (const auto& name : names)
      if (!object.contains(name)) c.add(ToolSchemaValidator::childPath(path, name), "is required");
  }

  const JSONValue* properties = schema.find("properties");
  if (properties && !properties->isObject()) {
    c.unknown = true;
    // Without a readable properties object there is no telling which names are declared, so
    // additionalProperties must not be applied either.
    return;
  }
  if (properties) {
    // Looks at the declared subschemas whether or not the value has the member, since the loop
    // after it visits only members that are present. One entry that is neither a boolean nor an
    // object makes the result unknown.
    for (const auto& [name, sub] : properties->asObject()) {
      if (!sub.isBool() && !sub.isObject()) {
        c.unknown = true;
        break;
      }
    }
    for (const auto& name : sortedKeys(properties->asObject())) {
      const JSONValue* member = object.find(name);
      // A declared property may be missing; only required turns its absence into a violation.
      if (!member) continue;
      c.absorb(check(*member, *properties->asObject().find(name),
                     ToolSchemaValidator::childPath(path, name), depth + 1));
    }
  }

  const JSONValue* additional = schema.find("additionalProperties");
  if (!additional) return;
  if (!additional->isBool() && !additional->isObject()) {
    if (c.violations.empty()) c.unknown = true;
    return;
  }
  // A name missing from properties may still be covered by a pattern, and patterns are not
  // evaluated, so reporting it as undeclared could be wrong. The verdict is already unknown here,
  // because check doesn't count patternProperties among the supported keywords.
  if (schema.contains("patternProperties")) return;
  for (const auto& name : sortedKeys(object)) {
    if (properties && properties->asObject().contains(name)) continue;
    std::string child = ToolSchemaValidator::childPath(path, name);
    if (additional->isBool()) {
      // With false, an undeclared member is a violation at its own path; with true it passes
      // unexamined. A schema in place of the boolean is applied to the member instead.
      if (!additional->asBool()) c.add(child, "is not a declared property");
    } else {
      c.absorb(check(*object.find(name), *additional, child, depth + 1));
    }
  }
}

// Runs the branches against the same value and path, one level deeper. Violations from allOf
// branches are passed on as they are, while those from anyOf and oneOf branches are replaced by
// one summary, since failing a single branch there is no error.
void checkCombinators(const JSONValue& value, const JSONObject& schema, const std::string& path,
                      int depth, Check& c) {
  auto allOf = schemaArray(schema, "allOf");
  auto anyOf = schemaArray(schema, "anyOf");
  auto oneOf = schemaArray(schema, "oneOf");
  if (allOf.isMalformed() || anyOf.isMalformed() || oneOf.isMalformed()) c.unknown = true;

  if (allOf.isValue())
    for (const auto& branch : *allOf.value) c.absorb(check(value, branch, path, depth + 1));

  if (anyOf.isValue()) {
    bool anyValid = false, anyUnknown = false;
    for (const auto& branch : *anyOf.value) {
      Result r = check(value, branch, path, depth + 1);
      anyValid = anyValid || r.kind == Result::Kind::valid;
      anyUnknown = anyUnknown || r.kind == Result::Kind::unknown;
    }
    // One valid branch settles anyOf whatever the others say. Without one, an unknown branch might
    // still have matched, so a violation is reported only when every branch is invalid.
    if (!anyValid) {
      if (anyUnknown)
        c.unknown = true;
      else
        c.add(path, "must satisfy at least one of the allowed schemas");
    }
  }

  if (oneOf.isValue()) {
    int validCount = 0;
    bool anyUnknown = false;
    for (const auto& branch : *oneOf.value) {
      Result r = check(value, branch, path, depth + 1);
      if (r.kind == Result::Kind::valid) ++validCount;
      anyUnknown = anyUnknown || r.kind == Result::Kind::unknown;
    }
    // An unknown branch can only add to the count. Two valid branches already break the rule, but
    // with none or one valid the unknown branch could decide either way, so the answer stays open.
    if (anyUnknown) {
      if (validCount > 1)
        c.add(path, "must satisfy exactly one of the allowed schemas");
      else
        c.unknown = true;
    } else if (validCount != 1) {
      c.add(path, "must satisfy exactly one of the allowed schemas");
    }
  }
}

Result check(const JSONValue& value, const JSONValue& schema, const std::string& path, int depth) {
  // Depth grows with each subschema, including combinator branches that stay on the same value, so
  // this bounds the recursion for nested schemas as well as nested data.
  if (depth > ToolSchemaValidator::maximumDepth) return Result::unknown();
  if (schema.isBool())
    return schema.asBool() ? Result::valid() : Result::invalid({{path, "is not permitted"}});
  if (!schema.isObject()) return Result::unknown();
  const JSONObject& s = schema.asObject();
  // References are not resolved, and what they point to could change the outcome, so the schema is
  // given up before its other keywords are judged.
  if (s.contains("$ref") || s.contains("$dynamicRef") || s.contains("$recursiveRef"))
    return Result::unknown();

  Check c;
  // One unrecognized keyword is enough to mark the result, but the recognized ones are still
  // checked. For {"type": "string", "pattern": "a"}, the value 5 is invalid while "b" is unknown.
  // Names that start with "x-" are treated as extensions and ignored.
  for (const auto& [key, v] : s) {
    if (supportedKeywords().count(key) || annotationKeywords().count(key) ||
        key.rfind("x-", 0) == 0)
      continue;
    c.unknown = true;
    break;
  }
  auto types = declaredTypes(s);
  if (types.isMalformed()) c.unknown = true;
  if (types.isValue()) {
    bool matched = std::any_of(types.value.begin(), types.value.end(),
                               [&](const std::string& t) { return matchesType(value, t); });
    // A wrong type ends the check with this single violation, so that limits, enum and combinators
    // don't pile further messages on the same cause.
    if (!matched) return Result::invalid({{path, typeRequirement(types.value)}});
  }
  checkConstAndEnum(value, s, path, c);
  // Only the keywords for the value's own kind are read. A minLength, even a malformed one, has no
  // influence on a number.
  if (value.isNumber())
    checkNumber(value, s, path, c);
  else if (value.isString())
    checkString(value, s, path, c);
  else if (value.isArray())
    checkArray(value, s, path, depth, c);
  else if (value.isObject())
    checkObject(value, s, path, depth, c);
  checkCombinators(value, s, path, depth, c);
  return c.result();
}

// The range test depends on utf8proc numbering its letter and mark categories consecutively, from
// Lu to Me.
bool isIdentifierStart(char32_t cp) {
  if (cp == '_') return true;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_ME;  // L* and M*
}

// Adds the number categories, which are allowed after the first character only: "a1" stays plain,
// "1a" doesn't.
bool isIdentifierContinuation(char32_t cp) {
  if (isIdentifierStart(cp)) return true;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO;  // N*
}

}  // namespace

// Extends a path by one member name. An identifier-like name is joined with a dot, as in
// arguments.city; others are quoted, as in arguments["first name"], so that a dot or space inside
// a name can't be mistaken for path syntax. An empty name and one with invalid UTF-8 take the
// quoted form.
std::string ToolSchemaValidator::childPath(const std::string& parent, const std::string& name) {
  bool plain = !name.empty();
  bool first = true;
  for (size_t i = 0; plain && i < name.size();) {
    unicode::Utf8CodePoint c = unicode::decodeUtf8At(name, i);
    if (!c.valid) {
      plain = false;
      break;
    }
    plain = first ? isIdentifierStart(c.value) : isIdentifierContinuation(c.value);
    first = false;
    i += c.length;
  }
  if (plain) return parent + "." + name;
  try {
    return parent + "[" + writeJSON(JSONValue(name)) + "]";
  } catch (const std::exception&) {
    // A name that can't be written as JSON gets a fixed placeholder, so that building a message
    // doesn't abort the validation.
    return parent + "[<unrepresentable key>]";
  }
}

// Finds a tool's parameters whatever JSON type they have. An entry may nest its definition under
// "function" or hold name and parameters directly; entries without a string name are skipped.
std::optional<JSONValue> ToolSchemaValidator::rawParametersSchema(const std::string& toolName,
                                                                  const ToolSpecList& tools) {
  const JSONValue wanted(toolName);
  for (const auto& node : tools) {
    const JSONValue* f = node.find("function");
    const JSONObject& function = f && f->isObject() ? f->asObject() : node;
    const JSONValue* name = function.find("name");
    if (!name || !name->isString() || *name != wanted) continue;
    if (const JSONValue* parameters = function.find("parameters")) return *parameters;
    // The first entry with the name decides. If it has no parameters, later entries of the same
    // name are not consulted.
    return std::nullopt;
  }
  return std::nullopt;
}

// Hands out object schemas only. A boolean schema gives none here, which is why validate uses the
// raw form, where false still rejects the arguments.
std::optional<JSONObject> ToolSchemaValidator::parametersSchema(const std::string& toolName,
                                                                const ToolSpecList& tools) {
  auto raw = rawParametersSchema(toolName, tools);
  if (!raw || !raw->isObject()) return std::nullopt;
  return raw->asObject();
}

ToolSchemaValidator::Result ToolSchemaValidator::validate(
    const JSONObject& arguments, const std::string& toolName,
    const std::optional<ToolSpecList>& tools) {
  // With no tool list, no matching tool or no declared parameters there is nothing to violate, so
  // the answer is valid. A valid result therefore doesn't show that the tool exists.
  if (!tools) return Result::valid();
  auto schema = rawParametersSchema(toolName, *tools);
  if (!schema) return Result::valid();
  return check(JSONValue(arguments), *schema, "arguments", 0);
}

// For callers that already hold the schema; none means no constraint. Paths start at "arguments",
// as in the overload that looks the tool up.
ToolSchemaValidator::Result ToolSchemaValidator::validate(const JSONObject& arguments,
                                                          const std::optional<JSONObject>& schema) {
  if (!schema) return Result::valid();
  return check(JSONValue(arguments), JSONValue(*schema), "arguments", 0);
}

// Checks any value, not just arguments; the given path becomes the prefix of the violations'
// paths.
ToolSchemaValidator::Result ToolSchemaValidator::validate(const JSONValue& value,
                                                          const JSONValue& schema,
                                                          const std::string& path) {
  return check(value, schema, path, 0);
}

// Joins the violations into one bounded line. Five violations with a limit of 3 give three
// descriptions separated by "; " and then "; and 2 more". A limit below 1 gives the count alone,
// and no violations give an empty string.
std::string ToolSchemaValidator::describe(const std::vector<Violation>& violations, int limit) {
  if (violations.empty()) return "";
  if (limit < 1) return std::to_string(violations.size()) + " schema violations";
  std::string out;
  // The limit is at least 1 by now, so the cast to an unsigned type can't turn a negative number
  // into a huge one.
  size_t shown = std::min(violations.size(), static_cast<size_t>(limit));
  for (size_t i = 0; i < shown; ++i) {
    if (i) out += "; ";
    out += violations[i].description();
  }
  if (violations.size() > shown)
    out += "; and " + std::to_string(violations.size() - shown) + " more";
  // Cut by Unicode scalars: 511 and an ellipsis.
  if (unicode::codePointCount(out) > maximumDescriptionScalars)
    out = out.substr(0, unicode::codePointPrefixLength(out, maximumDescriptionScalars - 1)) +
          "\xE2\x80\xA6";
  return out;
}

}  // namespace corlith
