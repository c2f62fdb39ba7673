// The last-position form of a model call: the dense decoder's last block and head on each
// row's last positions equal the full call's last row and fill the caches alike, whatever the
// head's and the blocks' options; the default slices the
// full call and keeps its state; and the token iterator, which asks for that form on the
// prompt's tail and every step, samples the oracle's greedy tokens while the prefill's earlier
// chunks still only fill the caches. Speculative decoding drafts from the last position and
// verifies on every position.
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/dense_transformer.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/cache/kv_cache_simple.h"
#include "runtime/cache/mixed_attention_layers.h"
#include "runtime/generation/logit_processor.h"
#include "runtime/generation/logit_sampler.h"
#include "runtime/generation/speculative_token_iterator.h"
#include "runtime/generation/token_iterator.h"
#include "runtime/nn/attention_kernel.h"
#include "support/module_testing.h"
#include "tiny_generation_model.h"

namespace corlith {
namespace {

namespace mx = mlx::core;

// ---- the dense decoder's head ---------------------------------------------------------------

struct HeadCase {
  std::string name;
  bool tied = true;
  bool lmHeadBias = false;
  std::optional<float> hiddenDivisor, logitsDivisor, logitsScale, logitsSoftcap;
  int loops = 1;
  bool normEachPass = false;
  // The block's own options: its norms' places, the attention's extras, sliding layers.
  std::function<void(DenseTransformerOptions&)> block;
};

DenseTransformerOptions headOptions(const HeadCase& c) {
  DenseTransformerOptions o;
  o.hiddenSize = 32;
  o.hiddenLayers = 2;
  o.intermediateSize = 48;
  o.attentionHeads = 4;
  o.kvHeads = 2;
  o.headDim = 8;
  o.vocabularySize = 40;
  o.rmsNormEps = 1e-5f;
  o.makeRope = [](int) { return std::make_shared<RoPE>(8, false, 10000.0f, 1.0f); };
  o.tieWordEmbeddings = c.tied;
  o.lmHeadBias = c.lmHeadBias;
  o.hiddenDivisor = c.hiddenDivisor;
  o.logitsDivisor = c.logitsDivisor;
  o.logitsScale = c.logitsScale;
  o.logitsSoftcap = c.logitsSoftcap;
  o.loops = c.loops;
  o.normEachPass = c.normEachPass;
  if (c.block) c.block(o);
  return o;
}

mx::array randomTokens(int rows, int length, uint64_t seed) {
  return mx::random::randint(0, 40, {rows, length}, mx::int32, mx::random::key(seed));
}

mx::array lastRow(const mx::array& logits) {
  const int L = logits.shape(1);
  return mx::slice(logits, {0, L - 1, 0}, {logits.shape(0), L, logits.shape(2)});
}

TEST(LastPositionLogits, DenseHeadEqualsTheFullCallsLastRow) {
  std::vector<HeadCase> cases = {
      {"tied"},
      {"untied", false},
      {"untied with bias", false, true},
      {"divisors, scale and soft-cap", true, false, 2.5f, 1.5f, 0.75f, 3.0f},
      {"untied, two passes normed each", false, false, {}, {}, {}, {}, 2, true},
      {"tied, two passes", true, false, {}, {}, {}, {}, 2, false},
  };
  // The last block computes only the rows asked for; each kind of block and attention extra,
  // and a last layer whose mask is an array (it computes every row).
  using N = DenseBlockNorms;
  auto blockCase = [](std::string name, std::function<void(DenseTransformerOptions&)> block) {
    HeadCase c{std::move(name)};
    c.block = std::move(block);
    return c;
  };
  auto sliding = [](std::vector<AttentionLayerKind> kinds) {
    return [kinds](DenseTransformerOptions& o) {
      o.mixedLayers = std::make_shared<const MixedAttentionLayers>(kinds, 3);
    };
  };
  cases.push_back(blockCase("post-norm blocks", [](auto& o) { o.blockNorms = N::postNorm; }));
  cases.push_back(blockCase("parallel blocks", [](auto& o) { o.blockNorms = N::parallel; }));
  cases.push_back(blockCase("sandwich blocks", [](auto& o) { o.blockNorms = N::sandwich; }));
  cases.push_back(
      blockCase("norms in the sublayers", [](auto& o) { o.blockNorms = N::inSublayers; }));
  cases.push_back(blockCase("output gate and sub-norm", [](auto& o) {
    o.attentionOutputGate = true;
    o.attentionSubNorm = true;
  }));
  cases.push_back(blockCase("query scale, query and key norms after rotation", [](auto& o) {
    o.qkNorm = QKNormPlacement::afterRotation;
    o.queryScale = [](int offset, int length) {
      auto positions = mx::arange(offset, offset + length, mx::float32);
      return std::optional<mx::array>(mx::reshape(
          mx::add(mx::array(1.0f), mx::multiply(positions, mx::array(0.05f))), {1, 1, length, 1}));
    };
  }));
  cases.push_back(blockCase("float32 queries and sinks", [](auto& o) {
    o.float32Queries = true;
    o.attentionSinks = true;
  }));
  cases.push_back(blockCase("sliding first layer",
                            sliding({AttentionLayerKind::sliding, AttentionLayerKind::full})));
  cases.push_back(blockCase("sliding last layer",
                            sliding({AttentionLayerKind::full, AttentionLayerKind::sliding})));
  struct Shape {
    int rows, length, cached;  // cached: positions already in the caches
  };
  const std::vector<Shape> shapes = {{1, 1, 0},  {1, 2, 0}, {2, 2, 0}, {1, 12, 0},
                                     {2, 12, 0}, {1, 4, 5}, {2, 1, 6}, {1, 12, 7}};
  uint64_t seed = 100;
  for (const auto& c : cases) {
    DenseTransformerModel model(headOptions(c));
    test_support::randomize(model, ++seed);
    ASSERT_EQ(model.lmHead == nullptr, c.tied) << c.name;
    for (const auto& s : shapes) {
      SCOPED_TRACE(c.name + ", rows " + std::to_string(s.rows) + ", length " +
                   std::to_string(s.length) + ", cached " + std::to_string(s.cached));
      auto prefix = randomTokens(s.rows, s.cached, ++seed);
      auto tokens = randomTokens(s.rows, s.length, ++seed);
      // Two cache lists brought to the same position, one per form.
      KVCacheList fullCache, lastCache;
      if (s.cached > 0) {
        for (int i = 0; i < 2 * c.loops; ++i) {  // one per layer and pass
          fullCache.push_back(std::make_shared<KVCacheSimple>());
          lastCache.push_back(std::make_shared<KVCacheSimple>());
        }
        mx::eval(model.callAsFunction(prefix, fullCache));
        mx::eval(model.callAsFunction(prefix, lastCache));
      }
      auto full = model.callAsFunction(tokens, fullCache);
      LMOutput last = model.lastPositionLogits(LMInput::Text(tokens), lastCache, std::nullopt);
      EXPECT_FALSE(last.state.has_value());
      ASSERT_EQ(last.logits.shape(), (mx::Shape{s.rows, 1, 40}));
      auto want = lastRow(full);
      mx::eval(want, last.logits);
      // Up to 8 rows a head without bias streams every row through one kernel, so the rows
      // are bitwise the same; more rows take the matrix product, whose rounding differs.
      if (s.rows * s.length <= 8 && !c.lmHeadBias) {
        EXPECT_TRUE(mx::array_equal(last.logits, want).item<bool>());
      }
      float scale = mx::max(mx::abs(want)).item<float>();
      EXPECT_LE(test_support::maxDiff(last.logits, want), 1e-5f * std::max(scale, 1.0f));
      if (s.cached > 0) {
        // Every position's keys and values, whatever rows the last block computed.
        EXPECT_EQ(lastCache[0]->offset(), s.cached + s.length);
        for (size_t i = 0; i < fullCache.size(); ++i) {
          auto a = fullCache[i]->state(), b = lastCache[i]->state();
          ASSERT_EQ(a.size(), b.size());
          for (size_t j = 0; j < a.size(); ++j)
            EXPECT_TRUE(mx::array_equal(a[j], b[j]).item<bool>()) << "cache " << i;
        }
      }
    }
  }
}

// ---- a model with its own forward: the default form ----------------------------------------

const LMOutput::Key<mx::array> kSeen("seen");

// A forward of its own: logits that differ per position, and a state.
class OwnForwardModel : public LanguageModel {
 public:
  using LanguageModel::callAsFunction;
  LMOutput callAsFunction(const LMInput::Text& input, const KVCacheList&,
                          const std::optional<LMOutput::State>&) override {
    ++calls;
    const int B = input.tokens.shape(0), L = input.tokens.shape(1);
    auto logits = mx::reshape(mx::arange(B * L * 5, mx::float32), {B, L, 5});
    LMOutput::State state;
    state.set(kSeen, std::optional<mx::array>(input.tokens));
    return LMOutput(logits, state);
  }
  PrepareResult prepare(const LMInput& input, const KVCacheList&,
                        const std::optional<LMOutput::State>&, const PrefillParameters&) override {
    return PrepareResult::tokens(input.text);
  }
  int calls = 0;
};

TEST(LastPositionLogits, DefaultSlicesTheFullCallAndKeepsItsState) {
  OwnForwardModel model;
  for (auto [rows, length] : std::vector<std::pair<int, int>>{{1, 1}, {1, 4}, {3, 2}}) {
    SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(length));
    auto tokens = randomTokens(rows, length, 7);
    auto full = model.callAsFunction(LMInput::Text(tokens), {}, std::nullopt);
    LMOutput last = model.lastPositionLogits(LMInput::Text(tokens), {}, std::nullopt);
    ASSERT_EQ(last.logits.shape(), (mx::Shape{rows, 1, 5}));
    EXPECT_TRUE(mx::array_equal(last.logits, lastRow(full.logits)).item<bool>());
    ASSERT_TRUE(last.state.has_value());
    auto seen = last.state->get(kSeen);
    ASSERT_TRUE(seen.has_value());
    EXPECT_TRUE(mx::array_equal(*seen, tokens).item<bool>());
  }
  EXPECT_EQ(model.calls, 6);
}

// ---- the token iterator ---------------------------------------------------------------------

// An LLMModel around a tiny model, so its chunked prefill calls the wrapper: it records each
// call's kind and logits. With `ownLastPosition` the last-position form goes to the inner
// model's; without it the default slices the full call (the path of a family with its own
// forward).
class RecordingModel : public LLMModel {
 public:
  struct Call {
    bool lastPosition;
    int length;
    mx::array logits;
    int positions = 0;  // asked for by the last-position form
  };

