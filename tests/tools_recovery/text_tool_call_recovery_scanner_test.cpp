#include <gtest/gtest.h>

#include "recovery_scanner_support.h"

namespace corlith::text_tool_call_recovery_scanner_test {
namespace {

using namespace corlith::testing;
using Policy = ToolCallRecoveryPolicy;
using Strings = std::vector<std::string>;

Strings run(ToolCallFormat format, Policy policy, const Strings& chunks) {
  auto s = makeScanner(format, policy);
  return shown(drive(*s, chunks));
}

const std::string kCall = R"({"name":"get_weather","arguments":{"city":"Paris"}})";
const std::string kParis = R"({"function":{"arguments":{"city":"Paris"},"name":"get_weather"}})";

TEST(TextToolCallRecoveryScanner, Construction) {
  EXPECT_FALSE(Scanner::make(ToolCallFormat::json, Policy::conservative, std::nullopt,
                             std::set<std::string>{"a"}, 10));
  EXPECT_FALSE(
      Scanner::make(ToolCallFormat::json, Policy::conservative, ToolSpecList{}, std::nullopt, 10));
  EXPECT_FALSE(Scanner::make(ToolCallFormat::json, Policy::conservative, ToolSpecList{},
                             std::set<std::string>{}, 10));
  for (Policy p : kAllToolCallRecoveryPolicies)
    EXPECT_TRUE(
        Scanner::make(ToolCallFormat::json, p, ToolSpecList{}, std::set<std::string>{"a"}, 10));
}

TEST(TextToolCallRecoveryScanner, PassThroughAndHoldBack) {
  auto s = makeScanner(ToolCallFormat::gemma4, Policy::conservative);
  EXPECT_TRUE(s->consumeIfPassThrough("Plain prose, with commas.\n"));
  EXPECT_FALSE(s->consumeIfPassThrough("a brace {"));
  EXPECT_FALSE(s->consumeIfPassThrough("ends like a tag <thi"));  // interesting byte
  EXPECT_FALSE(s->consumeIfPassThrough("ends in a tilde ~"));     // held back: may grow to a fence
  // A chunk whose end is a proper prefix of a signal keeps that end back.
  EXPECT_EQ(shown(s->process("Let me <thi")), Strings{"text:Let me "});
  EXPECT_EQ(shown(s->process("nk>plan</think>after")),
            (Strings{"protected:<think>", "protected:plan</think>", "text:after"}));
  EXPECT_TRUE(s->finish().empty());
  // Permissive recovery also holds back what may become a declared name and "[ARGS]".
  auto p = makeScanner(ToolCallFormat::gemma4, Policy::permissive);
  EXPECT_FALSE(p->consumeIfPassThrough("call search[AR"));
  EXPECT_EQ(shown(p->process("call search")), Strings{"text:call "});
}

TEST(TextToolCallRecoveryScanner, ProtectedRegions) {
  const ToolCallFormat g = ToolCallFormat::gemma4;
  const Policy c = Policy::conservative;
  // A frame inside reasoning is never a call.
  EXPECT_EQ(run(g, c, {"<think>try <tool_call>" + kCall + "</tool_call></think>ok"}),
            (Strings{"protected:<think>",
                     "protected:try <tool_call>" + kCall + "</tool_call></think>", "text:ok"}));
  // Quotes: a word in quotes after a space is a JSON string; after a digit it is an inch mark.
  EXPECT_EQ(run(g, c, {"say \"hi\" now"}), (Strings{"text:say ", "protected:\"hi\"", "text: now"}));
  EXPECT_EQ(run(g, c, {"a 5\" pipe"}), (Strings{"text:a 5", "text:\"", "text: pipe"}));
  // A citation is a JSON array; a link label is not JSON, so its bracket goes alone.
  EXPECT_EQ(run(g, c, {"as shown [12]."}), (Strings{"text:as shown ", "protected:[12]", "text:."}));
  EXPECT_EQ(run(g, c, {"see [docs](x)"}), (Strings{"text:see ", "text:[", "text:docs](x)"}));
  // Objects are text only where the primary format reads bare JSON.
  EXPECT_EQ(run(g, c, {"v {\"a\":1} w"}), (Strings{"text:v ", "protected:{\"a\":1}", "text: w"}));
  EXPECT_EQ(run(ToolCallFormat::json, c, {"v {\"a\":1} w"}),
            (Strings{"text:v ", "text:{\"a\":1}", "text: w"}));
  EXPECT_EQ(run(ToolCallFormat::json, c, {"v [1,2] w"}),
            (Strings{"text:v ", "protected:[1,2]", "text: w"}));
  // Strikethrough is text; three tildes at a line start open a fence.
  EXPECT_EQ(run(g, c, {"~~gone~~ ok"}), (Strings{"text:~~", "text:gone", "text:~~", "text: ok"}));
  EXPECT_EQ(run(g, c, {"~~~\n[1]\n~~~\nafter"}),
            (Strings{"protected:~~~", "protected:\n[1]\n~~~", "text:\nafter"}));
}

TEST(TextToolCallRecoveryScanner, CodeFencesAndSpans) {
  const ToolCallFormat g = ToolCallFormat::gemma4;
  const Policy c = Policy::conservative;
  const std::string frame = "<tool_call>" + kCall + "</tool_call>";
  EXPECT_EQ(run(g, c, {"```json\n" + frame + "\n```\nafter"}),
            (Strings{"protected:```", "protected:json\n" + frame + "\n```", "text:\nafter"}));
  // Four backticks are not closed by three.
  EXPECT_EQ(run(g, c, {"````\nx\n```\ny\n````\nz"}),
            (Strings{"protected:````", "protected:\nx\n```\ny\n````", "text:\nz"}));
  // A single unmatched backtick protects the rest of the generation.
  EXPECT_EQ(run(g, c, {"run `ls and then ", frame}),
            (Strings{"text:run ", "protected:`", "protected:ls and then ", "protected:" + frame}));
  // Mid-line: after a space three backticks open a fence, after a letter a code span.
  EXPECT_EQ(run(g, c, {"a ```x``` b"}), (Strings{"text:a ", "protected:```", "protected:x``` b"}));
  EXPECT_EQ(run(g, c, {"a```x``` b"}),
            (Strings{"text:a", "protected:```", "protected:x```", "text: b"}));
  // A run at the end of a chunk waits for the next character.
  EXPECT_EQ(
      run(g, c, {"\n``", "`\ncode\n``", "`\nok"}),
      (Strings{"text:\n", "protected:```", "protected:\ncode\n", "protected:```", "text:\nok"}));
  // After finish the next chunk starts at a line start.
  auto s = makeScanner(g, c);
  drive(*s, {"word"});
  EXPECT_EQ(shown(s->process("```\nx")), (Strings{"protected:```", "protected:\nx"}));
}

TEST(TextToolCallRecoveryScanner, NativeFrames) {
  const std::string frame = "<tool_call>" + kCall + "</tool_call>";
  // Format json: "<tool_call>" is its own frame, handed back whole however it arrives.
  EXPECT_EQ(run(ToolCallFormat::json, Policy::conservative,
                {"go <tool", "_call>{\"name\":",
                 "\"get_weather\",\"arguments\":{\"city\":\"Paris\"}}</tool", "_call> done"}),
            (Strings{"text:go ", "text:" + frame, "text: done"}));
  // Llama 3: the python tag and its object are one text output; what follows is scanned on.
  EXPECT_EQ(
      run(ToolCallFormat::llama3, Policy::conservative, {"<|python_tag|>" + kCall + " \"q\""}),
      (Strings{"text:<|python_tag|>" + kCall, "text: ", "protected:\"q\""}));
  // A frame open past the limit is refused once (its first limit + 1 bytes), the rest of the
  // frame is withheld up to its end marker, and what follows is read as usual.
  auto s = makeScanner(ToolCallFormat::json, Policy::conservative, 64);
  std::string open =
      "<tool_call>{\"name\":\"get_weather\",\"arguments\":{\"city\":\"" + std::string(60, 'x');
  EXPECT_EQ(shown(s->process(open)),
            Strings{"rejected:resource_limit_exceeded:-:" + open.substr(0, 65)});
  EXPECT_TRUE(shown(s->process("<tool_call>later</tool")).empty());
  EXPECT_EQ(shown(s->process("_call> after")), Strings{"text: after"});
  EXPECT_TRUE(s->finish().empty());
  // Unfinished at the end: an open frame is text for the processor, open reasoning protected.
  EXPECT_EQ(run(ToolCallFormat::json, Policy::conservative, {"<tool_call>{\"na"}),
            Strings{"text:<tool_call>{\"na"});
  EXPECT_EQ(run(ToolCallFormat::json, Policy::conservative, {"<think>still"}),
            (Strings{"protected:<think>", "protected:still"}));
}

TEST(TextToolCallRecoveryScanner, DisabledPolicyRecognisesNoOtherDialect) {
  const std::string frame = "<tool_call>" + kCall + "</tool_call>";
  EXPECT_EQ(run(ToolCallFormat::gemma4, Policy::disabled, {frame}),
            (Strings{"text:<tool_call>", "protected:" + kCall, "text:</tool_call>"}));
}

TEST(TextToolCallRecoveryScanner, OtherDialects) {
  const ToolCallFormat g = ToolCallFormat::gemma4;
  const Policy c = Policy::conservative;
  auto s = makeScanner(ToolCallFormat::json, c);
  const std::string mistral = R"([TOOL_CALLS]get_weather[ARGS]{"city":"Paris"})";
  EXPECT_EQ(shown(drive(*s, {"ok ", mistral, " then"})),
            (Strings{"text:ok ", "call:" + kParis + " from " + mistral, "text: then"}));
  ToolCallRecoveryEvent expected{"get_weather",
                                 std::nullopt,
                                 ToolCallFormat::json,
                                 ToolCallRecoveryEvent::Dialect::mistral,
                                 ToolCallRecoveryEvent::Repair::alternateDialect,
                                 false};
  EXPECT_EQ(s->takeEvents(), std::vector<ToolCallRecoveryEvent>{expected});
  EXPECT_TRUE(s->takeEvents().empty());

  EXPECT_EQ(
      run(g, c, {R"([TOOL_CALLS]get_weather[CALL_ID]abc123[ARGS]{"city":"Paris"})"}),
      Strings{
          R"(call:{"function":{"arguments":{"city":"Paris"},"name":"get_weather"},"id":"abc123"} from )"
          R"([TOOL_CALLS]get_weather[CALL_ID]abc123[ARGS]{"city":"Paris"})"});
  // A JSON array after the marker reads as the name "[".
  EXPECT_EQ(run(g, c, {"[TOOL_CALLS][" + kCall + "]"}),
            (Strings{"rejected:undeclared_tool:[:[TOOL_CALLS][" + kCall, "text:]"}));

  // A frame in a Gemma 4 generation; an undeclared name is named in the rejection.
  const std::string frame = "<tool_call>" + kCall + "</tool_call>";
  EXPECT_EQ(run(g, c, {frame}), Strings{"call:" + kParis + " from " + frame});
  const std::string other = R"(<tool_call>{"name":"rm","arguments":{}}</tool_call>)";
  EXPECT_EQ(run(g, c, {other}), Strings{"rejected:undeclared_tool:rm:" + other});
  // Other text between the object and the close tag: malformed through the close tag.
  EXPECT_EQ(
      run(g, c, {"<tool_call>" + kCall + " extra</tool_call> after"}),
      (Strings{"rejected:malformed_syntax:get_weather:<tool_call>" + kCall + " extra</tool_call>",
               "text: after"}));
  // Neither an object nor a function after the marker: no call can follow, the marker is text
  // and the scan reads on (a real call later is still found).
  EXPECT_EQ(run(g, c, {"<tool_call>hello", "</tool_call>!"}),
            (Strings{"text:<tool_call>", "text:hello", "text:</tool_call>!"}));
  EXPECT_EQ(run(g, c, {"Type <tool_call> here. " + frame}),
            (Strings{"text:Type ", "text:<tool_call>", "text: here. ",
                     "call:" + kParis + " from " + frame}));
  // A beginning of "<function=" waits; at the end of the stream it is incomplete.
  auto w = makeScanner(g, c);
  EXPECT_TRUE(w->process("<tool_call><func").empty());
  EXPECT_EQ(shown(w->finish()), Strings{"rejected:incomplete_output:-:<tool_call><func"});

  // Function payloads, bare and framed.
  const std::string fn = "<function=get_weather><parameter=city>Paris</parameter></function>";
  EXPECT_EQ(run(g, c, {fn + " ok"}), (Strings{"call:" + kParis + " from " + fn, "text: ok"}));
  EXPECT_EQ(run(g, c, {"<tool_call>" + fn + "</tool_call>"}),
            Strings{"call:" + kParis + " from <tool_call>" + fn + "</tool_call>"});

  // Gemma 4 calls in another format; a brace group that never closes is malformed at the end tag.
  const std::string gemma = "<|tool_call>call:get_weather{city:<|\"|>Paris<|\"|>}<tool_call|>";
  EXPECT_EQ(run(ToolCallFormat::json, c, {gemma}), Strings{"call:" + kParis + " from " + gemma});
  EXPECT_EQ(
      run(ToolCallFormat::json, c, {"<|tool_call>call:get_weather{city:1<tool_call|>x"}),
      (Strings{
          "rejected:malformed_syntax:get_weather:<|tool_call>call:get_weather{city:1<tool_call|>",
          "text:x"}));
}

TEST(TextToolCallRecoveryScanner, EndOfStreamCandidates) {
  const std::string open = "<tool_call>" + kCall;
  EXPECT_EQ(run(ToolCallFormat::gemma4, Policy::conservative, {open}),
            Strings{"rejected:incomplete_output:get_weather:" + open});
  auto s = makeScanner(ToolCallFormat::gemma4, Policy::permissive);
  EXPECT_EQ(shown(drive(*s, {open})), Strings{"call:" + kParis + " from " + open});
  ToolCallRecoveryEvent expected{"get_weather",
                                 std::nullopt,
                                 ToolCallFormat::gemma4,
                                 ToolCallRecoveryEvent::Dialect::toolCallFrame,
                                 ToolCallRecoveryEvent::Repair::missingOuterClose,
                                 true};
  EXPECT_EQ(s->takeEvents(), std::vector<ToolCallRecoveryEvent>{expected});
}

TEST(TextToolCallRecoveryScanner, DeclaredNameCalls) {
  const ToolCallFormat g = ToolCallFormat::gemma4;
  const std::string call = R"(get_weather[ARGS]{"city":"Paris"})";
  auto s = makeScanner(g, Policy::permissive);
  EXPECT_EQ(shown(drive(*s, {"Now ", call, "."})),
            (Strings{"text:Now ", "call:" + kParis + " from " + call, "text:."}));
  EXPECT_EQ(s->takeEvents().at(0).dialect, ToolCallRecoveryEvent::Dialect::declaredArgs);
  // The tail of a longer word is no candidate.
  for (const char* before : {"x", "7", "_", ".", "-"}) {
    Strings out = run(g, Policy::permissive, {std::string(before) + call});
    for (const auto& o : out) EXPECT_EQ(o.rfind("call:", 0), std::string::npos) << before;
  }
  // After "[TOOL_CALLS]" it is the explicit form.
  auto m = makeScanner(g, Policy::permissive);
  drive(*m, {"[TOOL_CALLS]" + call});
  EXPECT_EQ(m->takeEvents().at(0).dialect, ToolCallRecoveryEvent::Dialect::mistral);
  // Conservative recovery does not look for declared names.
  EXPECT_EQ(
      run(g, Policy::conservative, {call}),
      (Strings{"text:get_weather", "text:[", "text:ARGS]", "protected:{\"city\":\"Paris\"}"}));
  // Waiting for the object across chunks, then finishing an incomplete one as text.
  auto p = makeScanner(g, Policy::permissive);
  EXPECT_TRUE(p->process("search[ARGS]{\"q\":").empty());
  EXPECT_EQ(shown(p->finish()), Strings{"text:search[ARGS]{\"q\":"});
}

TEST(TextToolCallRecoveryScanner, CompletePayloadsAndEndOfStreamPayloads) {
  auto s = makeScanner(ToolCallFormat::xmlFunction, Policy::conservative);
  auto call = s->recoverCompletePayload("<tool_call>{" + kCall + "}</tool_call>", false);
  ASSERT_TRUE(call);
  EXPECT_EQ(writeJSON(call->toJSON(), {.sortKeys = true}), kParis);
  EXPECT_FALSE(s->recoverCompletePayload("<tool_call>{" + kCall + "}}</tool_call>", false));
  EXPECT_FALSE(s->recoverCompletePayload("<tool_call>{" + kCall + "</tool_call>", false));
  // Conservative recovery needs the close tag; permissive does not.
  EXPECT_FALSE(s->recoverCompletePayload("<tool_call>" + kCall, true));
  auto p = makeScanner(ToolCallFormat::xmlFunction, Policy::permissive);
  EXPECT_TRUE(p->recoverCompletePayload("<tool_call>" + kCall, true));
  EXPECT_EQ(p->takeEvents().at(0).wasIncompleteAtEOS, true);
  auto d = makeScanner(ToolCallFormat::xmlFunction, Policy::disabled);
  EXPECT_FALSE(d->recoverCompletePayload("<tool_call>" + kCall + "</tool_call>", false));
  EXPECT_TRUE(d->recoverEOSPayloads("[TOOL_CALLS]search[ARGS]{}").empty());
  s->takeEvents();

  std::vector<ToolCall> calls = s->recoverEOSPayloads(
      R"(lead [TOOL_CALLS]get_weather[ARGS]{"city":"Paris"} [TOOL_CALLS] [TOOL_CALLS]search[ARGS]{"q":"x"})");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].function.name, "get_weather");
  EXPECT_EQ(calls[1].function.name, "search");
  auto events = s->takeEvents();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.dialect, ToolCallRecoveryEvent::Dialect::mistral);
    EXPECT_TRUE(e.wasIncompleteAtEOS);
  }
}

