// Each dialect parser on its own: model outputs to the calls parse and parseEOS read.
#include <gtest/gtest.h>

#include "dialect_test_support.h"
#include "runtime/tools/parsers/pythonic_tool_call_parser.h"
#include "runtime/tools/parsers/qwen_xml_payload_scanner.h"
#include "runtime/tools/parsers/tool_call_frame_scanner.h"

namespace corlith {
namespace {

using testing::describe;
using testing::toolsFrom;
using testing::weatherTools;
using Calls = std::vector<std::string>;

// One model output with both expected readings. parse answers with at most one call, parseEOS with
// a list, and an output can be refused by the first and still give calls in the second. The
// expected text is a name, the arguments as JSON with their keys in sorted order, and "#" with the
// id when the call has one.
struct Case {
  std::string text;
  std::string parse;  // describe(parse(text)), "none" for no call
  Calls eos;          // describe(parseEOS(text))
  // Whether the weather tools are handed over. The same text can then read differently, since a
  // declared type decides whether 3 is a number or a string, and some dialects refuse functions
  // that are not declared.
  bool withTools = false;
};

// Runs both ways of parsing over each row. One parser serves the whole table, so anything a row
// left behind in it would show up in the rows after it.
void runTable(ToolCallFormat format, const std::vector<Case>& cases) {
  auto parser = createParser(format);
  for (const auto& c : cases) {
    // Stays empty for rows without tools, which means that nothing is known about the functions,
    // not that none are allowed.
    std::optional<ToolSpecList> tools;
    if (c.withTools) tools = weatherTools();
    EXPECT_EQ(describe(parser->parse(c.text, tools)), c.parse)
        << rawValue(format) << ": " << c.text;
    EXPECT_EQ(describe(parser->parseEOS(c.text, tools)), c.eos)
        << rawValue(format) << ": " << c.text;
  }
}

TEST(JSONDialect, Table) {
  // The arguments must be an object, or a string that itself holds one: "{\"x\": 1}" is accepted
  // and "[1]" is not. The key has to be "arguments"; "parameters" is refused here. In the wrapped
  // form the outer id wins over the inner one. Doubled braces are accepted only when nothing
  // follows them. With two frames in the text parse gives no call, while the end-of-stream parse
  // returns both.
  runTable(
      ToolCallFormat::json,
      {
          {R"(<tool_call>{"name": "get_weather", "arguments": {"city": "Paris"}}</tool_call>)",
           R"(get_weather{"city":"Paris"})",
           {R"(get_weather{"city":"Paris"})"}},
          {" \n{\"name\": \"f\", \"arguments\": {\"q\": \"a \\\"b\\\"\\n\"}}\n ",
           R"(f{"q":"a \"b\"\n"})",
           {R"(f{"q":"a \"b\"\n"})"}},
          {"Let me check.\n<tool_call>{\"name\": \"f\", \"arguments\": {}}</tool_call>",
           "f{}",
           {"f{}"}},
          {R"({"name": "f", "arguments": "{\"x\": 1}"})", R"(f{"x":1})", {R"(f{"x":1})"}},
          {R"({"name": "f", "arguments": "[1]"})", "none", {}},
          {R"({"name": "f"})", "none", {}},
          {R"({"name": "f", "parameters": {}})", "none", {}},
          {R"({"name": 3, "arguments": {}})", "none", {}},
          {R"([{"name": "f", "arguments": {}}])", "none", {}},
          {R"({"type": "function", "id": "c1", "function": {"name": "f", "arguments": {}, "id": "c2"}})",
           "f{}#c1",
           {"f{}#c1"}},
          {R"({"type": "function", "function": {"name": "f", "arguments": {}, "id": "c2"}})",
           "f{}#c2",
           {"f{}#c2"}},
          {R"({{"name": "f", "arguments": {}}})", "f{}", {"f{}"}},
          {R"({{"name": "f", "arguments": {}}} more)", "none", {}},
          {R"(<tool_call>{"name": "a", "arguments": {"n": {"deep": [1, {"x": null}]}}}</tool_call><tool_call>{"name": "b", "arguments": {}}</tool_call>)",
           "none",
           {R"(a{"n":{"deep":[1,{"x":null}]}})", "b{}"}},
      });
}

