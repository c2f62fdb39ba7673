// Every dialect through the tool-call processor: the same calls, rejections and visible text
// whether the output arrives whole, split in two at any character boundary, or one character
// at a time.
#include <gtest/gtest.h>

#include "dialect_test_support.h"
#include "platform/unicode/unicode.h"
#include "tools/tool_stream_support.h"

namespace corlith {
namespace {

using testing::weatherTools;
using Strings = std::vector<std::string>;

// What one run produced, sorted by kind. Order is kept within calls and within rejections, but not
// between the three fields, so a case cannot tell whether text came before or after a call: "Sure.
// ", a call and " ok" leave the text "Sure.  ok" with two spaces.
struct Outcome {
  // One entry per call in the form of testing::describe, such as get_time{}. Argument keys are
  // sorted there, so their order in the model output does not matter.
  Strings calls;
  // All response pieces joined. The number of pieces is dropped on purpose, since it may change
  // with the chunking.
  std::string text;
  // Reason and raw text preview joined by a colon, so both take part in the comparison.
  Strings rejections;
  // Compares every field, and a field added later joins in by itself.
  bool operator==(const Outcome&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Outcome.
// The brackets make leading and trailing spaces visible in a failure message.
void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "calls:";
  for (const auto& c : o.calls) *os << " [" << c << "]";
  *os << " text: [" << o.text << "] rejections:";
  for (const auto& r : o.rejections) *os << " [" << r << "]";
}

// Streams the chunks in order through testing::streamOutputs and folds what comes out into one
// Outcome. Two calls whose chunks join to the same string should return equal results, which is
// what the test below checks.
Outcome run(ToolCallFormat format, const std::optional<ToolSpecList>& tools,
            const Strings& chunks) {
  Outcome out;
  for (const auto& o : testing::streamOutputs(format, tools, chunks)) {
    // There is no default branch, so an output of a kind not listed here would add nothing to the
    // outcome.
    switch (o.kind) {
      case ToolCallProcessor::Output::Kind::response:
        out.text += o.text;
        break;
      case ToolCallProcessor::Output::Kind::toolCall: {
        // A copy, because the loop variable is const and the id has to be cleared. The kind must
        // guarantee that toolCall is set, as it is dereferenced unchecked.
        ToolCall c = *o.toolCall;
        // describe appends "#" and the id when there is one, so a fresh id left in place would
        // make the comparison with the expected strings fail.
        c.id.reset();  // the processor makes fresh ids
        out.calls.push_back(testing::describe(c));
        break;
      }
      case ToolCallProcessor::Output::Kind::rejectedToolCall:
        // Gives for example malformed_syntax:<tool_call>get_time</tool_call>.
        out.rejections.push_back(std::string(RejectedToolCall::rawValue(o.rejection->reason())) +
                                 ":" + o.rejection->rawTextPreview());
        break;
    }
  }
  return out;
}

// An aggregate filled by position in the list below, so changing the order of the fields means
// changing the cases too.
struct StreamCase {
  ToolCallFormat format;
  std::string output;
  // The one outcome that holds for all the chunkings of output.
  Outcome expected;
  // Comes last with a default so that cases can leave it out. When true, the run gets
  // weatherTools(), which declares days as an integer and knows only get_weather and get_time; the
  // qwen35 case calling "nope" is rejected with that list.
  bool withTools = false;
};

// Makes GoogleTest show the format and the raw output as the parameter of a failing case.
void PrintTo(const StreamCase& c, std::ostream* os) {
  *os << rawValue(c.format) << ": " << c.output;
}

class DialectStreaming : public ::testing::TestWithParam<StreamCase> {};

// An output of n characters, n at least 1, is run n + 1 times: once whole, n - 1 times split in
// two, and once character by character. Long outputs therefore get costly quickly.
TEST_P(DialectStreaming, EveryChunkingGivesTheSameOutcome) {
  const StreamCase& c = GetParam();
  std::optional<ToolSpecList> tools;
  // Without the flag tools stays nullopt, which is not the same as an empty list.
  if (c.withTools) tools = weatherTools();
  // ASSERT stops here when even the whole output gives a wrong result, as the splits would mostly
  // repeat the failure. The later checks use EXPECT, so every bad split is reported.
  ASSERT_EQ(run(c.format, tools, {c.output}), c.expected);
  // Used as byte offsets that start at 0 and end at the size of the output. The two bytes of the
  // "\xC3\xA3" in the first JSON case are thus never separated.
  std::vector<size_t> bounds = unicode::graphemeBoundaries(c.output);
  Strings single;
  // For "ab" the bounds are 0, 1, 2: the first pass stores "a" and tests "a" + "b", the second
  // only stores "b". Writing i + 1 on the left avoids the unsigned wraparound that size() - 1
  // would have on an empty vector.
  for (size_t i = 0; i + 1 < bounds.size(); ++i) {
    size_t at = bounds[i + 1];
    single.push_back(c.output.substr(bounds[i], at - bounds[i]));
    // The last bound is the end of the output, where a split would leave an empty second chunk.
    if (at < c.output.size()) {
      // Many splits fall inside a marker, such as "<|tool_c" and "all_start|>". The processor then
      // has to hold back the first part until it knows whether it is a marker or text.
      EXPECT_EQ(run(c.format, tools, {c.output.substr(0, at), c.output.substr(at)}), c.expected)
          << "split at " << at;
    }
  }
  EXPECT_EQ(run(c.format, tools, single), c.expected) << "one character at a time";
}

using F = ToolCallFormat;
// Encloses the string value in the gemma4 case, so that plain quotes and a comma can stand inside
// it. As a std::string it also lets the literals beside it be joined with +.
const std::string q4 = "<|\"|>";
// The expected calls are get_weather and get_time: the "functions." prefix and the ":0" and ":1"
// suffixes must not reach the name.
const std::string kimiCall =
    "<|tool_calls_section_begin|><|tool_call_begin|>functions.get_weather:0"
    "<|tool_call_argument_begin|>{\"city\": \"Paris\"}<|tool_call_end|>"
    "<|tool_call_begin|>functions.get_time:1<|tool_call_argument_begin|>{}<|tool_call_end|>"
    "<|tool_calls_section_end|>";

// The inner braces give calls, text and rejections in that order. Near misses expect the whole
// output back as text, even "<|python" cut off at the end of the stream. Truncated calls expect
// incomplete_output with the raw text from the opening marker on, except for llama3, where the
// preview starts after <|python_tag|>. An xmlFunction value may contain </tool_call> without
// ending the call. GoogleTest numbers the cases by position, so inserting one shifts the names of
// those after it.
INSTANTIATE_TEST_SUITE_P(
    Dialects, DialectStreaming,
    ::testing::Values(
        // JSON
        StreamCase{F::json,
                   "Checking.\n<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": "
                   "\"S\xC3\xA3o \\\"P\\\"\"}}\n</tool_call> Done.",
                   {{"get_weather{\"city\":\"S\xC3\xA3o \\\"P\\\"\"}"}, "Checking.\n Done.", {}}},
        StreamCase{F::json,
                   "<tool_call>{\"name\": \"a\", \"arguments\": {\"n\": {\"m\": "
                   "[1]}}}</tool_call><tool_call>{\"name\": \"b\", \"arguments\": {}}</tool_call>",
                   {{R"(a{"n":{"m":[1]}})", "b{}"}, "", {}}},
        StreamCase{
            F::json,
            "<tool_call>{\"name\": \"f\", \"arguments\": {\"x\": ",
            {{}, "", {"incomplete_output:<tool_call>{\"name\": \"f\", \"arguments\": {\"x\": "}}},
        StreamCase{
            F::json, "Use <tool> or {braces} freely.", {{}, "Use <tool> or {braces} freely.", {}}},
        // Pythonic
        StreamCase{
            F::lfm2,
            "Sure. <|tool_call_start|>[get_weather(city='Paris', days=3)]<|tool_call_end|> ok",
            {{R"(get_weather{"city":"Paris","days":3})"}, "Sure.  ok", {}}},
        StreamCase{F::lfm2,
                   "<|tool_call_start|>[a(s='x,y)'), b(n=None)",
                   {{}, "", {"incomplete_output:<|tool_call_start|>[a(s='x,y)'), b(n=None)"}}},
        StreamCase{F::lfm2, "A list: [1, 2] and f(x).", {{}, "A list: [1, 2] and f(x).", {}}},
        // Llama 3
        StreamCase{F::llama3,
                   "Calling {\"name\": \"get_weather\", \"parameters\": {\"city\": \"Paris\"}}",
                   {{R"(get_weather{"city":"Paris"})"}, "Calling ", {}}},
        StreamCase{F::llama3, "Data: {\"k\": 1} end", {{}, "Data: {\"k\": 1} end", {}}},
        StreamCase{
            F::llama3,
            "Sure <|python_tag|>{\"name\": \"get_weather\", \"parameters\": {\"city\": \"Paris\"}}",
            {{R"(get_weather{"city":"Paris"})"}, "Sure ", {}}},
        StreamCase{F::llama3, "Less <|than|> and <|python", {{}, "Less <|than|> and <|python", {}}},
        // Mistral
        StreamCase{F::mistral,
                   "[TOOL_CALLS]get_weather[ARGS]{\"city\": \"Paris\"}[TOOL_CALLS]get_time[ARGS]{}",
                   {{R"(get_weather{"city":"Paris"})", "get_time{}"}, "", {}}},
        StreamCase{F::mistral,
                   "Plain [brackets] and [TOOL] text.",
                   {{}, "Plain [brackets] and [TOOL] text.", {}}},
        StreamCase{F::mistral,
                   "[TOOL_CALLS]f[ARGS]{\"a\": ",
                   {{}, "", {"incomplete_output:[TOOL_CALLS]f[ARGS]{\"a\": "}}},
        // Kimi K2: two calls in one section
        StreamCase{F::kimiK2,
                   "Let me see. " + kimiCall + " Done",
                   {{R"(get_weather{"city":"Paris"})", "get_time{}"}, "Let me see.  Done", {}}},
        // GLM-4
        StreamCase{
            F::glm4,
            "<tool_call>get_weather\n<arg_key>city</arg_key>\n<arg_value>Paris</arg_value>\n</"
            "tool_call>after",
            {{R"(get_weather{"city":"Paris"})"}, "after", {}}},
        StreamCase{F::glm4,
                   "<tool_call>get_time</tool_call>",
                   {{}, "", {"malformed_syntax:<tool_call>get_time</tool_call>"}}},
        // MiniMax M2: two invokes in one block
        StreamCase{F::minimaxM2,
                   "<minimax:tool_call>\n<invoke name=\"get_weather\">\n<parameter "
                   "name=\"days\">\n2\n</parameter>\n</invoke>\n<invoke "
                   "name=\"get_time\">\n</invoke>\n</minimax:tool_call>",
                   {{R"(get_weather{"days":2})", "get_time{}"}, "", {}},
                   true},
        // XML function and Qwen 3.5
        StreamCase{F::xmlFunction,
                   "<tool_call>\n<function=get_weather>\n<parameter=city>\nS</tool_call>o\n</"
                   "parameter>\n</function>\n</tool_call> x",
                   {{R"(get_weather{"city":"S</tool_call>o"})"}, " x", {}}},
        StreamCase{F::xmlFunction,
                   "<tool_call>\n<function=f>\n<parameter=a>\n1",
                   {{}, "", {"incomplete_output:<tool_call>\n<function=f>\n<parameter=a>\n1"}}},
        StreamCase{F::qwen35,
                   "<tool_call>\n<function=get_weather>\n<parameter=days>\n3\n</parameter>\n</"
                   "function>\n</tool_call>",
                   {{R"(get_weather{"days":3})"}, "", {}},
                   true},
        StreamCase{F::qwen35,
                   "<tool_call>{\"name\": \"get_time\", \"arguments\": {}}</tool_call>",
                   {{"get_time{}"}, "", {}},
                   true},
        // Gemma
        StreamCase{F::gemma4,
                   "Sure <|tool_call>call:get_weather{city:" + q4 + "Paris, \"FR\"" + q4 +
                       ",days:3}<tool_call|> ok",
                   {{R"(get_weather{"city":"Paris, \"FR\"","days":3})"}, "Sure  ok", {}},
                   true},
        StreamCase{F::gemma,
                   "<start_function_call>call:f{s:<escape>a}b<escape>}<end_function_call>",
                   {{R"(f{"s":"a}b"})"}, "", {}}},
        StreamCase{F::gemma,
                   "<start_function_call>call:f{s:<escape>a",
                   {{}, "", {"incomplete_output:<start_function_call>call:f{s:<escape>a"}}},
        // Truncated calls at the end of the stream, and near misses that stay text.
        StreamCase{F::llama3,
                   "<|python_tag|>{\"name\": \"f\", \"parameters\": {",
                   {{}, "", {"incomplete_output:{\"name\": \"f\", \"parameters\": {"}}},
        StreamCase{
            F::kimiK2,
            "<|tool_calls_section_begin|><|tool_call_begin|>functions.f:0<|tool_call_argument_"
            "begin|>{\"a\"",
            {{},
             "",
             {"incomplete_output:<|tool_calls_section_begin|><|tool_call_begin|>functions.f:0<|"
              "tool_call_argument_begin|>{\"a\""}}},
        StreamCase{F::kimiK2, "A <|tool_call|> mention.", {{}, "A <|tool_call|> mention.", {}}},
        StreamCase{F::glm4,
                   "<tool_call>get_weather\n<arg_key>city</arg_key>\n<arg_value>Par",
                   {{},
                    "",
                    {"incomplete_output:<tool_call>get_weather\n<arg_key>city</"
                     "arg_key>\n<arg_value>Par"}}},
        StreamCase{
            F::glm4, "An <arg_key> outside a call.", {{}, "An <arg_key> outside a call.", {}}},
        StreamCase{F::minimaxM2,
                   "<minimax:tool_call>\n<invoke name=\"f\">\n<parameter name=\"a\">1",
                   {{},
                    "",
                    {"incomplete_output:<minimax:tool_call>\n<invoke name=\"f\">\n<parameter "
                     "name=\"a\">1"}}},
        StreamCase{F::minimaxM2,
                   "<minimax:tool> is not a call.",
                   {{}, "<minimax:tool> is not a call.", {}}},
        StreamCase{
            F::qwen35,
            "<tool_call>\n<function=get_weather>\n<parameter=city>\nPar",
            {{},
             "",
             {"incomplete_output:<tool_call>\n<function=get_weather>\n<parameter=city>\nPar"}},
            true},
        StreamCase{
            F::qwen35,
            "<tool_call>\n<function=nope>\n</function>\n</tool_call>",
            {{}, "", {"malformed_syntax:<tool_call>\n<function=nope>\n</function>\n</tool_call>"}},
            true},
        StreamCase{F::gemma4,
                   "Use <|tool> and call:f{a:1} as text.",
                   {{}, "Use <|tool> and call:f{a:1} as text.", {}}},
        StreamCase{
            F::tamrel,
            "<tamrel:function_calls>\n<tamrel:invoke name=\"get_weather\">",
            {{},
             "",
             {"incomplete_output:<tamrel:function_calls>\n<tamrel:invoke name=\"get_weather\">"}},
            true},
        StreamCase{
            F::tamrel, "The <tamrel:function> tag.", {{}, "The <tamrel:function> tag.", {}}, true},
        // tamrel
        StreamCase{
            F::tamrel,
            "<tamrel:function_calls>\n<tamrel:invoke name=\"get_weather\">\n<tamrel:parameter "
            "name=\"city\">Paris</tamrel:parameter>\n</tamrel:invoke>\n</tamrel:function_calls>",
            {{R"(get_weather{"city":"Paris"})"}, "", {}},
            true},
        StreamCase{F::tamrel,
                   "<tamrel:function_calls>\n<tamrel:invoke "
                   "name=\"get_weather\">\n</tamrel:invoke>\n</tamrel:function_calls>",
                   {{},
                    "",
                    {"malformed_syntax:<tamrel:function_calls>\n<tamrel:invoke "
                     "name=\"get_weather\">\n</tamrel:invoke>\n</tamrel:function_calls>"}},
                   true}));

}  // namespace
}  // namespace corlith
