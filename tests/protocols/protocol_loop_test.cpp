/*
 * Runs scripted token ids through the generation loop and a tool-call decoder, to check how the
 * two work together when generation ends. generate wires the parts: ScriptedIterator supplies the
 * tokens in place of a model, makeTokenStreamDecoder picks the decoder, and the loop's events are
 * gathered in an Outcome. The tests look at text, calls, rejections and stop reason, above all
 * where a stop token also closes a frame.
 */
#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "platform/log/log.h"
#include "protocol_tokenizer.h"
#include "runtime/generation/generation_loop.h"
#include "runtime/loading/naive_streaming_detokenizer.h"
#include "runtime/tools/token_stream_decoder.h"

namespace corlith {
namespace {

class ScriptedIterator : public TokenIteratorProtocol {
 public:
  explicit ScriptedIterator(std::vector<int> tokens) : tokens_(std::move(tokens)) {}
  std::optional<int> next() override {
    if (pos_ >= tokens_.size()) return std::nullopt;
    // Counts the tokens handed out, a stop token included, whereas the loop's generationTokenCount
    // leaves that one out.
    ++count_;
    return tokens_[pos_++];
  }
  // Well above the length of the scripts below, so a run ends by a stop token or by the end of its
  // script and not by this limit.
  std::optional<int64_t> maxTokens() const override { return 1000; }
  int64_t tokenCount() const override { return count_; }
  double promptPrefillTime() const override { return 0; }

 private:
  std::vector<int> tokens_;
  size_t pos_ = 0;
  int64_t count_ = 0;
};

struct Outcome {
  std::string text;
  std::vector<ToolCall> calls;
  std::vector<RejectedToolCall> rejections;
  std::optional<GenerateCompletionInfo> info;
};

// modelStops are the stop ids from outside the decoder. The decoder adds its own, so a test can
// pass an empty set and still stop on a token that closes a frame.
Outcome generate(ToolCallFormat format, std::shared_ptr<const Tokenizer> tokenizer,
                 const std::vector<int>& tokens, std::set<int> modelStops,
                 std::optional<ToolSpecList> tools) {
  auto decoder = makeTokenStreamDecoder(
      format, tokenizer,
      [tokenizer] { return std::make_unique<NaiveStreamingDetokenizer>(tokenizer); }, tools, {});
  GenerationLoopSettings settings;
  settings.stopTokenIds = std::move(modelStops);
  auto task = generateLoopTask<Generation>(
      std::make_unique<ScriptedIterator>(tokens),
      std::make_unique<TextToolTokenLoopHandler>(std::move(decoder)), settings);
  Outcome out;
  while (auto e = task.stream.next()) {
    if (auto* t = e->chunk()) out.text += *t;
    if (auto* c = e->toolCall()) out.calls.push_back(*c);
    if (auto* r = e->rejectedToolCall()) out.rejections.push_back(*r);
    if (auto* i = e->info()) out.info = *i;
  }
  // Waits for the loop to end, so that what it logs is in place when a test reads the sink.
  task.completion.wait();
  return out;
}

ToolSpecList weatherTools() {
  return {
      parseJSON(
          R"({"type": "function", "function": {"name": "get_weather", "parameters": {"type": "object",
      "properties": {"city": {"type": "string"}}, "required": ["city"]}}})")
          .asObject()};
}

TEST(ProtocolsInTheLoop, HarmonyCallEndsGenerationWithTheCall) {
  auto tok = testing::harmonyTokenizer();
  const int eos = tok->id("<|endoftext|>");
  std::vector<int> tokens = tok->encode(
      "<|channel|>analysis<|message|>secret plan<|end|>"
      "<|start|>assistant<|channel|>final<|message|>Hello world<|end|>"
      "<|start|>assistant<|channel|>commentary to=functions.get_weather "
      "<|constrain|>json<|message|>"
      "{\"city\":\"Paris\"}<|call|>never seen",
      false);
  // Index of the call token, id 4. As indexes start at 0, it is also the number of tokens before
  // the stop.
  size_t callAt = static_cast<size_t>(std::find(tokens.begin(), tokens.end(), 4) - tokens.begin());
  // eos does not occur in the script, so it is the decoder's own stop id that ends the run.
  Outcome out = generate(ToolCallFormat::gptOSS, tok, tokens, {eos}, weatherTools());
  EXPECT_EQ(out.text, "Hello world");  // reasoning never becomes a chunk
  ASSERT_EQ(out.calls.size(), 1u);
  EXPECT_EQ(out.calls[0].function.name, "get_weather");
  EXPECT_EQ(writeJSON(JSONValue(out.calls[0].function.arguments)), R"({"city":"Paris"})");
  ASSERT_TRUE(out.info);
  EXPECT_EQ(out.info->stopReason, GenerateStopReason::stop);
  EXPECT_EQ(out.info->generationTokenCount,
            static_cast<int64_t>(callAt));  // the stop token is not counted
  EXPECT_EQ(out.info->rejectedToolCallCount, 0);
}