TEST(PythonicDialect, Table) {
  // parse gives the first call of a list and parseEOS all of them. Commas and brackets inside
  // quotes do not split arguments, so t="c)d" stays whole. Positional arguments are dropped: f(1,
  // x=2) keeps x alone. A dotted name is cut to its last part, a blank before the bracket means no
  // call, and a list that is never closed yields nothing. Unquoted words such as Paris become
  // strings.
  runTable(
      ToolCallFormat::lfm2,
      {
          {"<|tool_call_start|>[get_weather(city='Paris', days=3)]<|tool_call_end|>",
           R"(get_weather{"city":"Paris","days":3})",
           {R"(get_weather{"city":"Paris","days":3})"}},
          {R"([a(x=1), b(y="s")])", R"(a{"x":1})", {R"(a{"x":1})", R"(b{"y":"s"})"}},
          {"a(x=1), b(y=2)", R"(a{"x":1})", {R"(a{"x":1})", R"(b{"y":2})"}},
          {"[a(x=1)", "none", {}},
          {"f(x=[1, 2], y={'k': None})",
           R"(f{"x":[1,2],"y":{"k":null}})",
           {R"(f{"x":[1,2],"y":{"k":null}})"}},
          {"f(1, x=2)", R"(f{"x":2})", {R"(f{"x":2})"}},
          {R"(f(s='a,b', t="c)d"))", R"(f{"s":"a,b","t":"c)d"})", {R"(f{"s":"a,b","t":"c)d"})"}},
          {R"(f(s='it\'s', n=None, ok=True, w=Paris))",
           R"(f{"n":null,"ok":true,"s":"it's","w":"Paris"})",
           {R"(f{"n":null,"ok":true,"s":"it's","w":"Paris"})"}},
          {"f(kwargs={'a': 1})", R"(f{"a":1})", {R"(f{"a":1})"}},
          {"tools.f(x=1)", R"(f{"x":1})", {R"(f{"x":1})"}},
          {"f (x=1)", "none", {}},
          {"just some prose.", "none", {}},
          {"<|tool_call_start|>[a()]<|tool_call_end|> text <|tool_call_start|>[b(), "
           "c()]<|tool_call_end|>",
           "a{}",
           {"a{}", "b{}", "c{}"}},
      });
  // Schema typing.
  runTable(ToolCallFormat::lfm2, {
                                     {"get_weather(flag=yes, days='4', city=42)",
                                      R"(get_weather{"city":"42","days":4,"flag":true})",
                                      {R"(get_weather{"city":"42","days":4,"flag":true})"},
                                      true},
                                     {"get_weather(kwargs={'a': 1})",
                                      R"(get_weather{"a":1})",
                                      {R"(get_weather{"a":1})"},
                                      true},
                                 });
  // Without a schema only literals get a type: true becomes a boolean but yes stays a string. In
  // the table before this one the declared type of flag turns the same word into true.
  runTable(ToolCallFormat::lfm2, {{"f(flag=yes)", R"(f{"flag":"yes"})", {R"(f{"flag":"yes"})"}},
                                  {"f(flag=true)", R"(f{"flag":true})", {R"(f{"flag":true})"}}});
  // A declared "kwargs" parameter is not a wrapper.
  auto tools = toolsFrom(
      R"([{"type": "function", "function": {"name": "f", "parameters": {"properties": {"kwargs": {"type": "object"}}}}}])");
  // The same text gave f{"a":1} without a schema. Here the declaration wins and the object stays
  // under its own name; unwrapping it would lose the argument the tool asks for.
  EXPECT_EQ(describe(createParser(ToolCallFormat::lfm2)->parse("f(kwargs={'a': 1})", tools)),
            R"(f{"kwargs":{"a":1}})");
}

TEST(Llama3Dialect, Table) {
  // "parameters" comes first and "arguments" is used when it is missing or null, so an empty but
  // present "parameters" object hides the other. Both may be missing, which gives a call without
  // arguments. An id that is not a string spoils the call. A JSON array yields calls only at the
  // end of the stream, whereas the bracketed Python form already gives its first call to parse.
  runTable(ToolCallFormat::llama3,
           {
               {R"({"name": "get_weather", "parameters": {"city": "Paris"}})",
                R"(get_weather{"city":"Paris"})",
                {R"(get_weather{"city":"Paris"})"}},
               {R"({"name": "f", "arguments": {"a": 1}})", R"(f{"a":1})", {R"(f{"a":1})"}},
               {R"({"name": "f", "parameters": {}, "arguments": {"a": 1}})", "f{}", {"f{}"}},
               {R"({"name": "f", "parameters": null, "arguments": {"a": 1}})",
                R"(f{"a":1})",
                {R"(f{"a":1})"}},
               {R"(Sure <|python_tag|>{"name": "f", "parameters": {"q": "x\ty"}})",
                R"(f{"q":"x\ty"})",
                {R"(f{"q":"x\ty"})"}},
               {R"({"id": "c9", "name": "f"})", "f{}#c9", {"f{}#c9"}},
               {R"({"id": 9, "name": "f"})", "none", {}},
               {R"([{"name": "a", "parameters": {}}, {"name": "b", "parameters": {"x": [1]}}])",
                "none",
                {"a{}", R"(b{"x":[1]})"}},
               {"[a(x=1), b(y=2)]", R"(a{"x":1})", {R"(a{"x":1})", R"(b{"y":2})"}},
               {"Nothing to call here.", "none", {}},
           });
}

