// Long and tricky model outputs in every text dialect, with and without declared tools: fed
// whole, one byte at a time and split in two at every marker, around it and through long
// values, they give the same visible text, calls and rejections, and every call the model
// wrote comes out as a call or a rejection.
#include <gtest/gtest.h>

#include "tools/tool_stream_support.h"

namespace corlith::tool_stream_chunking_test {
namespace {

using Strings = std::vector<std::string>;
using F = ToolCallFormat;

using Outcome = testing::StreamOutcome;

// Calls that the table expects to be delivered use only these two names, so the pass with a tool
// list and the pass without one can share their expected events; a name outside the list would be
// rejected in one pass only.
ToolSpecList declaredTools() { return testing::toolsNamed({"get_weather", "get_time"}); }

// Reduces the ordered outputs to the pair of events and text that the table expects. Without tools
// it passes nullopt rather than an empty list, because an empty list would declare no tool and get
// the calls rejected.
Outcome run(F format, bool withTools, const Strings& chunks) {
  // The last argument is false, so text is not listed among the events. A row therefore checks the
  // order of calls and rejections and the joined text separately, not where the text stood between
  // them.
  return testing::outcomeOf(
      testing::streamOutputs(
          format, withTools ? std::optional<ToolSpecList>(declaredTools()) : std::nullopt, chunks),
      false);
}

struct Case {
  std::string name;
  F format;
  std::string output;
  // Calls appear as "call:name{arguments}" and rejections as "reject:reason", in the order they
  // come out. An empty list demands that the output give no call and no rejection.
  Strings events;    // expected, with and without tools unless toolsOnly
  // The visible pieces joined, white space around a removed call included: "A ", a call, " B ",
  // another call and " C" give "A  B  C" with double spaces.
  std::string text;  // expected visible text
  // Set for a row whose expected events are checked only with declared tools; the test then skips
  // the pass without them.
  bool toolsOnly = false;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Failures then show the row's name rather than a dump of its contents, which can exceed 70,000
// characters.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The value alone passes 65,536 bytes, so a call that holds it is over the limit whatever markup
// surrounds it. The parentheses matter: braces would ask for a string made from a list of
// characters.
const std::string kBig(70'000, 'x');  // past the 64 KiB call limit

// Serves as both input and expected text in four rows (json, llama3, gemma and kimi). Its braces
// open a function body, a loop, a struct and an initialiser, and one pair stands in a string; none
// may be taken for a call, nor may a character be lost while a brace is being examined.
std::string code() {
  std::string s =
      "Here is C:\n```c\nint main(void) {\n  for (int i = 0; i < 3; ++i) { puts(\"{}\"); }\n"
      "  struct { int a; } s = {1};\n  return 0;\n}\n```\nDone.";
  return s;
}

// Builds one row per situation. The rows whose names end in overlong_then_good put a valid call
// after an oversized one: the first must give a single rejection and the second must still be
// read, which shows that discarding stops at the end of the oversized call.
std::vector<Case> cases() {
  // The members of a call without its braces, which the rows add around w and t. They use
  // "arguments", so the llama3 rows, which use "parameters", write theirs out.
  const std::string w = R"("name": "get_weather", "arguments": {"city": "Paris"})";
  const std::string t = R"("name": "get_time", "arguments": {})";
  // What stands between two calls is treated by dialect: json_two keeps the white space between
  // its frames as text, while mistral_space drops it and llama3_semicolon drops the "; ". In
  // glm4_two a frame with only a name is rejected, so glm4_long_end_near_miss gives get_time an
  // argument.
  std::vector<Case> c = {
      // JSON in <tool_call> tags
      {"json_two",
       F::json,
       "A <tool_call>{" + w + "}</tool_call>\n \n<tool_call>{" + t + "}</tool_call> B",
       {R"(call:get_weather{"city":"Paris"})", "call:get_time{}"},
       "A \n \n B"},
      {"json_overlong_then_good",
       F::json,
       "A <tool_call>{\"name\": \"get_weather\", \"arguments\": {\"city\": \"" + kBig +
           "\"}}</tool_call> B <tool_call>{" + t + "}</tool_call> C",
       {"reject:resource_limit_exceeded", "call:get_time{}"},
       "A  B  C"},
      {"json_code", F::json, code(), {}, code()},
      // Pythonic lists in LFM2 tags
      {"lfm2_list",
       F::lfm2,
       "Sure <|tool_call_start|>[get_weather(city='Paris'), get_time()]<|tool_call_end|> ok",
       {R"(call:get_weather{"city":"Paris"})", "call:get_time{}"},
       "Sure  ok"},
      {"lfm2_overlong_then_good",
       F::lfm2,
       "<|tool_call_start|>[get_weather(city='" + kBig +
           "')]<|tool_call_end|> mid <|tool_call_start|>[get_time()]<|tool_call_end|>",
       {"reject:resource_limit_exceeded", "call:get_time{}"},
       " mid "},
      // Llama 3: inline JSON, with or without <|python_tag|>
      {"llama3_semicolon",
       F::llama3,
       "{" + std::string(R"("name": "get_weather", "parameters": {"city": "Paris"})") + "}; {" +
           R"("name": "get_time", "parameters": {})" + "}",
       {R"(call:get_weather{"city":"Paris"})", "call:get_time{}"},
       ""},
      {"llama3_two_tags",
       F::llama3,
       "<|python_tag|>{" +
           std::string(R"("name": "get_weather", "parameters": {"city": "Paris"})") +
           "}<|python_tag|>{" + R"("name": "get_time", "parameters": {})" + "}",
       {R"(call:get_weather{"city":"Paris"})", "call:get_time{}"},
       ""},
      {"llama3_code", F::llama3, code(), {}, code()},
      {"llama3_prose_braces",
       F::llama3,
       "Sets {a, b} and {c} are small; {x: 1} too.",
       {},
       "Sets {a, b} and {c} are small; {x: 1} too."},
      {"llama3_overlong_then_good",
       F::llama3,
       "<|python_tag|>{\"name\": \"get_weather\", \"parameters\": {\"city\": \"" + kBig +
           "\"}} then <|python_tag|>{" + R"("name": "get_time", "parameters": {})" + "}",
       {"reject:resource_limit_exceeded", "call:get_time{}"},
       " then "},
      // Mistral
      {"mistral_space",
       F::mistral,
       "[TOOL_CALLS]get_weather[ARGS]{\"city\": \"Paris\"} \n [TOOL_CALLS]get_time[ARGS]{}",
       {R"(call:get_weather{"city":"Paris"})", "call:get_time{}"},
       ""},
      // XML function
      {"xml_malformed_then_prose",
       F::xmlFunction,
       "<tool_call>\n<function=get_weather>\n<parameter=city>Paris</function>\nThe weather is fine "
       "today.\n"
       "<tool_call>\n<function=get_time>\n</function>\n</tool_call> end",
       {"reject:malformed_syntax", "call:get_time{}"},
       "\nThe weather is fine today.\n end"},
      {"xml_two",
       F::xmlFunction,
       "<tool_call>\n<function=get_weather>\n<parameter=city>\nParis\n</parameter>\n</function>\n</"
       "tool_call>\n"
       "<tool_call>\n<function=get_time>\n</function>\n</tool_call>",
       {R"(call:get_weather{"city":"Paris"})", "call:get_time{}"},
       "\n"},
      // GLM-4 and Qwen 3.5
      {"glm4_two",
       F::glm4,
       "<tool_call>get_weather<arg_key>city</arg_key><arg_value>Paris</arg_value></tool_call> "
       "<tool_call>get_time</tool_call>",
       {R"(call:get_weather{"city":"Paris"})", "reject:malformed_syntax"},
       " "},
      {"qwen35_overlong_then_good",
       F::qwen35,
       "<tool_call>\n<function=get_weather>\n<parameter=city>\n" + kBig +
           "\n</parameter>\n</function>\n</tool_call> x "
           "<tool_call>\n<function=get_time>\n</function>\n</tool_call>",
       {"reject:resource_limit_exceeded", "call:get_time{}"},
       " x ",
       true},
      // Gemma dialects
      {"gemma4_two",
       F::gemma4,
       "<|tool_call>call:get_weather{city:<|\"|>Paris<|\"|>}<tool_call|> "
       "<|tool_call>call:get_time{}<tool_call|>",
       {R"(call:get_weather{"city":"Paris"})", "call:get_time{}"},
       " "},
      {"gemma_code", F::gemma, code(), {}, code()},
      // MiniMax M2 and Kimi K2
      {"minimax_overlong_then_good",
       F::minimaxM2,
       "<minimax:tool_call>\n<invoke name=\"get_weather\">\n<parameter name=\"city\">" + kBig +
           "</parameter>\n</invoke>\n</minimax:tool_call> y <minimax:tool_call>\n<invoke "
           "name=\"get_time\">\n</invoke>\n"
           "</minimax:tool_call>",
       {"reject:resource_limit_exceeded", "call:get_time{}"},
       " y "},
      {"kimi_code", F::kimiK2, code(), {}, code()},

      // A frame cut at the end of the stream: its whole calls come out and a cut one is rejected
      // (an lfm2 list whose "]" never came is one rejection).
      {"lfm2_list_at_eos",
       F::lfm2,
       "Sure <|tool_call_start|>[get_weather(city=\"Paris\"), get_time(zone=\"b\")]",
       {R"(call:get_weather{"city":"Paris"})", R"(call:get_time{"zone":"b"})"},
       "Sure "},
      {"lfm2_second_call_cut",
       F::lfm2,
       "Sure <|tool_call_start|>[get_weather(city=\"Paris\"), get_time(zone=\"U",
       {"reject:incomplete_output"},
       "Sure "},
      {"lfm2_two_lists_at_eos",
       F::lfm2,
       "<|tool_call_start|>[get_weather(city='Paris')]<|tool_call_end|> and "
       "<|tool_call_start|>[get_time(), "
       "get_weather(city='Rome')]",
       {R"(call:get_weather{"city":"Paris"})", "call:get_time{}",
        R"(call:get_weather{"city":"Rome"})"},
       " and "},
      {"kimi_second_call_cut",
       F::kimiK2,
       "Ok "
       "<|tool_calls_section_begin|><|tool_call_begin|>functions.get_weather:0<|tool_call_argument_"
       "begin|>"
       "{\"city\": "
       "\"Paris\"}<|tool_call_end|><|tool_call_begin|>functions.get_time:1<|tool_call_argument_"
       "begin|>"
       "{\"zone\": \"U",
       {R"(call:get_weather{"city":"Paris"})", "reject:incomplete_output"},
       "Ok "},
      {"kimi_two_calls_at_eos",
       F::kimiK2,
       "<|tool_calls_section_begin|><|tool_call_begin|>functions.get_weather:0<|tool_call_argument_"
       "begin|>"
       "{\"city\": "
       "\"Paris\"}<|tool_call_end|><|tool_call_begin|>functions.get_time:1<|tool_call_argument_"
       "begin|>"
       "{}<|tool_call_end|>",
       {R"(call:get_weather{"city":"Paris"})", "call:get_time{}"},
       ""},
      {"minimax_second_call_cut",
       F::minimaxM2,
       "Ok <minimax:tool_call>\n<invoke name=\"get_weather\">\n<parameter "
       "name=\"city\">Paris</parameter>\n</invoke>\n"
       "<invoke name=\"get_time\">\n<parameter name=\"zone\">UT",
       {R"(call:get_weather{"city":"Paris"})", "reject:incomplete_output"},
       "Ok "},
      {"minimax_two_calls_at_eos",
       F::minimaxM2,
       "<minimax:tool_call>\n<invoke name=\"get_weather\">\n<parameter "
       "name=\"city\">Paris</parameter>\n</invoke>\n"
       "<invoke name=\"get_time\">\n</invoke>\n",
       {R"(call:get_weather{"city":"Paris"})", "call:get_time{}"},
       ""},

      // Over the limit, whatever the chunking: a rejection, never text.
      {"llama3_bare_overlong",
       F::llama3,
       "Ok {\"name\": \"get_weather\", \"parameters\": {\"city\": \"" + kBig + "\"}} then {" +
           R"("name": "get_time", "parameters": {})" + "}",
       {"reject:resource_limit_exceeded", "call:get_time{}"},
       "Ok  then "},
      {"mistral_overlong_then_good",
       F::mistral,
       "Ok [TOOL_CALLS]get_weather[ARGS]{\"city\": \"" + kBig +
           "\"} then [TOOL_CALLS]get_time[ARGS]{}",
       {"reject:resource_limit_exceeded", "call:get_time{}"},
       "Ok  then "},

      // A long near miss of the start tag is held to its ">" and rejected; what follows reads on.
      {"json_long_near_miss",
       F::json,
       "A <tool_cal " + std::string(3000, 'x') + "> B <tool_call>{" + t +
           "}</tool_call> C <tool_cal " + std::string(100, 'y') + " <tool_call>{" + t +
           "}</tool_call>",
       {"reject:malformed_syntax", "call:get_time{}", "reject:malformed_syntax", "call:get_time{}"},
       "A  B  C "},
      {"glm4_long_end_near_miss",
       F::glm4,
       "A </tool_cal " + std::string(3000, 'x') +
           "] B <tool_call>get_time<arg_key>k</arg_key><arg_value>v"
           "</arg_value></tool_call>",
       {R"(call:get_time{"k":"v"})"},
       "A  B "},

      // Text held back after a malformed frame keeps its place.
      {"xml_malformed_then_tags",
       F::xmlFunction,
       "<tool_call>\n<function=get_weather>\nxx</tool_call>Text </p><Z and <b>x</b>.",
       {"reject:malformed_syntax"},
       "xxText </p><Z and <b>x</b>."},
      {"qwen35_malformed_then_tags",
       F::qwen35,
       "<tool_call>\n<function=get_weather>\nxx</tool_call>Text </p><Z and <b>x</b>.",
       {"reject:malformed_syntax"},
       "xxText </p><Z and <b>x</b>."},
      {"xml_bad_name_then_tags",
       F::xmlFunction,
       "<tool_call>\n<function=get weather>\n</function>\n</tool_call></p><Z end",
       {"reject:malformed_syntax"},
       "\n</function>\n</p><Z end"},

      // A parameter that never closes ends with its frame when a new frame opens after it.
      {"xml_unclosed_parameter",
       F::xmlFunction,
       "<tool_call>\n<function=get_weather>\n<parameter=city>\nParis\n</tool_call>\nThe weather.\n"
       "<tool_call>\n<function=get_time>\n<parameter=zone>\nUTC\n</parameter>\n</function>\n</"
       "tool_call> end",
       {"reject:malformed_syntax", R"(call:get_time{"zone":"UTC"})"},
       "\nThe weather.\n end"},
      {"qwen35_unclosed_parameter",
       F::qwen35,
       "<tool_call>\n<function=get_weather>\n<parameter=city>\nParis\n</tool_call>\nThe weather.\n"
       "<tool_call>\n<function=get_time>\n<parameter=zone>\nUTC\n</parameter>\n</function>\n</"
       "tool_call> end",
       {"reject:malformed_syntax", R"(call:get_time{"zone":"UTC"})"},
       "\nThe weather.\n end"},
  };
  // In the two rows above, the open city parameter doesn't swallow what follows: the first call is
  // rejected once, "The weather." between the frames stays visible, and get_time is still read.
  return c;
}

// Empty because the test takes its row from GetParam and needs no other shared state.
class ToolStreamChunking : public ::testing::TestWithParam<Case> {};

// The expected outcome comes from the table, not from the run with the whole output, so a mistake
// shared by all chunkings is found too.
TEST_P(ToolStreamChunking, WholeBytewiseAndEverySplitAgree) {
  const Case& c = GetParam();
  for (bool withTools : {false, true}) {
    if (c.toolsOnly && !withTools) continue;
    // The trace lasts until the end of this pass of the loop, so a failure inside the helper names
    // the pass it came from.
    SCOPED_TRACE(withTools ? "with tools" : "without tools");
    // The lambda holds c and withTools by reference, so it is usable only within this pass of the
    // loop. The helper chooses the chunks, and the lambda turns them into an outcome.
    testing::expectEveryChunkingGives(
        c.output, Outcome{c.events, c.text},
        [&](const Strings& chunks) { return run(c.format, withTools, chunks); });
  }
}

// The row names become the ends of the test names, such as
// Dialects/ToolStreamChunking.WholeBytewiseAndEverySplitAgree/json_two. They must be unique and
// use only letters, digits and underscores, or GoogleTest refuses to register them.
INSTANTIATE_TEST_SUITE_P(Dialects, ToolStreamChunking, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace corlith::tool_stream_chunking_test
