/*
 * Tests the decoding of Velmora token streams at two levels. The parser tests push ids one at a
 * time and compare the steps that come back, including the one finish() may add. The adapter tests
 * encode whole turns, run them through a decoder and compare the summarised events, so they also
 * cover tool-call parsing, stop strings and text held back between tokens. The last test goes
 * through the factory and checks stop tokens and the reasoning flag as a frame opens and closes.
 */
#include <gtest/gtest.h>

#include "protocol_test_support.h"
#include "protocol_tokenizer.h"
#include "runtime/tools/parsers/velmora_frame_parser.h"
#include "runtime/tools/parsers/velmora_stream_adapter.h"
#include "runtime/tools/token_stream_decoder.h"

namespace corlith::velmora_test {
namespace {

using testing::velmoraTokenizer;
using Step = VelmoraParseStep;

// Positions in kVelmoraControls, which the test tokenizer uses as ids.
constexpr int S = 0, M = 1, EOM = 2, EOT = 3, EOTEXT = 4;

// get_weather requires a city and get_time takes nothing, which matches the two shapes tamrel()
// can write.
ToolSpecList weatherTools() {
  return {
      parseJSON(
          R"({"type": "function", "function": {"name": "get_weather", "parameters": {"type": "object",
      "properties": {"city": {"type": "string"}}, "required": ["city"]}}})")
          .asObject(),
      parseJSON(
          R"({"type": "function", "function": {"name": "get_time", "parameters": {"type": "object",
      "properties": {}}}})")
          .asObject()};
}

// Writes the body of a tool frame. An empty city leaves the parameter element out altogether
// instead of writing an empty value.
std::string tamrel(const std::string& name, const std::string& city = "Paris") {
  std::string params =
      city.empty() ? "" : "<tamrel:parameter name=\"city\">" + city + "</tamrel:parameter>\n";
  return "<tamrel:function_calls>\n<tamrel:invoke name=\"" + name + "\">\n" + params +
         "</tamrel:invoke>\n</tamrel:function_calls>";
}

TEST(VelmoraFrameParser, ControlTokens) {
  EXPECT_TRUE(VelmoraFrameParser::make(velmoraTokenizer()));
  auto lacking = velmoraTokenizer();
  // encode("<|eom|>") would still yield id 2, so a parser that tried encoding after a failed
  // lookup would be created here.
  lacking->hiddenFromLookup = {"<|eom|>"};  // no fallback through encoding
  EXPECT_FALSE(VelmoraFrameParser::make(lacking));
  auto shared = velmoraTokenizer();
  // Both frame ends now share id 2, and the parser could not tell them apart.
  shared->aliases["<|eot|>"] = EOM;
  EXPECT_FALSE(VelmoraFrameParser::make(shared));
}

// Runs the parser over `tokens` and returns every step, finish's last.
std::vector<Step> steps(const std::vector<int>& tokens) {
  // A new parser per call, so no frame or error state carries over between cases.
  auto parser = *VelmoraFrameParser::make(velmoraTokenizer());
  std::vector<Step> out;
  // Each token yields exactly one step, so positions in the result match positions in the input;
  // finish() adds a step only when it has something to report.
  for (int t : tokens) out.push_back(parser.push(t));
  if (auto last = parser.finish()) out.push_back(*last);
  return out;
}

