/*
 * Checks the verdicts of the tool schema validator, the wording and order of its violations, and
 * the exact decimal numbers tested beside it. A verdict is valid, invalid or unknown, where
 * unknown means that the schema holds something the validator does not judge. Two tables feed
 * argument and schema texts through a small helper, one for invalid results with their messages
 * and one for the other two verdicts. The remaining tests cover finding a tool's schema by name,
 * the nesting limit, and the shortening of a violation list into one message.
 */
#include "runtime/tools/tool_schema_validator.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/json/json.h"
#include "runtime/tools/exact_decimal.h"
#include "tools_recovery_test_support.h"

namespace corlith {
namespace {

using Validator = ToolSchemaValidator;
using Kind = Validator::Result::Kind;

using testing::json;

// Both texts must parse to JSON objects, since asObject is called on each. This overload takes the
// schema directly, without a tool lookup, and reports paths that start at "arguments".
Validator::Result check(const std::string& arguments, const std::string& schema) {
  return Validator::validate(json(arguments).asObject(),
                             std::optional<JSONObject>(json(schema).asObject()));
}

// The order of the violations is kept, so comparing the result with a list checks the order as
// well as the words.
std::vector<std::string> descriptions(const Validator::Result& r) {
  std::vector<std::string> out;
  for (const auto& v : r.violations) out.push_back(v.description());
  return out;
}

TEST(ExactDecimal, ComparesAndPrintsExactly) {
  // This is 2^53 + 1, which no double can hold: converted to double it would round to the bound on
  // the next line and compare equal. The comparison holds only if neither side is rounded.
  auto big = ExactDecimal::fromInteger(9007199254740993);
  auto bound = *ExactDecimal::fromDouble(9007199254740992.0);
  EXPECT_GT(big, bound);
  EXPECT_EQ(ExactDecimal::fromInteger(1), *ExactDecimal::fromDouble(1.0));
  EXPECT_LT(*ExactDecimal::fromDouble(-3.5), ExactDecimal::fromInteger(-3));
  // The two values have different numbers of digits, so the digits must be lined up by decimal
  // place: 0.10 against 0.11, not 1 against 11.
  EXPECT_LT(*ExactDecimal::fromDouble(0.1), *ExactDecimal::fromDouble(0.11));
  // The sign and the trailing zeros of a zero must not count, or equal values would compare as
  // different.
  EXPECT_EQ(ExactDecimal::fromInteger(0), *ExactDecimal::parse("-0.000"));
  EXPECT_EQ(ExactDecimal::fromDouble(0.5)->toString(), "0.5");
  // Large and small magnitudes are both printed in full, without an exponent.
  EXPECT_EQ(ExactDecimal::fromDouble(1e19)->toString(), "10000000000000000000");
  EXPECT_EQ(ExactDecimal::fromDouble(-0.00025)->toString(), "-0.00025");
  // The magnitude of INT64_MIN is one more than int64 can hold, so the sign cannot be dropped by
  // negating the value in that type.
  EXPECT_EQ(ExactDecimal::fromInteger(INT64_MIN).toString(), "-9223372036854775808");
  // NaN has no decimal value and gives an empty result. The finite inputs above are dereferenced
  // without a check for that reason.
  EXPECT_FALSE(ExactDecimal::fromDouble(std::nan("")));
}

// Arguments, schema, expected violation descriptions (empty: valid).
struct InvalidCase {
  const char* arguments;
  const char* schema;
  // Compared in order, so a row with two violations also fixes which comes first.
  std::vector<std::string> expected;
};

// Missing required names are reported in sorted order, not schema order: "unit","city" yields city
// first. In a path, a name that starts with a digit or holds a space is written in brackets and
// quotes, as in arguments["2fa"], while letters such as é keep the dotted form. Array elements are
// numbered from 0.
TEST(ToolSchemaValidator, ViolationTexts) {
  // A boolean exclusiveMinimum changes the wording and meaning of the minimum beside it, while a
  // numeric one is a bound by itself. Equality goes by value: 1 and 1.0 are duplicate items, and
  // so are objects that differ only in key order. A failed anyOf or oneOf gives one summary line,
  // whereas allOf passes on the violations of each branch. The oneOf rows fail in both directions:
  // 3 matches number and integer, "s" matches neither.
  const std::vector<InvalidCase> cases = {
      {R"({})",
       R"({"type":"object","required":["unit","city"]})",
       {"arguments.city is required", "arguments.unit is required"}},
      {R"({"count":"3"})",
       R"({"properties":{"count":{"type":"integer"}}})",
       {"arguments.count must be an integer"}},
      {R"({"count":3.5})",
       R"({"properties":{"count":{"type":"integer"}}})",
       {"arguments.count must be an integer"}},
      {R"({"x":5})",
       R"({"properties":{"x":{"minimum":5,"exclusiveMinimum":true}}})",
       {"arguments.x must be greater than 5"}},
      {R"({"x":5})",
       R"({"properties":{"x":{"exclusiveMinimum":5}}})",
       {"arguments.x must be greater than 5"}},
      {R"({"x":4})", R"({"properties":{"x":{"minimum":5}}})", {"arguments.x must be at least 5"}},
      {R"({"x":0.5})",
       R"({"properties":{"x":{"maximum":0.5,"exclusiveMaximum":true}}})",
       {"arguments.x must be less than 0.5"}},
      {R"({"x":-3})",
       R"({"properties":{"x":{"exclusiveMinimum":-3}}})",
       {"arguments.x must be greater than -3"}},
      {R"({"x":9007199254740993})",
       R"({"properties":{"x":{"maximum":9007199254740992}}})",
       {"arguments.x must be at most 9007199254740992"}},
      {R"({"x":9007199254740993})",
       R"({"properties":{"x":{"maximum":9007199254740992.0}}})",
       {"arguments.x must be at most 9007199254740992"}},
      {R"({"x":"ab"})",
       R"({"properties":{"x":{"type":"string","minLength":3}}})",
       {"arguments.x must have at least 3 characters"}},
      {R"({"x":"éé"})",
       R"({"properties":{"x":{"maxLength":1}}})",
       {"arguments.x must have at most 1 character"}},
      {R"({"x":[]})",
       R"({"properties":{"x":{"minItems":1}}})",
       {"arguments.x must have at least 1 item"}},
      {R"({"x":[1,2,3]})",
       R"({"properties":{"x":{"maxItems":2.0}}})",
       {"arguments.x must have at most 2 items"}},
      {R"({"x":[1,1.0]})",
       R"({"properties":{"x":{"uniqueItems":true}}})",
       {"arguments.x must not contain duplicate items"}},
      {R"({"x":[{"a":1,"b":"é"},{"b":"é","a":1.0}]})",
       R"({"properties":{"x":{"uniqueItems":true}}})",
       {"arguments.x must not contain duplicate items"}},
      {R"({"x":[1,"a",true]})",
       R"({"properties":{"x":{"items":{"type":"integer"}}}})",
       {"arguments.x[1] must be an integer", "arguments.x[2] must be an integer"}},
      {R"({"a":1})",
       R"({"properties":{"b":{}},"additionalProperties":false})",
       {"arguments.a is not a declared property"}},
      {R"({"b":1,"a":"x"})",
       R"({"additionalProperties":{"type":"string"}})",
       {"arguments.b must be a string"}},
      {R"({"x":"s"})",
       R"({"properties":{"x":{"type":["integer","null"]}}})",
       {"arguments.x must be one of these types: integer, null"}},
      {R"({"x":1})", R"({"properties":{"x":{"type":"null"}}})", {"arguments.x must be null"}},
      {R"({"x":1})",
       R"({"properties":{"x":{"type":"object"}}})",
       {"arguments.x must be an object"}},
      {R"({"x":1})", R"({"properties":{"x":{"type":"array"}}})", {"arguments.x must be an array"}},
      {R"({"x":1})",
       R"({"properties":{"x":{"type":"boolean"}}})",
       {"arguments.x must be a boolean"}},
      {R"({"x":"1"})",
       R"({"properties":{"x":{"type":"number"}}})",
       {"arguments.x must be a number"}},
      {R"({"x":true})",
       R"({"properties":{"x":{"anyOf":[{"type":"string"},{"type":"integer"}]}}})",
       {"arguments.x must satisfy at least one of the allowed schemas"}},
      {R"({"x":3})",
       R"({"properties":{"x":{"oneOf":[{"type":"number"},{"type":"integer"}]}}})",
       {"arguments.x must satisfy exactly one of the allowed schemas"}},
      {R"({"x":"s"})",
       R"({"properties":{"x":{"oneOf":[{"type":"number"},{"type":"integer"}]}}})",
       {"arguments.x must satisfy exactly one of the allowed schemas"}},
      {R"({"x":3})",
       R"({"properties":{"x":{"allOf":[{"minimum":4},{"maximum":2}]}}})",
       {"arguments.x must be at least 4", "arguments.x must be at most 2"}},
      {R"({"x":2})",
       R"({"properties":{"x":{"const":2.5}}})",
       {"arguments.x must equal the declared constant"}},
      {R"({"x":3})",
       R"({"properties":{"x":{"enum":[1,2]}}})",
       {"arguments.x must be one of the allowed values"}},
      {R"({"x":1})", R"({"properties":{"x":false}})", {"arguments.x is not permitted"}},
      {R"({})",
       R"({"required":["2fa","first name","ville_état","_k","x1"]})",
       {"arguments[\"2fa\"] is required", "arguments._k is required",
        "arguments[\"first name\"] is required", "arguments.ville_état is required",
        "arguments.x1 is required"}},
      {R"({"a":{"b":[{"c":1}]}})",
       R"({"properties":{"a":{"properties":{"b":{"items":{"properties":{"c":{"type":"string"}}}}}}}})",
       {"arguments.a.b[0].c must be a string"}},
      // A type mismatch is reported alone, before the other keywords.
      {R"({"x":"s"})",
       R"({"properties":{"x":{"type":"integer","enum":[1],"minimum":3}}})",
       {"arguments.x must be an integer"}},
      // Violations win over an unsupported keyword.
      {R"({"x":7})",
       R"({"properties":{"x":{"type":"string","pattern":"^a"}}})",
       {"arguments.x must be a string"}},
  };
  for (const auto& c : cases) {
    // Names the row in a failure, since the assertions below are shared by the whole table.
    SCOPED_TRACE(std::string(c.arguments) + " against " + c.schema);
    Validator::Result r = check(c.arguments, c.schema);
    EXPECT_EQ(r.kind, Kind::invalid);
    EXPECT_EQ(descriptions(r), c.expected);
  }
}

// A number with no fraction counts as an integer, so 3.0 passes. Annotations such as title,
// $comment and x-extra are ignored, but pattern, format and $ref make the verdict unknown when no
// violation is found, because passing the other keywords proves nothing about these.
TEST(ToolSchemaValidator, ValidAndUnknownVerdicts) {
  // Malformed keywords also give unknown: a negative or fractional minLength, an empty enum or one
  // with equal members (1 and 1.0), repeated type or required names, or exclusiveMinimum true with
  // no minimum to modify. For anyOf, one matching branch settles the verdict as valid, but a
  // failed branch beside an undecidable one leaves it unknown, since the second might have
  // matched.
  const std::vector<std::tuple<const char*, const char*, Kind>> cases = {
      {R"({"count":3.0})", R"({"properties":{"count":{"type":"integer"}}})", Kind::valid},
      {R"({"n":1})", R"({"properties":{"n":{"type":"number"}}})", Kind::valid},
      {R"({"n":2.0})", R"({"properties":{"n":{"type":"integer"}}})", Kind::valid},
      {R"({"x":5})", R"({"properties":{"x":{"minimum":5}}})", Kind::valid},
      {R"({"x":5})", R"({"properties":{"x":{"minimum":5,"exclusiveMinimum":false}}})", Kind::valid},
      {R"({"x":5})", R"({"properties":{"x":{"exclusiveMinimum":true}}})", Kind::unknown},
      {R"({"x":5})", R"({"properties":{"x":{"exclusiveMaximum":true}}})", Kind::unknown},
      {R"({"x":5})", R"({"properties":{"x":{"minimum":"1"}}})", Kind::unknown},
      {R"({"x":5})", R"({"properties":{"x":{"minimum":true}}})", Kind::unknown},
      {R"({"x":1})", R"({"properties":{"x":{"enum":[1,2]}}})", Kind::valid},
      {R"({"x":1.0})", R"({"properties":{"x":{"enum":[1,2]}}})", Kind::valid},
      {R"({"x":1})", R"({"properties":{"x":{"enum":[1,1.0]}}})", Kind::unknown},
      {R"({"x":1})", R"({"properties":{"x":{"enum":[]}}})", Kind::unknown},
      {R"({"x":"b"})", R"({"properties":{"x":{"type":"string","pattern":"^a"}}})", Kind::unknown},
      {R"({"x":null})", R"({"properties":{"x":{"type":["integer","null"]}}})", Kind::valid},
      {R"({"x":1})", R"({"properties":{"x":{"type":["string","string"]}}})", Kind::unknown},
      {R"({"x":1})", R"({"properties":{"x":{"type":"float"}}})", Kind::unknown},
      {R"({"x":1})", R"({"properties":{"x":{"type":[]}}})", Kind::unknown},
      {R"({"x":1})", R"({"properties":{"x":true}})", Kind::valid},
      {R"({"x":1})", R"({"properties":{"x":{}}})", Kind::valid},
      {R"({"x":1})", R"({"properties":{"x":{"$ref":"#/defs/a","type":"string"}}})", Kind::unknown},
      {R"({"x":1})",
       R"({"properties":{"x":{"title":"t","description":"d","x-extra":1,"$comment":"c"}}})",
       Kind::valid},
      {R"({"x":1})", R"({"properties":{"x":{"minimum":0,"format":"int"}}})", Kind::unknown},
      {R"({"x":true})", R"({"properties":{"x":{"anyOf":[{"type":"string"},{"pattern":"a"}]}}})",
       Kind::unknown},
      {R"({"x":1})", R"({"properties":{"x":{"anyOf":[{"type":"string"},{"type":"integer"}]}}})",
       Kind::valid},
      {R"({"x":1})", R"({"properties":{"x":{"anyOf":[]}}})", Kind::unknown},
      {R"({"x":1})", R"({"properties":{"x":{"oneOf":[{"type":"string"},{"pattern":"a"}]}}})",
       Kind::unknown},
      {R"({"x":1.5})", R"({"properties":{"x":{"oneOf":[{"type":"number"},{"type":"integer"}]}}})",
       Kind::valid},
      {R"({"x":[1,[2]]})", R"({"properties":{"x":{"items":[{"type":"integer"}]}}})", Kind::unknown},
      {R"({"x":"a"})", R"({"properties":{"x":{"minLength":-1}}})", Kind::unknown},
      {R"({"x":"a"})", R"({"properties":{"x":{"minLength":1.5}}})", Kind::unknown},
      {R"({})", R"({"required":"city"})", Kind::unknown},
      {R"({})", R"({"required":["a","a"]})", Kind::unknown},
      {R"({})", R"({"required":[]})", Kind::valid},
      {R"({"a":1})", R"({"properties":[],"additionalProperties":false})", Kind::unknown},
      {R"({"a":1})", R"({"additionalProperties":1})", Kind::unknown},
      {R"({"a":1})", R"({"patternProperties":{"^a":{}},"additionalProperties":false})",
       Kind::unknown},
      {R"({"x":[1,2]})", R"({"properties":{"x":{"uniqueItems":1}}})", Kind::unknown},
  };
  for (const auto& [arguments, schema, kind] : cases) {
    SCOPED_TRACE(std::string(arguments) + " against " + schema);
    EXPECT_EQ(check(arguments, schema).kind, kind);
  }
}

TEST(ToolSchemaValidator, SchemaKindsAndToolLookup) {
  // A false schema rejects every value. When the caller passes no path for a plain value, the
  // violation is reported at "$"; the "v" call below replaces that root.
  EXPECT_EQ(Validator::validate(JSONValue(1), JSONValue(false)),
            Validator::Result::invalid({{"$", "is not permitted"}}));
  EXPECT_EQ(Validator::validate(JSONValue(1), JSONValue(true)).kind, Kind::valid);
  // A schema must be an object or a boolean; a bare string cannot be judged.
  EXPECT_EQ(Validator::validate(JSONValue(1), JSONValue("integer")).kind, Kind::unknown);
  EXPECT_EQ(Validator::validate(JSONValue("a"), json(R"({"type":"integer"})"), "v").violations,
            (std::vector<Validator::Violation>{{"v", "must be an integer"}}));

  // The list mixes the two accepted shapes, with the name and parameters inside "function" or at
  // the top level. It also declares "g" twice, first without parameters, and gives "k" a function
  // object under a different name, so that the lookup order shows in the results.
  ToolSpecList tools = {
      json(R"({"type":"function","function":{"name":"f","parameters":{"required":["a"]}}})")
          .asObject(),
      json(R"({"type":"function","function":{"name":"g"}})").asObject(),
      json(R"({"type":"function","function":{"name":"g","parameters":{"required":["a"]}}})")
          .asObject(),
      json(R"({"name":"h","parameters":{"required":["b"]}})").asObject(),
      json(R"({"name":"k","function":{"name":"other"},"parameters":{"required":["b"]}})")
          .asObject(),
  };
  EXPECT_EQ(descriptions(Validator::validate(JSONObject{}, "f", tools)),
            std::vector<std::string>{"arguments.a is required"});
  EXPECT_EQ(Validator::validate(JSONObject{}, "g", tools).kind,
            Kind::valid);  // first match has no parameters
  // The entry for "h" has no function object, so its top-level name and parameters are used.
  EXPECT_EQ(descriptions(Validator::validate(JSONObject{}, "h", tools)),
            std::vector<std::string>{"arguments.b is required"});
  EXPECT_EQ(Validator::validate(JSONObject{}, "k", tools).kind,
            Kind::valid);  // its function object has another name
  // An undeclared name, a missing tool list and a missing schema are all valid rather than
  // unknown: there is no rule that the arguments could break.
  EXPECT_EQ(Validator::validate(JSONObject{}, "missing", tools).kind, Kind::valid);
  EXPECT_EQ(Validator::validate(JSONObject{}, "f", std::nullopt).kind, Kind::valid);
  EXPECT_EQ(Validator::validate(JSONObject{}, std::optional<JSONObject>()).kind, Kind::valid);
  EXPECT_TRUE(Validator::parametersSchema("f", tools));
  // The search ends at the first "g" and does not go on to the second, whose parameters would
  // require "a".
  EXPECT_FALSE(Validator::parametersSchema("g", tools));
}

TEST(ToolSchemaValidator, DepthLimit) {
  // Schema nested n levels of "properties" below the arguments, with the value nested alike.
  auto nested = [](int n, const std::string& leaf) {
    // The innermost value is a string that breaks the integer leaf used below. If validation
    // reaches the leaf the verdict must be invalid, so any other verdict shows that it stopped
    // earlier.
    std::string schema = leaf, value = "\"s\"";
    for (int i = 0; i < n; ++i) {
      // One round turns the leaf into {"properties":{"a":{"type":"integer"}}} and the value into
      // {"a":"s"}, so the path down the value always has a schema beside it.
      schema = R"({"properties":{"a":)" + schema + "}}";
      value = R"({"a":)" + value + "}";
    }
    return std::make_pair(json(value), json(schema));
  };
  // With 64 levels the mismatch at the bottom is still found.
  auto [v64, s64] = nested(64, R"({"type":"integer"})");
  EXPECT_EQ(Validator::validate(v64, s64).kind, Kind::invalid);
  // One level more and the leaf is not judged. The verdict must then be unknown, since valid would
  // claim that the unseen part had passed.
  auto [v65, s65] = nested(65, R"({"type":"integer"})");
  EXPECT_EQ(Validator::validate(v65, s65).kind, Kind::unknown);
  // A self-nested schema far deeper than the limit answers without exhausting the stack.
  auto [deepValue, deepSchema] = nested(250, R"({"type":"integer"})");
  // Each level adds two objects to the schema, so this one is 501 objects deep, counting the leaf.
  EXPECT_EQ(Validator::validate(deepValue, deepSchema).kind, Kind::unknown);
}

TEST(ToolSchemaValidator, Describe) {
  std::vector<Validator::Violation> five;
  for (const char* n : {"a", "b", "c", "d", "e"})
    five.push_back({std::string("arguments.") + n, "is required"});
  // The first three are joined in their given order and the remainder becomes a count: 5 - 3
  // leaves "and 2 more".
  EXPECT_EQ(
      Validator::describe(five, 3),
      "arguments.a is required; arguments.b is required; arguments.c is required; and 2 more");
  // Fixes the default limit at three.
  EXPECT_EQ(Validator::describe(five), Validator::describe(five, 3));
  // A limit of zero lists nothing and leaves only the total; the negative limit on the next line
  // is treated the same way.
  EXPECT_EQ(Validator::describe(five, 0), "5 schema violations");
  EXPECT_EQ(Validator::describe({five[0]}, -1), "1 schema violations");
  // With no violations the text is empty, not a count of zero.
  EXPECT_EQ(Validator::describe({}, 3), "");
  // A limit equal to the number of violations lists them all and adds no "more" part.
  EXPECT_EQ(Validator::describe(five, 5),
            "arguments.a is required; arguments.b is required; arguments.c is required; "
            "arguments.d is required; arguments.e is required");

  auto scalars = [](const std::string& s) {
    size_t n = 0;
    // UTF-8 continuation bytes have the top bits 10, so skipping them counts one per character: é
    // is the bytes C3 A9, and only C3 is counted.
    for (unsigned char b : s) n += (b & 0xC0) != 0x80;
    return n;
  };
  // Counted in scalars: a path of 600 two-byte characters.
  std::string longName;
  // The name alone is 600 characters in 1200 bytes. A limit applied to bytes would cut it at a
  // different place from one applied to characters, so the checks below tell the two apart.
  for (int i = 0; i < 600; ++i) longName += "é";
  std::string cut = Validator::describe({{longName, "is required"}}, 3);
  // The limit of 512 includes the mark that shows the cut, which leaves 511 characters of the
  // original text.
  EXPECT_EQ(scalars(cut), 512u);
  // These three bytes are the single character "…", so the mark costs one of the 512.
  EXPECT_EQ(cut.substr(cut.size() - 3), "\xE2\x80\xA6");
  // The 511 kept characters take 1022 bytes. Comparing them with the same stretch of the name
  // shows that the cut falls between characters and does not split an é.
  EXPECT_EQ(cut.substr(0, 2 * 511), longName.substr(0, 2 * 511));
  // Exactly 512 scalars stays whole.
  std::string exact(512 - std::string(" is required").size(), 'p');
  // " is required" has 12 characters, so the path has 500 and the whole message exactly 512. This
  // fixes the limit as inclusive: shortening starts at 513.
  EXPECT_EQ(Validator::describe({{exact, "is required"}}, 3), exact + " is required");
}

}  // namespace
}  // namespace corlith
