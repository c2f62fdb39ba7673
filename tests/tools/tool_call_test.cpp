/*
 * Checks how tool calls and tool definitions pass to and from JSON, and what happens when a call
 * is run. The ToolCall tests encode, decode and compare calls, mostly built by weatherCall; the
 * Tool tests build a schema, hand a call to execute and write a result as text. Expected text is
 * compared where the written form matters, parsed values where only the content does.
 */
#include "runtime/tools/tool_call.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/json/json.h"
#include "runtime/tools/tool.h"

namespace corlith {
namespace {

// count is a JSONValue so that the caller's literal decides the number's kind: 3 is stored as an
// integer and 3.0 as a double, and the two compare unequal.
ToolCall weatherCall(JSONValue count, std::optional<std::string> id = std::nullopt) {
  return ToolCall(
      ToolCall::Function("get_weather", JSONObject{{"city", "Paris"}, {"count", count}}), id);
}

TEST(ToolCall, EncodesWithoutIdAndDecodesNullId) {
  EXPECT_EQ(writeJSON(weatherCall(3).toJSON()),
            R"({"function":{"name":"get_weather","arguments":{"city":"Paris","count":3}}})");
  EXPECT_EQ(
      writeJSON(weatherCall(3, "c1").toJSON()),
      R"({"function":{"name":"get_weather","arguments":{"city":"Paris","count":3}},"id":"c1"})");
  // An absent id is left out when writing, but null is accepted when reading and means the same as
  // no id.
  ToolCall decoded =
      ToolCall::fromJSON(parseJSON(R"({"function":{"name":"f","arguments":{}},"id":null})"));
  EXPECT_FALSE(decoded.id.has_value());
  EXPECT_EQ(decoded.function.name, "f");
  EXPECT_EQ(ToolCall::fromJSON(weatherCall(2.5, "x").toJSON()), weatherCall(2.5, "x"));
}

TEST(ToolCall, RefusesWrongShapes) {
  struct Case {
    const char* json;
    const char* messagePart;
  };
  const Case cases[] = {
      {R"({"function":{"name":"f","arguments":{}},"id":7})", "\"id\" must be a string or null"},
      {R"({"function":{"name":"f","arguments":"{\"x\":1}"}})", "\"arguments\" must be an object"},
      {R"({"function":{"name":"f","arguments":[]}})", "\"arguments\" must be an object"},
      {R"({"function":{"name":"f","arguments":null}})", "\"arguments\" must be an object"},
      {R"({"function":{"name":3,"arguments":{}}})", "\"name\" must be a string"},
      {R"({"function":{"arguments":{}}})", "needs \"name\""},
      {R"({"function":{"name":"f"}})", "needs \"arguments\""},
      {R"({"id":"x"})", "needs \"function\""},
  };
  for (const auto& c : cases) {
    try {
      ToolCall::fromJSON(parseJSON(c.json));
      // Reached only when a wrong shape was accepted. ADD_FAILURE doesn't leave the function,
      // unlike FAIL, so the remaining rows still run.
      ADD_FAILURE() << c.json;
    } catch (const JSONError& e) {
      EXPECT_EQ(e.caseName(), "dataCorrupted") << c.json;
      EXPECT_NE(e.message().find(c.messagePart), std::string::npos) << e.message();
    }
  }
}

TEST(ToolCall, IntAndDoubleArgumentsDiffer) {
  EXPECT_NE(weatherCall(3), weatherCall(3.0));
  EXPECT_EQ(weatherCall(3), weatherCall(3));
  EXPECT_NE(weatherCall(3), weatherCall(3, "id"));
  // Argument order carries no meaning, for equality and hashing alike.
  ToolCall reordered(
      ToolCall::Function("get_weather", JSONObject{{"count", 3}, {"city", "Paris"}}));
  EXPECT_EQ(weatherCall(3), reordered);
  // Calls that compare equal must hash alike, or a hash table could hold them twice.
  EXPECT_EQ(weatherCall(3).hash(), reordered.hash());
  EXPECT_EQ(JSONValue(0.0), JSONValue(-0.0));
}

