/*
 * Checks the path from GenerateParameters to a chosen token: which sampler and logit processors
 * the parameters build, and what each does to small logit rows worked out by hand. The helpers
 * turn probabilities into a one-row log-probability array and read filtered arrays back as plain
 * floats. Penalty contexts are driven in the order a generation uses: prompt first, then process,
 * with didSample after each token. Further tests compare the greedy sampler with mx::argmax and
 * fix the order in which processors and parameter validators run.
 */
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>
#include <limits>
#include <vector>

#include "runtime/generation/generate_parameters.h"
#include "runtime/generation/logit_processor.h"
#include "runtime/generation/logit_sampler.h"

namespace mx = mlx::core;
using namespace corlith;

namespace {

// MLX arrays are lazy, so eval must come before data(). The cast to float32 comes first because
// the memory is read through a float pointer, which would misread a half-precision or integer
// array.
std::vector<float> values(const mx::array& a) {
  auto f = mx::astype(a, mx::float32);
  mx::eval(f);
  return std::vector<float>(f.data<float>(), f.data<float>() + f.size());
}

// Shapes the values as {1, n}: one batch row over a vocabulary of n tokens.
mx::array logprobsOf(std::vector<float> probs) {
  std::vector<float> l;
  for (float p : probs) l.push_back(std::log(p));
  return mx::array(l.data(), {1, static_cast<int>(l.size())});
}

// Filtered tokens are set to minus infinity, so the finite entries are those that can still be
// drawn.
int survivors(const mx::array& filtered) {
  int n = 0;
  for (float v : values(filtered)) n += std::isfinite(v);
  return n;
}

// Temperature decides first: at zero or below it is greedy, whatever filters are set. Above zero,
// TopPSampler is built as soon as one of top-p, top-k or min-p is active, and the plain
// categorical sampler otherwise. A top-p of 0 counts as off, just as 1 does.
TEST(SamplerChoice, FollowsTemperatureAndActiveFilters) {
  struct Case {
    float t, p;
    int64_t k;
    float m;
    const char* expected;
  } cases[] = {
      {0.0f, 0.9f, 40, 0.0f, "argmax"},
      {-0.5f, 1.0f, 0, 0.0f, "argmax"},  // negative temperature samples greedily
      {0.7f, 1.0f, 0, 0.0f, "categorical"},
      {0.7f, 0.0f, 0, 0.0f, "categorical"},
      {0.7f, 1.0f, 50, 0.0f, "topP"},
      {0.7f, 0.9f, 0, 0.0f, "topP"},
      {0.7f, 1.0f, 0, 0.05f, "topP"},
  };
  for (const auto& c : cases) {
    GenerateParameters p;
    p.temperature = c.t;
    p.topP = c.p;
    p.topK = c.k;
    p.minP = c.m;
    auto s = p.sampler();
    std::string kind = dynamic_cast<ArgMaxSampler*>(s.get())        ? "argmax"
                       : dynamic_cast<CategoricalSampler*>(s.get()) ? "categorical"
                       : dynamic_cast<TopPSampler*>(s.get())        ? "topP"
                                                                    : "?";
    EXPECT_EQ(kind, c.expected) << c.t << " " << c.p << " " << c.k << " " << c.m;
  }
  GenerateParameters p;
  p.temperature = 0.7f;
  p.topK = 50;
  auto s = std::dynamic_pointer_cast<TopPSampler>(p.sampler());
  ASSERT_TRUE(s);
  // top-p keeps its default of 1 here, so the sampler built for top-k alone must carry no top-p
  // value.
  EXPECT_FALSE(s->topP().has_value());
  EXPECT_EQ(s->topK(), 50);
}

TEST(SamplerFilters, SurvivorsOnSmallDistributions) {
  // Tokens are kept in falling order until their sum reaches p: 0.6 alone covers 0.5, 0.6 + 0.3 =
  // 0.9 covers 0.8, and 0.95 needs all three.
  auto l = logprobsOf({0.6f, 0.3f, 0.1f});
  EXPECT_EQ(survivors(applyTopP(l, 0.5f)), 1);
  EXPECT_EQ(survivors(applyTopP(l, 0.8f)), 2);
  EXPECT_EQ(survivors(applyTopP(l, 0.95f)), 3);
  // The most likely token survives top-p, and filtered entries keep their positions.
  auto kept = values(applyTopP(l, 0.5f));
  EXPECT_TRUE(std::isfinite(kept[0]));
  auto m = logprobsOf({0.5f, 0.06f, 0.04f, 0.4f});
  // The min-p threshold is relative to the best token: 0.1 * 0.5 = 0.05, so 0.06 stays and 0.04
  // goes.
  auto minp = values(applyMinP(m, 0.1f));
  EXPECT_TRUE(std::isfinite(minp[1]));
  EXPECT_FALSE(std::isfinite(minp[2]));
  EXPECT_EQ(survivors(applyTopK(m, 2)), 2);
  EXPECT_EQ(survivors(applyTopK(m, 4)), 4);
  // A k at or above the vocabulary size filters nothing and must not read past the four entries.
  EXPECT_EQ(survivors(applyTopK(m, 10)), 4);
}

TEST(Samplers, SeededDrawsRepeatAndArgMaxIsGreedy) {
  // The logits are random but shared by both draws, so the comparison depends on the seed alone.
  auto logits = mx::random::normal({1, 100});
  auto draw = [&](std::optional<uint64_t> seed) {
    // A new sampler for each call starts the seeded random state over; one sampler shared by both
    // calls would go on from where the first eight draws left it.
    TopPSampler s(1.0f, 0.9f, 20, 0.0f, seed);
    std::vector<int> out;
    for (int i = 0; i < 8; ++i) {
      auto t = s.sample(logits);
      mx::eval(t);
      out.push_back(t.item<uint32_t>());
    }
    return out;
  };
  EXPECT_EQ(draw(7), draw(7));
  auto a = ArgMaxSampler().sample(mx::array({0.1f, 3.0f, 2.0f}, {1, 3}));
  EXPECT_EQ(a.item<uint32_t>(), 1u);
}

// The greedy sampler runs our own kernel: it must stay mx::argmax for the logits generation
// loops hand it (several rows, half types, one position sliced out of [batch, length, vocab]).
TEST(Samplers, ArgMaxSamplerIsMlxArgmax) {
  // Six rows of 1000 values. The sine stays within 1, so the 5.0 entries set below are the maximum
  // of each row, and 5.0 is exact in both half types, which keeps the ties equal after the cast.
  std::vector<float> host(2 * 3 * 1000);
  for (size_t i = 0; i < host.size(); ++i) host[i] = std::sin(0.37f * static_cast<float>(i));
  // A tie in every row, the later position set in row 1 only: the first index must win.
  for (size_t r = 0; r < 6; ++r) host[r * 1000 + 900] = 5.0f;
  // Rows 3 to 5 now have their maximum at 20 and 900 and must give 20; rows 0 to 2 have it at 900
  // only.
  for (size_t r = 0; r < 3; ++r) host[(3 + r) * 1000 + 20] = 5.0f;
  mx::array logits(host.data(), {2, 3, 1000}, mx::float32);
  struct Case {
    const char* name;
    mx::array x;
  };
  // The slice and the transpose cover arrays whose values do not lie in memory as one plain run of
  // rows, so a kernel that ignored offset or strides would give other indices. The transposed case
  // also swaps the sizes: 1000 rows of 6.
  const Case cases[] = {
      {"rows", mx::reshape(logits, {6, 1000})},
      {"float16", mx::astype(logits, mx::float16)},
      {"bfloat16 rows", mx::astype(mx::reshape(logits, {6, 1000}), mx::bfloat16)},
      {"last position of [batch, length, vocab]",
       mx::squeeze(mx::slice(logits, {0, 2, 0}, {2, 3, 1000}), 1)},
      {"transposed", mx::transpose(mx::reshape(logits, {6, 1000}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ours = ArgMaxSampler().sample(c.x);
    auto expected = mx::argmax(c.x, -1);
    mx::eval(ours, expected);
    // Type and shape are checked separately because array_equal promotes both sides to a common
    // type before comparing.
    EXPECT_EQ(ours.dtype(), expected.dtype());
    EXPECT_EQ(ours.shape(), expected.shape());
    EXPECT_TRUE(mx::array_equal(ours, expected).item<bool>());
  }
}

TEST(Penalties, ValuesFollowTheFormulas) {
  // Tokens 0 and 1 are in the window; token 1 five times.
  auto logits = mx::array({2.4f, -1.0f, 0.0f, 5.0f}, {1, 4});
  auto prompt = mx::array({0, 1, 1, 1, 1, 1}, mx::int32);
  // The repetition penalty lowers a logit whatever its sign: 2.4 / 1.2 = 2.0 for the positive one,
  // -1.0 * 1.2 = -1.2 for the negative one. Token 1 is penalised once, not five times, and token 3
  // is not in the window and stays.
  RepetitionContext rep(1.2f, 20);
  rep.prompt(prompt);
  auto r = values(rep.process(logits));
  EXPECT_NEAR(r[0], 2.0f, 1e-5);
  EXPECT_NEAR(r[1], -1.2f, 1e-5);
  EXPECT_EQ(r[3], 5.0f);

  auto three = mx::array({3, 3, 3}, mx::int32);
  // Presence subtracts the penalty once however often the token occurs, 5.0 - 0.5 = 4.5, while
  // frequency subtracts it per occurrence, 5.0 - 3 * 0.5 = 3.5.
  PresencePenaltyContext pres(0.5f, 20);
  pres.prompt(three);
  EXPECT_NEAR(values(pres.process(logits))[3], 4.5f, 1e-5);
  FrequencyPenaltyContext freq(0.5f, 20);
  freq.prompt(three);
  EXPECT_NEAR(values(freq.process(logits))[3], 3.5f, 1e-5);

  // An empty prompt: no penalty until the first sampled token.
  RepetitionContext empty(2.0f, 20);
  empty.prompt(mx::array({}, mx::int32));
  EXPECT_EQ(values(empty.process(logits))[0], 2.4f);
  // Token 0 enters the window only here, after which its logit is halved from 2.4 to 1.2.
  empty.didSample(mx::array({0}, mx::int32));
  EXPECT_NEAR(values(empty.process(logits))[0], 1.2f, 1e-5);
}

TEST(Penalties, RingKeepsTheLastTokens) {
  std::vector<int> prompt(50);
  for (int i = 0; i < 50; ++i) prompt[i] = i;
  TokenRing ring(20);
  // Of 50 prompt tokens only 30 to 49 fit. The ring is full, so the write index has wrapped to 0,
  // the slot of the oldest token.
  ring.loadPrompt(mx::array(prompt.data(), {50}, mx::int32));
  EXPECT_EQ(ring.count(), 20);
  EXPECT_EQ(ring.writeIndex(), 0);
  auto w = values(ring.window());
  EXPECT_EQ(w.front(), 30);
  EXPECT_EQ(w.back(), 49);
  ring.append(mx::array({99}, mx::int32));
  // The window comes in slot order, not in order of age: 99 now stands in front of 31, though it
  // is the newest.
  w = values(ring.window());
  EXPECT_EQ(w[0], 99);  // the oldest slot was replaced
  EXPECT_EQ(ring.writeIndex(), 1);
}

TEST(Processors, ChoiceAndChainOrder) {
  GenerateParameters p;
  // Null means that there is nothing to apply; callers must test for it before use.
  EXPECT_EQ(p.processor(), nullptr);
  p.repetitionPenalty = 0.0f;  // zero counts as no penalty
  EXPECT_EQ(p.processor(), nullptr);
  GenerationComponents none;
  EXPECT_EQ(none.logitProcessor(p), nullptr);

  p.repetitionPenalty = 1.5f;
  // Adds, then multiplies by ten, so two markers give different results in a different order.
  struct Marker : LogitProcessor {
    float add;
    explicit Marker(float a) : add(a) {}
    void prompt(const mx::array&) override {}
    mx::array process(const mx::array& l) override {
      return mx::multiply(mx::add(l, mx::array(add)), mx::array(10.0f));
    }
    void didSample(const mx::array&) override {}
    std::unique_ptr<LogitProcessor> copy() const override { return std::make_unique<Marker>(add); }
  };
  auto comps = GenerationComponents{}
                   .appendingLogitProcessor([] { return std::make_unique<Marker>(1.0f); })
                   .appendingLogitProcessor([] { return std::make_unique<Marker>(2.0f); });
  auto proc = comps.logitProcessor(p);
  auto* chain = dynamic_cast<ChainedLogitProcessor*>(proc.get());
  ASSERT_NE(chain, nullptr);
  // The penalty is one link and the processors from both factories together form the other, which
  // is why the size is 2 and not 3.
  ASSERT_EQ(chain->processors().size(), 2u);
  EXPECT_NE(dynamic_cast<PenaltyProcessor*>(chain->processors()[0].get()), nullptr);
  // ((x + 1) * 10 + 2) * 10: the earlier factory runs first.
  auto out = values(proc->copy()->process(mx::array({0.0f}, {1, 1})));
  // (0 + 1) * 10 = 10, then (10 + 2) * 10 = 120; the reverse order would give 210. The penalty
  // cannot change a zero logit. Going through copy() shows that the copy keeps the whole chain.
  EXPECT_EQ(out[0], 120.0f);

  int secondCalls = 0;
  auto validating =
      GenerationComponents{}
          .appendingParameterValidator(
              [](const GenerateParameters&) { throw std::runtime_error("first"); })
          .appendingParameterValidator([&](const GenerateParameters&) { ++secondCalls; });
  // Validators run in the order they were added, and the first exception ends the validation
  // before the second one is called.
  EXPECT_THROW(validating.validate(p), std::runtime_error);
  EXPECT_EQ(secondCalls, 0);
}

TEST(GenerateParametersDefaults, MatchTheRecord) {
  GenerateParameters p;
  EXPECT_FLOAT_EQ(p.temperature, 0.6f);
  EXPECT_FLOAT_EQ(p.topP, 1.0f);
  EXPECT_EQ(p.topK, 0);
  EXPECT_EQ(p.kvGroupSize, 64);
  EXPECT_EQ(p.quantizedKVStart, 0);
  EXPECT_EQ(p.repetitionContextSize, 20);
  EXPECT_FALSE(p.maxTokens.has_value());
  // With temperature 0.6 and no filter active, the defaults sample from the full distribution.
  EXPECT_NE(dynamic_cast<CategoricalSampler*>(p.sampler().get()), nullptr);
  p.prefill.chunking = PrefillParameters::Chunking::remainder;
  // Setting the step size must leave the chunking mode chosen earlier alone.
  p.setPrefillStepSize(256);
  EXPECT_EQ(p.prefill.chunking, PrefillParameters::Chunking::remainder);
  EXPECT_EQ(p.prefillStepSize(), 256);
}

}  // namespace
