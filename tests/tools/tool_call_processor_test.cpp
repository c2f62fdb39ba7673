/*
 * Feeds model output to a ToolCallProcessor in chosen chunks and checks which text, calls and
 * rejections come out, and in what order. Most tests send their chunks through run, which builds a
 * fresh processor, and compare the flat strings that describe makes of the outputs. Tests about
 * limits and pending input call processChunkOutputs themselves, because there the result of a
 * single chunk matters. Within one processor the order of chunks counts: held text, the rejection
 * count and the ids already used carry over from chunk to chunk.
 */
#include "runtime/tools/tool_call_processor.h"

#include <gtest/gtest.h>

#include <regex>

#include "platform/json/json.h"
#include "tools/tool_stream_support.h"

namespace corlith {
namespace {

using Output = ToolCallProcessor::Output;
using Reason = RejectedToolCall::Reason;

ToolSpecList tools(std::initializer_list<const char*> names) {
  ToolSpecList list;
  for (const char* n : names)
    list.push_back(JSONObject{{"type", "function"},
                              {"function", JSONObject{{"name", n}, {"parameters", JSONObject{}}}}});
  return list;
}

// Runs chunks through the ordered operations, end of stream included.
using testing::streamOutputs;

// Leaving list out means that names are not checked at all, while an empty ToolSpecList declares
// no tool, so a call is rejected as undeclared.
std::vector<Output> run(const std::vector<std::string>& chunks,
                        std::optional<ToolSpecList> list = std::nullopt,
                        ToolCallFormat format = ToolCallFormat::json) {
  ToolCallProcessor p(format, std::move(list));
  return streamOutputs(p, chunks);
}

// A compact description: "text:...", "call:name(args)", "reject:reason".
std::vector<std::string> describe(const std::vector<Output>& outputs) {
  std::vector<std::string> out;
  for (const auto& o : outputs) {
    switch (o.kind) {
      case Output::Kind::response:
        // Text may be released in several pieces, so neighbours are joined and expectations don't
        // depend on the cuts: "a" then "b" gives one "text:ab". A call or rejection between them
        // ends the run. An entry's index can therefore differ from the output's index.
        if (!out.empty() && out.back().rfind("text:", 0) == 0)
          out.back() += o.text;  // merge adjacent text
        else
          out.push_back("text:" + o.text);
        break;
      case Output::Kind::toolCall:
        out.push_back("call:" + o.toolCall->function.name +
                      writeJSON(JSONValue(o.toolCall->function.arguments)));
        break;
      case Output::Kind::rejectedToolCall:
        out.push_back("reject:" + std::string(RejectedToolCall::rawValue(o.rejection->reason())));
        break;
    }
  }
  return out;
}

using Strings = std::vector<std::string>;

TEST(ToolCallProcessor, TaggedCallAcrossChunksKeepsOrder) {
  auto out =
      run({"Hello. ", "<tool_", R"(call>{"name":"f","arguments":{"a":1}}</tool_call>)", " Bye."});
  EXPECT_EQ(describe(out), (Strings{"text:Hello. ", R"(call:f{"a":1})", "text: Bye."}));
  // The payload has no id, so this one was made by the processor. The index counts raw outputs, so
  // it relies on "Hello. " having come out as a single piece.
  EXPECT_TRUE(out[1].toolCall->id.has_value());
}

TEST(ToolCallProcessor, NearMissStartTagIsRejectedAndNeverShown) {
  auto out = run({R"(<tool_calls>{"name":"f","arguments":{}})"});
  // The object after the refused marker is read as it would be in a chunk of its own.
  EXPECT_EQ(describe(out), (Strings{"reject:malformed_syntax", "call:f{}"}));
  EXPECT_EQ(describe(run({R"(<tool_calls>{"k":1} x)"})),
            (Strings{"reject:malformed_syntax", R"(text:{"k":1} x)"}));
  EXPECT_EQ(out[0].rejection->rawTextPreview(), "<tool_calls>");
  EXPECT_EQ(out[0].rejection->detail(), "The tool-call payload could not be parsed.");
}

TEST(ToolCallProcessor, FramesAndStrings) {
  EXPECT_EQ(
      describe(run(
          {R"(<tool_call>{"name":"a","arguments":{}}</tool_call><tool_call>{"name":"b","arguments":{}}</tool_call>)"})),
      (Strings{"call:a{}", "call:b{}"}));
  // A closing tag inside a JSON string belongs to the value; ending the frame there would cut the
  // argument after "x".
  EXPECT_EQ(describe(run(
                {R"(<tool_call>{"name":"a","arguments":{"s":"x</tool_call>y"}}</tool_call> ok)"})),
            (Strings{R"(call:a{"s":"x</tool_call>y"})", "text: ok"}));
}

TEST(ToolCallProcessor, OversizedTaggedCallIsQuarantined) {
  const std::string head = R"(<tool_call>{"name":"f","arguments":{"s":")";
  // The opening tag counts towards the limit, so the fill is 65536 minus the head's length and the
  // whole comes to exactly 64 KiB, the largest size still held.
  std::string exact = head + std::string(65536 - head.size(), 'x');
  {
    ToolCallProcessor p(ToolCallFormat::json, std::nullopt);
    EXPECT_TRUE(p.processChunkOutputs(exact).empty());
    EXPECT_EQ(p.rejectedToolCallCount(), 0);
    auto over = p.processChunkOutputs("x");
    ASSERT_EQ(describe(over), (Strings{"reject:resource_limit_exceeded"}));
    EXPECT_EQ(over[0].rejection->rawTextByteCount(), 65537u);
    EXPECT_TRUE(over[0].rejection->isPreviewTruncated());
    EXPECT_EQ(over[0].rejection->detail(),
              "The tool-call payload exceeded the parser's safety limit.");
    // The rest of its frame is withheld; what follows the frame is read as usual.
    EXPECT_TRUE(p.processChunkOutputs("xx\"}}</tool").empty());
    // The closing tag arrives in two parts, "</tool" and "_call>", so it has to be recognised
    // across chunks while the frame's content is being discarded.
    EXPECT_EQ(describe(p.processChunkOutputs("_call> visible")), (Strings{"text: visible"}));
    // The overlong call was already reported, so the end of the stream adds no second rejection
    // and the count stays at 1.
    EXPECT_TRUE(p.processEOSOutputs().empty());
    EXPECT_EQ(p.rejectedToolCallCount(), 1);
    EXPECT_EQ(describe(p.processChunkOutputs("later")), (Strings{"text:later"}));
  }
}

TEST(ToolCallProcessor, BareJSONCandidates) {
  {
    ToolCallProcessor p(ToolCallFormat::json, std::nullopt);
    EXPECT_TRUE(p.processChunkOutputs("{").empty());  // undecided
    EXPECT_EQ(describe(p.processChunkOutputs(R"("name":"f","arguments":{}} done)")),
              (Strings{"call:f{}", "text: done"}));
  }
  EXPECT_EQ(describe(run({"{a: 1} x"})), (Strings{"text:{a: 1} x"}));
  {
    ToolCallProcessor p(ToolCallFormat::json, std::nullopt);
    EXPECT_EQ(describe(p.processChunkOutputs("{a")), (Strings{"text:{a"}));  // released at once
  }
  // 32768 characters are still collected; one more gives up and releases the text.
  std::string open = R"({"k":")";
  // The opening characters count too, so exact is 32768 characters long. Unlike an overlong tagged
  // frame, this object has shown no sign of a call, and its text comes back whole rather than as a
  // rejection.
  std::string exact = open + std::string(32768 - open.size(), 'y');
  {
    ToolCallProcessor p(ToolCallFormat::json, std::nullopt);
    EXPECT_TRUE(p.processChunkOutputs(exact).empty());
    auto released = p.processChunkOutputs("y");
    EXPECT_EQ(describe(released), (Strings{"text:" + exact + "y"}));
  }
}

