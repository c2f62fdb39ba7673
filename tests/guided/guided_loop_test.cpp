#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "byte_tokenizer.h"
#include "fm-executor/guided/grammar_error.h"
#include "fm-executor/guided/guided_diagnostics.h"
#include "fm-executor/guided/guided_generation_error.h"
#include "fm-executor/guided/guided_generation_loop.h"
#include "fm-executor/guided/token_biases.h"
#include "guided_test_support.h"
#include "runtime/loading/language_model.h"

// gcc 12 reports the prepared result's variant as maybe uninitialised where a fake model
// returns logits through PrepareResult::logits; it is not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace corlith::test_guided {
namespace {

namespace mx = mlx::core;

// Logits from a script: at step i the scripted token scores 10, everything else 0, so when the
// grammar forbids it the lowest allowed id wins. Past the script's end every id scores 0.
class ScriptedModel : public LanguageModel {
 public:
  ScriptedModel(std::vector<int> script, int width) : script_(std::move(script)), width_(width) {}

  PrepareResult prepare(const LMInput&, const KVCacheList&, const std::optional<LMOutput::State>&,
                        const PrefillParameters&) override {
    step_ = 0;
    return PrepareResult::logits(LMOutput(next()));
  }
  LMOutput callAsFunction(const LMInput::Text& input, const KVCacheList&,
                          const std::optional<LMOutput::State>&) override {
    fed.push_back(input.tokens.item<int>());
    return LMOutput(next());
  }
  mx::array callAsFunction(const mx::array&, const KVCacheList&) override { return next(); }
  KVCacheList newCache(const GenerateParameters*) override { return {}; }

  std::vector<int> fed;