TEST(TextToolCallRecoveryScanner, Limits) {
  // An explicit candidate still open past the limit is refused with its name; the rest is
  // protected.
  auto s = makeScanner(ToolCallFormat::gemma4, Policy::conservative, 80);
  std::string open = R"([TOOL_CALLS]search[ARGS]{"q":")" + std::string(70, 'x');
  EXPECT_TRUE(s->process(open.substr(0, 40)).empty());  // pending: no "}" yet
  EXPECT_EQ(shown(s->process(open.substr(40))),
            Strings{"rejected:resource_limit_exceeded:search:" + open});
  EXPECT_EQ(shown(s->process("[TOOL_CALLS]search[ARGS]{}")),
            Strings{"protected:[TOOL_CALLS]search[ARGS]{}"});
  EXPECT_TRUE(s->finish().empty());
  // A complete candidate over the limit is refused too, and scanning goes on after it.
  auto c = makeScanner(ToolCallFormat::gemma4, Policy::conservative, 40);
  std::string big = R"([TOOL_CALLS]search[ARGS]{"q":")" + std::string(20, 'y') + "\"}";
  EXPECT_EQ(shown(drive(*c, {big + " ok"})),
            (Strings{"rejected:resource_limit_exceeded:search:" + big, "text: ok"}));
  // A declared-name candidate or a JSON value over the limit is protected text.
  auto d = makeScanner(ToolCallFormat::gemma4, Policy::permissive, 40);
  std::string longArgs = R"(search[ARGS]{"q":")" + std::string(40, 'z');
  EXPECT_EQ(shown(drive(*d, {longArgs, "\"} after"})),
            (Strings{"protected:" + longArgs, "protected:\"} after"}));
  auto j = makeScanner(ToolCallFormat::gemma4, Policy::conservative, 40);
  std::string value = "[" + std::string(50, '1') + "]";
  EXPECT_EQ(shown(drive(*j, {value, " more"})), (Strings{"protected:" + value, "text: more"}));
  auto k = makeScanner(ToolCallFormat::gemma4, Policy::conservative, 40);
  std::string unfinished = "[" + std::string(50, '1');
  // The rest of an over-long value stays protected up to its end; the text after it is read.
  EXPECT_EQ(shown(drive(*k, {unfinished, "] more"})),
            (Strings{"protected:" + unfinished, "protected:]", "text: more"}));
  // Nesting beyond what the JSON scanner follows is protected as well.
  auto n = makeScanner(ToolCallFormat::gemma4, Policy::conservative);
  EXPECT_EQ(shown(drive(*n, {std::string(300, '['), "x"})),
            (Strings{"protected:" + std::string(300, '['), "protected:x"}));
}

}  // namespace
}  // namespace corlith::text_tool_call_recovery_scanner_test
