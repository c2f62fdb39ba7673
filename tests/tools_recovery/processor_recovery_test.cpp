// Recovery, normalization and strict validation as the processor applies them.
#include <gtest/gtest.h>

#include "recovery_scanner_support.h"
#include "runtime/tools/json_leading_object_scanner.h"
#include "runtime/tools/tool_call_processor.h"
#include "tools/tool_stream_support.h"

namespace corlith::processor_recovery_test {
namespace {

using namespace corlith::testing;
using Output = ToolCallProcessor::Output;
using Strings = std::vector<std::string>;

// Turns outputs into strings that a test can compare with a literal list. Neighbouring texts join
// into one "text:" entry, so expectations do not depend on how the processor divided a run of
// text; a call or rejection between two texts keeps them apart.
Strings describe(const std::vector<Output>& outputs) {
  Strings out;
  for (const auto& o : outputs) {
    switch (o.kind) {
      case Output::Kind::response:
        // The prefix alone tells what the last entry is. Calls begin with "call:" and rejections
        // with "reject:", so neither is taken for text. An empty response with no text entry just
        // before it still adds a bare "text:".
        if (!out.empty() && out.back().rfind("text:", 0) == 0)
          out.back() += o.text;
        else
          out.push_back("text:" + o.text);
        break;
      case Output::Kind::toolCall:
        out.push_back("call:" + o.toolCall->function.name +
                      writeJSON(JSONValue(o.toolCall->function.arguments)));
        break;
      case Output::Kind::rejectedToolCall:
        // The order is reason, tool name, detail. A missing name reads "-", and a missing detail
        // leaves the string ending in a colon.
        out.push_back("reject:" + std::string(RejectedToolCall::rawValue(o.rejection->reason())) +
                      ":" + o.rejection->toolName().value_or("-") + ":" +
                      o.rejection->detail().value_or(""));
        break;
    }
  }
  return out;
}

// The stream is ended as well, so the result includes what the processor gives out only at the
// end. The caller keeps the processor and can read its recovery events afterwards.
Strings run(ToolCallProcessor& p, const Strings& chunks) {
  return describe(streamOutputs(p, chunks));
}

// The processor is gone when this returns; tests that look at recovery events build their own and
// use the overload above.
Strings run(ToolCallFormat format, ToolCallPolicy policy, const Strings& chunks) {
  ToolCallProcessor p(format, weatherTools(), policy);
  return run(p, chunks);
}

using R = ToolCallRecoveryPolicy;
using V = ToolCallValidationPolicy;

TEST(ProcessorRecovery, OtherDialectCallsAreRecoveredAndNormalized) {
  ToolCallProcessor p(ToolCallFormat::gemma4, weatherTools(), ToolCallPolicy{});
  ASSERT_TRUE(p.hasRecoveryScanner());
  // The first cut falls inside the marker, "[TOOL_" then "CALLS]", and the second between two
  // arguments. The days value goes in as the string "3" and comes out as the number 3, and the
  // text on both sides keeps its spaces.
  EXPECT_EQ(
      run(p, {"Checking. [TOOL_", "CALLS]get_weather[ARGS]{\"city\":\"Paris\",",
              "\"days\":\"3\"} done"}),
      (Strings{"text:Checking. ", R"(call:get_weather{"city":"Paris","days":3})", "text: done"}));
  ASSERT_EQ(p.recoveryEvents().size(), 1u);
  EXPECT_EQ(p.recoveryEvents()[0].dialect, ToolCallRecoveryEvent::Dialect::mistral);
  EXPECT_EQ(p.recoveryEvents()[0].selectedFormat, ToolCallFormat::gemma4);
  EXPECT_EQ(p.recoveredToolCallCount(), 1);

  // Without recovery the same text is only text.
  ToolCallProcessor off(ToolCallFormat::gemma4, weatherTools(),
                        ToolCallPolicy{R::disabled, V::permissive});
  EXPECT_EQ(run(off, {"[TOOL_CALLS]get_weather[ARGS]{\"city\":\"Paris\"}"}),
            Strings{"text:[TOOL_CALLS]get_weather[ARGS]{\"city\":\"Paris\"}"});
  EXPECT_EQ(off.recoveredToolCallCount(), 0);

  // Reasoning and code stay text.
  EXPECT_EQ(run(ToolCallFormat::gemma4, {},
                {"<think><function=search><parameter=q>x</parameter></function></think>"}),
            Strings{"text:<think><function=search><parameter=q>x</parameter></function></think>"});
}

TEST(ProcessorRecovery, DeclaredNamesOnlyWhenPermissive) {
  const std::string text = R"(Use search[ARGS]{"q":"mlx"} now)";
  // No [TOOL_CALLS] comes first, so only the name directly before [ARGS] hints at a call.
  EXPECT_EQ(run(ToolCallFormat::gemma4, {R::conservative, V::permissive}, {text}),
            Strings{"text:" + text});
  EXPECT_EQ(run(ToolCallFormat::gemma4, {R::permissive, V::permissive}, {text}),
            (Strings{"text:Use ", R"(call:search{"q":"mlx"})", "text: now"}));
}

TEST(ProcessorRecovery, EndOfStreamRepairOnlyWhenPermissive) {
  // The JSON object is complete, with two braces opened and two closed; only the closing tag is
  // missing when the stream ends.
  const std::string open = R"(<tool_call>{"name":"search","arguments":{"q":"a"}})";
  // The unfinished call becomes a rejection, not text, and still carries the name read from its
  // payload.
  EXPECT_EQ(run(ToolCallFormat::gemma4, {R::conservative, V::permissive}, {open}),
            Strings{"reject:incomplete_output:search:Generation ended before the tool-call payload "
                    "was complete."});
  ToolCallProcessor p(ToolCallFormat::gemma4, weatherTools(),
                      ToolCallPolicy{R::permissive, V::permissive});
  EXPECT_EQ(run(p, {open}), Strings{R"(call:search{"q":"a"})"});
  ASSERT_EQ(p.recoveryEvents().size(), 1u);
  EXPECT_EQ(p.recoveryEvents()[0].repair, ToolCallRecoveryEvent::Repair::missingOuterClose);
  EXPECT_TRUE(p.recoveryEvents()[0].wasIncompleteAtEOS);
}

TEST(ProcessorRecovery, PayloadTheFormatCannotReadIsReadAgain) {
  // An XML-function model writing a JSON object in its frame.
  ToolCallProcessor p(ToolCallFormat::xmlFunction, weatherTools(), ToolCallPolicy{});
  EXPECT_EQ(run(p, {R"(<tool_call>{"name":"search","arguments":{"q":"b"}}</tool_call>)"}),
            Strings{R"(call:search{"q":"b"})"});
  ASSERT_EQ(p.recoveryEvents().size(), 1u);
  EXPECT_EQ(p.recoveryEvents()[0].dialect, ToolCallRecoveryEvent::Dialect::toolCallFrame);
}

TEST(ProcessorRecovery, StrictValidationRefusesWhatPermissiveLetsThrough) {
  const std::string bad =
      R"(<tool_call>{"name":"get_weather","arguments":{"city":5,"days":"two"}}</tool_call>)";
  // Both faults are reported in one rejection, joined by "; ". Under the permissive policy below,
  // 5 and "two" pass through unchanged: normalization does not turn the number into a string or
  // the word into a number.
  EXPECT_EQ(run(ToolCallFormat::json, {R::conservative, V::strict}, {bad}),
            Strings{"reject:invalid_arguments:get_weather:arguments.city must be a string; "
                    "arguments.days must be an integer"});
  EXPECT_EQ(run(ToolCallFormat::json, {R::conservative, V::permissive}, {bad}),
            Strings{R"(call:get_weather{"city":5,"days":"two"})"});
  // Normalization runs first: "3" is an integer by then; the missing city is still refused.
  EXPECT_EQ(run(ToolCallFormat::json, {R::conservative, V::strict},
                {R"(<tool_call>{"name":"get_weather","arguments":{"days":"3"}}</tool_call>)"}),
            Strings{"reject:invalid_arguments:get_weather:arguments.city is required"});
  EXPECT_EQ(
      run(ToolCallFormat::json, {R::conservative, V::strict},
          {R"(<tool_call>{"name":"get_weather","arguments":{"city":"Oslo","days":"3"}}</tool_call>)"}),
      Strings{R"(call:get_weather{"city":"Oslo","days":3})"});
  // A recovered call is validated too.
  EXPECT_EQ(run(ToolCallFormat::gemma4, {R::conservative, V::strict},
                {R"([TOOL_CALLS]get_weather[ARGS]{})"}),
            Strings{"reject:invalid_arguments:get_weather:arguments.city is required"});
}

TEST(JSONLeadingObjectScanner, SplitsAndJudgesPrefixes) {
  JSONLeadingObjectScanner s{'{'};
  // Spaces before the object are dropped, the brace inside the string does not close it, and the
  // rest begins right after the closing brace, its space included.
  auto split = s.splitLeadingObject("  {\"a\":\"}\"} word");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->object, "{\"a\":\"}\"}");
  EXPECT_EQ(split->trailing, " word");
  // The string holds an escaped backslash, so the quote after it does end the string. The first
  // brace then closes the object and the second is left over.
  EXPECT_EQ(s.splitLeadingObject("{\"a\":\"\\\\\"}}x")->object, "{\"a\":\"\\\\\"}");
  EXPECT_EQ(s.splitLeadingObject("{[}]")->object, "{[}");  // only braces count
  EXPECT_FALSE(s.splitLeadingObject("[{}]"));
  // Two braces open and one closes, so there is no complete object to split off.
  EXPECT_FALSE(s.splitLeadingObject("{\"a\":{}"));
  EXPECT_FALSE(s.splitLeadingObject(" \u00a0"));
  using P = JSONLeadingObjectScanner::PrefixState;
  // After the brace and white space, either a quote or a closing brace could still follow, so the
  // answer has to wait for more text. The next three cases show what settles it.
  EXPECT_EQ(s.evaluatePrefix("{ \n"), P::undecided);
  EXPECT_EQ(s.evaluatePrefix(" { \"k"), P::objectStart);
  EXPECT_EQ(s.evaluatePrefix("{}"), P::objectStart);
  EXPECT_EQ(s.evaluatePrefix("{a"), P::notAnObject);
  // Empty or blank input is a definite no, unlike a lone opening brace.
  EXPECT_EQ(s.evaluatePrefix(""), P::notAnObject);
  EXPECT_EQ(s.evaluatePrefix("  "), P::notAnObject);
  // The second argument is where reading starts: from 1 the "x" is passed over, from 0 it rules an
  // object out.
  EXPECT_EQ(s.evaluatePrefix("x {\"", 1), P::objectStart);
  EXPECT_EQ(s.evaluatePrefix("x {\"", 0), P::notAnObject);
}

}  // namespace
}  // namespace corlith::processor_recovery_test
