// Tool-calling modes, tool specifications and the routing of an allowed-tools generation.
#include "fm-executor/tool_calling.h"

#include <gtest/gtest.h>

#include "platform/fm/custom_model/transcript_builder.h"
#include "platform/json/json.h"

namespace corlith {
namespace {

using B = fm::custom::TranscriptBuilder;
using Mode = fm::custom::GenerationOptions::ToolCallingMode;
using Event = AllowedToolOutputRouter::Event;

// Reduces the definitions to their names in the same order, so the comparison below checks both
// which tools were kept and how they are ordered.
std::vector<std::string> names(const std::vector<fm::custom::Transcript::ToolDefinition>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

TEST(ToolCallingMode, WhichToolsEachModeKeeps) {
  std::vector<fm::custom::Transcript::ToolDefinition> two = {B::tool("a", "", JSONValue::object()),
                                                             B::tool("b", "", JSONValue::object())};
  struct Case {
    Mode mode;
    std::vector<std::string> kept;
  };
  // Allowed and required keep both tools, disallowed drops both, and an unrecognised mode behaves
  // like allowed rather than losing tools.
  for (const Case& c : {Case{Mode::allowed(), {"a", "b"}}, Case{Mode::required(), {"a", "b"}},
                        Case{Mode::disallowed(), {}}, Case{Mode::other(), {"a", "b"}}}) {
    EXPECT_EQ(names(ToolCallingModeResolution::enabledToolDefinitions(c.mode, two)), c.kept)
        << int(c.mode.kind);
  }
  // An empty list is an error just where a call is demanded. Disallowed mode has no use for tools
  // and returns an empty list; required mode could never be satisfied, so it throws.
  EXPECT_TRUE(ToolCallingModeResolution::enabledToolDefinitions(Mode::disallowed(), {}).empty());
  try {
    ToolCallingModeResolution::enabledToolDefinitions(Mode::required(), {});
    FAIL() << "required mode without tools";
  } catch (const ToolCallingModeResolution::Error& e) {
    EXPECT_EQ(e.caseName(), "requiredToolsMissing");
  }
}

TEST(ToolSpecifications, BooleansStayBooleansAndNumbersStayNumbers) {
  JSONValue params = parseJSON(R"({"type":"object","additionalProperties":false,
    "properties":{"n":{"type":"integer","minimum":1}}})");
  ToolSpecList specs = ToolCallingConversions::makeToolSpecs({B::tool("count", "Counts.", params)});
  ASSERT_EQ(specs.size(), 1u);
  // Converted to a JSON value so that nested members can be looked up and compared with their
  // types.
  JSONValue toolSpec(specs[0]);
  EXPECT_EQ(toolSpec["type"], JSONValue("function"));
  EXPECT_EQ(toolSpec["function"]["name"], JSONValue("count"));
  EXPECT_EQ(toolSpec["function"]["description"], JSONValue("Counts."));
  // A conversion that loses the difference between booleans and numbers would turn this false into
  // 0, or the minimum of 1 below into true. Both are checked for that reason.
  EXPECT_EQ(toolSpec["function"]["parameters"]["additionalProperties"], JSONValue(false));
  EXPECT_EQ(toolSpec["function"]["parameters"]["properties"]["n"]["minimum"], JSONValue(1));
  EXPECT_TRUE(ToolCallingConversions::makeToolSpecs({}).empty());

  try {
    // One bad schema fails the whole list: the valid first tool is not returned on its own.
    ToolCallingConversions::makeToolSpecs(
        {B::tool("ok", "", params), B::tool("bad", "", JSONValue::array())});
    FAIL() << "took an array as a parameter schema";
  } catch (const ToolCallingConversions::ToolCallingConversionError& e) {
    EXPECT_EQ(e.caseName(), "invalidParameterSchema");
  }
}

// A tool with one string parameter, shared by the router tests below so that their calls name
// something the router knows.
ToolSpecList weatherTool() {
  return ToolCallingConversions::makeToolSpecs({B::tool(
      "weather", "", parseJSON(R"({"type":"object","properties":{"city":{"type":"string"}}})"))});
}

TEST(AllowedToolOutputRouter, PlainTextAndACompleteCallWithoutReasoning) {
  // The absent last argument means no reasoning is split off, which is also why reasoningEmitter()
  // is empty at the end.
  AllowedToolOutputRouter router(ToolCallFormat::json, weatherTool(), std::nullopt);
  std::vector<Event> events = router.process("Hello there. ");
  auto more =
      router.process(R"(<tool_call>{"name":"weather","arguments":{"city":"Oslo"}}</tool_call>)");
  // The output of every step is joined before checking. The router may hold text back until a
  // later process() or until finish(), so the test relies on the whole sequence and not on which
  // call delivered what.
  events.insert(events.end(), more.begin(), more.end());
  auto rest = router.finish();
  events.insert(events.end(), rest.begin(), rest.end());

  std::string text;
  std::vector<ToolCall> calls;
  for (const auto& e : events) {
    // With no reasoning configured and a well-formed call, another kind of event would be an
    // error. The assertion also keeps the loop from skipping such an event silently.
    ASSERT_TRUE(e.kind == Event::Kind::response || e.kind == Event::Kind::toolCall);
    if (e.kind == Event::Kind::response) text += e.text;
    if (e.kind == Event::Kind::toolCall) calls.push_back(*e.toolCall);
  }
  EXPECT_EQ(text, "Hello there. ");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].function.name, "weather");
  // The arguments arrive decoded, as members that compare equal to {"city": "Oslo"}, and the
  // markers around the call do not leak into the text.
  EXPECT_EQ(JSONValue(calls[0].function.arguments), JSONValue::object({{"city", "Oslo"}}));
  EXPECT_FALSE(router.reasoningEmitter());
}