 private:
  mx::array next() {
    std::vector<float> row(static_cast<size_t>(width_), 0.0f);
    if (step_ < script_.size() && script_[step_] >= 0)
      row[static_cast<size_t>(script_[step_])] = 10.0f;
    ++step_;
    return mx::array(row.data(), {1, 1, width_}, mx::float32);
  }
  std::vector<int> script_;
  int width_;
  size_t step_ = 0;
};

class NoEndTokenizer : public ByteTokenizer {
 public:
  std::optional<std::string> eosToken() const override { return std::nullopt; }
};

std::vector<int> scriptOf(const std::string& text, std::vector<int> tail = {kEndToken}) {
  std::vector<int> ids(text.begin(), text.end());
  ids.insert(ids.end(), tail.begin(), tail.end());
  return ids;
}

struct LoopRun {
  std::shared_ptr<ScriptedModel> model;
  std::shared_ptr<GrammarConstraint> constraint;
  std::string text;
  int64_t count = -1;
  bool incomplete = false;
};

struct LoopSetup {
  std::vector<int> script;
  int width = kEndToken + 1;
  std::shared_ptr<const Tokenizer> tokenizer = std::make_shared<ByteTokenizer>();
  std::set<int64_t> eosIds;
  std::optional<std::vector<int32_t>> grammarStops;  // default: the loop's stop set
  std::function<bool(const std::string&)> emit;
};

LoopRun runLoop(const LoopSetup& s, GuidedGenerationOptions options,
                std::shared_ptr<GrammarConstraint> constraint = nullptr) {
  LoopRun run;
  run.model = std::make_shared<ScriptedModel>(s.script, s.width);
  auto configuration = ModelConfiguration::directory("/models/scripted");
  configuration.eosTokenIds = s.eosIds;
  ModelContext context(configuration, run.model, nullptr, s.tokenizer);
  if (!constraint) {
    std::vector<int32_t> stops;
    for (int id : GuidedGenerationLoop::buildStopTokenIDs(*s.tokenizer, configuration))
      stops.push_back(id);
    auto grammar = std::make_shared<const GrammarTokenizer>(byteLevelVocab(), VocabType::byteLevel,
                                                            s.grammarStops.value_or(stops));
    constraint = GrammarConstraint::fromJSONSchema(grammar, kSchemaA);
  }
  run.constraint = constraint;
  if (options.vocabSize == 0) options.vocabSize = constraint->vocabSize();
  auto emit = [&](const std::string& chunk) {
    run.text += chunk;
    return s.emit ? s.emit(chunk) : true;
  };
  try {
    run.count = GuidedGenerationLoop::run(LMInput(mx::array({1, 2, 3}, mx::int32)), context,
                                          *constraint, options, emit);
  } catch (const GuidedGenerationError& e) {
    EXPECT_EQ(e.kind(), GuidedGenerationError::Kind::incompleteOutput);
    run.incomplete = true;
  }
  return run;
}

GuidedGenerationOptions limit(int64_t maxTokens) {
  GuidedGenerationOptions o;
  o.maxTokens = maxTokens;
  return o;
}

TEST(GuidedLoop, StopUnderTheMaskEndsAFinishedValue) {
  auto sink = std::make_shared<GuidedGenerationDiagnosticSink>();
  GuidedGenerationDiagnosticSink::Scope scope(sink);
  LoopRun r = runLoop({scriptOf(R"({"a":"x"})")}, limit(64));
  EXPECT_EQ(r.count, 9);
  EXPECT_EQ(r.text, R"({"a":"x"})");
  EXPECT_TRUE(sink->grammarTerminated());
  EXPECT_EQ(sink->generatedTokenCount(), 9);
  EXPECT_EQ(sink->sampledTokenIDs(), scriptOf(R"({"a":"x"})", {}));
  // The stop token is neither fed to the model nor counted.
  EXPECT_EQ(r.model->fed, scriptOf(R"({"a":"x"})", {}));
}

TEST(GuidedLoop, RunEnds) {
  // A grammar already terminated: nothing is chosen.
  LoopSetup plain{scriptOf(R"({"a":"x"})")};
  auto grammar = std::make_shared<const GrammarTokenizer>(byteLevelVocab(), VocabType::byteLevel,
                                                          std::vector<int32_t>{kEndToken});
  auto done = GrammarConstraint::fromJSONSchema(grammar, kSchemaA);
  for (int t : scriptOf(R"({"a":"x"})")) done->commitToken(t);
  LoopRun first = runLoop(plain, limit(64), done);
  EXPECT_EQ(first.count, 0);
  EXPECT_TRUE(first.model->fed.empty());

  // emit false on the first chunk: 0, though the grammar took the token.
  LoopSetup refusing{scriptOf(R"({"a":"x"})")};
  refusing.emit = [](const std::string&) { return false; };
  LoopRun refused = runLoop(refusing, limit(64));
  EXPECT_EQ(refused.count, 0);
  EXPECT_EQ(refused.text, "{");
  EXPECT_FALSE(refused.constraint->computeMask().allows('{'));

  // The limit before the grammar terminates, and a zero limit.
  LoopRun cut = runLoop(plain, limit(5));
  EXPECT_TRUE(cut.incomplete);
  EXPECT_EQ(cut.text, R"({"a":)");
  LoopRun zero = runLoop(plain, limit(0));
  EXPECT_TRUE(zero.incomplete);
  EXPECT_EQ(zero.text, "");

  // Without a loop stop token the end token reaches the grammar, whose commit terminates the
  // run on the very step that reaches the limit.
  LoopSetup noEnd{scriptOf(R"({"a":"x"})")};
  noEnd.tokenizer = std::make_shared<NoEndTokenizer>();
  noEnd.grammarStops = std::vector<int32_t>{kEndToken};
  LoopRun atLimit = runLoop(noEnd, limit(10));
  EXPECT_FALSE(atLimit.incomplete);
  EXPECT_EQ(atLimit.count, 10);
}

TEST(GuidedLoop, IdsBeyondTheGrammarVocabularyAreNeverChosen) {
  LoopSetup wide{std::vector<int>(40, 300), 320};
  LoopRun r = runLoop(wide, limit(30));
  EXPECT_TRUE(r.incomplete);
  for (int id : r.model->fed) EXPECT_LT(id, kEndToken + 1);
}

TEST(GuidedLoop, ReservesSteerTowardsClosing) {
  ByteTokenizer bytes;
  std::vector<float> closing = ClosingTokenBias::compute(bytes, kEndToken);
  LoopSetup s{scriptOf(R"({"a":"xyz"})")};

  // Soft reserve from the start: the string closes at once and the end token wins after "}".
  GuidedGenerationOptions soft = limit(20);
  soft.closingBias = closing;
  soft.completionReserve = 20;
  LoopRun softRun = runLoop(s, soft);
  EXPECT_EQ(softRun.text, R"({"a":""})");
  EXPECT_EQ(softRun.count, 8);
  // Inside a string a bracket is only a character: the quote closes it, however much the model
  // wants brackets there.
  EXPECT_EQ(runLoop({scriptOf(R"({"a":"}]}]"})")}, soft).text, R"({"a":""})");

  // A hard reserve above the soft one: closing-only from the start. A model that wants digits
  // for ever still gets a finished value: the end token ends a number at the top level, and in
  // an object "," beats another digit.
  auto grammar = std::make_shared<const GrammarTokenizer>(byteLevelVocab(), VocabType::byteLevel,
                                                          std::vector<int32_t>{kEndToken});
  LoopSetup number{std::vector<int>(40, '1')};
  GuidedGenerationOptions hard = soft;
  hard.completionReserve = 5;
  hard.hardReserve = 20;
  EXPECT_EQ(
      runLoop(number, soft, GrammarConstraint::fromJSONSchema(grammar, R"({"type":"integer"})"))
          .text,
      "1");
  LoopRun hardRun =
      runLoop(number, hard, GrammarConstraint::fromJSONSchema(grammar, R"({"type":"integer"})"));
  EXPECT_FALSE(hardRun.incomplete);
  EXPECT_EQ(hardRun.text, "1");
  std::vector<int> digitsAfterKey = scriptOf(R"({"n":)", std::vector<int>(40, '1'));
  GuidedGenerationOptions wide = hard;
  wide.maxTokens = 40;
  wide.hardReserve = 40;
  for (const GuidedGenerationOptions& o : {soft, wide}) {
    LoopRun object = runLoop(
        {digitsAfterKey}, o,
        GrammarConstraint::fromJSONSchema(
            grammar,
            R"({"type":"object","properties":{"n":{"type":"integer"},"s":{"type":"string"}},"required":["n","s"]})"));
    EXPECT_FALSE(object.incomplete);
    EXPECT_EQ(object.text, R"({"n":1,"s":""})");
  }

  // No closing bias: neither reserve does anything.
  GuidedGenerationOptions none = hard;
  none.closingBias.reset();
  EXPECT_EQ(runLoop(s, none).text, R"({"a":"xyz"})");
}