TEST(MistralDialect, Table) {
  runTable(
      ToolCallFormat::mistral,
      {
          {R"([TOOL_CALLS]get_weather[ARGS]{"city": "Paris"})",
           R"(get_weather{"city":"Paris"})",
           {R"(get_weather{"city":"Paris"})"}},
          {R"([TOOL_CALLS]f[CALL_ID]abc123[ARGS]{})", "f{}#abc123", {"f{}#abc123"}},
          {R"([TOOL_CALLS]f[CALL_ID]   [ARGS]{})", "f{}", {"f{}"}},
          {R"(f[ARGS]{"a": {"b": "\u00e9"}})",
           "f{\"a\":{\"b\":\"\xC3\xA9\"}}",
           {"f{\"a\":{\"b\":\"\xC3\xA9\"}}"}},
          {R"([TOOL_CALLS]f[ARGS][1])", "none", {}},
          {"[TOOL_CALLS]f[ARGS]", "none", {}},
          {R"([TOOL_CALLS]a[ARGS]{"x": 1}[TOOL_CALLS]b[ARGS]{})", "none", {R"(a{"x":1})", "b{}"}},
          {R"([TOOL_CALLS][{"name": "f", "arguments": {}}])", "none", {}},
          {"[TOOL_CALLS][ARGS]{}", "none", {}},
      });
}

TEST(KimiK2Dialect, Table) {
  const std::string b = "<|tool_calls_section_begin|>", e = "<|tool_calls_section_end|>";
  // The argument marker divides each call into the function id before it and the JSON payload
  // after it.
  const std::string cb = "<|tool_call_begin|>", ce = "<|tool_call_end|>",
                    ab = "<|tool_call_argument_begin|>";
  // The function id is a dotted prefix, the name and a call index. The prefix may be missing, the
  // index may not. Only the part after the last colon is the index, so functions.a:b:2 names the
  // function a:b. An empty name or a payload that is no object, such as 3, refuses the call. The
  // section markers themselves are optional. The function id is not passed on as the call's id,
  // hence no "#" in the results.
  runTable(ToolCallFormat::kimiK2,
           {
               {b + cb + "functions.get_weather:0" + ab + R"({"city": "Paris"})" + ce + e,
                R"(get_weather{"city":"Paris"})",
                {R"(get_weather{"city":"Paris"})"}},
               {b + cb + "ns.tool:1" + ab + "{}" + ce + e, "tool{}", {"tool{}"}},
               {cb + "get_weather:0" + ab + "{}" + ce, "get_weather{}", {"get_weather{}"}},
               {b + cb + "functions.get_weather" + ab + "{}" + ce + e, "none", {}},
               {b + cb + "functions.:0" + ab + "{}" + ce + e, "none", {}},
               {b + cb + "functions.a:b:2" + ab + "{}" + ce + e, "a:b{}", {"a:b{}"}},
               {b + cb + "functions.f:0" + ab + "[1]" + ce + e, "none", {}},
               {b + cb + "functions.f:0" + ab + "3" + ce + e, "none", {}},
               // Several calls in one section: every one, in order.
               {b + cb + "functions.a:0" + ab + R"({"x": 1})" + ce + cb + "functions.b:1" + ab +
                    R"({"y": [2]})" + ce + e,
                R"(a{"x":1})",
                {R"(a{"x":1})", R"(b{"y":[2]})"}},
           });
}

TEST(GLM4Dialect, Table) {
  // Values are mostly kept as text: without tools 1 stays "1", while a value that is a JSON object
  // is decoded. With tools, 42 for days still comes back as "42", unlike in the LFM2 and MiniMax
  // tables, and [1] for city stays a string. A name without any key and value pair is not taken as
  // a call, and neither are pairs without a name. A value that is never closed is dropped and the
  // pairs before it are kept.
  runTable(
      ToolCallFormat::glm4,
      {
          {"<tool_call>get_weather\n<arg_key>city</arg_key>\n<arg_value>Paris</arg_value>\n</"
           "tool_call>",
           R"(get_weather{"city":"Paris"})",
           {R"(get_weather{"city":"Paris"})"}},
          {"<tool_call>get_weather<arg_key>days</arg_key><arg_value>42</arg_value></tool_call>",
           R"(get_weather{"days":"42"})",
           {R"(get_weather{"days":"42"})"},
           true},
          {"<tool_call>get_weather<arg_key>city</arg_key><arg_value>[1]</arg_value></tool_call>",
           R"(get_weather{"city":"[1]"})",
           {R"(get_weather{"city":"[1]"})"},
           true},
          {R"(<tool_call>f<arg_key>o</arg_key><arg_value>{"a": [1, "x"]}</arg_value><arg_key>w</arg_key><arg_value>Paris</arg_value></tool_call>)",
           R"(f{"o":{"a":[1,"x"]},"w":"Paris"})",
           {R"(f{"o":{"a":[1,"x"]},"w":"Paris"})"}},
          {"<tool_call>get_time</tool_call>", "none", {}},
          {"<tool_call>f<arg_key>a</arg_key><arg_value>1</arg_value><arg_key>b</"
           "arg_key><arg_value>2</tool_call>",
           R"(f{"a":"1"})",
           {R"(f{"a":"1"})"}},
          {"<tool_call><arg_key>a</arg_key><arg_value>1</arg_value></tool_call>", "none", {}},
          // Cut off at the end of the output: parse keeps the pairs read, the end-of-stream parse
          // refuses the call.
          {"<tool_call>f<arg_key>a</arg_key><arg_value>1</arg_value><arg_key>b</"
           "arg_key><arg_value>2",
           R"(f{"a":"1"})",
           {}},
      });
}

