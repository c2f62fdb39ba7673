// Model input and output records, the state's serialization, the head-weight filter and the
// interface defaults.
#include "runtime/loading/language_model.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

namespace corlith::language_model_test {

namespace mx = mlx::core;
using namespace corlith;

namespace {
// Copies the elements in storage order and drops the shape, so the array must be contiguous; the
// single-row slices and vectors passed here are.
std::vector<int> ints(const mx::array& a) {
  auto b = mx::astype(a, mx::int32);
  mx::eval(b);
  return {b.data<int32_t>(), b.data<int32_t>() + b.size()};
}
}  // namespace

TEST(LMInput, TextLengths) {
  LMInput input(mx::array({1, 2, 3}), mx::array({1, 1, 0}));
  EXPECT_FALSE(input.image || input.video || input.audio);
  ASSERT_TRUE(input.text.mask);

  // The length is that of the last axis, with or without a batch axis; a scalar has no axis and
  // counts as 0.
  EXPECT_EQ(LMInput::Text(mx::zeros({7}, mx::int32)).cacheSequenceLength(), 7);
  EXPECT_EQ(LMInput::Text(mx::zeros({2, 7}, mx::int32)).cacheSequenceLength(), 7);
  EXPECT_EQ(LMInput::Text(mx::array(3)).cacheSequenceLength(), 0);

  // Lengths are per row: without a mask each row counts in full, and tokens without a batch axis
  // give no lengths at all.
  EXPECT_EQ(LMInput::Text(mx::zeros({2, 5}, mx::int32)).sequenceLengths(),
            (std::vector<int>{5, 5}));
  EXPECT_EQ(LMInput::Text(mx::zeros({5}, mx::int32)).sequenceLengths(), std::nullopt);
  // A mask's ones are counted row by row: 1+1+0 = 2 and 1+1+1 = 3.
  LMInput::Text masked(mx::zeros({2, 3}, mx::int32), mx::array({1, 1, 0, 1, 1, 1}, {2, 3}));
  EXPECT_EQ(masked.sequenceLengths(), (std::vector<int>{2, 3}));
}

TEST(LMInput, Indexing) {
  LMInput::Text t(mx::array({1, 2, 3, 4}, {1, 4}), mx::array({1, 1, 1, 0}, {1, 4}));
  // Tokens and mask are cut together from the given start to the end, so they stay aligned. A
  // negative start counts from the end: -1 of four tokens starts at index 3.
  auto tail = t.lastAxisRange(2);
  EXPECT_EQ(ints(tail.tokens), (std::vector<int>{3, 4}));
  EXPECT_EQ(ints(*tail.mask), (std::vector<int>{1, 0}));
  auto last = t.lastAxisRange(-1);
  EXPECT_EQ(ints(last.tokens), (std::vector<int>{4}));
  // Only the tokens go through the function. The mask keeps its four entries beside two tokens, so
  // a caller that needs them to match must cut it separately.
  auto tokensOnly = t.indexedTokens([](const mx::array& a) {
    return mx::slice(a, {0, 0}, {1, 2});
  });
  EXPECT_EQ(tokensOnly.tokens.shape(), (mx::Shape{1, 2}));
  EXPECT_EQ(tokensOnly.mask->shape(), (mx::Shape{1, 4}));
}

TEST(LMOutputState, TypedKeysAndSerialization) {
  LMOutput::Key<mx::array> hidden("mtp.lastHiddenStates");
  LMOutput::Key<int> counter("k");
  // Same name as the array key but another type: a lookup through it must find nothing rather than
  // misread the stored array.
  LMOutput::Key<int> wrongType("mtp.lastHiddenStates");
  LMOutput::State s;
  EXPECT_TRUE(s.serializedArrays().empty());
  s.set(hidden, std::optional<mx::array>(mx::arange(3)));
  EXPECT_TRUE(s.get(hidden).has_value());
  EXPECT_EQ(s.get(wrongType), std::nullopt);

  auto round = LMOutput::State(s.serializedArrays());
  ASSERT_TRUE(round.get(hidden));
  EXPECT_EQ(ints(*round.get(hidden)), (std::vector<int>{0, 1, 2}));

  // One value that is not an array makes the whole serialization throw, although the array beside
  // it could be written.
  s.set(counter, std::optional<int>(3));
  try {
    s.serializedArrays();
    FAIL();
  } catch (const LMOutput::SerializationError& e) {
    EXPECT_EQ(e.caseName(), "unsupportedValue");
    EXPECT_EQ(e.message(), "LMOutput.State key 'k' contains unsupported value type 'int'");
  }
  // Setting an empty optional removes the entry instead of storing an empty one, so serialization
  // works again.
  s.set(counter, std::optional<int>());
  EXPECT_EQ(s.contents.count("k"), 0u);
  EXPECT_EQ(s.serializedArrays().size(), 1u);
}

TEST(PrepareResult, Cases) {
  auto t = PrepareResult::tokens(LMInput::Text(mx::array({1})));
  EXPECT_TRUE(t.isTokens());
  auto l = PrepareResult::logits(LMOutput(mx::zeros({1, 4})));
  EXPECT_TRUE(l.isLogits());
  // The first logits() gives the stored LMOutput, the second is its array.
  EXPECT_EQ(l.logits().logits.shape(), (mx::Shape{1, 4}));
}

TEST(FilterLMHeadWeights, DropsOnlyWholePieces) {
  WeightMap w;
  for (const char* n : {"lm_head.weight", "lm_head.scales", "model.lm_head.bias",
                        "model.embed_tokens.weight", "model.lm_head_norm.weight"})
    w.insert_or_assign(n, mx::array(0.0f));
  EXPECT_EQ(filterLMHeadWeights(w, false).size(), 5u);
  // A name is dropped only if lm_head is a whole piece between dots: model.lm_head.bias goes,
  // model.lm_head_norm.weight stays, leaving two of five.
  auto kept = filterLMHeadWeights(w, true);
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_TRUE(kept.count("model.embed_tokens.weight"));
  EXPECT_TRUE(kept.count("model.lm_head_norm.weight"));
}

namespace {
// Implements prepare alone, so callAsFunction is still the base class's default. The using
// declaration keeps the base's other prepare overloads visible, which the override would otherwise
// hide.
struct Unfinished : LanguageModel {
  PrepareResult prepare(const LMInput& in, const KVCacheList&,
                        const std::optional<LMOutput::State>&, const PrefillParameters&) override {
    return PrepareResult::tokens(in.text);
  }
  using LanguageModel::prepare;
};
struct Doubler : Unfinished {
  using LanguageModel::callAsFunction;
  mx::array callAsFunction(const mx::array& inputs, const KVCacheList&) override {
    return inputs * 2;
  }
};
}  // namespace

TEST(LanguageModel, DefaultsDelegateOrStop) {
  Doubler d;
  d.prepare();
  // The default for text input hands the tokens to the array overload and wraps its result without
  // a state, so {1, 2} comes back as {2, 4}.
  auto out = d.callAsFunction(LMInput::Text(mx::array({1, 2})), {}, std::nullopt);
  EXPECT_EQ(ints(out.logits), (std::vector<int>{2, 4}));
  EXPECT_FALSE(out.state);
  EXPECT_EQ(d.sanitize(WeightMap{{"a", mx::array(1.0f)}}, StringMap{{"format", "mlx"}}).size(), 1u);

  Unfinished u;
  // The default ends the process, so the call runs in a child. The pattern is a regular
  // expression: the parentheses are escaped, and .* admits whatever precedes the class name.
  EXPECT_DEATH(u.callAsFunction(mx::array({1}), {}),
               "callAsFunction\\(inputs:cache:\\) not implemented for .*Unfinished");
}

}  // namespace corlith::language_model_test
