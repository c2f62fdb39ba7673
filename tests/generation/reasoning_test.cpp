// Reasoning presets and template switches; the streaming split into reasoning and response.
#include <gtest/gtest.h>

#include "piece_tokenizer.h"
#include "runtime/generation/reasoning_event_emitter.h"
#include "runtime/generation/reasoning_token_collector.h"
#include "runtime/loading/reasoning_config.h"

namespace corlith {
namespace {

using Segment = ReasoningEventEmitter::Segment;
using Segments = std::vector<Segment>;

}  // namespace

// GoogleTest finds PrintTo by argument-dependent lookup in the namespace of the type. It therefore
// stands in corlith itself, between the two unnamed namespaces; inside one of them it would not be
// found and failures would print raw bytes.
void PrintTo(const ReasoningEventEmitter::Segment& s, std::ostream* os) {
  *os << (s.kind == ReasoningEventEmitter::Segment::Kind::reasoning ? "reasoning(" : "response(")
      << '"' << s.text << "\")";
}

namespace {

TEST(ReasoningConfig, Presets) {
  const auto& q3 = QwenReasoningProtocol::qwen3();
  // ASSERT rather than EXPECT, because the next lines dereference the optional.
  ASSERT_TRUE(q3.budgetTransition);
  // The length is pinned as well as the text, since the sentence is sent to the model token by
  // token and a changed space or line feed gives other tokens.
  EXPECT_EQ(q3.budgetTransition->beforeEndDelimiter.size(), 109u);
  EXPECT_EQ(q3.budgetTransition->beforeEndDelimiter,
            "\n\n Considering the limited time by the user, I have to give the solution based on "
            "the thinking "
            "directly now.\n");
  EXPECT_EQ(q3.budgetTransition->afterEndDelimiter, "\n\n");
  EXPECT_EQ(q3.implicitEndDelimiters, std::vector<std::string>{"<tool_call>"});
  EXPECT_TRUE(q3.isSpecialToken);

  // Taken by value, so that the transition can be filled in below without touching the shared
  // preset.
  auto tagged = QwenReasoningProtocol::tagged();
  EXPECT_FALSE(tagged.budgetTransition);
  EXPECT_NE(tagged, q3);  // only the transition's presence differs
  tagged.budgetTransition = q3.budgetTransition;
  EXPECT_EQ(tagged, q3);

  auto flag = ReasoningPromptStrategy::templateFlag("enable_thinking", true);
  EXPECT_EQ(ReasoningConfig::thinkTagsWithEnableThinking(),
            ReasoningConfig::make("<think>", "</think>", flag, true));
  const auto& always = ReasoningConfig::alwaysOnThinking();
  EXPECT_EQ(always.promptStrategy, ReasoningPromptStrategy::alwaysOn());
  EXPECT_FALSE(always.isSpecialToken);
  // A changed copy shows that isSpecialToken takes part in the comparison.
  auto special = always;
  special.isSpecialToken = true;
  EXPECT_NE(special, always);

  EXPECT_EQ(ReasoningBudgetTransition::immediate(), (ReasoningBudgetTransition{"", ""}));
  EXPECT_NE(ReasoningPromptStrategy::templateFlag("enable_thinking", false), flag);
}

// With a template flag, the caller's wish goes into the template context under the flag's name,
// and no wish falls back to the flag's default, here true.
TEST(ReasoningConfig, AdditionalContextForTheCallersWish) {
  auto flag = ReasoningPromptStrategy::templateFlag("enable_thinking", true);
  using Map = std::map<std::string, bool>;
  EXPECT_EQ(flag.additionalContext(std::nullopt), (Map{{"enable_thinking", true}}));
  EXPECT_EQ(flag.additionalContext(false), (Map{{"enable_thinking", false}}));
  EXPECT_EQ(flag.additionalContext(true), (Map{{"enable_thinking", true}}));
  // Strategies without a switch have nothing to pass to the template, so a wish for reasoning or
  // no wish gives no context. A wish to turn it off cannot be met and throws instead of being
  // dropped silently.
  for (const auto& s : {ReasoningPromptStrategy::alwaysOn(), ReasoningPromptStrategy::none()}) {
    EXPECT_EQ(s.additionalContext(true), std::nullopt);
    EXPECT_EQ(s.additionalContext(std::nullopt), std::nullopt);
    try {
      s.additionalContext(false);
      ADD_FAILURE() << "switching off was accepted";
    } catch (const ReasoningError& e) {
      EXPECT_EQ(e.caseName(), "cannotDisableReasoning");
      EXPECT_EQ(e, ReasoningError::cannotDisableReasoning());
    }
  }
}

TEST(ReasoningConfig, LikelyReasoningModels) {
  using ReasoningHeuristics::isLikelyReasoningModel;
  EXPECT_TRUE(isLikelyReasoningModel("Qwen3-8B-4bit"));
  EXPECT_TRUE(isLikelyReasoningModel("DeepSeek-R1-Distill-Llama-8B"));
  // The marker "r1" is found in either letter case and inside a longer path.
  EXPECT_TRUE(isLikelyReasoningModel("mlx-community/Mistral-r1-distill"));
  EXPECT_FALSE(isLikelyReasoningModel("Qwen2.5-7B"));
}

// Feeds the pieces in order and collects the segments unmerged, so a case also fixes how the text
// is divided. The closed flag is read after finalize, when no text is held back any more.
Segments run(std::vector<std::string> pieces, bool primed = false,
             const ReasoningConfig& config = QwenReasoningProtocol::tagged(),
             bool* closed = nullptr) {
  ReasoningEventEmitter emitter(config, primed);
  Segments out;
  for (const auto& p : pieces)
    for (auto& s : emitter.process(p)) out.push_back(s);
  // Releases the text still held back as a possible delimiter; without this call "abc</thi" would
  // lose its tail.
  for (auto& s : emitter.finalize()) out.push_back(s);
  if (closed) *closed = emitter.hasClosedReasoning();
  return out;
}

// The cases fix three rules. Text that may begin a delimiter waits for the next piece: "a<" gives
// "a", and the following "b" releases "<b". Whitespace next to a delimiter is dropped, so "Hello
// <think>" gives "Hello". Whitespace already handed out stays, so "abc \n" keeps its end even
// though "</think>" comes next.
TEST(ReasoningEventEmitter, SplitsPiecesIntoSegments) {
  auto R = Segment::reasoning;
  auto A = Segment::response;
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    // True when the prompt has already opened the reasoning block, so the first piece is reasoning
    // without a start delimiter.
    bool primed;
    Segments expected;
  } cases[] = {
      {"start delimiter split across pieces", {"<th", "ink>Plan"}, false, {R("Plan")}},
      {"text before the start delimiter", {"Hello <think>"}, false, {A("Hello")}},
      {"whole block in one piece",
       {"<think>\n\nabc</think>\n\nAnswer"},
       false,
       {R("abc"), A("Answer")}},
      {"implicit end marker starts the response",
       {"abc<tool_call>{}"},
       true,
       {R("abc"), A("<tool_call>{}")}},
      {"held-back end delimiter at the end", {"abc</thi"}, true, {R("abc"), R("</thi")}},
      {"whitespace-only block", {"<think>\n\n</think>\n\nx"}, false, {A("x")}},
      {"released whitespace is not taken back",
       {"abc \n", "</think>x"},
       true,
       {R("abc \n"), A("x")}},
      {"a second block",
       {"<think>a</think>b<think>c</think>d"},
       false,
       {R("a"), A("b"), R("c"), A("d")}},
      {"leading trim waits for visible text", {"<think>", "  ", "\n x"}, false, {R("x")}},
      {"a delimiter-like tail that turns out to be text", {"a<", "b"}, false, {A("a"), A("<b")}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.pieces, c.primed), c.expected) << c.what;