TEST(MiniMaxM2Dialect, Table) {
  const std::string b = "<minimax:tool_call>", e = "</minimax:tool_call>";
  // Names may stand in double quotes, single quotes or none. From a value the blank first line and
  // the blank last line are removed but inner indentation stays: " \n  two\nlines\n\t" gives "
  // two\nlines". 42 becomes a number only when the tools declare it so. An invoke that is not
  // closed, or a closer that comes before any invoke, gives no call.
  runTable(
      ToolCallFormat::minimaxM2,
      {
          {b + "<invoke name=\"get_weather\"><parameter name=\"city\">Paris</parameter></invoke>" +
               e,
           R"(get_weather{"city":"Paris"})",
           {R"(get_weather{"city":"Paris"})"}},
          {b + "<invoke name='get_weather'><parameter name='city'>Paris</parameter></invoke>" + e,
           R"(get_weather{"city":"Paris"})",
           {R"(get_weather{"city":"Paris"})"}},
          {b + "<invoke name= get_weather ><parameter name=city>Paris</parameter></invoke>" + e,
           R"(get_weather{"city":"Paris"})",
           {R"(get_weather{"city":"Paris"})"}},
          {b + "<invoke name=\"f\"><parameter name=\"v\"> \n  two\nlines\n\t</parameter></invoke>" +
               e,
           R"(f{"v":"  two\nlines"})",
           {R"(f{"v":"  two\nlines"})"}},
          {b + "<invoke name=\"get_weather\"><parameter name=\"days\">42</parameter></invoke>" + e,
           R"(get_weather{"days":42})",
           {R"(get_weather{"days":42})"},
           true},
          {b + "<invoke name=\"get_weather\"><parameter name=\"days\">42</parameter></invoke>" + e,
           R"(get_weather{"days":"42"})",
           {R"(get_weather{"days":"42"})"}},
          // Several invokes in one block: every one, in order.
          {b +
               "<invoke name=\"a\"></invoke>\n<invoke name=\"b\"><parameter "
               "name=\"x\">1</parameter></invoke>" +
               e,
           "a{}",
           {"a{}", R"(b{"x":"1"})"}},
          {b + "</invoke><invoke name=\"a\"></invoke>" + e, "none", {}},
          {b + "<invoke name=\"a\">" + e, "none", {}},
          {b + "no invoke" + e, "none", {}},
      });
}

TEST(QwenXMLPayloadScanner, ScanVerdicts) {
  using K = QwenXMLPayloadScanner::ScanResult::Kind;
  // The scanner must tell text that may still become valid from text that cannot: "<func" waits
  // for more, "<funx" is already malformed.
  struct Case {
    const char* text;
    // Accepts a payload whose function closer is missing, as happens when the output stops early.
    // The same text is complete with it and needs more without it.
    bool allowMissing;
    K kind;
    // How far the scanner got before the fault, compared for malformed rows only. A bad tag counts
    // as read: "<function=my tool>" gives all 18 characters. Stray text does not: after
    // "<function=f>\n" the scan stops at 13. For "a b" as parameter name it is 12 for the function
    // tag plus 15 for the parameter tag, 27.
    size_t consumed;
  } cases[] = {
      {"<function=get_time>\n</function>", false, K::complete, 0},
      {"<function=f>\n<parameter=x>1", false, K::needMore, 0},
      {"<function=f>\n<parameter=x>1</parameter>", false, K::needMore, 0},
      {"<function=f>\n<parameter=x>1</parameter>", true, K::complete, 0},
      {"<function=f>\n<parameter=x>1</parameter>\n</func", false, K::needMore, 0},
      {"<function=my tool>", false, K::malformed, 18},
      {"<function=>", false, K::malformed, 11},
      {" <function=f>", false, K::malformed, 0},
      {"<funx", false, K::malformed, 0},
      {"<func", false, K::needMore, 0},
      {"<function=f", false, K::needMore, 0},
      {"<function=f>\nstray\n</function>", false, K::malformed, 13},
      {"<function=f><parameter=a b>1</parameter></function>", false, K::malformed, 27},
  };
  for (const auto& c : cases) {
    auto r = QwenXMLPayloadScanner::scan(c.text, c.allowMissing);
    EXPECT_EQ(r.kind, c.kind) << c.text;
    if (c.kind == K::malformed) {
      EXPECT_EQ(r.consumed, c.consumed) << c.text;
    }
  }
  // A function closer, another tag and a quote inside a value are plain text, because the value
  // runs on to its own closing tag.
  auto r = QwenXMLPayloadScanner::scan(
      "<function=f>\n<parameter=a>\n</function> <x>\"\n</parameter>\n</function> tail", false);
  ASSERT_EQ(r.kind, K::complete);
  ASSERT_EQ(r.payload.parameters.size(), 1u);
  // The scanner returns the value raw, with the newlines next to the tags; parseCanonical removes
  // them, as the next test shows.
  EXPECT_EQ(r.payload.parameters[0].second, "\n</function> <x>\"\n");
  // The end lies behind the real function closer, so " tail" is not part of the payload and a
  // caller can see that something follows.
  EXPECT_EQ(
      r.payload.end,
      std::string_view("<function=f>\n<parameter=a>\n</function> <x>\"\n</parameter>\n</function>")
          .size());
}