TEST(GuidedLoop, BlankRunsArePenalisedAfterThree) {
  ByteTokenizer bytes;
  auto ws = WhitespaceTokenBias::compute(bytes);
  GuidedGenerationOptions o = limit(40);
  o.whitespaceBias = ws.bias;
  o.whitespaceTokenIDs = ws.tokenIDs;
  // The model wants blanks after "{" for ever; after three of them the penalty forces "\"".
  std::vector<int> script = {'{', ' ', ' ', ' ', ' ', ' ', 'a',
                             '"', ':', '"', 'x', '"', '}', kEndToken};
  LoopRun r = runLoop({script}, o);
  EXPECT_EQ(r.text.substr(0, 5), "{   \"");
}

TEST(GuidedLoop, StopTokenBeforeTheValueIsCompleteIsIncomplete) {
  // The loop stops on "x" (a configured end id the grammar takes as text): taking that stop
  // for the end would report the cut-off value as a success.
  LoopSetup s{scriptOf(R"({"a":"x"})")};
  s.eosIds = {'x'};
  s.grammarStops = std::vector<int32_t>{kEndToken};
  LoopRun r = runLoop(s, limit(64));
  EXPECT_TRUE(r.incomplete);
  EXPECT_EQ(r.text, R"({"a":")");
}

