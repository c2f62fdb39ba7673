// However a generation is cut into chunks, the scanner hands every character back once, in
// order, and recovers the same calls.
#include <gtest/gtest.h>

#include <random>

#include "recovery_scanner_support.h"

namespace corlith::recovery_chunking_test {
namespace {

using namespace corlith::testing;

// Mixes calls in several dialects with text that looks like calls: inside reasoning, inside code
// fences, with a junk payload, or after a longer word as in xsearch. Multi-byte characters test
// the cuts, and the last call is never closed, so its outcome is settled only at the end of the
// stream. The expected lists in RecoveredCallsPerPolicy depend on this text and its order.
const std::string kCorpus =
    "Sure — let me check. <think>The user wants <tool_call>{\"name\":\"x\"}</tool_call> "
    "maybe</think>\n"
    "Here is code:\n```python\nprint(\"<function=search>\")\n```\nand `inline {json}` text, a "
    "quote \"word\", "
    "an inch 5\" and a citation [3], a [link](http://x) and ~~strike~~ ünïcödé 👍🏽.\n"
    "[TOOL_CALLS]get_weather[ARGS]{\"city\":\"Paris\",\"days\":2}\n"
    "<tool_call>{\"name\":\"search\",\"arguments\":{\"q\":\"a } brace\"}}</tool_call>\n"
    "<function=get_weather><parameter=city>Rome</parameter></function>\n"
    "<|tool_call>call:search{q:<|\"|>gemma<|\"|>}<tool_call|>\n"
    "search[ARGS]{\"q\":\"declared\"} and xsearch[ARGS]{\"q\":\"no\"}\n"
    "<tool_call>{\"name\":\"rm\",\"arguments\":{}}</tool_call> then <tool_call>junk</tool_call>\n"
    "{\"name\":\"get_weather\",\"arguments\":{\"city\":\"Oslo\"}} and [1, 2] and "
    "<|python_tag|>{\"name\":\"search\","
    "\"parameters\":{\"q\":\"l3\"}}\n"
    "~~~\nfenced [TOOL_CALLS]search[ARGS]{}\n~~~\n"
    "[THINK]hidden[/THINK] <thinking>more</thinking> end "
    "<tool_call>{\"name\":\"search\",\"arguments\":{\"q\":\"open\"}}";

// Code-point boundaries only: a detokenizer never hands out half a character.
std::vector<std::string> randomChunks(const std::string& text, std::mt19937& rng) {
  std::vector<std::string> chunks;
  std::uniform_int_distribution<size_t> size(1, 14);
  for (size_t i = 0; i < text.size();) {
    // The drawn size counts bytes, and the end then moves past continuation bytes. A cut one byte
    // into a four-byte emoji moves three bytes on, so a chunk can reach 17 bytes though the draw
    // stops at 14.
    size_t end = std::min(text.size(), i + size(rng));
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    chunks.push_back(text.substr(i, end - i));
    i = end;
  }
  return chunks;
}

// What one pass over the chunks produced, in forms that can be compared between chunkings.
struct ScanRun {
  std::vector<std::string> outputs;
  std::vector<ToolCall> calls;
  std::vector<ToolCallRecoveryEvent> events;
  std::string concatenated;
};

ScanRun runScanner(ToolCallFormat format, ToolCallRecoveryPolicy policy,
                   const std::vector<std::string>& chunks) {
  auto s = makeScanner(format, policy);
  std::vector<ScannerOutput> outputs = drive(*s, chunks);
  ScanRun r;
  // Outputs are compared after merging, since a raw list may differ just because a text was cut
  // elsewhere. The concatenation below uses the unmerged ones, with the source text of recovered
  // calls included, so it must equal the input.
  r.outputs = merged(outputs);
  for (const auto& o : outputs) {
    r.concatenated += o.text;
    if (o.call) r.calls.push_back(*o.call);
  }
  // Taken after the whole stream has been driven, so that events from its end are included.
  r.events = s->takeEvents();
  return r;
}

TEST(RecoveryChunking, EveryChunkingGivesTheSameOutputs) {
  // One generator with a fixed seed serves all trials: each trial gets different cuts, and a rerun
  // of the same build repeats them.
  std::mt19937 rng(20261215);
  for (ToolCallFormat format : kAllToolCallFormats) {
    for (ToolCallRecoveryPolicy policy : kAllToolCallRecoveryPolicies) {
      SCOPED_TRACE(std::string(rawValue(format)) + " / " + std::string(rawValue(policy)));
      ScanRun whole = runScanner(format, policy, {kCorpus});
      EXPECT_EQ(whole.concatenated, kCorpus);
      // Each recovered call has exactly one event; with recovery disabled both counts are zero.
      EXPECT_EQ(whole.events.size(), whole.calls.size());
      for (int trial = 0; trial < 25; ++trial) {
        ScanRun pieces = runScanner(format, policy, randomChunks(kCorpus, rng));
        ASSERT_EQ(pieces.concatenated, kCorpus);
        ASSERT_EQ(pieces.calls, whole.calls);
        ASSERT_EQ(pieces.events, whole.events);
        ASSERT_EQ(pieces.outputs, whole.outputs);
      }
      // One character at a time.
      std::vector<std::string> single;
      // The step is a code point, not a visible character: the thumb and its skin tone arrive as
      // two chunks.
      for (size_t i = 0; i < kCorpus.size();) {
        size_t end = i + 1;
        while (end < kCorpus.size() && (static_cast<unsigned char>(kCorpus[end]) & 0xC0) == 0x80)
          ++end;
        single.push_back(kCorpus.substr(i, end - i));
        i = end;
      }
      EXPECT_EQ(runScanner(format, policy, single).outputs, whole.outputs);
    }
  }
}

TEST(RecoveryChunking, RecoveredCallsPerPolicy) {
  auto names = [](const ScanRun& r) {
    std::vector<std::string> out;
    for (const auto& c : r.calls)
      out.push_back(c.function.name + (c.function.arguments.empty()
                                           ? ""
                                           : ":" + writeJSON(JSONValue(c.function.arguments))));
    return out;
  };
  using S = std::vector<std::string>;
  // The three gemma4 runs differ only in policy. Permissive adds two calls to the conservative
  // list: the declared name before a bare [ARGS], and the frame left open at the end. The rm call,
  // the junk frame and the calls in reasoning or fences are in none of the lists.
  EXPECT_EQ(names(runScanner(ToolCallFormat::gemma4, ToolCallRecoveryPolicy::disabled, {kCorpus})),
            S{});
  EXPECT_EQ(
      names(runScanner(ToolCallFormat::gemma4, ToolCallRecoveryPolicy::conservative, {kCorpus})),
      (S{R"(get_weather:{"city":"Paris","days":2})", R"(search:{"q":"a } brace"})",
         R"(get_weather:{"city":"Rome"})"}));
  // Format gemma4's own calls are its own: the processor reads them, not the scanner.
  EXPECT_EQ(
      names(runScanner(ToolCallFormat::json, ToolCallRecoveryPolicy::conservative, {kCorpus})),
      (S{R"(get_weather:{"city":"Paris","days":2})", R"(get_weather:{"city":"Rome"})",
         R"(search:{"q":"gemma"})"}));
  EXPECT_EQ(
      names(runScanner(ToolCallFormat::gemma4, ToolCallRecoveryPolicy::permissive, {kCorpus})),
      (S{R"(get_weather:{"city":"Paris","days":2})", R"(search:{"q":"a } brace"})",
         R"(get_weather:{"city":"Rome"})", R"(search:{"q":"declared"})",
         R"(search:{"q":"open"})"}));
}

}  // namespace
}  // namespace corlith::recovery_chunking_test