TEST(QwenXMLPayloadScanner, FramesAndCanonicalCalls) {
  EXPECT_EQ(
      describe(QwenXMLPayloadScanner::parseCanonical(
          "<function=f>\n<parameter=count>\n3\n</parameter>\n</function>", std::nullopt, false)),
      R"(f{"count":"3"})");
  // The same payload as above, now with count declared as an integer: the string "3" becomes the
  // number 3.
  auto tools = toolsFrom(
      R"([{"type": "function", "function": {"name": "f", "parameters": {"properties": {"count": {"type": "integer"}}}}}])");
  EXPECT_EQ(describe(QwenXMLPayloadScanner::parseCanonical(
                "<function=f>\n<parameter=count>\n3\n</parameter>\n</function>", tools, false)),
            R"(f{"count":3})");
  // Anything after the function closer refuses the whole text, even though the function itself is
  // well formed.
  EXPECT_EQ(describe(QwenXMLPayloadScanner::parseCanonical("<function=f></function> x",
                                                           std::nullopt, false)),
            "none");
  // The frame must fill the text: a "b" after the closing tag means there is no single payload to
  // return.
  EXPECT_EQ(
      QwenXMLPayloadScanner::framedPayload("<tool_call>a</tool_call>b", std::string("<tool_call>"),
                                           std::string("</tool_call>")),
      std::nullopt);
  // White space is removed both around the frame and around the payload inside it.
  EXPECT_EQ(
      QwenXMLPayloadScanner::framedPayload(" <tool_call>\n a \n</tool_call> ",
                                           std::string("<tool_call>"), std::string("</tool_call>")),
      "a");
  EXPECT_EQ(QwenXMLPayloadScanner::functionOpen, "<function=");
}

TEST(ToolCallFrameScanner, EndsAtTheStructuralClosingTag) {
  const std::string json =
      R"(<tool_call>{"name": "f", "arguments": {"s": "</tool_call>"}}</tool_call>)";
  // The first closing tag stands inside a JSON string. Ending there would cut the payload in the
  // middle, so the scanner has to follow the strings and braces and find the second one.
  EXPECT_EQ(ToolCallFrameScanner::frameEnd(json), json.size());
  // The first 40 characters stop inside the arguments object. No value means that the frame is
  // still open and more text is needed.
  EXPECT_EQ(ToolCallFrameScanner::frameEnd(json.substr(0, 40)), std::nullopt);
  const std::string fn =
      "<tool_call>\n<function=f>\n<parameter=s>a</tool_call>b</parameter>\n</function>\n</"
      "tool_call>x";
  // The closer in the parameter's value is text again; the frame ends with the real one, and the x
  // after it is left over, hence one less than the size.
  EXPECT_EQ(ToolCallFrameScanner::frameEnd(fn), fn.size() - 1);
  // "<funct" can still grow into a function tag, so the kind of payload is not settled yet.
  EXPECT_EQ(ToolCallFrameScanner::frameEnd("<tool_call>\n<funct"), std::nullopt);
  // A function frame that cannot go on ends where it stopped, instead of waiting for ever.
  EXPECT_EQ(
      ToolCallFrameScanner::frameEnd("<tool_call>\n<function=f>\n</function> junk</tool_call>"),
      36u);
  // The parameter is never closed, but the function closer is followed by the frame's closer,
  // which settles that the value has ended. 12 + 13 + 13 + 1 characters lead up to the function
  // closer at 39; with its 11, a newline and the 12 of the frame closer the end is at 63.
  EXPECT_EQ(ToolCallFrameScanner::frameEnd(
                "<tool_call>\n<function=f>\n<parameter=a>1</function>\n</tool_call>"),
            std::optional<size_t>(63));
  // A function closer inside a value is its text while the frame may still close the value;
  // at the end of the stream the frame ends with it, and the prose after it is text.
  EXPECT_EQ(
      ToolCallFrameScanner::frameEnd("<tool_call>\n<function=f>\n<parameter=a>1</function> prose"),
      std::nullopt);
  // The same text as just before, now with no more to come: the frame ends behind the function
  // closer, 39 + 11 = 50, and " prose" stays outside.
  EXPECT_EQ(ToolCallFrameScanner::frameEndAtEndOfStream(
                "<tool_call>\n<function=f>\n<parameter=a>1</function> prose"),
            50u);
  // A new opening tag settles the question as well, without waiting for the end of the stream: the
  // first frame ends at 50 and the next one is left to be read by itself.
  EXPECT_EQ(ToolCallFrameScanner::frameEnd(
                "<tool_call>\n<function=f>\n<parameter=a>1</function> <tool_call>"),
            50u);
  // There is no function closer at all, so the frame's own closer ends it: 40 characters before it
  // and 12 for the tag make 52.
  EXPECT_EQ(ToolCallFrameScanner::frameEndAtEndOfStream(
                "<tool_call>\n<function=f>\n<parameter=a>1\n</tool_call> x"),
            52u);
  // Text after a JSON payload: the frame ends at its closing tag, or before a new frame.
  EXPECT_EQ(ToolCallFrameScanner::frameEnd(R"(<tool_call>{"a": 1} junk</tool_call> B)"), 36u);
  // 11 for the opening tag, 8 for the JSON and 6 for " junk " put the next opening tag at 25.
  // Searching on for a closing tag would swallow the second frame.
  EXPECT_EQ(ToolCallFrameScanner::frameEnd(R"(<tool_call>{"a": 1} junk <tool_call>{}</tool_call>)"),
            25u);
  // The tail may be a closing tag cut in two, so the scanner waits for the rest.
  EXPECT_EQ(ToolCallFrameScanner::frameEnd(R"(<tool_call>{"a": 1} junk </tool_ca)"), std::nullopt);
  // The function is complete here, but the frame's closer is cut off, and ending early would leave
  // the rest of that tag behind as text.
  EXPECT_EQ(ToolCallFrameScanner::frameEnd("<tool_call>\n<function=f>\n</function>\n</tool"),
            std::nullopt);
  // A payload that is neither JSON nor a function has no structure to follow, so the first closing
  // tag counts: 11 + 5 + 12 = 28.
  EXPECT_EQ(ToolCallFrameScanner::frameEnd("<tool_call>plain</tool_call>more</tool_call>"), 28u);
  // White space alone does not show which kind of payload will come.
  EXPECT_EQ(ToolCallFrameScanner::frameEnd("<tool_call>  "), std::nullopt);
  // The opening tag must be the very first thing in the text; finding it further on is up to the
  // caller.
  EXPECT_EQ(ToolCallFrameScanner::frameEnd("text<tool_call>"), std::nullopt);
}