TEST(ToolCallProcessor, DeclaredNamesAndIds) {
  const std::string call = R"(<tool_call>{"name":"f","arguments":{},"id":"same"}</tool_call>)";
  EXPECT_EQ(describe(run({call}, ToolSpecList{})), (Strings{"reject:undeclared_tool"}));
  // Both chunks carry the id "same". The first call keeps it and the second gets a new one, so the
  // two ids stay distinct within the stream.
  auto out = run({call, call}, tools({"f"}));
  ASSERT_EQ(describe(out), (Strings{"call:f{}", "call:f{}"}));
  EXPECT_EQ(out[0].toolCall->id, "same");
  EXPECT_TRUE(std::regex_match(*out[1].toolCall->id, std::regex("call_[0-9a-f]{32}")));
  auto undeclared =
      run({R"(<tool_call>{"name":"g","arguments":{},"id":"c9"}</tool_call>)"}, tools({"f"}));
  ASSERT_EQ(undeclared.size(), 1u);
  EXPECT_EQ(undeclared[0].rejection->toolName(), "g");
  EXPECT_EQ(undeclared[0].rejection->callID(), "c9");
  EXPECT_EQ(undeclared[0].rejection->detail(),
            "The function was not present in the supplied tool definitions.");
  // Specifications without "function"/"name" declare nothing.
  EXPECT_EQ(describe(run({call}, ToolSpecList{JSONObject{{"name", "f"}}})),
            (Strings{"reject:undeclared_tool"}));
  // An empty id counts as no id and is replaced.
  auto emptyId = run({R"(<tool_call>{"name":"f","arguments":{},"id":""}</tool_call>)"});
  EXPECT_TRUE(std::regex_match(*emptyId[0].toolCall->id, std::regex("call_[0-9a-f]{32}")));
}