namespace corlith::recovery_chunking_test {
namespace {

// Many small constructs in one chunk, each scanned once: the whole is read in one go.
TEST(RecoveryChunking, ManyConstructsInOneChunk) {
  std::string chunk;
  // Even turns add an [ARGS] with a quoted word, odd turns an empty object: 10,000 of each, about
  // 150 KB in all.
  for (int i = 0; i < 20000; ++i) chunk += i % 2 ? "{} " : "x[ARGS] \"q\" ";
  for (ToolCallRecoveryPolicy policy : kAllToolCallRecoveryPolicies) {
    auto s = corlith::testing::makeScanner(ToolCallFormat::gemma4, policy);
    std::string back;
    size_t protectedCount = 0;
    for (const auto& o : corlith::testing::drive(*s, {chunk})) {
      back += o.text;
      // The comparison adds 1 for a protected piece and 0 otherwise. 10,000 quoted words and
      // 10,000 empty objects make the 20,000 expected below, under every policy.
      protectedCount += o.kind == corlith::testing::ScannerOutput::Kind::protectedText;
    }
    EXPECT_EQ(back, chunk);
    EXPECT_EQ(protectedCount, 20000u);  // every "{}" and every quoted word
  }
}

}  // namespace
}  // namespace corlith::recovery_chunking_test