TEST(ToolCallFrameScanner, GrowingFrameAnswersAsTheWholeTextDoes) {
  // Fed every prefix of a frame in turn, the growing scanner gives what a scan of that prefix
  // gives: JSON, function and plain payloads, a closing tag cut across two calls, white space
  // before the payload, a payload that begins like a function tag.
  const std::vector<std::string> frames = {
      R"(<tool_call>{"name": "f", "arguments": {"s": "</tool_call>"}}</tool_call> after)",
      "<tool_call>\n<function=f>\n<parameter=s>a</tool_call>b</parameter>\n</function>\n</"
      "tool_call>x",
      "<tool_call>get_weather<arg_key>city</arg_key><arg_value>a>b}c</arg_value></tool_call> "
      "more</tool_call>",
      "<tool_call>  \n <funny>x</funny></tool_call>",
      "<tool_call><func</tool_call>",
  };
  for (const auto& frame : frames) {
    // A step of 1 visits each prefix; 3 and 7 hand over several characters at once and cut the
    // tags at different places.
    for (size_t step : {1, 3, 7}) {
      // A new scanner for each run, because it carries what it learned from one prefix to the next
      // and those prefixes must belong to one growing text.
      ToolCallFrameScanner::Growing growing;
      // The length is capped at the frame's size so that the last step always reaches the whole
      // text, and for that reason the loop leaves through the break and has no condition of its
      // own. The 28 characters of the last frame with a step of 7 give 7, 14, 21 and 28.
      for (size_t n = std::min(step, frame.size());; n = std::min(n + step, frame.size())) {
        std::string_view prefix = std::string_view(frame).substr(0, n);
        // The plain scan starts from the beginning each time and keeps nothing, which makes it the
        // reference for the growing one.
        EXPECT_EQ(growing.frameEnd(prefix), ToolCallFrameScanner::frameEnd(prefix))
            << frame << " at " << n;
        if (n == frame.size()) break;
      }
    }
  }
}