  RecordingModel(std::shared_ptr<LanguageModel> inner, bool ownLastPosition)
      : inner_(std::move(inner)), ownLastPosition_(ownLastPosition) {}

  LMOutput callAsFunction(const LMInput::Text& input, const KVCacheList& cache,
                          const std::optional<LMOutput::State>& state) override {
    LMOutput out = inner_->callAsFunction(input, cache, state);
    if (!insideLastPosition_) calls.push_back({false, input.tokens.shape(-1), out.logits});
    return out;
  }
  mx::array callAsFunction(const mx::array& inputs, const KVCacheList& cache) override {
    return inner_->callAsFunction(inputs, cache);
  }
  LMOutput lastPositionLogits(const LMInput::Text& input, const KVCacheList& cache,
                              const std::optional<LMOutput::State>& state, int positions) override {
    insideLastPosition_ = true;
    LMOutput out = ownLastPosition_ ? inner_->lastPositionLogits(input, cache, state, positions)
                                    : LLMModel::lastPositionLogits(input, cache, state, positions);
    insideLastPosition_ = false;
    calls.push_back({true, input.tokens.shape(-1), out.logits, positions});
    return out;
  }
  KVCacheList newCache(const GenerateParameters* parameters) override {
    return inner_->newCache(parameters);
  }
  std::vector<nn::ModulePtr> loraLayers() const override { return {}; }

