/*
 * Checks how tool calls and usage turn into channel events, using hand-made input and no model. A
 * recording channel stands in for the receiver, and the tests read its events back as JSON. The
 * required-call test also compares what the diagnostic sink noted, because an output can be parsed
 * as a call and still emit no event. The allowed-tool test covers call ids and token arithmetic.
 */
#include <gtest/gtest.h>

#include "fm-executor/executor/allowed_tool_generation.h"
#include "fm-executor/executor/required_tool_call_event.h"
#include "fm-executor/guided/guided_diagnostics.h"
#include "platform/fm/custom_model/recording_channel.h"
#include "platform/json/json.h"

namespace corlith {
namespace {

TEST(RequiredToolCallEvent, OutputsAndWhatTheSinkRecords) {
  struct Case {
    std::string output;
    bool event;
    // Kept apart from event: an output with a usable name but missing or numeric arguments is
    // noted as parsed, yet sends nothing.
    std::optional<bool> parsed;
    std::optional<std::string> name;
    std::string arguments;  // the event's text
  };
  // Tags around the call are optional, and arguments may be an object or an array. The expected
  // text is compact and writes "/" as "\/", so it is compared with the writer's form, not with the
  // input's.
  const std::vector<Case> cases = {
      {"<tool_call>\n{\"name\": \"w\", \"arguments\": {\"city\": \"a/b\", \"n\": 2}}\n</tool_call>",
       true, true, "w", R"({"city":"a\/b","n":2})"},
      {"{\"name\": \"w\", \"arguments\": [1, 2]}", true, true, "w", "[1,2]"},
      {"{\"name\": 7, \"arguments\": {}}", false, false, std::nullopt, ""},
      {"not json", false, false, std::nullopt, ""},
      {"[\"name\"]", false, false, std::nullopt, ""},
      {"{\"name\": \"w\"}", false, true, "w", ""},  // parsed, but nothing to call with
      {"{\"name\": \"w\", \"arguments\": 3}", false, true, "w", ""},
      {"<tool_call>{\"name\": \"w\", \"argu", false, false, std::nullopt, ""},  // cut short
  };
  for (const Case& c : cases) {
    // A new sink, scope and channel for each case keep one case's records out of the next. The
    // scope has to stay alive across the emit call.
    auto sink = std::make_shared<GuidedGenerationDiagnosticSink>();
    GuidedGenerationDiagnosticSink::Scope scope(sink);
    fm::custom::RecordingChannel channel;
    EXPECT_EQ(emitRequiredToolCallEvent(c.output, "T", channel), c.event) << c.output;
    EXPECT_EQ(sink->parsedAsToolCall(), c.parsed) << c.output;
    EXPECT_EQ(sink->parsedName(), c.name) << c.output;
    // Fatal, since front() below needs an event to read.
    ASSERT_EQ(channel.events().size(), c.event ? 1u : 0u) << c.output;
    if (!c.event) continue;
    JSONValue line = channel.values().front();
    EXPECT_EQ(line["event"].asString(), "toolCalls");
    EXPECT_EQ(line["entryID"].asString(), "T");
    EXPECT_EQ(line["name"].asString(), *c.name);
    EXPECT_EQ(line["arguments"].asString(), c.arguments);
    // A UUID in text form has 36 characters: 32 hex digits and 4 hyphens. The id is random, so
    // only its length is compared.
    EXPECT_EQ(line["id"].asString().size(), 36u);
    EXPECT_EQ(line["tokenCount"].asInt(), 1);
  }
}

TEST(AllowedToolAnswer, CallIdsAndUsage) {
  fm::custom::RecordingChannel channel;
  // The first call brings its own id, which must come through unchanged; the second has none.
  emitAllowedToolCalls(
      {ToolCall({"f", JSONObject{{"path", "/x"}}}, "call_1"), ToolCall({"g", JSONObject{}})}, "T",
      channel);
  auto lines = channel.values();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["id"].asString(), "call_1");
  EXPECT_EQ(lines[0]["arguments"].asString(), R"({"path":"\/x"})");
  EXPECT_EQ(lines[1]["id"].asString().size(), 36u);  // no id of its own: a fresh UUID
  EXPECT_EQ(lines[1]["arguments"].asString(), "{}");

  AllowedToolGenerationResult result;
  // Deliberately larger than the 80 generated tokens set below, so that the cap on reasoning
  // tokens shows.
  result.reasoningTokenCount = 95;
  fm::custom::RecordingChannel none;
  emitAllowedUsage(result, "R", none);
  EXPECT_TRUE(none.events().empty());  // no completion record, no usage
  GenerateCompletionInfo info;
  info.promptTokenCount = 120;
  info.cachedPromptTokenCount = 30;
  info.generationTokenCount = 80;
  result.completionInfo = info;
  fm::custom::RecordingChannel usage;
  emitAllowedUsage(result, "R", usage);
  JSONValue line = usage.values().at(0);
  // The total adds the cached tokens to the prompt count: 120 + 30 = 150.
  EXPECT_EQ(line["input"]["totalTokenCount"].asInt(), 150);
  EXPECT_EQ(line["input"]["cachedTokenCount"].asInt(), 30);
  EXPECT_EQ(line["output"]["totalTokenCount"].asInt(), 80);
  // Reasoning is part of the output, so the 95 counted tokens are reported as 80, the output
  // total.
  EXPECT_EQ(line["output"]["reasoningTokenCount"].asInt(), 80);
}

}  // namespace
}  // namespace corlith