TEST(XMLFunctionAndQwen35Dialects, Table) {
  // Each value stands on lines of its own; the newline after the opening tag and the one before
  // the closing tag belong to the layout and not to the value.
  const std::string call =
      "<tool_call>\n<function=get_weather>\n<parameter=city>\nParis\n</parameter>\n"
      "<parameter=days>\n3\n</parameter>\n</function>\n</tool_call>";
  // Holds characters that are special in XML or JSON, and a newline in the middle. All of them
  // must come through unchanged, since the format is read as tagged text without entities.
  const std::string other =
      "<tool_call>\n<function=search>\n<parameter=q>\na < b & "
      "\"c\"\ntwo\n</parameter>\n</function>\n</tool_call>";
  // A function that the given tools do not declare is still returned by this dialect, whereas the
  // Qwen 3.5 table below refuses it. Tools serve here to type the values: days is "3" without them
  // and 3 with them. A JSON payload is not accepted, and two frames are read only at the end of
  // the stream.
  runTable(ToolCallFormat::xmlFunction,
           {
               {call,
                R"(get_weather{"city":"Paris","days":"3"})",
                {R"(get_weather{"city":"Paris","days":"3"})"}},
               {call,
                R"(get_weather{"city":"Paris","days":3})",
                {R"(get_weather{"city":"Paris","days":3})"},
                true},
               {other,
                R"(search{"q":"a < b & \"c\"\ntwo"})",
                {R"(search{"q":"a < b & \"c\"\ntwo"})"},
                true},
               {"<tool_call>\n<function=get_time>\n</function>\n</tool_call>",
                "get_time{}",
                {"get_time{}"}},
               {R"(<tool_call>{"name": "f", "arguments": {}}</tool_call>)", "none", {}},
               {"<tool_call>\n<function=f>\n</function>\n</tool_call><tool_call>\n<function=g>\n</"
                "function>\n</tool_call>",
                "none",
                {"f{}", "g{}"}},
           });
  // Takes both payload forms, function tags and JSON. Once tools are given the name must be among
  // them: search is refused with the weather tools and accepted without any. Plain words in a
  // frame give no call.
  runTable(
      ToolCallFormat::qwen35,
      {
          {call,
           R"(get_weather{"city":"Paris","days":3})",
           {R"(get_weather{"city":"Paris","days":3})"},
           true},
          {other, "none", {}, true},
          {other, R"(search{"q":"a < b & \"c\"\ntwo"})", {R"(search{"q":"a < b & \"c\"\ntwo"})"}},
          {R"(<tool_call>{"name": "get_time", "arguments": {}}</tool_call>)",
           "get_time{}",
           {"get_time{}"},
           true},
          {R"(<tool_call>{"name": "nope", "arguments": {}}</tool_call>)", "none", {}, true},
          {"<tool_call>words</tool_call>", "none", {}},
      });
}

TEST(GemmaDialect, Table) {
  // This marker delimits strings in place of quotation marks, so commas, braces and ordinary
  // quotes between two of them are data.
  const std::string q = "<|\"|>";
  // A bare value at the top level stays text unless the tools give it a type, so days:3 is "3"
  // without them and 3 with them; inside a nested object numbers are decoded at once, as in
  // n:{a:1}. The frame tags are optional, but "call:", a name and the closing brace are not. A key
  // without a value is left out, and a trailing comma does no harm. With two frames parse already
  // returns the first.
  runTable(
      ToolCallFormat::gemma4,
      {
          {"<|tool_call>call:get_weather{city:" + q + "Paris" + q + ",days:3}<tool_call|>",
           R"(get_weather{"city":"Paris","days":"3"})",
           {R"(get_weather{"city":"Paris","days":"3"})"}},
          {"<|tool_call>call:get_weather{city:" + q + "Paris" + q + ",days:3}<tool_call|>",
           R"(get_weather{"city":"Paris","days":3})",
           {R"(get_weather{"city":"Paris","days":3})"},
           true},
          {"<|tool_call>call:f{s:" + q + "a, b: {c}" + q + ",n:{a:1,b:[1,2]}}<tool_call|>",
           R"(f{"n":{"a":1,"b":[1,2]},"s":"a, b: {c}"})",
           {R"(f{"n":{"a":1,"b":[1,2]},"s":"a, b: {c}"})"}},
          {"<|tool_call>call:get_weather{city:3,data:{k:" + q + "v, \"w\"" + q + "}}<tool_call|>",
           R"(get_weather{"city":"3","data":{"k":"v, \"w\""}})",
           {R"(get_weather{"city":"3","data":{"k":"v, \"w\""}})"},
           true},
          {"Before call:f{a:1} after", R"(f{"a":"1"})", {R"(f{"a":"1"})"}},
          // Spaces around the name and the keys are not part of them.
          {"<|tool_call>call: f {a:1, b:2,}<tool_call|>",
           R"(f{"a":"1","b":"2"})",
           {R"(f{"a":"1","b":"2"})"}},
          {"<|tool_call>call:f{a}<tool_call|>", "f{}", {"f{}"}},
          {"<|tool_call>call:{a:1}<tool_call|>", "none", {}},
          {"<|tool_call>f{a:1}<tool_call|>", "none", {}},
          {"<|tool_call>call:f{a:1<tool_call|>", "none", {}},
          {"<|tool_call>call:a{}<tool_call|><|tool_call>call:b{x:" + q + "y" + q + "}<tool_call|>",
           "a{}",
           {"a{}", R"(b{"x":"y"})"}},
      });
  // The same call grammar with other frame tags and with <escape> as the string marker; the comma
  // in "x,y" must not split the argument.
  runTable(ToolCallFormat::gemma,
           {
               {"<start_function_call>call:f{s:<escape>x,y<escape>}<end_function_call>",
                R"(f{"s":"x,y"})",
                {R"(f{"s":"x,y"})"}},
           });
}