TEST(Tool, BuildsTheFunctionToolLayout) {
  // "query" is declared twice: the later declaration replaces the property, yet "required" keeps
  // an entry for each. Extra keys are laid over the generated ones, so its type becomes "x"
  // instead of boolean.
  Tool tool(
      "search", "Find things",
      {ToolParameter::required("query", ToolParameterType::string(), "What to find"),
       ToolParameter::optional("limit", ToolParameterType::integer(), "",
                               JSONObject{{"minimum", 1}}),
       ToolParameter::required("blob", ToolParameterType::data(), "Raw"),
       ToolParameter::optional(
           "grid", ToolParameterType::array(ToolParameterType::array(ToolParameterType::integer())),
           "g"),
       ToolParameter::required("query", ToolParameterType::boolean(), "again",
                               JSONObject{{"type", "x"}})},
      [](const JSONValue& v) { return v; });
  EXPECT_EQ(tool.name(), "search");
  JSONValue expected =
      parseJSON(R"({"type":"function","function":{"name":"search","description":"Find things",
    "parameters":{"type":"object","properties":{
      "query":{"type":"x","description":"again"},
      "limit":{"type":"integer","description":"","minimum":1},
      "blob":{"type":"string","contentEncoding":"base64","description":"Raw"},
      "grid":{"type":"array","items":{"type":"array","items":{"type":"integer"}},"description":"g"}},
    "required":["query","blob","query"]}}})");
  EXPECT_EQ(JSONValue(tool.schema()), expected);

  // A null handler is enough here because only the schema is read. "properties" and "required" are
  // present even with no parameters.
  Tool empty("noop", "", {}, nullptr);
  EXPECT_EQ(JSONValue(empty.schema())["function"]["parameters"],
            parseJSON(R"({"type":"object","properties":{},"required":[]})"));
}

TEST(Tool, ExecuteChecksTheNameExactly) {
  Tool tool("echo", "", {}, [](const JSONValue& input) { return input; });
  ToolCall call(ToolCall::Function("echo", JSONObject{{"n", 1}, {"x", 1.5}, {"z", nullptr}}));
  EXPECT_EQ(execute(call, tool), JSONValue(call.function.arguments));
  try {
    execute(ToolCall(ToolCall::Function("Echo", {})), tool);
    FAIL();
  } catch (const ToolError& e) {
    EXPECT_EQ(e.caseName(), "nameMismatch");
    EXPECT_EQ(e.message(), "Tool name mismatch: expected 'echo' but got 'Echo'");
  }
  Tool unnamed(JSONObject{{"type", "function"}}, nullptr);
  EXPECT_EQ(unnamed.name(), "");
  try {
    // The handler is null, so the names have to be compared before it would be called.
    execute(ToolCall(ToolCall::Function("f", {})), unnamed);
    FAIL();
  } catch (const ToolError& e) {
    EXPECT_EQ(e.message(), "Tool name mismatch: expected '' but got 'f'");
  }
}

TEST(Tool, ToolResultWritesSnakeCaseOrEmptyObject) {
  // A run of capitals is one word, and its last capital starts the next one if a lower-case letter
  // follows: URLProperty splits into url and property.
  EXPECT_EQ(snakeCaseMemberName("myURLProperty"), "my_url_property");
  EXPECT_EQ(snakeCaseMemberName("_leading"), "_leading");
  EXPECT_EQ(toolResult(JSONObject{{"fileCount", 2}, {"isDone", true}}),
            R"({"file_count":2,"is_done":true})");
  // NaN has no form in JSON, so the whole result becomes an empty object instead of an error.
  EXPECT_EQ(toolResult(JSONObject{{"x", JSONValue(std::nan(""))}}), "{}");
}

}  // namespace
}  // namespace corlith