TEST(VelmoraFrameParser, StepsAndViolations) {
  auto tok = velmoraTokenizer();
  auto ids = [&](const std::string& text) { return tok->encode(text, false); };
  // Lets a case join encoded header text with raw control ids.
  auto cat = [](std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  VelmoraHeader user{VelmoraRecipient::user()};
  VelmoraHeader self{VelmoraRecipient::reasoning()};
  const int hello = tok->id("Hello");

  // The first header needs no "<|start|>" and is read as if "assistant" preceded it.
  EXPECT_EQ(
      steps({M, hello, EOT}),
      (std::vector<Step>{Step::opened(user), Step::payload(user, hello), Step::closed(user, {})}));
  // The header is left without "<|start|>", and the last three tokens M, hello and EOM give
  // opened, payload and closed.
  auto selfFrame = steps(cat(cat(ids(" to=self"), {M, hello, EOM}), {}));
  EXPECT_EQ(selfFrame.back(), Step::closed(self, {}));
  // Third from the end is the step for M. The closing step carries no payload because this is a
  // reasoning frame.
  EXPECT_EQ(selfFrame[selfFrame.size() - 3], Step::opened(self));

  // The rows fix the limits of error reporting. A header of 64 tokens is still read and judged by
  // its text, while the 65th is an error. A run of stray tokens counts once until the next
  // "<|start|>". Ending right after a "<|start|>", or repeating it before any header text, is no
  // error of its own.
  struct Case {
    std::vector<int> tokens;
    std::string lastError;  // the message of the last error step
    // Counts error steps over the whole run, finish() included. For {M, hello, EOT, hello, S, M,
    // EOT} there are 3: the stray hello, the empty header at M, and the EOT that then stands
    // outside a frame.
    int errors;
  } cases[] = {
      {cat(ids(" to="), {M, hello, EOT}), "", 0},  // the empty name is the decoder's to reject
      {cat(cat({S}, ids("user to=x")), {M}), "Invalid Velmora frame header: user to=x", 1},
      {cat(ids("to=x"), {M}), "Invalid Velmora frame header: to=x", 1},  // "assistantto=x"
      {cat(cat({S}, ids("assistant")), {EOM}), "Velmora frame header ended before <|message|>", 1},
      {cat(cat({S}, std::vector<int>(64, tok->id("a"))), {M}),
       "Invalid Velmora frame header: " + std::string(64, 'a'), 1},
      {cat({S}, std::vector<int>(65, tok->id("a"))), "Velmora frame header exceeded 64 tokens", 1},
      {{M, hello, EOT, hello, hello}, "Unexpected token between Velmora frames: Hello", 1},
      // The next "<|start|>" re-arms the report.
      {cat(cat({M, hello, EOT, hello, S}, ids("assistant")), {M, EOT, hello, hello}),
       "Unexpected token between Velmora frames: Hello", 2},
      {{M, hello, EOT, hello, S, M, EOT}, "Unexpected token between Velmora frames: <|eot|>", 3},
      {{M, hello, S}, "Velmora user frame was interrupted by <|start|>", 1},
      {cat(cat({S}, ids("assistant")), {S}),
       "Velmora frame header was interrupted by <|start|>: assistant", 1},
      {cat(ids(" to=get_weather"), {M, hello}),
       "Incomplete Velmora tool get_weather frame at generation end", 1},
      {cat({S}, ids("assistant")), "Incomplete Velmora frame header at generation end: assistant",
       1},
      {cat(cat({S, S}, ids("assistant")), {M, EOT}), "", 0},
  };
  for (const auto& c : cases) {
    auto all = steps(c.tokens);
    int errors = 0;
    // Stays empty when no error occurs, which is what the rows with 0 errors expect.
    std::string last;
    for (const auto& s : all)
      if (s.kind == Step::Kind::error) ++errors, last = s.message;
    EXPECT_EQ(errors, c.errors) << c.lastError;
    EXPECT_EQ(last, c.lastError);
  }

  // Only tool frames keep their payload.
  auto toolFrame = steps(cat(ids(" to=get_weather"), {M, hello, M, EOM}));
  // A "<|message|>" inside an open frame is payload, so M is kept beside hello, and "<|eom|>"
  // closes a tool frame just as "<|eot|>" does.
  EXPECT_EQ(toolFrame.back(), Step::closed({VelmoraRecipient::tool("get_weather")}, {hello, M}));
}

// Decodes one text with a new adapter. With wordsInEncoding off the same text comes in many more
// tokens, which must not change the outcome; passing no tools leaves the adapter without
// declarations.
testing::DecoderRun decode(const std::string& text, std::set<std::string> stopStrings = {},
                           bool wordsInEncoding = true,
                           std::optional<ToolSpecList> tools = weatherTools()) {
  auto tok = velmoraTokenizer(true, wordsInEncoding);
  auto adapter = VelmoraStreamAdapter::make(tok, tools, stopStrings);
  EXPECT_TRUE(adapter);
  return testing::run(*adapter, tok->encode(text, false));
}

TEST(VelmoraStreamAdapter, FramesBecomeEvents) {
  // "é" is two tokens in either encoding, so the expected text also requires that the first half
  // is not emitted on its own.
  const std::string turn =
      " to=self<|message|>Thinking.<|eom|><|start|>assistant<|message|>Hello world, caf\xC3\xA9."
      "<|eom|><|start|>assistant to=get_weather<|message|>" +
      tamrel("get_weather") + "<|eot|>";
  auto r = decode(turn);
  EXPECT_EQ(r.summary(),
            (std::vector<std::string>{"reasoning:Thinking.", "response:Hello world, caf\xC3\xA9.",
                                      R"(call:get_weather{"city":"Paris"})"}));
  // summary() leaves call ids out because they are random, so their shape is checked here.
  EXPECT_TRUE(testing::isProtocolCallID(r.events.back().toolCall->id));
  // Markup, names and text are now cut at each byte, and the merged events must still be equal.
  EXPECT_EQ(decode(turn, {}, false).summary(), r.summary());

  // Every tool frame is its own call.
  std::string two = "<|start|>assistant to=get_weather<|message|>" + tamrel("get_weather") +
                    "<|eom|><|start|>assistant to=get_time<|message|>" + tamrel("get_time", "") +
                    "<|eot|>";
  // An explicit "to=user" gives response text just like a header without a recipient.
  EXPECT_EQ(decode(" to=user<|message|>Hi<|eom|>" + two).summary(),
            (std::vector<std::string>{"response:Hi", R"(call:get_weather{"city":"Paris"})",
                                      "call:get_time{}"}));
}

TEST(VelmoraStreamAdapter, MalformedFramesAreProtocolErrors) {
  // In the second row get_time is a declared tool, so the refusal comes from the name in the body
  // differing from the recipient. In the fourth the markup is complete but the frame is not
  // closed, and no call is emitted.
  struct Case {
    std::string text;
    std::vector<std::string> summary;
  } cases[] = {
      {" to=<|message|>x<|eot|>", {"error:Rejected Velmora frame with an empty recipient"}},
      {" to=get_weather<|message|>" + tamrel("get_time", "") + "<|eot|>",
       {"error:Rejected Velmora tool frame for recipient get_weather"}},
      {" to=get_weather<|message|>not tamrel<|eot|>",
       {"error:Rejected Velmora tool frame for recipient get_weather"}},
      {" to=get_weather<|message|>" + tamrel("get_weather"),
       {"error:Incomplete Velmora tool get_weather frame at generation end"}},
      // Text survives around a broken frame.
      {"<|message|>Hello<|eom|>Hello<|start|>assistant<|message|> world<|eot|>",
       {"response:Hello", "error:Unexpected token between Velmora frames: Hello",
        "response: world"}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.text).summary(), c.summary) << c.text;
  // Without declared tools the tamrel parser takes no call.
  EXPECT_EQ(
      decode(" to=get_weather<|message|>" + tamrel("get_weather") + "<|eot|>", {}, true,
             std::nullopt)
          .summary(),
      (std::vector<std::string>{"error:Rejected Velmora tool frame for recipient get_weather"}));
}

TEST(VelmoraStreamAdapter, StopStringsAndHeldBackText) {
  // "abc " goes out before the match, then "END" stops the run, so the closing "<|eot|>" is never
  // pushed.
  auto r = decode("<|message|>abc END def<|eot|>", {"END"});
  // The frame the stop string cut off is still reported at the end.
  EXPECT_EQ(r.summary(),
            (std::vector<std::string>{"response:abc ", "stop",
                                      "error:Incomplete Velmora user frame at generation end"}));
  // The push that completed the stop string returned false, which is what ended the loop in run().
  EXPECT_FALSE(r.pushResults.back());
  // "ab" could be the start of "abc", so it has to be held back until its frame closes. It must
  // then come out before the call, and the second "ab" must be released at its own frame end.
  r = decode("<|message|>ab<|eom|><|start|>assistant to=get_weather<|message|>" +
                 tamrel("get_weather") + "<|eom|><|start|>assistant<|message|>ab<|eot|>",
             {"abc"});
  EXPECT_EQ(r.summary(), (std::vector<std::string>{
                             "response:ab", R"(call:get_weather{"city":"Paris"})", "response:ab"}));
}

TEST(VelmoraStreamAdapter, FactoryStopTokensAndReasoningFlag) {
  auto tok = velmoraTokenizer();
  auto decoder = makeProtocolTokenStreamDecoder(ToolCallFormat::tamrel, tok, weatherTools(), {});
  ASSERT_TRUE(dynamic_cast<VelmoraStreamAdapter*>(decoder.get()));
  // "<|eom|>" is not among them, since it ends a frame while the turn goes on.
  EXPECT_EQ(decoder->additionalStopTokenIDs(), (std::set<int>{EOT, EOTEXT}));
  EXPECT_TRUE(decoder->receivesStopTokens());
  EXPECT_EQ(decoder->recoveredToolCallCount(), 0);
  TokenStreamEmit ignore = [](const TokenStreamEvent&) { return true; };
  // The recipient has been read but the frame is not open yet, so the flag stays off until
  // "<|message|>".
  for (int t : tok->encode(" to=self", false)) decoder->push(t, ignore);
  EXPECT_FALSE(decoder->isInsideReasoning());
  decoder->push(M, ignore);
  EXPECT_TRUE(decoder->isInsideReasoning());
  decoder->push(tok->id("a"), ignore);
  EXPECT_TRUE(decoder->isInsideReasoning());
  decoder->push(EOM, ignore);
  EXPECT_FALSE(decoder->isInsideReasoning());

  // "<|end_of_text|>" is optional: without it the decoder is still made and stops on "<|eot|>"
  // alone. A vocabulary without "<|message|>", tried next, gives no decoder at all.
  auto noEndOfText = velmoraTokenizer(false);
  EXPECT_EQ(makeProtocolTokenStreamDecoder(ToolCallFormat::tamrel, noEndOfText, std::nullopt, {})
                ->additionalStopTokenIDs(),
            (std::set<int>{EOT}));
  auto lacking = velmoraTokenizer();
  lacking->hiddenFromLookup = {"<|message|>"};
  EXPECT_FALSE(makeProtocolTokenStreamDecoder(ToolCallFormat::tamrel, lacking, std::nullopt, {}));
  // The Velmora vocabulary does not carry the control tokens of the Harmony format, so the factory
  // returns nothing.
  EXPECT_FALSE(makeProtocolTokenStreamDecoder(ToolCallFormat::gptOSS, tok, std::nullopt, {}));
}

}  // namespace
}  // namespace corlith::velmora_test
