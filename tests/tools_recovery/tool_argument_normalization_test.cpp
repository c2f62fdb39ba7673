/*
 * Checks how tool-call arguments that arrive as strings are turned into the JSON kinds a schema
 * asks for, and when they must be left alone. A table runs single values through normalize at
 * depth 0, a second test finds the nesting level at which conversion stops, and a third passes
 * whole calls together with a tool list. The table and depth checks compare text that carries the
 * kind name, so an integer and a double of equal value stay apart. A value that cannot be
 * converted is expected back unchanged, not as an error.
 */
#include "runtime/tools/tool_argument_normalization.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "tools_recovery_test_support.h"

namespace corlith {
namespace {

using N = ToolArgumentNormalization;

using testing::json;

// Same kinds all the way down (JSONValue equality alone calls int 1 and double 1.0 different
// too, but this names the kind in a failure).
std::string shown(const JSONValue& v) {
  return std::string(JSONValue::kindName(v.kind())) + " " + writeJSON(v);
}

// The literals become JSONValue by implicit conversion, so "5" is a string and 5 an integer. A row
// whose expected value equals its input asserts that nothing is converted.
struct Case {
  const char* schema;
  JSONValue input;
  JSONValue expected;
};

// Integer strings are trimmed and judged by exact value, not spelling: "420e-1" is 42 and "5.0" is
// 5, but "5.5" stays a string. The range is that of int64, so "1e18" converts while
// "9223372036854775808", one above the maximum, does not.
TEST(ToolArgumentNormalization, CoercionTable) {
  const JSONValue object = json(R"({"a":1})");
  // A number schema gives an integer when a decimal string is whole and fits ("2.50e1" is 25) and
  // a double otherwise ("1e19"). With several types, "1" under integer or boolean is ambiguous and
  // stays a string, as does "None" when string is allowed. The allOf branches narrow the type set
  // and an empty set converts nothing; anyOf branches widen it. Containers may be written as JSON
  // or as Python literals, and their elements are then converted by the nested schemas. A $ref or
  // not beside the type stops conversion.
  const std::vector<Case> cases = {
      {R"({"type":"integer"})", "5", 5},
      {R"({"type":"integer"})", " 7 ", 7},
      {R"({"type":"integer"})", "\n+42\t", 42},
      {R"({"type":"integer"})", "5.0", 5},
      {R"({"type":"integer"})", "5e0", 5},
      {R"({"type":"integer"})", "420e-1", 42},
      {R"({"type":"integer"})", "1e18", int64_t(1000000000000000000)},
      {R"({"type":"integer"})", "-0", 0},
      {R"({"type":"integer"})", "5.5", "5.5"},
      {R"({"type":"integer"})", "", ""},
      {R"({"type":"integer"})", "abc", "abc"},
      {R"({"type":"integer"})", "9999999999999999999999", "9999999999999999999999"},
      {R"({"type":"integer"})", "9223372036854775808", "9223372036854775808"},
      {R"({"type":"integer"})", "1e19", "1e19"},
      {R"({"type":"integer"})", "null", "null"},
      {R"({"type":"number"})", "5", 5},
      {R"({"type":"number"})", "2.50e1", 25},
      {R"({"type":"number"})", "5.5", 5.5},
      {R"({"type":"number"})", "1e19", 1e19},
      {R"({"type":"number"})", "1e0000000000000002", 100},
      {R"({"type":"number"})", "inf", "inf"},
      {R"({"type":"number"})", "nan", "nan"},
      {R"({"type":"number"})", "0x10", 16.0},
      {R"({"type":"number"})", ".5", 0.5},
      {R"({"type":"boolean"})", "True", true},
      {R"({"type":"boolean"})", "YES", true},
      {R"({"type":"boolean"})", "on", true},
      {R"({"type":"boolean"})", "1", true},
      {R"({"type":"boolean"})", "False", false},
      {R"({"type":"boolean"})", "off", false},
      {R"({"type":"boolean"})", "0", false},
      {R"({"type":"boolean"})", "maybe", "maybe"},
      {R"({"type":"boolean"})", "2", "2"},
      {R"({"type":"bool"})", "no", false},
      {R"({"type":"binary"})", "yes", true},
      {R"({"type":["integer","null"]})", "None", nullptr},
      {R"({"type":["integer","null"]})", "NULL", nullptr},
      {R"({"type":["integer","null"]})", "nil", nullptr},
      {R"({"type":["integer","null"]})", "3", 3},
      {R"({"type":["string","null"]})", "None", "None"},
      {R"({"type":"null"})", " none ", nullptr},
      {R"({"type":"null"})", "0", "0"},
      {R"({"type":["integer","boolean"]})", "1", "1"},
      {R"({"type":["number","integer"]})", "1.5", 1.5},
      {R"({"type":"object"})", R"({"a": 1})", object},
      {R"({"type":"object"})", "{'a': 1}", object},
      {R"({"type":"object"})", "[1]", "[1]"},
      {R"({"type":"dict"})", "{'a': True, 'b': None}", json(R"({"a":true,"b":null})")},
      {R"({"type":"array","items":{"type":"integer"}})", R"(["1", 2])", json("[1,2]")},
      {R"({"type":"array","items":{"type":"integer"}})", json(R"(["1"])"), json("[1]")},
      {R"({"type":"array","items":{"type":"integer"}})", "(1, 2)", json("[1,2]")},
      {R"({"type":"list"})", "['a', 'b']", json(R"(["a","b"])")},
      {R"({"type":"array"})", "not a list", "not a list"},
      {R"({"type":"object","properties":{"n":{"type":"number"}},"additionalProperties":{"type":"boolean"}})",
       json(R"({"n":"1","x":"yes"})"), json(R"({"n":1,"x":true})")},
      {R"({"type":"object","properties":{"n":{"type":"number"}},"additionalProperties":true})",
       json(R"({"n":"1","x":"yes"})"), json(R"({"n":1,"x":"yes"})")},
      {R"({"type":"Integer"})", "4", 4},
      {R"({"type":"int64"})", "4", 4},
      {R"({"type":"UINT8"})", "4", 4},
      {R"({"type":"float32"})", "4.5", 4.5},
      {R"({"type":"double"})", "4", "4"},
      {R"({"type":"decimal"})", "4", "4"},
      {R"({"type":"string"})", "4", "4"},
      {R"({"type":"str"})", "4", "4"},
      {R"({"type":"integer","$ref":"#/x"})", "4", "4"},
      {R"({"type":"integer","not":{}})", "4", "4"},
      {R"({"properties":{"a":{"type":"integer"}}})", json(R"({"a":"1"})"), json(R"({"a":"1"})")},
      {R"({"items":{"type":"integer"}})", json(R"(["1"])"), json(R"(["1"])")},
      {R"({"anyOf":[{"type":"integer"},{"type":"null"}]})", "4", 4},
      {R"({"anyOf":[{"type":"integer"},{"type":"null"}]})", "none", nullptr},
      {R"({"allOf":[{"type":"integer"},{"type":"string"}]})", "4", "4"},
      {R"({"type":["integer","string"],"allOf":[{"type":"integer"}]})", "4", 4},
      {R"({"anyOf":[]})", "4", "4"},
      {R"({"anyOf":[{"type":"integer"}, 3]})", "4", "4"},
      {R"({"type":"string"})", 1, 1},
      {R"({"type":"integer"})", 1.5, 1.5},
      {R"({"type":"boolean"})", 1, 1},
      {R"({"type":"integer"})", nullptr, nullptr},
      {R"({"type":"integer"})", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.schema) + " with " + shown(c.input));
    JSONValue schema = json(c.schema);
    // The last argument is the depth already used, so each row starts with the whole nesting
    // allowance.
    EXPECT_EQ(shown(N::normalize(c.input, &schema, 0)), shown(c.expected));
  }
  // A null schema names no target kind, so the string passes through.
  EXPECT_EQ(shown(N::normalize(JSONValue("5"), nullptr, 0)), shown(JSONValue("5")));
}

TEST(ToolArgumentNormalization, DepthLimit) {
  // A string under n levels of arrays, with a schema of the same shape.
  auto nested = [](int n) {
    // The inner quotes make the leaf the JSON string "5"; without them it would already be an
    // integer and the test could not see whether conversion ran.
    std::string schema = R"({"type":"integer"})", value = R"("5")";
    // Schema and value are wrapped in step so that each items schema describes the array at its
    // own level. Two rounds give [["5"]].
    for (int i = 0; i < n; ++i) {
      schema = R"({"type":"array","items":)" + schema + "}";
      value = "[" + value + "]";
    }
    return std::make_pair(json(value), json(schema));
  };
  auto innermost = [](JSONValue v) {
    while (v.isArray()) {
      // The element is copied out before v is overwritten, because it may live inside the array
      // that the assignment replaces. Each array must hold an element, which nested guarantees.
      JSONValue next = v[0];
      v = std::move(next);
    }
    return v;
  };
  // Under 31 arrays the leaf sits at depth 31 and is still converted; one more array puts it at
  // depth 32, where it stays a string.
  auto [v31, s31] = nested(31);
  EXPECT_EQ(shown(innermost(N::normalize(v31, &s31, 0))), shown(JSONValue(5)));
  auto [v32, s32] = nested(32);
  EXPECT_EQ(shown(innermost(N::normalize(v32, &s32, 0))), shown(JSONValue("5")));
}

// The parameters text is pasted in unparsed, so a test can also supply something that is no
// object, such as a bare JSON string. The one declared tool is "f".
ToolSpecList toolList(const std::string& parameters) {
  return {json(R"({"type":"function","function":{"name":"f","parameters":)" + parameters + "}}")
              .asObject()};
}

TEST(ToolArgumentNormalization, WholeCalls) {
  ToolCall call(
      ToolCall::Function("f", json(R"({"n":"5","flag":"yes","s":"5","other":"5"})").asObject()),
      "id1");
  ToolCall out = N::normalize(
      call,
      toolList(
          R"({"type":"object","properties":{"n":{"type":"integer"},"flag":{"type":"boolean"},"s":{"type":"string"}},)"
          R"("additionalProperties":{"type":"integer"}})"));
  EXPECT_EQ(out.function.name, "f");
  EXPECT_EQ(out.id, "id1");
  // Top-level additional properties are not consulted.
  EXPECT_EQ(writeJSON(JSONValue(out.function.arguments)),
            R"({"n":5,"flag":true,"s":"5","other":"5"})");

  // No tool list, a schema without properties and a schema that is not an object each leave the
  // call equal to its input.
  EXPECT_EQ(N::normalize(call, std::nullopt), call);
  EXPECT_EQ(N::normalize(call, toolList(R"({"type":"object"})")), call);
  EXPECT_EQ(N::normalize(call, toolList(R"("anything")")), call);
  // Only the name differs from the declared tool, so the string "5" for n must survive although
  // the schema would convert it.
  ToolCall undeclared(ToolCall::Function("g", call.function.arguments));
  EXPECT_EQ(N::normalize(undeclared, toolList(R"({"properties":{"n":{"type":"integer"}}})")),
            undeclared);
  ToolCall empty(ToolCall::Function("f", JSONObject{}));
  EXPECT_EQ(N::normalize(empty, toolList(R"({"properties":{"n":{"type":"integer"}}})")), empty);
  // Kinds count: int 1 is not rewritten by a number schema.
  ToolCall typed(ToolCall::Function("f", json(R"({"n":1})").asObject()));
  EXPECT_EQ(
      writeJSON(JSONValue(N::normalize(typed, toolList(R"({"properties":{"n":{"type":"number"}}})"))
                              .function.arguments)),
      R"({"n":1})");
}

}  // namespace
}  // namespace corlith