TEST(AllowedToolOutputRouter, ReasoningComesApartFromTheAnswer) {
  ReasoningConfig think =
      ReasoningConfig::make("<think>", "</think>", ReasoningPromptStrategy::alwaysOn(), false);
  // The true in the pair starts the router inside the reasoning, as the next check confirms. That
  // is why the input below has a closing delimiter but no opening one.
  AllowedToolOutputRouter router(ToolCallFormat::json, weatherTool(), std::make_pair(think, true));
  EXPECT_TRUE(router.reasoningEmitter()->isInsideReasoning());
  std::vector<Event> events = router.process("Let me think.</th");  // ends inside a delimiter
  // Completes the delimiter begun in the previous chunk. The router has to hold back "</th" until
  // it knows what follows; had it passed it on, the reasoning would read "Let me think.</th".
  auto more = router.process("ink>Sunny.");
  events.insert(events.end(), more.begin(), more.end());
  auto rest = router.finish();
  events.insert(events.end(), rest.begin(), rest.end());

  std::string reasoning, answer;
  // Set at the first piece of answer. Joining the pieces into two strings loses their relative
  // order, so the flag checks it: no reasoning may follow the answer.
  bool answerSeen = false;
  for (const auto& e : events) {
    if (e.kind == Event::Kind::reasoning) {
      EXPECT_FALSE(answerSeen) << "reasoning after the answer";
      reasoning += e.text;
    } else if (e.kind == Event::Kind::response) {
      answerSeen = true;
      answer += e.text;
    }
  }
  EXPECT_EQ(reasoning, "Let me think.");
  EXPECT_EQ(answer, "Sunny.");
}

TEST(AllowedToolOutputRouter, AnUnterminatedCallIsReportedAtTheEnd) {
  AllowedToolOutputRouter router(ToolCallFormat::json, weatherTool(), std::nullopt);
  // The input stops in the middle of the arguments. While more could still come the router must
  // not report a call, so the failure can be decided just in finish().
  auto events = router.process(R"(<tool_call>{"name":"weather","arguments":{"city":)");
  for (const auto& e : events) EXPECT_NE(e.kind, Event::Kind::toolCall);
  auto rest = router.finish();
  // Exactly one event, checked before the vector is indexed: the fragment comes out as a rejection
  // and not as a call or as extra answer text.
  ASSERT_EQ(rest.size(), 1u);
  ASSERT_EQ(rest[0].kind, Event::Kind::rejectedToolCall);
  // The rejection is read after its kind has been asserted. The reason says that the output ended
  // too soon, which sets this case apart from other grounds for rejecting a call.
  EXPECT_EQ(rest[0].rejection->reason(), RejectedToolCall::Reason::incompleteOutput);
}

}  // namespace
}  // namespace corlith