TEST(ToolCallProcessor, JSONIntentsClassifyRejections) {
  struct Case {
    std::string text;
    Strings expected;
    // What a rejection could still learn from the payload. The bare object with a string for
    // arguments keeps the name "f", while the tagged row with an array for arguments expects
    // neither field.
    std::optional<std::string> toolName, callID;
  };
  const Case cases[] = {
      {R"({"name":"f","arguments":"oops"})", {"reject:invalid_arguments"}, "f", std::nullopt},
      {R"({"arguments":{},"id":"q"})", {"reject:missing_tool_name"}, std::nullopt, "q"},
      {R"({"name":"f"} tail)", {R"(text:{"name":"f"} tail)"}, std::nullopt, std::nullopt},
      {R"(<tool_call>{"name": "f", "parameters": oops}</tool_call>)",
       {"reject:malformed_syntax"},
       std::nullopt,
       std::nullopt},
      {R"(<tool_call><function = >x</function></tool_call>)",
       {"reject:missing_tool_name"},
       std::nullopt,
       std::nullopt},
      {"<tool_call><function\t=\n\r>x</function></tool_call>",
       {"reject:missing_tool_name"},
       std::nullopt,
       std::nullopt},
      // Only white space may stand between the name's "=" and ">".
      {R"(<tool_call><function =x>x</function><function ></tool_call>)",
       {"reject:malformed_syntax"},
       std::nullopt,
       std::nullopt},
      {R"(<tool_call>{"name":"f","arguments":[1]}</tool_call>)",
       {"reject:invalid_arguments"},
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto out = run({c.text});
    EXPECT_EQ(describe(out), c.expected) << c.text;
    if (!out.empty() && out[0].rejection) {
      EXPECT_EQ(out[0].rejection->toolName(), c.toolName) << c.text;
      EXPECT_EQ(out[0].rejection->callID(), c.callID) << c.text;
      EXPECT_EQ(out[0].rejection->rawTextPreview(), c.text);
    }
  }
}

TEST(ToolCallProcessor, DrainedListsButCountsKeep) {
  ToolCallProcessor p(ToolCallFormat::json, ToolSpecList{});
  // The ordered call hands the rejection over in its return value, ignored here, so the lists are
  // empty afterwards. The count isn't reduced by that.
  p.processChunkOutputs(R"(<tool_call>{"name":"f","arguments":{}}</tool_call>)");
  EXPECT_TRUE(p.toolCalls().empty());
  EXPECT_TRUE(p.rejectedToolCalls().empty());
  EXPECT_EQ(p.rejectedToolCallCount(), 1);
  // Unordered use collects instead.
  ToolCallProcessor q(ToolCallFormat::json, std::nullopt);
  // processChunk returns only the visible text, "a" and "b" joined, and keeps the call in a list
  // until drainToolCalls takes it out.
  EXPECT_EQ(q.processChunk(R"(a<tool_call>{"name":"f","arguments":{}}</tool_call>b)"), "ab");
  EXPECT_EQ(q.drainToolCalls().size(), 1u);
  EXPECT_TRUE(q.toolCalls().empty());
}

TEST(ToolCallProcessor, EndOfStreamResidue) {
  EXPECT_EQ(describe(run({"x <tool_ca"})), (Strings{"text:x <tool_ca"}));
  // How much of the start tag was written decides the outcome: the eight characters "<tool_ca"
  // above are released as text, but the nine of "<tool_cal" are taken as a cut call and rejected.
  EXPECT_EQ(describe(run({"x <tool_cal"})), (Strings{"text:x ", "reject:incomplete_output"}));
  EXPECT_EQ(describe(run({R"(<tool_call>{"name":"f","argu)"})),
            (Strings{"reject:incomplete_output"}));
  // A near miss still waiting for its ">" is rejected when the output ends.
  EXPECT_EQ(describe(run({"a <tool_calls"})), (Strings{"text:a ", "reject:malformed_syntax"}));
  EXPECT_EQ(describe(run({R"(<tool_call>{"name":"f","arguments":{}} trailing junk</tool_call>)"})),
            (Strings{"reject:malformed_syntax"}));
  EXPECT_EQ(describe(run({R"(see {"k": 1)"})), (Strings{R"(text:see {"k": 1)"}));
  // Name and arguments have both been seen, so this open object is a cut call; the one above has
  // only "k" and goes back as text.
  EXPECT_EQ(describe(run({R"({"name":"f","arguments":{)"})), (Strings{"reject:incomplete_output"}));
  auto incomplete = run({R"(<tool_call>{"name":"f")"});
  EXPECT_EQ(incomplete[0].rejection->detail(),
            "Generation ended before the tool-call payload was complete.");
}

TEST(ToolCallProcessor, EveryUnparsedPieceAtEndOfStreamIsRejected) {
  // Text after a frame's object: the frame still ends at its closing tag, and the next reads.
  auto out = run(
      {R"(<tool_call>{"name":"a","arguments":{}} junk</tool_call><tool_call>{"name":"b","arguments":{}}</tool_call>)"});
  EXPECT_EQ(describe(out), (Strings{"reject:malformed_syntax", "call:b{}"}));
  EXPECT_EQ(out[0].rejection->rawTextPreview(),
            R"(<tool_call>{"name":"a","arguments":{}} junk</tool_call>)");
  // Frames that never close are all held at the end: the piece that does not read is rejected
  // beside the one that does.
  auto held =
      run({"<|tool_call>call:a{x:1<|tool_call>call:b{}"}, std::nullopt, ToolCallFormat::gemma4);
  // The call comes first although its text came second. Its frame lacks the closing marker too,
  // but call:b{} is complete in itself, whereas the braces of call:a never close.
  EXPECT_EQ(describe(held), (Strings{"call:b{}", "reject:incomplete_output"}));
  EXPECT_EQ(held[1].rejection->rawTextPreview(), "<|tool_call>call:a{x:1");
}

TEST(ToolCallProcessor, TaggedDialectFramesItsCallsAndRejectsWhatItCannotRead) {
  auto out =
      run({"Hi <|tool_call>call:f{a:1}<tool_call|> there"}, std::nullopt, ToolCallFormat::gemma4);
  EXPECT_EQ(describe(out), (Strings{"text:Hi ", R"(call:f{"a":"1"})", "text: there"}));
  auto refused =
      run({"Hi <|tool_call>no call here<tool_call|> there"}, std::nullopt, ToolCallFormat::gemma4);
  EXPECT_EQ(describe(refused), (Strings{"text:Hi ", "reject:malformed_syntax", "text: there"}));
}

}  // namespace
}  // namespace corlith

namespace corlith {
namespace {

TEST(ToolCallProcessor, ManyObjectsInOneChunkDoNotExhaustTheStack) {
  std::string many;
  // Each "{}" is a complete object that is not a call. If handling one led to a nested call for
  // the rest, the depth would grow to 16000.
  for (int i = 0; i < 16000; ++i) many += "{}";
  ToolCallProcessor p(ToolCallFormat::json, std::nullopt);
  auto out = streamOutputs(p, {many + " end"});
  std::string text;
  // The pieces are joined before comparing, so the check is that no character is lost or moved,
  // however many outputs the text was released in.
  for (const auto& o : out) text += o.text;
  EXPECT_EQ(text, many + " end");
}

}  // namespace
}  // namespace corlith
