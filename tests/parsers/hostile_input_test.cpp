// Model output is outside input: deep nesting and long texts end in no call, never in a
// crash or an exhausted stack.
#include <gtest/gtest.h>

#include "dialect_test_support.h"
#include "runtime/tools/tool_call_processor.h"

namespace corlith {
namespace {

// Each format gets every bracket run bare and inside five call-like bodies, through both parse and
// parseEOS. The first three runs never close and the fourth is balanced at half the depth, so an
// early end and a full unwind are both walked. The result may be no call at all; returning without
// a crash is the main check.
TEST(HostileInput, DeepNestingInEveryDialect) {
  const size_t n = 100000;
  const std::string brackets[] = {std::string(n, '['), std::string(n, '{'), std::string(n, '('),
                                  std::string(n / 2, '[') + std::string(n / 2, ']')};
  for (ToolCallFormat format : kAllToolCallFormats) {
    auto parser = createParser(format);
    // A format that lacks a tag contributes an empty string here, so its body is parsed unwrapped.
    std::string start = parser->startTag().value_or(""), end = parser->endTag().value_or("");
    for (const auto& deep : brackets) {
      for (const std::string& body :
           {deep, "f(x=" + deep + ")", "call:f{a:" + deep + "}", "f[ARGS]" + deep,
            "<function=f>\n<parameter=a>" + deep + "</parameter>\n</function>"}) {
        const std::string text = start + body + end;
        auto tools = testing::weatherTools();
        std::optional<ToolCall> call = parser->parse(text, tools);
        std::vector<ToolCall> calls = parser->parseEOS(text, tools);
        // Whatever a dialect makes of it, a nested argument can only be a bounded value or text.
        if (call) {
          EXPECT_FALSE(call->function.name.empty()) << rawValue(format);
        }
        for (const auto& c : calls) EXPECT_FALSE(c.function.name.empty()) << rawValue(format);
      }
    }
  }
}

// One loop builds 20000 separate calls for one format and 20000 arguments of one call for another.
// Both texts keep a trailing comma before the closer, which the parsers must accept. The keys k0
// to k19999 are distinct, so the argument count would fall short if any were lost.
TEST(HostileInput, ManyCallsAndArgumentsInOneText) {
  std::string pythonic = "[";
  std::string gemma = "<|tool_call>call:f{";
  for (int i = 0; i < 20000; ++i) {
    pythonic += "f(a=" + std::to_string(i) + "),";
    gemma += "k" + std::to_string(i) + ":" + std::to_string(i) + ",";
  }
  pythonic += "]";
  gemma += "}<tool_call|>";
  EXPECT_EQ(createParser(ToolCallFormat::lfm2)->parseEOS(pythonic, std::nullopt).size(), 20000u);
  auto call = createParser(ToolCallFormat::gemma4)->parse(gemma, std::nullopt);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->function.arguments.size(), 20000u);
}

TEST(HostileInput, OversizedFrameIsRejectedByTheProcessor) {
  ToolCallProcessor p(ToolCallFormat::xmlFunction, std::nullopt);
  std::vector<ToolCallProcessor::Output> all;
  for (auto& o : p.processChunkOutputs("<tool_call>\n<function=f>\n<parameter=a>"))
    all.push_back(o);
  // The parameter is never closed, so these chunks add 100000 characters to one pending frame.
  for (int i = 0; i < 100; ++i)
    for (auto& o : p.processChunkOutputs(std::string(1000, 'x'))) all.push_back(o);
  for (auto& o : p.processEOSOutputs()) all.push_back(o);
  ASSERT_FALSE(all.empty());
  // The rejection must be the first output of all, so no text or call may leave the processor
  // before it. The kind is asserted before the rejection pointer is read.
  ASSERT_EQ(all.front().kind, ToolCallProcessor::Output::Kind::rejectedToolCall);
  EXPECT_EQ(all.front().rejection->reason(), RejectedToolCall::Reason::resourceLimitExceeded);
}

}  // namespace
}  // namespace corlith
