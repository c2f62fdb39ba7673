/*
 * Drives a token stream decoder with scripted token texts and examines the events it emits. The
 * decode() helper makes each piece one vocabulary entry, pushes the indices as token ids until
 * push() returns false, then calls finish() and gathers everything in a DecodeRun. The chunking
 * tests compare joined text and the list of calls and rejections instead of raw events, because
 * the number of response events may change with the way the text is cut.
 */
#include "runtime/tools/token_stream_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "platform/json/json.h"
#include "platform/unicode/unicode.h"
#include "runtime/tools/tool_call_processor.h"

namespace corlith {
namespace {

// Token i decodes to vocabulary[i]; text that ends inside a UTF-8 character is held back.
class FakeDetokenizer : public StreamingDetokenizer {
 public:
  explicit FakeDetokenizer(std::shared_ptr<std::vector<std::string>> vocabulary)
      : vocabulary_(std::move(vocabulary)) {}
  // The id is used as an unchecked index, so a test may only push ids below the vocabulary size.
  void append(int token) override { pending_ += (*vocabulary_)[static_cast<size_t>(token)]; }
  std::optional<std::string> next() override {
    // The check covers all pending bytes, not just the tail: after "caf\xC3" even "caf" waits
    // until "\xA9" arrives. The exchange then empties pending_, so no text is returned twice.
    if (pending_.empty() || !unicode::isValidUtf8(pending_)) return std::nullopt;
    return std::exchange(pending_, std::string());
  }

 private:
  std::shared_ptr<std::vector<std::string>> vocabulary_;
  std::string pending_;
};

// Answers each lookup with nothing, so the text in these tests comes from FakeDetokenizer alone.
class FakeTokenizer : public Tokenizer {
 public:
  std::vector<int> encode(const std::string&, bool) const override { return {}; }
  std::string decode(const std::vector<int>&, bool) const override { return ""; }
  std::optional<int> convertTokenToId(const std::string&) const override { return std::nullopt; }
  std::optional<std::string> convertIdToToken(int) const override { return std::nullopt; }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return std::nullopt; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  std::vector<int> applyChatTemplate(const std::vector<TemplateMessage>&,
                                     const std::optional<std::vector<ToolSpec>>&,
                                     const std::optional<JSONObject>&) const override {
    return {};
  }
};

// pushResults gets one entry for each push made, including the one that returned false, so its
// length shows where decoding ended.
struct DecodeRun {
  std::vector<TokenStreamEvent> events;
  std::vector<bool> pushResults;
  bool finishResult = true;

  std::string visibleText() const {
    std::string s;
    for (const auto& e : events)
      if (e.kind == TokenStreamEvent::Kind::response) s += e.text;
    return s;
  }
  // Calls (without their random ids) and rejections, in order.
  std::vector<std::string> callsAndRejections() const {
    // A call becomes its name followed by its arguments as JSON, such as late{}, and a rejection
    // becomes reason:preview. Keeping both in one list also checks their order relative to each
    // other.
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.kind == TokenStreamEvent::Kind::toolCall)
        out.push_back(e.toolCall->function.name +
                      writeJSON(JSONValue(e.toolCall->function.arguments)));
      if (e.kind == TokenStreamEvent::Kind::rejectedToolCall)
        out.push_back(std::string(RejectedToolCall::rawValue(e.rejection->reason())) + ":" +
                      e.rejection->rawTextPreview());
    }
    return out;
  }
};

// Decodes `pieces` as one token each; `refuseAt` refuses the n-th event (0-based).
DecodeRun decode(const std::vector<std::string>& pieces, std::set<std::string> stopStrings = {},
                 std::optional<ToolSpecList> tools = std::nullopt, int refuseAt = -1) {
  auto vocabulary = std::make_shared<std::vector<std::string>>(pieces);
  auto tokenizer = std::make_shared<FakeTokenizer>();
  // The factory lambda captures vocabulary by reference. That holds because the decoder is
  // declared later and so is destroyed first.
  auto decoder = makeTokenStreamDecoder(
      ToolCallFormat::json, tokenizer,
      [&] { return std::make_unique<FakeDetokenizer>(vocabulary); }, tools, stopStrings);
  DecodeRun run;
  int seen = 0;
  TokenStreamEmit emit = [&](const TokenStreamEvent& e) {
    run.events.push_back(e);
    // The event is recorded before it is refused, so a refused event still appears in run.events.
    // The comparison uses the count before the increment: refuseAt 0 refuses the first event, and
    // the default -1 matches none.
    return seen++ != refuseAt;
  };
  EXPECT_TRUE(decoder->additionalStopTokenIDs().empty());
  EXPECT_FALSE(decoder->receivesStopTokens());
  for (size_t i = 0; i < pieces.size(); ++i) {
    bool more = decoder->push(static_cast<int>(i), emit);
    run.pushResults.push_back(more);
    // Leaving the loop does not skip finish(), so tests with a stop or a refusal also cover what
    // the decoder does when finished afterwards.
    if (!more) break;
  }
  run.finishResult = decoder->finish(emit);
  return run;
}

