/*
 * Pins the names, tags and defaults of the tool call formats and policies, then checks how a JSON
 * parser reads calls. Raw strings are compared by position with kAllToolCallFormats, and
 * createParser() supplies the parser whose tags are compared for each format. The last tests use
 * the tagged parser from jsonParser(): parse() yields one call or nothing, while parseEOS() yields
 * a list from the whole remaining text.
 */
#include "runtime/tools/tool_call_format.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "runtime/tools/parsers/json_tool_call_parser.h"
#include "runtime/tools/tool_call_parser.h"
#include "runtime/tools/tool_call_policy.h"

namespace corlith {
namespace {

TEST(ToolCallFormat, RawValuesRoundTripAndNearMissesAreNone) {
  // The order must match kAllToolCallFormats, because the loop pairs entries by index. Adding a
  // format means adding its string at the same position and raising both uses of 13.
  const char* raws[] = {"json",    "lfm2",   "xml_function", "qwen3_5",    "glm4",
                        "gemma",   "gemma4", "kimi_k2",      "minimax_m2", "tamrel",
                        "mistral", "llama3", "gpt_oss"};
  // ASSERT ends the test on a mismatch, which keeps the loop from indexing past a shorter list.
  ASSERT_EQ(kAllToolCallFormats.size(), 13u);
  for (size_t i = 0; i < 13; ++i) {
    EXPECT_EQ(rawValue(kAllToolCallFormats[i]), raws[i]);
    EXPECT_EQ(toolCallFormatFromRawValue(raws[i]), kAllToolCallFormats[i]);
    EXPECT_EQ(toolCallFormatFromJSON(toJSON(kAllToolCallFormats[i])), kAllToolCallFormats[i]);
  }
  // The lookup is exact: different case, surrounding spaces, a dot for an underscore, the
  // enumerator's own spelling and the empty string all fail.
  for (const char* miss : {"GPT_OSS", " json", "qwen3.5", "json ", "", "xmlFunction"})
    EXPECT_FALSE(toolCallFormatFromRawValue(miss).has_value()) << miss;
  EXPECT_EQ(writeJSON(toJSON(ToolCallFormat::xmlFunction)), "\"xml_function\"");
  try {
    toolCallFormatFromJSON(JSONValue("GPT_OSS"));
    // Reached only if nothing was thrown. Unlike the raw value lookup, which returns no value,
    // reading an unknown name from JSON must raise a JSONError.
    FAIL();
  } catch (const JSONError& e) {
    EXPECT_EQ(e.caseName(), "dataCorrupted");
  }
}

TEST(ToolCallFormat, ParsersCarryTheDialectTags) {
  struct Row {
    ToolCallFormat format;
    std::optional<std::string> start, end;
    bool bare;
  };
  // Absent tags are part of the contract: mistral has a start tag but no end tag, and llama3 has
  // neither and relies on bare JSON. The gptOSS row shares json's tags but does not support bare
  // JSON.
  const Row rows[] = {
      {ToolCallFormat::json, "<tool_call>", "</tool_call>", true},
      {ToolCallFormat::lfm2, "<|tool_call_start|>", "<|tool_call_end|>", false},
      {ToolCallFormat::xmlFunction, "<tool_call>", "</tool_call>", false},
      {ToolCallFormat::qwen35, "<tool_call>", "</tool_call>", false},
      {ToolCallFormat::glm4, "<tool_call>", "</tool_call>", false},
      {ToolCallFormat::gemma, "<start_function_call>", "<end_function_call>", false},
      {ToolCallFormat::gemma4, "<|tool_call>", "<tool_call|>", false},
      {ToolCallFormat::kimiK2, "<|tool_calls_section_begin|>", "<|tool_calls_section_end|>", false},
      {ToolCallFormat::minimaxM2, "<minimax:tool_call>", "</minimax:tool_call>", false},
      {ToolCallFormat::tamrel, "<tamrel:function_calls>", "</tamrel:function_calls>", false},
      {ToolCallFormat::mistral, "[TOOL_CALLS]", std::nullopt, false},
      {ToolCallFormat::llama3, std::nullopt, std::nullopt, true},
      {ToolCallFormat::gptOSS, "<tool_call>", "</tool_call>", false},
  };
  for (const auto& r : rows) {
    auto parser = createParser(r.format);
    EXPECT_EQ(parser->startTag(), r.start) << rawValue(r.format);
    EXPECT_EQ(parser->endTag(), r.end) << rawValue(r.format);
    EXPECT_EQ(parser->supportsBareJSON(), r.bare) << rawValue(r.format);
  }
  // The temporary returned by createParser() lives until the end of the full expression, so the
  // raw pointer must not be kept beyond this comparison.
  EXPECT_NE(dynamic_cast<JSONToolCallParser*>(createParser(ToolCallFormat::gptOSS).get()), nullptr);
}

TEST(ToolCallPolicy, RawValuesAndDefaults) {
  EXPECT_EQ(toolCallRecoveryPolicyFromRawValue("conservative"),
            ToolCallRecoveryPolicy::conservative);
  EXPECT_FALSE(toolCallRecoveryPolicyFromRawValue("Conservative").has_value());
  // Indexing pins the order of the policy lists as well as their contents.
  EXPECT_EQ(kAllToolCallValidationPolicies[0], ToolCallValidationPolicy::strict);
  EXPECT_EQ(kAllToolCallRecoveryPolicies[2], ToolCallRecoveryPolicy::permissive);
  ToolCallPolicy policy;
  EXPECT_EQ(policy.recovery, ToolCallRecoveryPolicy::conservative);
  EXPECT_EQ(policy.validation, ToolCallValidationPolicy::permissive);
  EXPECT_EQ(recoveryRepairFromRawValue("missing_outer_close"),
            ToolCallRecoveryEvent::Repair::missingOuterClose);
  EXPECT_EQ(recoveryDialectFromRawValue("declared_args"),
            ToolCallRecoveryEvent::Dialect::declaredArgs);
  ToolCallRecoveryEvent a{"f",
                          std::nullopt,
                          ToolCallFormat::json,
                          ToolCallRecoveryEvent::Dialect::mistral,
                          ToolCallRecoveryEvent::Repair::alternateDialect,
                          false};
  ToolCallRecoveryEvent b = a;
  // The two events differ in this field alone, so the comparison below fails if equality leaves it
  // out.
  b.wasIncompleteAtEOS = true;
  EXPECT_NE(a, b);
}

JSONToolCallParser jsonParser() { return JSONToolCallParser("<tool_call>", "</tool_call>", true); }

TEST(JSONToolCallParser, ReadsCallsInTheirForms) {
  const ToolCall paris(ToolCall::Function("get_weather", JSONObject{{"city", "Paris"}}));
  const std::string object = R"({"name": "get_weather", "arguments": {"city": "Paris"}})";
  auto p = jsonParser();
  // Tags, surrounding whitespace and prose before the start tag make no difference: all three
  // inputs give the same call.
  EXPECT_EQ(p.parse("<tool_call>" + object + "</tool_call>", std::nullopt), paris);
  EXPECT_EQ(p.parse(" \n" + object + "\n ", std::nullopt), paris);
  EXPECT_EQ(p.parse("Let me check.\n<tool_call>" + object + "</tool_call>", std::nullopt), paris);
  // Arguments may arrive as a string holding a JSON object, which is parsed once more: "{\"x\":
  // 1}" becomes x = 1. A string that does not parse, like "not json" below, refuses the call.
  EXPECT_EQ(p.parse(R"({"name":"f","arguments":"{\"x\": 1}"})", std::nullopt),
            ToolCall(ToolCall::Function("f", JSONObject{{"x", 1}})));
  // With an id on both levels the outer "c1" wins; the next check shows the inner "c2" used when
  // the outer one is absent.
  EXPECT_EQ(
      p.parse(R"({"type":"function","id":"c1","function":{"name":"f","arguments":{},"id":"c2"}})",
              std::nullopt)
          ->id,
      "c1");
  EXPECT_EQ(p.parse(R"({"type":"function","function":{"name":"f","arguments":{},"id":"c2"}})",
                    std::nullopt)
                ->id,
            "c2");
  // One extra pair of braces around the whole object is tolerated, but not with text after it, as
  // the last entry of the list below shows.
  EXPECT_EQ(p.parse(R"({{"name": "f", "arguments": {}}})", std::nullopt)->function.name, "f");
  // "arguments" is required and "parameters" does not replace it, the name must be a string, and
  // an array around the call is refused.
  for (const char* bad :
       {R"({"name":"f","arguments":"not json"})", R"({"name": "f"})",
        R"({"name": "f", "parameters": {}})", R"({"name": 3, "arguments": {}})",
        R"([{"name":"f","arguments":{}}])", R"({{"name": "f", "arguments": {}}} more)"})
    EXPECT_FALSE(p.parse(bad, std::nullopt).has_value()) << bad;
  // The same object parsed above is refused by a parser built without tags.
  JSONToolCallParser untagged(std::nullopt, std::nullopt, true);
  EXPECT_FALSE(untagged.parse(object, std::nullopt).has_value());
}

TEST(JSONToolCallParser, DefaultEndOfStreamSplitsAtStartTags) {
  auto p = jsonParser();
  // Each start tag begins a new piece, so two adjacent calls give two results in their original
  // order.
  auto calls = p.parseEOS(
      R"(<tool_call>{"name":"a","arguments":{}}</tool_call><tool_call>{"name":"b","arguments":{}}</tool_call>)",
      std::nullopt);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].function.name, "a");
  EXPECT_EQ(calls[1].function.name, "b");
  // No start tag: the whole text is one piece.
  EXPECT_EQ(p.parseEOS(R"({"name":"c","arguments":{}})", std::nullopt).size(), 1u);
}

}  // namespace
}  // namespace corlith
