// JSON schemas to generation schemas, and schema-guided replies through the line protocol.
#include <gtest/gtest.h>

#include "scripted_run.h"
#include "system-model/apple_schema.h"
#include "system-model/bridge_input.h"

namespace corlith::testing {
namespace {

// Converts with the root name "Result" and returns the outcome as JSON, so that tests can compare
// whole schemas.
JSONValue convert(const std::string& schema) {
  return AppleSchema::dynamic(parseJSON(schema), "Result").describe();
}

void expectInvalid(const std::string& schema) {
  try {
    AppleSchema::dynamic(parseJSON(schema), "Result");
    // Reached only if nothing was thrown. An exception of another type is not caught here and
    // fails the test through GoogleTest.
    ADD_FAILURE() << "converted: " << schema;
  } catch (const BridgeInput& e) {
    EXPECT_EQ(e.kind(), BridgeInput::Case::invalid) << schema;
    EXPECT_EQ(e.caseName(), "invalid");
  }
}

TEST(AppleSchema, ObjectPropertiesSortedWithRequiredAndDescriptions) {
  // The input lists "b" before "a", and the result must have them sorted. Only "a" is required, so
  // "b" becomes optional. A missing description leaves its key out, as for "a".
  JSONValue s = convert(
      R"({"type":"object","description":"D","properties":{"b":{"type":"string","description":"bee"},)"
      R"("a":{"type":"integer"}},"required":["a"]})");
  EXPECT_EQ(
      s, parseJSON(
             R"({"kind":"object","name":"Result","description":"D","properties":[)"
             R"({"name":"a","optional":false,"schema":{"kind":"integer"}},)"
             R"({"name":"b","description":"bee","optional":true,"schema":{"kind":"string"}}]})"));
}

TEST(AppleSchema, NestedNamesArraysAndLeaves) {
  JSONValue s = convert(
      R"({"type":"object","properties":{"list":{"type":"array","minItems":1,"maxItems":3.0,)"
      R"("items":{"type":"object","properties":{"x":{"type":"number"},"y":{"type":"boolean"}}}},)"
      R"("mode":{"type":"string","enum":["fast","slow"]},"free":{"type":"string","enum":[]},)"
      R"("n":{"type":"integer","enum":[1,2]}},"required":"list"})");
  // The properties are sorted by name as free, list, mode and n, which gives the indices 0 to 3
  // used below. An empty enum leaves a plain string, and an enum on an integer is dropped without
  // an error.
  const JSONValue& props = s["properties"];
  ASSERT_EQ(props.size(), 4u);
  EXPECT_EQ(props[0]["name"].asString(), "free");
  EXPECT_EQ(props[0]["schema"], parseJSON(R"({"kind":"string"})"));
  EXPECT_EQ(props[1]["name"].asString(), "list");
  EXPECT_TRUE(props[1]["optional"].asBool());  // "required" that is not an array is ignored
  EXPECT_EQ(props[1]["schema"]["min"].asInt(), 1);
  EXPECT_EQ(props[1]["schema"]["max"].asInt(), 3);
  // The name of a nested object is built from the parent's name, the property and "Item": "Result"
  // and "list" give "Result_listItem".
  EXPECT_EQ(props[1]["schema"]["items"]["name"].asString(), "Result_listItem");
  EXPECT_EQ(props[1]["schema"]["items"]["properties"][0]["schema"]["kind"].asString(), "double");
  EXPECT_EQ(props[2]["schema"], parseJSON(R"({"kind":"string","anyOf":["fast","slow"]})"));
  EXPECT_EQ(props[3]["schema"], parseJSON(R"({"kind":"integer"})"));
}

TEST(AppleSchema, PropertyThatIsNotAnObjectDropsAllProperties) {
  // The bad value 5 for "b" also removes the valid "a". The schema still converts, to an object
  // without properties, and does not count as invalid.
  JSONValue s = convert(R"({"type":"object","properties":{"a":{"type":"string"},"b":5}})");
  EXPECT_EQ(s["properties"].size(), 0u);
}

TEST(AppleSchema, UnsupportedSchemasAreInvalid) {
  // These are an array without items, a missing type, an unsupported type, a type given as a list,
  // an unknown type inside a property and items given as a list. An error deep in the schema makes
  // the whole of it invalid.
  for (const char* schema :
       {R"({"type":"array"})", R"({})", R"({"type":"null"})", R"({"type":["string"]})",
        R"({"type":"object","properties":{"a":{"type":"tuple"}}})",
        R"({"type":"array","items":[{"type":"string"}]})"})
    expectInvalid(schema);
}

std::string nested(int depth) {
  std::string s = R"({"type":"string"})";
  // Each pass wraps the schema in one more array, so the result has `depth` arrays around one
  // string, or depth + 1 levels.
  for (int i = 0; i < depth; ++i) s = R"({"type":"array","items":)" + s + "}";
  return s;
}

TEST(AppleSchema, NestingIsBounded) {
  // kMaxDepth - 1 arrays and the string inside make kMaxDepth levels, the deepest schema accepted.
  // One more array is refused.
  EXPECT_NO_THROW(AppleSchema::dynamic(parseJSON(nested(AppleSchema::kMaxDepth - 1)), "R"));
  expectInvalid(nested(AppleSchema::kMaxDepth));
  // Deep nesting that the JSON reader still accepts ends as an invalid request, not a crash.
  ScriptedRun run = runScripted(
      R"({})", {userRequest("Hi", R"("schema":)" + nested(250)),
                userRequest("Hi", R"("tools":[{"name":"t","parameters":)" + nested(250) + "}]")});
  // Each request gives a single error line without metadata, whether the deep schema is the
  // reply's schema or a tool's parameters.
  ASSERT_EQ(run.lines().size(), 2u);
  EXPECT_EQ(run.line(0)["code"].asString(), "invalid-request");
  EXPECT_EQ(run.line(1)["code"].asString(), "invalid-request");
}

TEST(SchemaGuided, ReplyIsOneTextLineThenDone) {
  // The prompt count adds both parts: 10 for the entries and 7 for the schema give 17. Version
  // 27.0 is needed for the finish reasons, where 5 tokens of 50 end with "stop" and 50 of 50 with
  // "length".
  ScriptedRun run = runScripted(
      R"({"os_version":"27.0","token_count":{"entries":10,"schema":7},)"
      R"("turns":[{"content":{"answer":"yes"},"tokens":5},{"content":{"answer":"no"},"tokens":50}]})",
      {userRequest(
           "Q",
           R"("max_tokens":50,"schema":{"type":"object","properties":{"answer":{"type":"string"}}})"),
       userRequest("Q", R"("max_tokens":50,"schema":{"type":"object"})")});
  ASSERT_EQ(run.lines().size(), 6u);
  EXPECT_EQ(run.line(0)["sdk_prompt_tokens"].asInt(), 17);
  // The reply object travels as JSON text inside a JSON string, so its quotes are escaped once
  // more.
  EXPECT_EQ(run.lines()[1], R"({"event":"text","text":"{\"answer\":\"yes\"}"})");
  EXPECT_EQ(run.lines()[2], R"({"event":"done","finish_reason":"stop"})");
  EXPECT_EQ(run.lines()[5], R"({"event":"done","finish_reason":"length"})");
  auto responds = run.callsNamed("respond");
  ASSERT_EQ(responds.size(), 2u);
  EXPECT_TRUE(responds[0]["includeSchemaInPrompt"].asBool());
  EXPECT_EQ(responds[0]["schema"]["name"].asString(), "Result");
  EXPECT_EQ(responds[0]["prompt"].asString(), "Q");
  // A request with a schema goes through respond, which gives the reply in one piece, and must not
  // open a stream as well.
  EXPECT_TRUE(run.callsNamed("streamResponse").empty());
}

TEST(SchemaGuided, BlankReplyAndBadSchemaByVersion) {
  // The two spaces are sent as a JSON string with its quotes, so the reply does not count as empty
  // and ends with done.
  ScriptedRun blank = runScripted(R"({"turns":[{"content":"  "}]})",
                                  {userRequest("Q", R"("schema":{"type":"string"})")});
  ASSERT_EQ(blank.lines().size(), 3u);
  EXPECT_EQ(blank.lines()[1],
            R"({"event":"text","text":"\"  \""})");  // JSON text of a blank string is not blank
  // A null content also ends normally with "stop" and not with the empty-response error.
  ScriptedRun emptyText = runScripted(R"({"turns":[{"content":null}]})",
                                      {userRequest("Q", R"("schema":{"type":"string"})")});
  EXPECT_EQ(emptyText.lines().back(), R"({"event":"done","finish_reason":"stop"})");

  // On 26.4 the schema is converted for the budget, before the metadata line; before, after it.
  ScriptedRun counted =
      runScripted(R"({"os_version":"26.4"})", {userRequest("Q", R"("schema":{"type":"date"})")});
  ASSERT_EQ(counted.lines().size(), 1u);
  EXPECT_EQ(counted.line(0)["code"].asString(), "invalid-request");
  ScriptedRun older =
      runScripted(R"({"os_version":"26.1"})", {userRequest("Q", R"("schema":{"type":"date"})")});
  // The metadata is already out when the conversion fails, so the host gets two lines here against
  // one on 26.4. It must accept an error both as the first line and after the metadata.
  ASSERT_EQ(older.lines().size(), 2u);
  EXPECT_EQ(older.line(0)["event"].asString(), "metadata");
  EXPECT_EQ(older.line(1)["code"].asString(), "invalid-request");
}

}  // namespace
}  // namespace corlith::testing