  bool closed = false;
  // An implicit end marker closes the reasoning just as "</think>" does, though it stays in the
  // response text. The partial "</thi" in the next run is only text in the end and closes nothing.
  run({"abc<tool_call>{}"}, true, QwenReasoningProtocol::tagged(), &closed);
  EXPECT_TRUE(closed);
  run({"abc</thi"}, true, QwenReasoningProtocol::tagged(), &closed);
  EXPECT_FALSE(closed);
}

TEST(ReasoningEventEmitter, HoldsBackOnlyWhatMayStartADelimiter) {
  ReasoningEventEmitter emitter(QwenReasoningProtocol::tagged(), false);
  // The space before "<thi" goes out at once, as only the possible delimiter is held back. Had
  // "<think>" arrived complete in this piece, the space would have been trimmed.
  EXPECT_EQ(emitter.process("x <thi"), (Segments{Segment::response("x ")}));
  EXPECT_EQ(emitter.pendingPrefix(), "<thi");
  EXPECT_FALSE(emitter.isInsideReasoning());

  // Without a start delimiter an unprimed emitter cannot enter reasoning. Nothing is then worth
  // holding back, so even "</" and a literal "<think>" pass straight through as response.
  auto none = ReasoningConfig::make("", "</think>", ReasoningPromptStrategy::none(), false);
  ReasoningEventEmitter plain(none, false);
  EXPECT_EQ(plain.process("a </"), (Segments{Segment::response("a </")}));
  EXPECT_EQ(plain.pendingPrefix(), "");
  EXPECT_EQ(plain.process("<think>b"), (Segments{Segment::response("<think>b")}));
}

// What counts is whether the last block is still open at the end of the prompt. Whitespace after
// the start delimiter does not matter, and the implicit end "<tool_call>" closes the block like
// the explicit one.
TEST(ReasoningEventEmitter, PromptEndsInsideReasoning) {
  const auto& c = QwenReasoningProtocol::tagged();
  EXPECT_TRUE(
      ReasoningEventEmitter::promptEndsInsideReasoning("<|im_start|>assistant\n<think>\n", c));
  EXPECT_FALSE(ReasoningEventEmitter::promptEndsInsideReasoning("<think>x</think>\n\n", c));
  EXPECT_FALSE(ReasoningEventEmitter::promptEndsInsideReasoning("assistant\n", c));
  EXPECT_FALSE(ReasoningEventEmitter::promptEndsInsideReasoning("<think>a<tool_call>", c));
  auto noStart = ReasoningConfig::make("", "</think>", ReasoningPromptStrategy::none(), false);
  EXPECT_FALSE(ReasoningEventEmitter::promptEndsInsideReasoning("<think>\n", noStart));
}

TEST(ReasoningTokenCollector, RecordsEveryTokenAndSplitsItsText) {
  auto tokenizer = std::make_shared<test_generation::PieceTokenizer>(
      std::vector<std::string>{"<think>", "</think>", "Plan", "\n\n", "Answer"});
  // Ids follow the piece list: 0 and 1 are the delimiters, 2 is "Plan", 3 the blank line and 4
  // "Answer".
  ReasoningTokenCollector collector(QwenReasoningProtocol::tagged(), false, tokenizer);
  Segments out;
  // "é" is two bytes (1000 + 0xC3, 1000 + 0xA9): the first yields no text.
  std::vector<int> tokens{0, 2, 1000 + 0xC3, 1000 + 0xA9, 1, 3, 4};
  for (int t : tokens) {
    for (auto& s : collector.ingest(t)) out.push_back(s);
    // The stop signal must be up as soon as the end delimiter has been ingested, before any
    // response token.
    if (t == 1) {
      EXPECT_TRUE(collector.shouldStopAfterReasoning());
    }
  }
  for (auto& s : collector.finalize()) out.push_back(s);
  // The record holds all seven ids, including both delimiters, the half characters, the trimmed
  // blank line and the response, although the segments show only three texts.
  EXPECT_EQ(collector.reasoningTokenIDs(), tokens);
  EXPECT_FALSE(collector.isInsideReasoning());
  // Segments of one kind are not merged.
  EXPECT_EQ(out, (Segments{Segment::reasoning("Plan"), Segment::reasoning("\xC3\xA9"),
                           Segment::response("Answer")}));
}

}  // namespace
}  // namespace corlith