TEST(TamrelDialect, Table) {
  // Puts newlines between the tags, which also shows that white space there is accepted while
  // other text, as in the row with "stray", is not.
  auto block = [](const std::string& invokeBody, const std::string& name = "get_weather") {
    return "<tamrel:function_calls>\n<tamrel:invoke name=\"" + name + "\">\n" + invokeBody +
           "</tamrel:invoke>\n</tamrel:function_calls>";
  };
  // The value goes in untouched, so a case can test blanks and newlines around it.
  auto param = [](const std::string& name, const std::string& value) {
    return "<tamrel:parameter name=\"" + name + "\">" + value + "</tamrel:parameter>\n";
  };
  const std::string paris = block(param("city", "Paris"));
  // The strictest of the dialects: it needs the tools and checks the call against them. An
  // undeclared function, a missing city, a repeated parameter or "abc" for an integer refuses the
  // whole call and not just that argument. Blanks stay in a string but are ignored around a
  // number. The name must be quoted and is not confused with data-name. Two invokes in one block
  // are refused, while two blocks, or text before a block, are read at the end of the stream.
  runTable(
      ToolCallFormat::tamrel,
      {
          {paris, R"(get_weather{"city":"Paris"})", {R"(get_weather{"city":"Paris"})"}, true},
          {paris, "none", {}, false},
          {block(param("city", "Paris"), "unknown"), "none", {}, true},
          {block(param("days", "2")), "none", {}, true},
          {block(param("city", "Paris") + param("city", "Rome")), "none", {}, true},
          {block(param("city", " Paris ") + param("days", "\n42\n")),
           R"(get_weather{"city":" Paris ","days":42})",
           {R"(get_weather{"city":" Paris ","days":42})"},
           true},
          {block(param("city", "Paris") + param("days", "abc")), "none", {}, true},
          {block(param("city", "Paris") + param("extra", R"({"a": [1]})")),
           R"(get_weather{"city":"Paris","extra":{"a":[1]}})",
           {R"(get_weather{"city":"Paris","extra":{"a":[1]}})"},
           true},
          {block(param("city", "Paris") + param("extra", "text")),
           R"(get_weather{"city":"Paris","extra":"text"})",
           {R"(get_weather{"city":"Paris","extra":"text"})"},
           true},
          {"<tamrel:function_calls><tamrel:invoke "
           "name='get_time'></tamrel:invoke></tamrel:function_calls>",
           "get_time{}",
           {"get_time{}"},
           true},
          {"<tamrel:function_calls><tamrel:invoke "
           "name=get_time></tamrel:invoke></tamrel:function_calls>",
           "none",
           {},
           true},
          {"<tamrel:function_calls><tamrel:invoke data-name=\"x\" "
           "name=\"get_time\"></tamrel:invoke></tamrel:function_calls>",
           "get_time{}",
           {"get_time{}"},
           true},
          {"<tamrel:function_calls><tamrel:invokes "
           "name=\"get_time\"></tamrel:invoke></tamrel:function_calls>",
           "none",
           {},
           true},
          {"<tamrel:function_calls><tamrel:invoke name=\"get_time\"></tamrel:invoke><tamrel:invoke "
           "name=\"get_time\"></tamrel:invoke></tamrel:function_calls>",
           "none",
           {},
           true},
          {"x" + paris, "none", {R"(get_weather{"city":"Paris"})"}, true},
          {paris + " and " + block(param("city", "Rome")),
           "none",
           {R"(get_weather{"city":"Paris"})", R"(get_weather{"city":"Rome"})"},
           true},
          {block(param("city", "Paris") + "stray\n"), "none", {}, true},
      });
  // Refused extras, nullable strings, schemas without types.
  auto tools = toolsFrom(R"([{"type": "function", "function": {"name": "f", "parameters": {
      "properties": {"s": {"type": ["string", "null"]}, "any": {"description": "x"}},
      "additionalProperties": false}}}])");
  auto parser = createParser(ToolCallFormat::tamrel);
  // Wraps the parameters in a call to f, so the checks below differ only in the parameter they
  // send.
  auto one = [&](const std::string& body) {
    return describe(parser->parse(block(body, "f"), tools));
  };
  // s may be a string or null, and the Python word None is read as null, not as a four-letter
  // string.
  EXPECT_EQ(one(param("s", "None")), R"(f{"s":null})");
  // Text that does not stand for null falls back to the string type, with its blanks kept.
  EXPECT_EQ(one(param("s", " a word ")), R"(f{"s":" a word "})");
  // A parameter declared without a type keeps its exact text, even though [1] would be valid JSON;
  // the undeclared "extra" in the table above was decoded.
  EXPECT_EQ(one(param("any", " [1] ")), R"(f{"any":" [1] "})");
  // With additionalProperties set to false an unknown parameter refuses the call, where the
  // weather tool lets one through.
  EXPECT_EQ(one(param("x", "1")), "none");
}

}  // namespace
}  // namespace corlith
