/*
 * Checks how a stream of token ids becomes reasoning, answer text and tool calls.
 * HarmonyFrameParser turns each pushed id into steps (consumed, payload, closed),
 * HarmonyOutputRouter turns steps into events, and HarmonyStreamAdapter covers the whole path and
 * adds stop strings. Parser tests push ids by hand and compare steps, while adapter tests encode a
 * text and compare a summary of the events. Parser and adapter carry state from push to push, and
 * a finish at the end of input closes a frame that is still open.
 */
#include <gtest/gtest.h>

#include "protocol_test_support.h"
#include "protocol_tokenizer.h"
#include "runtime/tools/parsers/harmony_frame_parser.h"
#include "runtime/tools/parsers/harmony_stream_adapter.h"
#include "runtime/tools/token_stream_decoder.h"

namespace corlith::harmony_test {
namespace {

using testing::harmonyTokenizer;
using testing::ProtocolTokenizer;
using Step = HarmonyParseStep;

// Ids that harmonyTokenizer gives its control tokens: start, channel, message, end, call, return
// and constrain, in that order. They are written out by hand, so a change in the tokenizer's
// vocabulary order has to be repeated here.
constexpr int S = 0, C = 1, M = 2, E = 3, K = 4, R = 5, X = 6;

// The single declared name is what makes other function names undeclared in the tables below. days
// is optional, so a call with city alone is complete.
ToolSpecList weatherTool() {
  return {
      parseJSON(
          R"({"type": "function", "function": {"name": "get_weather", "parameters": {"type": "object",
      "properties": {"city": {"type": "string"}, "days": {"type": "integer"}}, "required": ["city"]}}})")
          .asObject()};
}

// make gives a parser when the control tokens each resolve to one id of their own. The blocks
// below disturb that in one way each, starting from a fresh tokenizer.
TEST(HarmonyFrameParser, ControlTokensDecideWhetherTheProtocolIsUsed) {
  auto full = harmonyTokenizer();
  auto parser = HarmonyFrameParser::make(full);
  ASSERT_TRUE(parser);
  EXPECT_EQ(parser->controls().call, K);
  // call and return are stop tokens while end is not: an ended frame may be followed by another,
  // as when reasoning leads on to an answer.
  EXPECT_EQ(HarmonyFrameParser::stopTokenIDs(full), (std::set<int>{K, R}));
  EXPECT_EQ(HarmonyFrameParser::callTokenID(full), K);

  auto throughEncoding = harmonyTokenizer();
  throughEncoding->hiddenFromLookup = {"<|return|>"};  // still encodes to its one id
  ASSERT_TRUE(HarmonyFrameParser::make(throughEncoding));
  EXPECT_EQ(HarmonyFrameParser::make(throughEncoding)->controls().return_, R);

  auto twoIds = harmonyTokenizer();
  twoIds->hiddenFromLookup = {"<|constrain|>"};
  // Lookup fails and the encoding gives two ids, so no single pushed id could stand for the token.
  twoIds->encodings["<|constrain|>"] = {20, 21};
  EXPECT_FALSE(HarmonyFrameParser::make(twoIds));

  auto unknownEnd = harmonyTokenizer();
  unknownEnd->unknown = "<|endoftext|>";
  // The alias lets the lookup succeed, but with the id of the unknown token. That has to count as
  // missing, or unknown tokens would close frames.
  unknownEnd->aliases["<|end|>"] = unknownEnd->id("<|endoftext|>");
  EXPECT_FALSE(HarmonyFrameParser::make(unknownEnd));

  auto shared = harmonyTokenizer();
  // call and return now share id 5. The parser could not tell a tool call from a finished answer,
  // so make fails and callTokenID is empty too.
  shared->aliases["<|call|>"] = R;
  EXPECT_FALSE(HarmonyFrameParser::make(shared));
  EXPECT_FALSE(HarmonyFrameParser::callTokenID(shared));

  auto plain =
      std::make_shared<ProtocolTokenizer>(std::vector<std::string>{"<|start|>", "<|message|>"});
  EXPECT_FALSE(HarmonyFrameParser::make(plain));
}