// Gathers the cases a chunk boundary could disturb: a closing tag inside a JSON string, an object
// that is not a call, a two-byte character, calls without tags, stray and misspelt closing tags,
// ordinary markup, and a final <tool_calls> that is rejected.
const std::string kGeneration =
    "Sure, let me check.\n<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": "
    "\"Paris\", "
    "\"note\": \"a </tool_call> b\"}}\n</tool_call>\nIt is {\"temp\": 21} and caf\xC3\xA9 done. "
    "{\"name\": \"lookup\", \"arguments\": {\"q\": [1, 2.5]}} stray </tool_call> and </tool_calx> "
    "in <b>bold</b> {\"name\": \"late\", \"arguments\": {}} bye <tool_calls>oops";

TEST(TokenStreamDecoder, EveryChunkBoundaryGivesTheSameCallsAndText) {
  DecodeRun whole = decode({kGeneration});
  // Removed calls and tags leave the spaces around them: "done. " and " stray " join with two
  // spaces where the lookup call stood.
  EXPECT_EQ(whole.visibleText(),
            "Sure, let me check.\n\nIt is {\"temp\": 21} and caf\xC3\xA9 done.  stray  and  in "
            "<b>bold</b>  bye oops");
  const std::vector<std::string> expected = {
      R"(get_weather{"city":"Paris","note":"a </tool_call> b"})", R"(lookup{"q":[1,2.5]})",
      "late{}", "malformed_syntax:<tool_calls>"};
  EXPECT_EQ(whole.callsAndRejections(), expected);

  std::vector<size_t> bounds = unicode::graphemeBoundaries(kGeneration);
  std::vector<std::string> characters;
  for (size_t i = 0; i + 1 < bounds.size(); ++i) {
    size_t cut = bounds[i + 1];
    characters.push_back(kGeneration.substr(bounds[i], cut - bounds[i]));
    // The last boundary is the end of the text, where a split would leave an empty second piece.
    // The character has to be collected before this check, or the last one would be missing from
    // the run with one token per character.
    if (cut == kGeneration.size()) continue;
    DecodeRun split = decode({kGeneration.substr(0, cut), kGeneration.substr(cut)});
    EXPECT_EQ(split.visibleText(), whole.visibleText()) << "cut at " << cut;
    EXPECT_EQ(split.callsAndRejections(), expected) << "cut at " << cut;
  }
  DecodeRun one = decode(characters);
  EXPECT_EQ(one.visibleText(), whole.visibleText());
  EXPECT_EQ(one.callsAndRejections(), expected);
  // Split bytes of one character: the incomplete first half yields nothing by itself.
  DecodeRun bytes = decode({"caf\xC3", "\xA9"});
  EXPECT_EQ(bytes.events.size(), 1u);
  EXPECT_EQ(bytes.visibleText(), "caf\xC3\xA9");
}

TEST(TokenStreamDecoder, RandomChunkingsGiveTheSameCallsAndText) {
  DecodeRun whole = decode({kGeneration});
  std::vector<size_t> bounds = unicode::graphemeBoundaries(kGeneration);
  // The fixed seed gives the same cuts on every run, so a trial number in a failure message can be
  // reproduced.
  std::mt19937 rng(7);
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<size_t> cuts;
    // Gives 2 to 13 random cuts, hence 3 to 14 chunks once both ends are added. Cuts may repeat,
    // and the empty chunks this produces must not change the result.
    int pieces = 2 + static_cast<int>(rng() % 12);
    for (int i = 0; i < pieces; ++i) cuts.push_back(bounds[rng() % bounds.size()]);
    cuts.push_back(0);
    cuts.push_back(kGeneration.size());
    // Sorted cuts that include 0 and the full length make the chunks cover the text once and in
    // order.
    std::sort(cuts.begin(), cuts.end());
    std::vector<std::string> chunks;
    for (size_t i = 0; i + 1 < cuts.size(); ++i)
      chunks.push_back(kGeneration.substr(cuts[i], cuts[i + 1] - cuts[i]));
    DecodeRun run = decode(chunks);
    ASSERT_EQ(run.visibleText(), whole.visibleText()) << "trial " << trial;
    ASSERT_EQ(run.callsAndRejections(), whole.callsAndRejections()) << "trial " << trial;
  }
}