  std::vector<Call> calls;

 private:
  std::shared_ptr<LanguageModel> inner_;
  bool ownLastPosition_;
  bool insideLastPosition_ = false;
};

// Keeps every logits row the sampler is given.
class KeepingProcessor : public LogitProcessor {
 public:
  explicit KeepingProcessor(std::vector<mx::array>& kept) : kept_(kept) {}
  void prompt(const mx::array&) override {}
  mx::array process(const mx::array& logits) override {
    kept_.push_back(logits);
    return logits;
  }
  void didSample(const mx::array&) override {}
  std::unique_ptr<LogitProcessor> copy() const override {
    return std::make_unique<KeepingProcessor>(kept_);
  }

 private:
  std::vector<mx::array>& kept_;
};

struct IteratorRun {
  std::vector<int> tokens;
  std::vector<mx::array> logits;  // [1, vocabulary] per sampled token
  std::vector<RecordingModel::Call> calls;
};

IteratorRun greedyRun(std::shared_ptr<LanguageModel> inner, bool ownLastPosition,
                      const std::vector<int>& prompt, const PrefillParameters& prefill, int count) {
  auto model = std::make_shared<RecordingModel>(std::move(inner), ownLastPosition);
  IteratorRun run;
  {
    TokenIterator it(
        LMInput(mx::array(prompt.data(), {static_cast<int>(prompt.size())}, mx::int32)), model,
        std::nullopt, std::nullopt, std::make_unique<KeepingProcessor>(run.logits),
        std::make_shared<ArgMaxSampler>(), prefill, count);
    while (auto t = it.next()) run.tokens.push_back(*t);
  }
  mx::synchronize();
  run.calls = model->calls;
  return run;
}

TEST(LastPositionLogits, IteratorSamplesTheOraclesTokensWholeAndInChunks) {
  struct Prefill {
    std::string name;
    std::optional<int64_t> step;
    PrefillParameters::Chunking chunking;
  };
  using C = PrefillParameters::Chunking;
  const std::vector<Prefill> prefills = {
      {"whole", std::nullopt, C::balanced},
      {"chunks of 3", 3, C::balanced},
      {"chunks of 3, tail kept", 3, C::remainder},
  };
  const int count = 12;
  for (const std::string name : {"llama_tied", "qwen3_untied"}) {
    auto ref = test_generation::greedyReference(name);
    auto model = test_generation::tinyFloatModel(name);
    // The oracle's own continuation extends the prompt past 8 positions, so a whole prompt's
    // head would be a many-row product.
    for (int known : {0, 8}) {
      std::vector<int> prompt = ref.prompt;
      prompt.insert(prompt.end(), ref.tokens.begin(), ref.tokens.begin() + known);
      std::vector<int> expected(ref.tokens.begin() + known, ref.tokens.begin() + known + count);
      for (const auto& p : prefills) {
        SCOPED_TRACE(name + ", prompt " + std::to_string(prompt.size()) + ", " + p.name);
        PrefillParameters prefill;
        prefill.stepSize = p.step;
        prefill.chunking = p.chunking;
        IteratorRun last = greedyRun(model, true, prompt, prefill, count);
        IteratorRun full = greedyRun(model, false, prompt, prefill, count);
        EXPECT_EQ(last.tokens, expected);
        EXPECT_EQ(full.tokens, expected);

        // The chunks before the tail run the full form and are never evaluated: they only
        // fill the caches. The tail and every step ask for the last position.
        int tailLength = static_cast<int>(prompt.size());
        size_t firstLast = 0;
        while (firstLast < last.calls.size() && !last.calls[firstLast].lastPosition) {
          const auto& chunk = last.calls[firstLast++];
          EXPECT_FALSE(chunk.logits.is_available()) << "chunk " << firstLast;
          tailLength -= chunk.length;
        }
        EXPECT_EQ(firstLast == 0, !p.step.has_value());
        ASSERT_EQ(last.calls.size(), firstLast + count + 1);  // tail, then one step ahead
        EXPECT_EQ(last.calls[firstLast].length, tailLength);
        for (size_t i = firstLast; i < last.calls.size(); ++i) {
          EXPECT_TRUE(last.calls[i].lastPosition) << "call " << i;
          EXPECT_EQ(last.calls[i].logits.shape(1), 1) << "call " << i;
        }

        // The sampled rows agree: the tail's up to the head's rounding on many rows, each
        // one-token step bitwise.
        ASSERT_EQ(last.logits.size(), full.logits.size());
        ASSERT_EQ(last.logits.size(), static_cast<size_t>(count + 1));
        for (size_t i = 0; i < last.logits.size(); ++i) {
          ASSERT_EQ(last.logits[i].shape(), full.logits[i].shape());
          if (i > 0 || tailLength <= 8) {
            EXPECT_TRUE(mx::array_equal(last.logits[i], full.logits[i]).item<bool>())
                << "token " << i;
          }
          EXPECT_LE(test_support::maxDiff(last.logits[i], full.logits[i]), 1e-4f) << "token " << i;
        }
      }
    }
  }
}

TEST(LastPositionLogits, SpeculativeDraftsFromTheLastPositionAndVerifiesItsDraftsPositions) {
  const std::string name = "llama_tied";
  auto ref = test_generation::greedyReference(name);
  auto tiny = test_generation::tinyFloatModel(name);
  const int count = 12;
  const std::vector<int> expected(ref.tokens.begin(), ref.tokens.begin() + count);
  for (std::optional<int64_t> step : {std::optional<int64_t>(), std::optional<int64_t>(3)}) {
    SCOPED_TRACE(step ? "chunks of 3" : "whole");
    auto main = std::make_shared<RecordingModel>(tiny, true);
    auto draft = std::make_shared<RecordingModel>(tiny, true);
    GenerateParameters p;
    p.temperature = 0;
    p.maxTokens = count;
    p.prefill.stepSize = step;
    std::vector<int> tokens;
    {
      SpeculativeTokenIterator it(
          LMInput(mx::array(ref.prompt.data(), {static_cast<int>(ref.prompt.size())}, mx::int32)),
          main, draft, std::nullopt, std::nullopt, std::nullopt, p, 3);
      while (auto t = it.next()) tokens.push_back(*t);
    }
    mx::synchronize();
    // The same model drafts, so greedy verification accepts every draft.
    EXPECT_EQ(tokens, expected);
    // Verification asks for the positions it samples: the last fed token and each of the 3
    // drafts; the first round's input also holds the (rest of the) prompt, whose other rows
    // get no logits.
    size_t verifications = 0, mainChunks = 0;
    for (const auto& c : main->calls) {
      if (!c.lastPosition) {
        EXPECT_FALSE(c.logits.is_available()) << "a prefill chunk's logits were evaluated";
        ++mainChunks;
        continue;
      }
      ++verifications;
      EXPECT_EQ(c.positions, 4);
      EXPECT_EQ(c.logits.shape(1), std::min(c.length, 4));
    }
    EXPECT_GT(verifications, 0u);
    EXPECT_EQ(mainChunks == 0, !step.has_value());
    // Unchunked, the first verification also runs the whole prompt.
    const auto first = std::find_if(main->calls.begin(), main->calls.end(),
                                    [](const auto& c) { return c.lastPosition; });
    if (!step) {
      EXPECT_EQ(first->length, static_cast<int>(ref.prompt.size()) + 3);
    }
    // The draft's prefill chunks fill its caches; every draft step after them takes the last
    // position.
    size_t chunks = 0;
    while (chunks < draft->calls.size() && !draft->calls[chunks].lastPosition) {
      EXPECT_FALSE(draft->calls[chunks].logits.is_available());
      ++chunks;
    }
    EXPECT_EQ(chunks == 0, !step.has_value());
    ASSERT_GT(draft->calls.size(), chunks);
    for (size_t i = chunks; i < draft->calls.size(); ++i) {
      EXPECT_TRUE(draft->calls[i].lastPosition) << "call " << i;
      EXPECT_EQ(draft->calls[i].logits.shape(1), 1) << "call " << i;
    }
  }
}

// A decode loop queues each step once the one before has run, so every cache layer appends in
// place: no key or value buffer is copied after the prompt, by plain or speculative decoding.
TEST(LastPositionLogits, DecodingWritesTheCachesInPlace) {
  const std::string name = "llama_tied";
  auto ref = test_generation::greedyReference(name);
  auto model = test_generation::tinyFloatModel(name);
  const int count = 12;
  const std::vector<int> expected(ref.tokens.begin(), ref.tokens.begin() + count);
  LMInput prompt(mx::array(ref.prompt.data(), {static_cast<int>(ref.prompt.size())}, mx::int32));
  // Counts the copies from the second token on: the first one's step follows the prompt.
  auto expectInPlace = [&](auto& it) {
    std::vector<int> tokens{*it.next()};
    const auto before = nn::appendAttentionBufferCopies();
    while (auto t = it.next()) tokens.push_back(*t);
    mx::synchronize();
    EXPECT_EQ(tokens, expected);
    EXPECT_EQ(nn::appendAttentionBufferCopies(), before);
  };
  {
    TokenIterator it(prompt, model, std::nullopt, std::nullopt, nullptr,
                     std::make_shared<ArgMaxSampler>(), PrefillParameters{}, count);
    expectInPlace(it);
  }
  GenerateParameters p;
  p.temperature = 0;
  p.maxTokens = count;
  SpeculativeTokenIterator it(prompt, model, model, std::nullopt, std::nullopt, std::nullopt, p, 3);
  expectInPlace(it);
}

}  // namespace
}  // namespace corlith
