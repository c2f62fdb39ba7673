// Short model outputs that once lost a call or the answer's text, in every dialect concerned,
// with seven declared tools and with none: fed whole, one byte at a time and split in two at
// every byte, each gives its expected calls, rejections and visible text. Long outputs (past
// the call limit, many frames) run at a few chunk sizes only.
#include <gtest/gtest.h>

#include "tools/tool_stream_support.h"

namespace corlith::tool_stream_cases_test {
namespace {

using Strings = std::vector<std::string>;
using F = ToolCallFormat;

using Outcome = testing::StreamOutcome;

ToolSpecList sevenTools() {
  return testing::toolsNamed(
      {"search", "get_weather", "get_time", "read_file", "write_file", "run_code", "send_email"});
}

Outcome run(F format, bool withTools, const Strings& chunks) {
  return testing::outcomeOf(
      testing::streamOutputs(
          format, withTools ? std::optional<ToolSpecList>(sevenTools()) : std::nullopt, chunks),
      true);
}

Outcome whole(F format, bool withTools, const std::string& text) {
  return run(format, withTools, {text});
}

Strings pieces(const std::string& text, size_t size) {
  Strings out;
  for (size_t at = 0; at < text.size(); at += size) out.push_back(text.substr(at, size));
  return out;
}

struct Case {
  std::string name;
  F format;
  std::string output;
  Outcome expected;                     // with and without tools
  std::optional<Outcome> withoutTools;  // when it differs
  bool toolsOnly = false;               // another dialect's call: only recovery reads it
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::string kKimiCall0 =
    "<|tool_call_begin|>functions.search:0<|tool_call_argument_begin|>{\"query\":\"a\"}<|tool_call_"
    "end|>";
const std::string kKimiCall1 =
    "<|tool_call_begin|>functions.search:1<|tool_call_argument_begin|>{\"query\":\"b\"}<|tool_call_"
    "end|>";
const std::string kCallA = R"(call:search{"query":"a"})";
const std::string kCallB = R"(call:search{"query":"b"})";

std::vector<Case> cases() {
  return {
      // Text between two calls of one section is text; a marker inside a value is the value's.
      {"kimi_text_between_calls",
       F::kimiK2,
       "Go <|tool_calls_section_begin|>" + kKimiCall0 + "junk" + kKimiCall1 +
           "<|tool_calls_section_end|> ok",
       {{"text", kCallA, "text", kCallB, "text"}, "Go junk ok"}},
      {"kimi_text_between_calls_at_eos",
       F::kimiK2,
       "Go <|tool_calls_section_begin|>" + kKimiCall0 + "junk" + kKimiCall1,
       {{"text", kCallA, "text", kCallB}, "Go junk"}},
      {"kimi_end_marker_in_value",
       F::kimiK2,
       "<|tool_calls_section_begin|><|tool_call_begin|>functions.search:0<|tool_call_argument_"
       "begin|>"
       "{\"query\":\"x <|tool_call_end|> y\"}<|tool_call_end|><|tool_calls_section_end|>",
       {{R"(call:search{"query":"x <|tool_call_end|> y"})"}, ""}},
      {"kimi_section_end_in_value",
       F::kimiK2,
       "<|tool_calls_section_begin|><|tool_call_begin|>functions.search:0<|tool_call_argument_"
       "begin|>"
       "{\"query\":\"<|tool_calls_section_end|>\"}<|tool_call_end|><|tool_calls_section_end|> B",
       {{R"(call:search{"query":"<|tool_calls_section_end|>"})", "text"}, " B"}},
      {"kimi_bad_call_beside_good",
       F::kimiK2,
       "<|tool_calls_section_begin|><|tool_call_begin|>functions.search:0<|tool_call_argument_"
       "begin|>{\"query\":"
       "<|tool_call_end|>" +
           kKimiCall1 + "<|tool_calls_section_end|>",
       {{"reject:malformed_syntax", kCallB}, ""}},

      {"minimax_text_between_invokes",
       F::minimaxM2,
       "Go <minimax:tool_call>\n<invoke name=\"search\">\n<parameter "
       "name=\"query\">a</parameter>\n</invoke>\njunk\n"
       "<invoke name=>\n</invoke>\n<invoke name=\"search\">\n<parameter "
       "name=\"query\">b</parameter>\n</invoke>\n"
       "</minimax:tool_call> ok",
       {{"text", kCallA, "text", "reject:malformed_syntax", kCallB, "text"}, "Go \njunk\n ok"}},

      {"minimax_text_between_invokes_at_eos",
       F::minimaxM2,
       "Go <minimax:tool_call>\n<invoke name=\"search\">\n<parameter "
       "name=\"query\">a</parameter>\n</invoke>\njunk\n"
       "<invoke name=\"search\">\n<parameter name=\"query\">b",
       {{"text", kCallA, "text", "reject:incomplete_output"}, "Go \njunk\n"}},

      // A function tag in prose: one rejection, then the prose, at every chunking.
      {"function_tag_in_prose",
       F::json,
       "Use <function=search> to look things up. It is fast.",
       {{"text", "reject:malformed_syntax", "text"}, "Use to look things up. It is fast."},
       Outcome{{"text"}, "Use <function=search> to look things up. It is fast."}},

      // Mistral: a second marker after prose starts a second call; a doubled marker is one.
      {"mistral_second_call_after_prose",
       F::mistral,
       "[TOOL_CALLS]get_weather[ARGS]{\"city\": \"Paris\"} Middle. "
       "[TOOL_CALLS]search[ARGS]{\"query\": \"b\"}",
       {{R"(call:get_weather{"city":"Paris"})", "text", kCallB}, " Middle. "}},
      {"mistral_doubled_marker",
       F::mistral,
       "A [TOOL_CALLS][TOOL_CALLS]search[ARGS]{\"query\": \"b\"} C",
       {{"text", kCallB, "text"}, "A  C"}},

      // Another dialect's marker in prose is text when no call follows it; a real call after
      // it is delivered.
      {"json_mistral_marker_in_prose",
       F::json,
       "Use [TOOL_CALLS] in docs. <tool_call>{\"name\": \"search\", \"arguments\": {\"query\": "
       "\"a\"}}</tool_call> ok",
       {{"text", kCallA, "text"}, "Use [TOOL_CALLS] in docs.  ok"}},
      {"xml_gemma_marker_in_prose",
       F::xmlFunction,
       "Type <|tool_call> here. "
       "<tool_call>\n<function=search>\n<parameter=query>\na\n</parameter>\n</function>\n"
       "</tool_call> ok",
       {{"text", kCallA, "text"}, "Type <|tool_call> here.  ok"}},

      // A JSON frame with text after its object ends at its closing tag; the next frame reads.
      {"json_junk_after_object",
       F::json,
       "A <tool_call>{\"name\":\"search\",\"arguments\":{\"query\":\"a\"}} junk</tool_call> B "
       "<tool_call>{\"name\":\"search\",\"arguments\":{\"query\":\"b\"}}</tool_call> C",
       {{"text", "reject:malformed_syntax", "text", kCallB, "text"}, "A  B  C"}},

      {"gemma4_broken_frame_then_frame",
       F::gemma4,
       "A <tool_call>{\"name\":\"search\",\"arguments\":{\"query\":\"a\"}} junk "
       "<tool_call>{\"name\":\"search\",\"arguments\":{\"query\":\"b\"}}</tool_call> C",
       {{"text", "reject:malformed_syntax", kCallB, "text"}, "A  C"},
       std::nullopt,
       true},

      // Markers inside a string value are the string's text.
      {"llama3_tag_in_string",
       F::llama3,
       "<|python_tag|>{\"name\": \"run_code\", \"parameters\": {\"code\": "
       "\"print('<|python_tag|>')\"}} done",
       {{R"x(call:run_code{"code":"print('<|python_tag|>')"})x", "text"}, " done"}},
      {"llama3_tag_in_string_bare",
       F::llama3,
       "Ok {\"name\": \"run_code\", \"parameters\": {\"code\": \"<|python_tag|>\"}} done",
       {{"text", R"(call:run_code{"code":"<|python_tag|>"})", "text"}, "Ok  done"}},
      {"gemma4_end_in_string",
       F::gemma4,
       "<|tool_call>call:search{query:<|\"|>a<tool_call|>b<|\"|>}<tool_call|> ok",
       {{R"(call:search{"query":"a<tool_call|>b"})", "text"}, " ok"}},
      {"gemma_end_in_string",
       F::gemma,
       "<start_function_call>call:search{query:<escape>a<end_function_call>b<escape>}<end_function_"
       "call> ok",
       {{R"(call:search{"query":"a<end_function_call>b"})", "text"}, " ok"}},
      {"lfm2_end_in_string",
       F::lfm2,
       "<|tool_call_start|>[search(query='a<|tool_call_end|>b')]<|tool_call_end|> ok",
       {{R"(call:search{"query":"a<|tool_call_end|>b"})", "text"}, " ok"}},
      {"xml_function_close_in_value",
       F::xmlFunction,
       "<tool_call>\n<function=run_code>\n<parameter=code>\nprint(\"</function>\")\n</"
       "parameter>\n</function>\n"
       "</tool_call> ok",
       {{R"x(call:run_code{"code":"print(\"</function>\")"})x", "text"}, " ok"}},

      // A value left open at the end of the stream: the frame is rejected, the prose after it
      // shown.
      {"xml_open_value_at_eos",
       F::xmlFunction,
       "<tool_call>\n<function=search>\n<parameter=query>\nabc\n</tool_call>\nThanks, done.",
       {{"reject:malformed_syntax", "text"}, "\nThanks, done."}},
  };
}

class ToolStreamCases : public ::testing::TestWithParam<Case> {};

TEST_P(ToolStreamCases, WholeBytewiseAndEverySplitGiveTheExpected) {
  const Case& c = GetParam();
  for (bool withTools : {true, false}) {
    if (c.toolsOnly && !withTools) continue;
    SCOPED_TRACE(withTools ? "seven tools" : "no tools");
    const Outcome& expected = !withTools && c.withoutTools ? *c.withoutTools : c.expected;
    testing::expectEveryChunkingGives(c.output, expected, [&](const Strings& chunks) {
      return run(c.format, withTools, chunks);
    });
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, ToolStreamCases, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// Past the call limit, the rejection and the text shown do not depend on the chunking.
struct LongCase {
  std::string name;
  F format;
  std::string output;
};

std::string repeated(const std::string& unit, size_t times, const std::string& separator) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += (i ? separator : "") + unit;
  return out;
}

TEST(ToolStreamLong, OverflowGivesTheSameEventsAtEveryChunkSize) {
  const std::vector<LongCase> rows = {
      {"mistral_many_calls", F::mistral,
       repeated("[TOOL_CALLS]search[ARGS]{\"query\": \"a\"}", 10'000, " ; ")},
      {"glm4_values_with_start_tag", F::glm4,
       "<tool_call>search<arg_key>query</arg_key><arg_value>" + std::string(70'000, 'x') +
           "</arg_value></tool_call> " +
           repeated("<tool_call>search<arg_key>query</arg_key><arg_value>a <tool_call> "
                    "b</arg_value></tool_call>",
                    10'000, " ")},
  };
  for (const auto& row : rows) {
    for (bool withTools : {true, false}) {
      SCOPED_TRACE(row.name + (withTools ? " with tools" : " without tools"));
      Outcome all = whole(row.format, withTools, row.output);
      for (size_t size : {1, 16, 4096}) {
        Outcome chunked = run(row.format, withTools, pieces(row.output, size));
        EXPECT_EQ(chunked.events, all.events) << size << "-byte chunks";
        EXPECT_EQ(chunked.text, all.text) << size << "-byte chunks";
      }
      // No call markup is shown as text.
      EXPECT_EQ(all.text.find("[TOOL_CALLS]"), std::string::npos);
      EXPECT_EQ(all.text.find("[ARGS]"), std::string::npos);
      EXPECT_EQ(all.text.find("<arg_key>"), std::string::npos);
      EXPECT_EQ(all.text.find("<tool_call>"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace corlith::tool_stream_cases_test
