// The processor's inline, end-of-stream-only and list dialects, and its recovery seam.
#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "runtime/tools/tool_call_processor.h"
#include "tools/tool_stream_support.h"

namespace corlith {
namespace {

using Output = ToolCallProcessor::Output;
using Reason = RejectedToolCall::Reason;
using ScanOut = TextToolCallRecoveryScanner::Output;

using testing::streamOutputs;

// Joins only the response outputs, so tests using it do not depend on how the text was divided
// among them.
std::string texts(const std::vector<Output>& outputs) {
  std::string s;
  for (const auto& o : outputs)
    if (o.kind == Output::Kind::response) s += o.text;
  return s;
}

// Writes each call as its name plus its arguments in JSON, such as f{}, which leaves ids out of
// the comparison.
std::vector<std::string> calls(const std::vector<Output>& outputs) {
  std::vector<std::string> out;
  for (const auto& o : outputs)
    if (o.kind == Output::Kind::toolCall)
      out.push_back(o.toolCall->function.name +
                    writeJSON(JSONValue(o.toolCall->function.arguments)));
  return out;
}

// Writes each rejection as reason:preview, so a test pins both the cause and the text kept from
// the stream.
std::vector<std::string> rejections(const std::vector<Output>& outputs) {
  std::vector<std::string> out;
  for (const auto& o : outputs)
    if (o.kind == Output::Kind::rejectedToolCall)
      out.push_back(std::string(RejectedToolCall::rawValue(o.rejection->reason())) + ":" +
                    o.rejection->rawTextPreview());
  return out;
}

TEST(ToolCallProcessorDialects, InlineMarkerIsNeverShown) {
  ToolCallProcessor p(ToolCallFormat::llama3, std::nullopt);
  // The marker ends one chunk and the object opens the next, so the processor has to remember the
  // marker between chunks. This dialect takes the arguments from "parameters".
  auto out = streamOutputs(p, {"Calling <|python_tag|>", R"({"name": "f", "parameters": {}})"});
  EXPECT_EQ(texts(out), "Calling ");
  EXPECT_EQ(calls(out), (std::vector<std::string>{"f{}"}));
  EXPECT_TRUE(rejections(out).empty());

  // Without the marker, an object that shows no call intent is plain text.
  ToolCallProcessor q(ToolCallFormat::llama3, std::nullopt);
  auto plain = streamOutputs(q, {R"(Data: {"k": 1} end)"});
  EXPECT_EQ(texts(plain), R"(Data: {"k": 1} end)");
  EXPECT_TRUE(rejections(plain).empty());

  // The marker followed by an unfinished object at the end of the stream.
  ToolCallProcessor r(ToolCallFormat::llama3, std::nullopt);
  // The preview starts at the opening brace: the marker is left out of the rejection as well as
  // the visible text.
  auto cut = streamOutputs(r, {R"(<|python_tag|>{"name": "f", "parameters": {)"});
  EXPECT_EQ(rejections(cut),
            (std::vector<std::string>{R"(incomplete_output:{"name": "f", "parameters": {)"}));
}

TEST(ToolCallProcessorDialects, MistralIsHeldUntilTheEndOfTheStream) {
  ToolCallProcessor p(ToolCallFormat::mistral, std::nullopt);
  // Text before the first marker is released at once. From [TOOL_CALLS] on both chunks return
  // nothing, even though the call to f is already complete, and the results come only from
  // processEOSOutputs().
  EXPECT_EQ(p.processChunkOutputs("Sure. ").size(), 1u);
  EXPECT_TRUE(p.processChunkOutputs(R"([TOOL_CALLS]f[ARGS]{"a": 1})").empty());
  EXPECT_TRUE(p.processChunkOutputs(R"([TOOL_CALLS]g[ARGS]{"b": )").empty());
  auto out = p.processEOSOutputs();
  // The two calls are judged separately: f is accepted although g breaks off after "b": and is
  // rejected as incomplete.
  EXPECT_EQ(calls(out), (std::vector<std::string>{R"(f{"a":1})"}));
  EXPECT_EQ(rejections(out),
            (std::vector<std::string>{R"(incomplete_output:[TOOL_CALLS]g[ARGS]{"b": )"}));
  EXPECT_EQ(texts(out), "");

  ToolCallProcessor q(ToolCallFormat::mistral, std::nullopt);
  auto trailing = streamOutputs(q, {R"([TOOL_CALLS]f[ARGS]{"a": 1} and then prose)"});
  // Text behind a complete call is given back with its leading space instead of spoiling the call.
  EXPECT_EQ(texts(trailing), " and then prose");
}

TEST(ToolCallProcessorDialects, UnterminatedCallListAtTheEnd) {
  ToolCallProcessor p(ToolCallFormat::lfm2, std::nullopt);
  // The bracket inside 'x]' belongs to the string, so the list ends at the next one and " after"
  // is visible even without an end tag. The second list has no closing bracket and is rejected
  // along with its start tag. The visible pieces "Before ", " after" and " " join to "Before
  // after ".
  auto out = streamOutputs(
      p, {"Before <|tool_call_start|>[f(a='x]')] after", " <|tool_call_start|>[g(b=1"});
  EXPECT_EQ(texts(out), "Before  after ");
  EXPECT_EQ(calls(out), (std::vector<std::string>{R"(f{"a":"x]"})"}));
  EXPECT_EQ(rejections(out),
            (std::vector<std::string>{"incomplete_output:<|tool_call_start|>[g(b=1"}));
}

// Plays back a fixed list of outputs and recovery events.
class ScriptedScanner : public TextToolCallRecoveryScanner {
 public:
  std::vector<Output> script;
  std::vector<ToolCallRecoveryEvent> events;
  // Declining the pass-through hands the chunk to process(), where the script is played.
  bool consumeIfPassThrough(const std::string&) override { return false; }
  // The exchange leaves the script empty, so a second chunk would yield nothing instead of
  // repeating the outputs.
  std::vector<Output> process(const std::string&) override { return std::exchange(script, {}); }
  std::vector<Output> finish() override { return {}; }
  std::optional<ToolCall> recoverCompletePayload(const std::string&, bool) override {
    return std::nullopt;
  }
  std::vector<ToolCall> recoverEOSPayloads(const std::string&) override { return {}; }
  std::vector<ToolCallRecoveryEvent> takeEvents() override { return std::exchange(events, {}); }
};

// Builds a call without arguments together with the text it was found in: "a" gives
// [TOOL_CALLS]a[ARGS]{}.
ScanOut rescued(const std::string& name) {
  ScanOut o;
  o.kind = ScanOut::Kind::toolCall;
  o.call = ToolCall(ToolCall::Function(name, {}));
  o.text = "[TOOL_CALLS]" + name + "[ARGS]{}";
  return o;
}

TEST(ToolCallProcessorDialects, RescuedCallsKeepTheEventsOfAcceptedOnes) {
  // Only "a" and "c" are declared, so the processor has to turn the rescued call to "b" into a
  // rejection, even though the scanner offered it as a call.
  ToolSpecList declared;
  for (const char* n : {"a", "c"})
    declared.push_back(JSONObject{{"type", "function"}, {"function", JSONObject{{"name", n}}}});
  auto scanner = std::make_unique<ScriptedScanner>();
  ScanOut text{ScanOut::Kind::text, "hi ", {}, {}, {}};
  ScanOut guarded{ScanOut::Kind::protectedText, "`<tool_call>` ", {}, {}, {}};
  ScanOut refused{ScanOut::Kind::rejected, "<function=x>", {}, Reason::undeclaredTool, "x"};
  scanner->script = {text, rescued("a"), rescued("b"), rescued("c"), guarded, refused};
  auto event = [](const char* n) {
    return ToolCallRecoveryEvent{n,
                                 std::nullopt,
                                 ToolCallFormat::json,
                                 ToolCallRecoveryEvent::Dialect::mistral,
                                 ToolCallRecoveryEvent::Repair::alternateDialect,
                                 false};
  };
  // One event for each rescued call, in the same order. The one for "b" has to disappear along
  // with its call.
  scanner->events = {event("a"), event("b"), event("c")};
  // The script and events must be filled in before this line, because the move leaves the local
  // scanner pointer null.
  ToolCallProcessor p(ToolCallFormat::json, declared, {}, std::move(scanner));
  auto out = p.processChunkOutputs("ignored: the scanner decides");
  // Each scripted output gives exactly one result in its own place, with "b" becoming a rejection
  // at index 2.
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[0], Output::response("hi "));
  EXPECT_EQ(out[1].toolCall->function.name, "a");
  EXPECT_EQ(out[2].rejection->reason(), Reason::undeclaredTool);
  EXPECT_EQ(out[3].toolCall->function.name, "c");
  EXPECT_EQ(out[4], Output::response("`<tool_call>` "));  // protected text is not inspected
  EXPECT_EQ(out[5].rejection->toolName(), "x");
  // Counts "a" and "c" only, since a rescued call that is then refused is not a recovery.
  EXPECT_EQ(p.recoveredToolCallCount(), 2);
  auto kept = p.drainRecoveryEvents();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].toolName, "a");
  EXPECT_EQ(kept[1].toolName, "c");
  // Adds up both sources of refusal: "b", refused by the processor, and "x", which the scanner had
  // already rejected.
  EXPECT_EQ(p.rejectedToolCallCount(), 2);
}

}  // namespace
}  // namespace corlith