TEST(GuidedLoop, GrammarStopsAreTheLoopStops) {
  // A grammar tokenizer built with a made-up end id 0 lets token 0 close the value; built from
  // the loop's own stop set, empty or not, it does not.
  auto madeUp = std::make_shared<const GrammarTokenizer>(byteLevelVocab(), VocabType::byteLevel, 0);
  std::set<int> loopStops =
      GuidedGenerationLoop::buildStopTokenIDs(ByteTokenizer(), ModelConfiguration::directory("/m"));
  auto own = std::make_shared<const GrammarTokenizer>(
      byteLevelVocab(), VocabType::byteLevel,
      std::vector<int32_t>(loopStops.begin(), loopStops.end()));
  std::set<int> none = GuidedGenerationLoop::buildStopTokenIDs(NoEndTokenizer(),
                                                               ModelConfiguration::directory("/m"));
  ASSERT_TRUE(none.empty());
  auto empty = std::make_shared<const GrammarTokenizer>(byteLevelVocab(), VocabType::byteLevel,
                                                        std::vector<int32_t>{});
  for (auto [tokenizer, allowsZero] :
       {std::pair{madeUp, true}, std::pair{own, false}, std::pair{empty, false}}) {
    auto c = GrammarConstraint::fromJSONSchema(tokenizer, kSchemaA);
    for (char ch : std::string(R"({"a":"x"})")) c->commitToken(ch);
    EXPECT_EQ(c->computeMask().allows(0), allowsZero);
  }
}

TEST(GuidedLoop, MaskArraysAndSelection) {
  std::vector<int32_t> words = {static_cast<int32_t>(0x80000001u), 0x1};
  mx::array m = GuidedGenerationLoop::bitmaskToMLXArray(words, 33, 40);
  std::vector<float> v(m.data<float>(), m.data<float>() + m.size());
  ASSERT_EQ(v.size(), 40u);
  for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(v[i] == 0.0f, i == 0 || i == 31 || i == 32) << i;

  mx::array logits = mx::reshape(mx::array({1.0f, 5.0f, 3.0f, 5.0f}), {1, 1, 4});
  EXPECT_EQ(GuidedGenerationLoop::applyMaskAndSample(logits, std::nullopt, std::nullopt),
            1u);  // first max
  EXPECT_EQ(GuidedGenerationLoop::applyMaskAndSample(logits, std::nullopt,
                                                     mx::array({0.0f, 0.0f, 10.0f})),
            2u);
  EXPECT_EQ(GuidedGenerationLoop::applyMaskAndSample(logits, std::nullopt,
                                                     mx::array({0.0f, 0.0f, 0.0f, 0.0f, 100.0f})),
            1u);
}

TEST(GuidedLoop, MaskSnapshotSummary) {
  EXPECT_EQ(MaskSnapshot::computeHash({}, 0), "CBF29CE484222325");
  EXPECT_EQ((MaskSnapshot{3, true, "nil"}.summary()), "[Diag] token=3 isStop=T maskHash=nil");
  EXPECT_EQ((MaskSnapshot{4, false, "00AB"}.summary()), "[Diag] token=4 isStop=F maskHash=0x00AB");
  EXPECT_NE(MaskSnapshot::computeHash({1}, 32), MaskSnapshot::computeHash({2}, 32));
  EXPECT_EQ(MaskSnapshot::computeHash({1, 7}, 32), MaskSnapshot::computeHash({1, 9}, 32));
}

}  // namespace
}  // namespace corlith::test_guided