// One parser runs through the whole test, so each expectation depends on the pushes above it.
TEST(HarmonyFrameParser, StepsFollowTheFrameStructure) {
  auto tok = harmonyTokenizer();
  auto parser = *HarmonyFrameParser::make(tok);
  const int analysis = tok->id("analysis"), hi = tok->id("H");
  HarmonyHeader reasoning{HarmonyChannel::analysis, {}, {}, {}};

  // A header may open with the channel token; a start token is not required.
  EXPECT_EQ(parser.push(C), std::vector<Step>{Step::consumed()});
  EXPECT_EQ(parser.push(analysis), std::vector<Step>{Step::consumed()});
  // The channel name has been read, but reasoning counts as begun once the message token ends the
  // header.
  EXPECT_FALSE(parser.isInsideReasoning());
  EXPECT_EQ(parser.push(M), std::vector<Step>{Step::consumed()});
  EXPECT_TRUE(parser.isInsideReasoning());
  // A payload step carries the header along with the token, so text can be passed on before the
  // frame closes. The closing step then repeats the payload whole, here {hi}.
  EXPECT_EQ(parser.push(hi), std::vector<Step>{Step::payload(reasoning, hi)});
  EXPECT_TRUE(parser.isInsideReasoning());
  EXPECT_EQ(parser.push(E),
            std::vector<Step>{Step::closed({reasoning, {hi}, HarmonyTerminator::end})});
  EXPECT_FALSE(parser.isInsideReasoning());

  // Stray control tokens between frames are taken up silently.
  for (int t : {M, E, K, R, X}) EXPECT_EQ(parser.push(t), std::vector<Step>{Step::consumed()});

  // Text without a header is one final frame.
  HarmonyHeader final;
  EXPECT_EQ(parser.push(hi), std::vector<Step>{Step::payload(final, hi)});
  // Inside a payload the constrain token is kept as content, unlike between frames, where it was
  // just dropped.
  EXPECT_EQ(parser.push(X), std::vector<Step>{Step::payload(final, X)});
  // A new header cuts the frame off and starts with the opening token.
  EXPECT_EQ(parser.push(S),
            (std::vector<Step>{Step::closed({final, {hi, X}, HarmonyTerminator::incomplete}),
                               Step::consumed()}));
  ASSERT_TRUE(std::holds_alternative<HarmonyFrameParser::HeaderState>(parser.state()));
  EXPECT_EQ(std::get<HarmonyFrameParser::HeaderState>(parser.state()).tokens, std::vector<int>{S});
  // "<|call|>" inside a header drops it.
  EXPECT_EQ(parser.push(tok->id("final")), std::vector<Step>{Step::consumed()});
  EXPECT_EQ(parser.push(K), std::vector<Step>{Step::consumed()});
  EXPECT_TRUE(std::holds_alternative<HarmonyFrameParser::IdleState>(parser.state()));
  // The dropped header leaves nothing open, so finish has no step to report.
  EXPECT_TRUE(parser.finish().empty());
}

TEST(HarmonyFrameParser, TerminatorsAndFinish) {
  auto tok = harmonyTokenizer();
  const int a = tok->id("a");
  struct Case {
    std::vector<int> tokens;
    std::vector<Step> lastSteps;  // of the last push, or of finish when `atFinish`
    bool atFinish;
  };
  HarmonyHeader commentary{HarmonyChannel::commentary, {}, {}, {}};
  // Leaves a commentary frame open with one payload token. All rows but the last build on it.
  std::vector<int> open = {S, C, tok->id("commentary"), M, a};
  auto with = [&](int t) {
    auto v = open;
    v.push_back(t);
    return v;
  };
  // A message token inside a payload closes the frame as incomplete and leaves the parser idle, in
  // contrast to the start token, which also opens a new header. Without a closing token, finish
  // gives the same incomplete step.
  Case cases[] = {
      {with(E), {Step::closed({commentary, {a}, HarmonyTerminator::end})}, false},
      {with(K), {Step::closed({commentary, {a}, HarmonyTerminator::call})}, false},
      {with(R), {Step::closed({commentary, {a}, HarmonyTerminator::return_})}, false},
      {with(M), {Step::closed({commentary, {a}, HarmonyTerminator::incomplete})}, false},
      {open, {Step::closed({commentary, {a}, HarmonyTerminator::incomplete})}, true},
      {{S, C, tok->id("commentary")}, {}, true},  // a partial header is dropped at the end
  };
  for (const auto& c : cases) {
    // A new parser for each row keeps an open frame from leaking into the next one.
    auto parser = *HarmonyFrameParser::make(tok);
    std::vector<Step> last;
    // Each push overwrites last, so the steps of earlier tokens are not compared.
    for (int t : c.tokens) last = parser.push(t);
    if (c.atFinish) last = parser.finish();
    EXPECT_EQ(last, c.lastSteps) << c.tokens.size();
    EXPECT_TRUE(std::holds_alternative<HarmonyFrameParser::IdleState>(parser.state()));
  }
}