TEST(TokenStreamDecoder, StopStringEndsTheGeneration) {
  // The second piece releases only "rld ", because "STO" may open the stop string. The third
  // completes it and returns false, so "never" is not pushed and pushResults has three entries.
  DecodeRun run = decode({"Hello wo", "rld STO", "P and more", "never"}, {"STOP"});
  EXPECT_EQ(run.visibleText(), "Hello world ");
  EXPECT_EQ(run.events.back().kind, TokenStreamEvent::Kind::stop);
  EXPECT_EQ(run.pushResults, (std::vector<bool>{true, true, false}));
  EXPECT_TRUE(run.finishResult);
}

TEST(TokenStreamDecoder, StopStringInsideACallCutsIt) {
  // The match spans both pieces and lies within a JSON string, yet it still ends the text. The
  // call is left without its closing quote, braces and tag, and comes out as a rejection, not as
  // visible text.
  DecodeRun run = decode(
      {R"(<tool_call>{"name": "f", "arguments": {"x": "ST)", R"(OP"}}</tool_call>)"}, {"STOP"});
  ASSERT_EQ(run.callsAndRejections().size(), 1u);
  // rfind with position 0 can only match at the start, so this checks the reason and leaves the
  // preview open.
  EXPECT_EQ(run.callsAndRejections()[0].rfind("incomplete_output:", 0), 0u);
  EXPECT_EQ(run.visibleText(), "");
}

TEST(TokenStreamDecoder, RefusedEventEndsPushWithoutStop) {
  // Event 0 is the text "a". Refusing it makes push() return false, so "b" is not pushed, and
  // finish() adds neither the call nor a stop event.
  DecodeRun run =
      decode({R"(a<tool_call>{"name":"f","arguments":{}}</tool_call>)", "b"}, {}, std::nullopt, 0);
  ASSERT_EQ(run.events.size(), 1u + 0u);  // the call after the refused text is not emitted
  EXPECT_EQ(run.events[0].text, "a");
  EXPECT_EQ(run.pushResults, (std::vector<bool>{false}));
}

TEST(TokenStreamDecoder, HeldBackStopPrefixComesOutAtFinish) {
  DecodeRun run = decode({"abc EN"}, {"END"});
  EXPECT_EQ(run.visibleText(), "abc EN");
  // One event carries "abc " from push(), the other the held "EN" from finish().
  EXPECT_EQ(run.events.size(), 2u);
  DecodeRun none = decode({});
  EXPECT_TRUE(none.events.empty());
  EXPECT_TRUE(none.finishResult);
}

TEST(TokenStreamDecoder, CountsComeFromTheProcessor) {
  auto vocabulary = std::make_shared<std::vector<std::string>>(
      std::vector<std::string>{R"(<tool_call>{"name":"nope","arguments":{}}</tool_call>)"});
  auto tokenizer = std::make_shared<FakeTokenizer>();
  // Only "f" is declared, so the well-formed call to "nope" is rejected for its name and not for
  // its syntax.
  ToolSpecList declared{JSONObject{{"type", "function"}, {"function", JSONObject{{"name", "f"}}}}};
  auto decoder = makeTokenStreamDecoder(
      ToolCallFormat::gptOSS, tokenizer,
      [&] { return std::make_unique<FakeDetokenizer>(vocabulary); }, declared, {});
  std::vector<TokenStreamEvent> events;
  decoder->push(0, [&](const TokenStreamEvent& e) {
    events.push_back(e);
    return true;
  });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].rejection->reason(), RejectedToolCall::Reason::undeclaredTool);
  EXPECT_EQ(events[0].rejection->format(), ToolCallFormat::gptOSS);
  EXPECT_EQ(decoder->rejectedToolCallCount(), 1);
  EXPECT_EQ(decoder->recoveredToolCallCount(), 0);
  EXPECT_FALSE(decoder->isInsideReasoning());
}

}  // namespace
}  // namespace corlith