TEST(ProtocolsInTheLoop, HarmonyFrameCutOffByTheModelsEndToken) {
  auto tok = testing::harmonyTokenizer();
  tok->eos = "<|endoftext|>";
  const int eos = tok->id("<|endoftext|>");
  std::vector<int> tokens =
      tok->encode("<|channel|>commentary to=functions.get_weather<|message|>{\"city\":", false);
  // This token closes no frame. It stops generation with the frame still open, and the unfinished
  // payload is then reported as a rejection instead of being lost.
  tokens.push_back(eos);
  Outcome out = generate(ToolCallFormat::gptOSS, tok, tokens, {eos}, weatherTools());
  ASSERT_EQ(out.rejections.size(), 1u);
  EXPECT_EQ(out.rejections[0].reason(), RejectedToolCall::Reason::incompleteOutput);
  EXPECT_EQ(out.rejections[0].rawTextPreview(), "{\"city\":");
  // The rejection arises at the very end, so the decoder must be finished before the completion
  // info is made.
  EXPECT_EQ(out.info->rejectedToolCallCount, 1);
}

TEST(ProtocolsInTheLoop, VelmoraFrameClosedByTheStopTokenAndMalformedFramesLogged) {
  auto tok = testing::velmoraTokenizer();
  // Created before the run so that it receives the errors logged during it.
  log::CapturingSink logs;
  std::vector<int> tokens = tok->encode(
      " to=self<|message|>plan<|eom|>"
      "<|start|>assistant<|message|>Hello<|eom|>stray"
      "<|start|>assistant to=<|message|>lost<|eom|>"
      "<|start|>assistant<|message|> world<|eom|>"
      "<|start|>assistant to=get_weather<|message|><tamrel:function_calls>\n<tamrel:invoke "
      "name=\"get_weather\">\n"
      "<tamrel:parameter "
      "name=\"city\">Paris</tamrel:parameter>\n</tamrel:invoke>\n</tamrel:function_calls>"
      "<|eot|>never seen",
      false);
  Outcome out = generate(ToolCallFormat::tamrel, tok, tokens, {}, weatherTools());
  // The frame to self gives no text and the one with an empty recipient is dropped. The two answer
  // frames join up, the space coming from the second.
  EXPECT_EQ(out.text, "Hello world");
  ASSERT_EQ(out.calls.size(), 1u);  // reported although "<|eot|>" ended generation
  EXPECT_EQ(out.calls[0].function.name, "get_weather");
  EXPECT_EQ(out.info->stopReason, GenerateStopReason::stop);

  std::vector<std::string> errors;
  // Other records may reach the sink, so both category and level are checked.
  for (const auto& r : logs.records())
    if (r.category == "TokenStreamProtocol" && r.level == log::Level::error)
      errors.push_back(r.message);
  // stray gives one error, for its first token s, and not one for each token.
  EXPECT_EQ(errors, (std::vector<std::string>{"Unexpected token between Velmora frames: s",
                                              "Rejected Velmora frame with an empty recipient"}));
}

TEST(ProtocolsInTheLoop, EndTokensNeverBecomeText) {
  auto harmony = testing::harmonyTokenizer();
  harmony->eos = "<|endoftext|>";
  std::vector<int> tokens = harmony->encode("<|channel|>final<|message|>Hello<|endoftext|>", false);
  EXPECT_EQ(
      generate(ToolCallFormat::gptOSS, harmony, tokens, {harmony->id("<|endoftext|>")}, {}).text,
      "Hello");
  // Velmora's own second stop token is not one of its frame tokens either.
  auto velmora = testing::velmoraTokenizer();
  // No model stop is passed here, so the token has to be kept out of the text without help from
  // the settings.
  tokens = velmora->encode("<|message|>Hello<|end_of_text|>", false);
  EXPECT_EQ(generate(ToolCallFormat::tamrel, velmora, tokens, {}, {}).text, "Hello");
}

TEST(ProtocolsInTheLoop, TokenizerWithoutControlTokensTakesTheTextPath) {
  auto tok =
      std::make_shared<testing::ProtocolTokenizer>(std::vector<std::string>{"<|endoftext|>"});
  std::vector<int> tokens = tok->encode(
      R"(Hi <tool_call>{"name": "get_weather", "arguments": {"city": "Paris"}}</tool_call>)",
      false);
  // The format wants control tokens that this vocabulary lacks, so the text decoder takes over and
  // finds the call in its tagged JSON. The script has no end token; the run ends when the iterator
  // returns nullopt.
  Outcome out = generate(ToolCallFormat::gptOSS, tok, tokens, {0}, weatherTools());
  EXPECT_EQ(out.text, "Hi ");
  ASSERT_EQ(out.calls.size(), 1u);
  EXPECT_EQ(out.calls[0].function.name, "get_weather");
}

}  // namespace
}  // namespace corlith