// The last channel token wins, and a known channel must match exactly, so Final is kept as the
// name of another channel. A recipient needs to= at the start of a word: xto=a to=b gives b, and
// assistantto=x gives none. The first recipient wins and angle brackets around it are dropped, so
// to=<b> to=c gives b. A constraint needs its own control token; a bare json after the channel
// name is ignored.
TEST(HarmonyFrameParser, HeaderTextTable) {
  using H = HarmonyHeader;
  using HC = HarmonyChannel;
  struct Case {
    std::string text;
    // Fields in order: channel, name of a channel that is not a known one, recipient, constraint.
    // An empty name under other means that the header named no channel.
    H expected;
  } cases[] = {
      {"<|start|>assistant<|channel|>commentary to=functions.get_weather <|constrain|>json",
       {HC::commentary, {}, "functions.get_weather", "json"}},
      {"<|start|>assistant to=functions.lookup<|channel|>commentary json",
       {HC::commentary, {}, "functions.lookup", {}}},
      {"<|channel|>thinking", {HC::other, "thinking", {}, {}}},
      {"  <|channel|>analysis\n", {HC::analysis, {}, {}, {}}},
      {"<|channel|>final<|channel|>analysis", {HC::analysis, {}, {}, {}}},
      {"<|channel|>other", {HC::other, "other", {}, {}}},
      {"<|start|>assistant", {HC::other, {}, {}, {}}},
      {"<|channel|>", {HC::other, {}, {}, {}}},
      {"<|channel|>Final", {HC::other, "Final", {}, {}}},
      {"assistantto=x<|channel|>final", {HC::final, {}, {}, {}}},
      {"to=x<|channel|>final", {HC::final, {}, "x", {}}},
      {"<|channel|>commentary to=functions.f<|constrain|>json",
       {HC::commentary, {}, "functions.f", "json"}},
      {"<|channel|>commentary xto=a to=b", {HC::commentary, {}, "b", {}}},
      {"<|channel|>commentary to=<b> to=c", {HC::commentary, {}, "b", {}}},
      {"<|channel|>commentary to= ", {HC::commentary, {}, {}, {}}},
      {"<|constrain|> json <|channel|>final", {HC::final, {}, {}, "json"}},
      {"<|channel|>commentary\tto=functions.g", {HC::commentary, {}, "functions.g", {}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HarmonyFrameParser::parseHeader(c.text), c.expected) << c.text;
}

// --- router and adapter over token sequences ---------------------------------------------

const std::string kReasoning = "<|channel|>analysis<|message|>Let me think.<|end|>";
// The é takes two bytes, C3 A9, so single-byte tokens split it between two pushes.
const std::string kAnswer =
    "<|start|>assistant<|channel|>final<|message|>Hello world, caf\xC3\xA9!<|end|>";
const std::string kCall =
    "<|start|>assistant<|channel|>commentary to=functions.get_weather <|constrain|>json<|message|>"
    "{\"city\":\"Paris\"}<|call|>";

// Runs a text through a new tokenizer and adapter and returns the collected events and push
// results. Control tokens written in the text arrive as their ids. A case that wants no declared
// tools must pass nullopt, as leaving the argument out declares get_weather.
testing::DecoderRun decode(const std::string& text,
                           std::optional<ToolSpecList> tools = weatherTool(),
                           std::set<std::string> stopStrings = {}, bool wordsInEncoding = true) {
  auto tok = harmonyTokenizer(wordsInEncoding);
  auto adapter = HarmonyStreamAdapter::make(tok, tools, stopStrings);
  // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
  EXPECT_TRUE(adapter);
  return testing::run(*adapter, tok->encode(text, false));
}

TEST(HarmonyStreamAdapter, RoutesChannelsAndTheToolCall) {
  auto r = decode(kReasoning + kAnswer + kCall);
  EXPECT_EQ(r.summary(), (std::vector<std::string>{"reasoning:Let me think.",
                                                   "response:Hello world, caf\xC3\xA9!",
                                                   R"(call:get_weather{"city":"Paris"})"}));
  const TokenStreamEvent& call = r.events.back();
  ASSERT_EQ(call.kind, TokenStreamEvent::Kind::toolCall);
  // The model's text carries no id, so the adapter has to supply one. It is checked by form here
  // and left out of the summary, which keeps summaries of separate runs comparable.
  EXPECT_TRUE(testing::isProtocolCallID(call.toolCall->id)) << call.toolCall->id.value_or("");
  EXPECT_TRUE(r.finishResult);
  // The same text in single-byte tokens gives the same events.
  EXPECT_EQ(decode(kReasoning + kAnswer + kCall, weatherTool(), {}, false).summary(), r.summary());
  // The cut "é" is never emitted as a replacement character.
  for (const auto& e : decode(kAnswer, weatherTool(), {}, false).events)
    EXPECT_EQ(e.text.find("\xEF\xBF\xBD"), std::string::npos);
}

// A frame becomes a call when the call token closes it. end and return make it malformed_syntax,
// and a new header or the end of input makes it incomplete_output. A recipient without the
// functions. prefix gives no event, and an empty name after the prefix is missing_tool_name. The
// arguments must be one JSON object with nothing after it, so [1], an empty payload and trailing
// text are invalid_arguments.
TEST(HarmonyStreamAdapter, ToolFrameTable) {
  const std::string head = "<|start|>assistant<|channel|>commentary to=";
  // An empty end leaves the frame open, so that finish has to close it.
  auto frame = [&](const std::string& recipient, const std::string& payload,
                   const std::string& end) {
    return head + recipient + "<|message|>" + payload + end;
  };
  const std::string paris = R"({"city":"Paris"})";
  struct Case {
    std::string text;
    std::optional<ToolSpecList> tools;
    std::vector<std::string> summary;
  } cases[] = {
      {frame("functions.get_weather", paris, "<|end|>"),
       weatherTool(),
       {"rejected:malformed_syntax:get_weather"}},
      {frame("functions.get_weather", paris, "<|return|>"),
       weatherTool(),
       {"rejected:malformed_syntax:get_weather"}},
      {frame("functions.get_weather", paris, "<|start|>"),
       weatherTool(),
       {"rejected:incomplete_output:get_weather"}},
      {frame("functions.get_weather", paris, ""),
       weatherTool(),
       {"rejected:incomplete_output:get_weather"}},
      {frame("functions.get_weather", "[1]", "<|call|>"),
       weatherTool(),
       {"rejected:invalid_arguments:get_weather"}},
      {frame("functions.get_weather", paris + " x", "<|call|>"),
       weatherTool(),
       {"rejected:invalid_arguments:get_weather"}},
      {frame("functions.get_weather", "{'city': 1}", "<|call|>"),
       weatherTool(),
       {"rejected:invalid_arguments:get_weather"}},
      {frame("functions.get_weather", "", "<|call|>"),
       weatherTool(),
       {"rejected:invalid_arguments:get_weather"}},
      {frame("functions.get_weather", paris, "<|call|>"),
       std::nullopt,
       {"rejected:undeclared_tool:get_weather"}},
      {frame("functions.other", paris, "<|call|>"),
       weatherTool(),
       {"rejected:undeclared_tool:other"}},
      {frame("functions.", paris, "<|call|>"), weatherTool(), {"rejected:missing_tool_name:-"}},
      {frame("browser.search", paris, "<|call|>"), weatherTool(), {}},
      {frame("python", paris, "<|call|>"), weatherTool(), {}},
      // The payload is trimmed; only the first call is kept, silently.
      {frame("functions.get_weather", R"( {"city":"Paris","days":3} )", "<|call|>") +
           frame("functions.get_weather", paris, "<|call|>"),
       weatherTool(),
       {R"(call:get_weather{"city":"Paris","days":3})"}},
      // ... while a later cut-off frame is still reported.
      {frame("functions.get_weather", paris, "<|call|>") +
           frame("functions.get_weather", paris, ""),
       weatherTool(),
       {R"(call:get_weather{"city":"Paris"})", "rejected:incomplete_output:get_weather"}},
      // Unaddressed commentary is answer text; other channels say nothing.
      {"<|channel|>commentary<|message|>Hi<|end|><|channel|>notes<|message|>x<|end|>",
       weatherTool(),
       {"response:Hi"}},
  };
  // A row with nullopt overrides the default tools, so even get_weather is undeclared there.
  for (const auto& c : cases) EXPECT_EQ(decode(c.text, c.tools).summary(), c.summary) << c.text;
}

TEST(HarmonyStreamAdapter, RejectionCarriesItsDetailAndPreview) {
  auto tok = harmonyTokenizer();
  auto adapter = HarmonyStreamAdapter::make(tok, weatherTool(), {});
  // No closing token follows, so finish closes the frame. An array would fail as arguments too,
  // but the missing end is what gets reported: the terminator takes precedence over the payload.
  auto r = testing::run(
      *adapter,
      tok->encode("<|channel|>commentary to=functions.get_weather<|message|>  [1, 2]  ", false));
  ASSERT_EQ(r.events.size(), 1u);
  const RejectedToolCall& rejected = *r.events[0].rejection;
  EXPECT_EQ(rejected.reason(), RejectedToolCall::Reason::incompleteOutput);
  EXPECT_EQ(rejected.format(), ToolCallFormat::gptOSS);
  EXPECT_EQ(rejected.toolName(), "get_weather");
  EXPECT_FALSE(rejected.callID());
  // The spaces around the payload are trimmed off the preview.
  EXPECT_EQ(rejected.rawTextPreview(), "[1, 2]");
  EXPECT_EQ(rejected.detail(), "Generation ended before the tool-call payload was complete.");
  EXPECT_EQ(adapter->rejectedToolCallCount(), 1);
  EXPECT_EQ(adapter->recoveredToolCallCount(), 0);
}

TEST(HarmonyOutputRouter, DeclaredToolNames) {
  auto names = [](const char* json) {
    ToolSpecList list;
    // The parsed value has a name so that it lives through the loop; a temporary inside the range
    // expression could be gone before the first element is read.
    const JSONValue specs = parseJSON(json);
    for (const auto& t : specs.asArray()) list.push_back(t.asObject());
    return HarmonyOutputRouter::allowedToolNames(list);
  };
  using Names = std::optional<std::set<std::string>>;
  // a comes from function.name and b from the top level. c and d fall back to the top level
  // because function.name is empty or function is not an object. The last two specs give no usable
  // name and are skipped without failing the list.
  EXPECT_EQ(
      names(R"([{"function": {"name": "a"}}, {"name": "b"}, {"function": {"name": ""}, "name": "c"},
                      {"function": "x", "name": "d"}, {"function": {}}, {"name": 3}])"),
      (Names{{"a", "b", "c", "d"}}));
  // Without a usable name the result is nullopt and not an empty set.
  EXPECT_EQ(names(R"([{"function": {}}])"), Names{});
  EXPECT_EQ(names("[]"), Names{});
  EXPECT_EQ(HarmonyOutputRouter::allowedToolNames(std::nullopt), Names{});

  // A router that knows only the names takes a declared call.
  auto tok = harmonyTokenizer();
  HarmonyOutputRouter router(tok, Names{{"get_weather"}});
  auto parser = *HarmonyFrameParser::make(tok);
  std::vector<HarmonyOutputRouter::Event> events;
  // A push can return several steps and route returns a list as well, so both are walked in order.
  for (int t : tok->encode(kCall, false))
    for (const auto& step : parser.push(t))
      for (auto& e : router.route(step)) events.push_back(e);
  // Header and payload steps give no event here; the call appears in one piece when its frame
  // closes.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].toolCall->function.name, "get_weather");
  EXPECT_TRUE(router.hasEmittedToolCall());
}

TEST(HarmonyStreamAdapter, LongPayloadIsPreviewedHeadAndTail) {
  // The payload is 9 + 40000 + 1 = 40010 bytes, more than the 32768 that the preview keeps.
  const std::string payload = "{\"city\":\"" + std::string(40000, 'x') + "\"";  // never closed
  auto r =
      decode("<|channel|>commentary to=functions.get_weather<|message|>" + payload + "<|call|>");
  ASSERT_EQ(r.events.size(), 1u);
  const RejectedToolCall& rejected = *r.events[0].rejection;
  // The call token did close the frame, so the unfinished JSON counts as bad arguments and not as
  // cut-off output.
  EXPECT_EQ(rejected.reason(), RejectedToolCall::Reason::invalidArguments);
  EXPECT_TRUE(rejected.isPreviewTruncated());
  // The count stays at the full 40010 although the preview is shortened.
  EXPECT_EQ(rejected.rawTextByteCount(), payload.size());
  EXPECT_EQ(rejected.rawTextPreview().size(), 32768u);
  EXPECT_EQ(rejected.rawTextPreview().substr(0, 9), "{\"city\":\"");
}

TEST(HarmonyStreamAdapter, StopStrings) {
  auto answer = [](const std::string& text) { return "<|channel|>final<|message|>" + text; };
  auto r = decode(answer("abc END def<|end|>"), weatherTool(), {"END"});
  // Text before the stop string is still delivered, with its trailing space, but neither END nor
  // what follows it.
  EXPECT_EQ(r.summary(), (std::vector<std::string>{"response:abc ", "stop"}));
  EXPECT_FALSE(r.pushResults.back());
  // Text that could begin a stop string is flushed before a tool call and at the end.
  r = decode(answer("ab<|end|>") + kCall + answer("ab"), weatherTool(), {"abc"});
  EXPECT_EQ(r.summary(), (std::vector<std::string>{
                             "response:ab", R"(call:get_weather{"city":"Paris"})", "response:ab"}));
  // Reasoning is never filtered.
  r = decode(kReasoning, weatherTool(), {"think"});
  EXPECT_EQ(r.summary(), (std::vector<std::string>{"reasoning:Let me think."}));
}

TEST(HarmonyStreamAdapter, RefusedEventStopsThePush) {
  auto tok = harmonyTokenizer();
  auto adapter = HarmonyStreamAdapter::make(tok, weatherTool(), {});
  auto r = testing::run(*adapter, tok->encode("<|channel|>final<|message|>Hello world", false), 0);
  EXPECT_EQ(r.events.size(), 1u);
  // The channel, final and message tokens emit nothing and return true. The first text token emits
  // the event that is refused, so its push returns false.
  EXPECT_EQ(r.pushResults, (std::vector<bool>{true, true, true, false}));
}

TEST(HarmonyStreamAdapter, FactoryAndReasoningFlag) {
  auto tok = harmonyTokenizer();
  auto decoder = makeProtocolTokenStreamDecoder(ToolCallFormat::gptOSS, tok, std::nullopt, {});
  ASSERT_TRUE(decoder);
  EXPECT_TRUE(dynamic_cast<HarmonyStreamAdapter*>(decoder.get()));
  EXPECT_EQ(decoder->additionalStopTokenIDs(), (std::set<int>{K, R}));
  // The call and return tokens close frames, so they have to reach the decoder although they also
  // stop generation.
  EXPECT_TRUE(decoder->receivesStopTokens());
  TokenStreamEmit ignore = [](const TokenStreamEvent&) { return true; };
  for (int t : tok->encode("<|channel|>analysis<|message|>x", false)) decoder->push(t, ignore);
  EXPECT_TRUE(decoder->isInsideReasoning());
  decoder->push(E, ignore);
  EXPECT_FALSE(decoder->isInsideReasoning());

  EXPECT_FALSE(makeProtocolTokenStreamDecoder(ToolCallFormat::json, tok, std::nullopt, {}));
  auto lacking = harmonyTokenizer();
  lacking->hiddenFromLookup = {"<|constrain|>"};
  // Hidden from lookup and with an empty encoding, constrain has no id at all, so the protocol
  // decoder cannot be made.
  lacking->encodings["<|constrain|>"] = {};
  EXPECT_FALSE(makeProtocolTokenStreamDecoder(ToolCallFormat::gptOSS, lacking, std::nullopt, {}));
  // The general factory falls back to the text decoder in that case instead of returning null.
  auto standard = makeTokenStreamDecoder(
      ToolCallFormat::gptOSS, lacking,
      [&] { return std::make_unique<NaiveStreamingDetokenizer>(lacking); }, std::nullopt, {});
  EXPECT_TRUE(dynamic_cast<StandardTokenStreamDecoder*>(standard.get()));
  EXPECT_FALSE(standard->receivesStopTokens());
}

}  // namespace
}  // namespace corlith::harmony_test
