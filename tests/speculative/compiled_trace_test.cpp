/*
 * Compares compiled model steps with the same steps run directly, for a whole-module trace, a
 * cache of per-segment graphs and the typed compile() wrappers. Reuse of a graph does not show in
 * the results, so the tests also check trace counts or count runs of the traced body. Weights may
 * be replaced without a new trace, while invalidation forces one on the next call. The remaining
 * tests pin the splitting of layers into segments and the wording of continuation errors.
 */
#include "runtime/generation/compiled_trace.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "runtime/generation/compiled_function.h"
#include "runtime/generation/continuation_state_error.h"
#include "runtime/nn/linear.h"
#include "runtime/nn/normalization.h"
#include "speculative/support/model_pair.h"

using namespace corlith;
using namespace corlith::test_speculative;
namespace mx = mlx::core;
using Arrays = std::vector<mx::array>;

namespace {

// Builds a {1, n} batch of one row. The array copies the ids, so it does not depend on the local
// vector.
mx::array tokenRow(std::vector<int> ids) {
  return mx::array(ids.data(), {1, static_cast<int>(ids.size())}, mx::int32);
}

// Subtraction broadcasts, so a small result proves equality only when the shapes agree too; the
// model test asserts the shapes first.
float maxDiff(const mx::array& a, const mx::array& b) {
  return mx::max(mx::abs(mx::subtract(a, b))).item<float>();
}

// A module that keeps its own trace, as a family's layer would.
class TinyHead : public nn::Module, public CompiledTraceHolding {
 public:
  // The registered names form the parameter path "proj.weight" that update() uses below. The
  // projection has no bias, which leaves one weight in each child.
  TinyHead() {
    registerModule("norm", norm, std::make_shared<nn::RMSNorm>(8));
    registerModule("proj", proj, std::make_shared<nn::Linear>(8, 4, false));
  }
  mx::array step(const mx::array& h) const { return (*proj)(mx::tanh((*norm)(h))); }
  // Hands out a pointer to the member, so the trace stays owned by this module and must not be
  // used after it is gone.
  std::vector<CompiledTraceInvalidating*> compiledTraces() override { return {&trace}; }

  std::shared_ptr<nn::RMSNorm> norm;
  std::shared_ptr<nn::Linear> proj;
  // The body gets its module as an argument and captures nothing. The cast is unchecked, so the
  // trace may only be called with a TinyHead.
  CompiledTrace trace{[](nn::Module& owner, const Arrays& in) {
    return Arrays{static_cast<TinyHead&>(owner).step(in[0])};
  }};
};

// Holds no trace of its own and does not implement CompiledTraceHolding, so invalidation has to
// descend into the child to find one.
class Holder : public nn::Module {
 public:
  Holder() { registerModule("head", head, std::make_shared<TinyHead>()); }
  std::shared_ptr<TinyHead> head;
};

}  // namespace

TEST(CompiledTrace, DecodeStepMatchesTheUncompiledStepAndIsReused) {
  auto model = modelPair().main;
  // An empty cache list makes each call a full forward pass, so no state carries over from one
  // token row to the next.
  CompiledTrace trace([](nn::Module& owner, const Arrays& in) {
    return Arrays{static_cast<LanguageModel&>(owner).callAsFunction(in[0], KVCacheList{})};
  });
  EXPECT_FALSE(trace.isCompiled());
  // All three rows have shape {1, 4}; only the ids differ, which must not cause another trace.
  for (auto ids : {std::vector<int>{1, 17, 42, 99}, {5, 6, 7, 8}, {250, 3, 3, 200}}) {
    mx::array tokens = tokenRow(ids);
    mx::array plain = model->callAsFunction(tokens, KVCacheList{});
    mx::array compiled = trace(*model, tokens);
    ASSERT_EQ(compiled.shape(), plain.shape());
    EXPECT_LT(maxDiff(compiled, plain), 1e-4f);
  }
  // Same shapes: traced once, the token values are inputs rather than constants.
  EXPECT_TRUE(trace.isCompiled());
  EXPECT_EQ(trace.traceCount(), 1);
}

TEST(CompiledTrace, ReadsCurrentWeightsAndRecompilesOnlyAfterInvalidation) {
  TinyHead head;
  mx::array h = mx::random::normal({2, 8}, mx::float32, 0, 1, mx::random::key(3));
  mx::array first = head.trace(head, h);
  EXPECT_LT(maxDiff(first, head.step(h)), 1e-5f);

  // New weight arrays flow into the existing graph.
  head.update(nn::NamedArrays{{"proj.weight", mx::multiply(head.proj->weight, mx::array(2.0f))}},
              nn::UpdateVerification::none());
  mx::array second = head.trace(head, h);
  EXPECT_LT(maxDiff(second, head.step(h)), 1e-5f);
  // Shows that doubling the weight really changed the output. Without this, a graph with the old
  // weight baked in could pass unnoticed if the change were too small.
  EXPECT_GT(maxDiff(second, first), 1e-3f);
  EXPECT_EQ(head.trace.traceCount(), 1);

  // Invalidation drops the graph but not the counter, so the next call raises traceCount() from 1
  // to 2.
  head.trace.invalidate();
  EXPECT_FALSE(head.trace.isCompiled());
  head.trace(head, h);
  EXPECT_TRUE(head.trace.isCompiled());
  EXPECT_EQ(head.trace.traceCount(), 2);
}

TEST(CompiledTrace, ModuleInvalidationReachesNestedTraces) {
  Holder holder;
  mx::array h = mx::ones({1, 8});
  holder.head->trace(*holder.head, h);
  ASSERT_TRUE(holder.head->trace.isCompiled());
  invalidateCompiledTraces(holder);
  EXPECT_FALSE(holder.head->trace.isCompiled());
  EXPECT_EQ(holder.head->parameters().size(), 2u);  // the arrays are untouched
}

// b has the same structure as a, yet a's trace stays bound to the module it was first called with
// and the process stops.
TEST(CompiledTraceDeathTest, AnotherOwnerStops) {
  TinyHead a, b;
  mx::array h = mx::ones({1, 8});
  a.trace(a, h);
  EXPECT_DEATH(a.trace(b, h), "another owner");
}

// A false entry closes one segment and opens the next, so n of them give n + 1 segments. With
// false at 3 and 7, layers 0 to 2 end at 3, layers 4 to 6 run between 3 and 7, and an empty tail
// starts at 7. An empty layer list still gives one segment.
TEST(CompiledDecodeSegment, Schedules) {
  using S = CompiledDecodeSegment;
  struct Case {
    std::vector<bool> layers;
    std::vector<S> segments;
  };
  std::vector<Case> cases{
      {{true, true, true, false, true, true, true, false},
       {S{std::nullopt, {0, 1, 2}, 3}, S{3, {4, 5, 6}, 7}, S{7, {}, std::nullopt}}},
      {{}, {S{}}},
      {{true, true}, {S{std::nullopt, {0, 1}, std::nullopt}}},
      {{false}, {S{std::nullopt, {}, 0}, S{0, {}, std::nullopt}}},
      {{false, false}, {S{std::nullopt, {}, 0}, S{0, {}, 1}, S{1, {}, std::nullopt}}},
  };
  for (const auto& c : cases) EXPECT_EQ(S::schedule(c.layers), c.segments);

  S middle{3, {4, 5, 6}, 7};
  // A segment that starts from an earlier layer has its state inputs at 3, an opening one at 1.
  // Both have three inner layers and give 7 for the attention output.
  EXPECT_EQ(middle.stateInputOffset(), 3);
  EXPECT_EQ(middle.attentionOutputOffset(), 7);
  // The boundary layers count as well: 3 and 7 enclose the inner layers 4 to 6.
  EXPECT_EQ(middle.layerIndices(), (std::vector<int>{3, 4, 5, 6, 7}));
  S opening{std::nullopt, {0, 1, 2}, 3};
  EXPECT_EQ(opening.stateInputOffset(), 1);
  EXPECT_EQ(opening.attentionOutputOffset(), 7);
  EXPECT_EQ(opening.layerIndices(), (std::vector<int>{0, 1, 2, 3}));
}

TEST(CompiledDecodeSegment, CacheCompilesPerSegment) {
  TinyHead owner;
  int traced = 0;
  // The cache has room for three segments. The body adds the segment number to its result, so
  // running the wrong segment would change the output.
  CompiledDecodeSegmentCache cache(
      3, [](nn::Module& o, int) { return std::vector<nn::Module*>{&o}; },
      [&traced](nn::Module& o, int segment, const Arrays& in) {
        // This runs only while the body is being traced, so a call served from the cached graph
        // leaves the count alone.
        ++traced;
        return Arrays{mx::add(static_cast<TinyHead&>(o).step(in[0]), mx::array(float(segment)))};
      });
  EXPECT_EQ(cache.compiledCount(), 0);
  mx::array h = mx::ones({1, 8});
  auto out = cache(owner, 1, {h});
  EXPECT_LT(maxDiff(out[0], mx::add(owner.step(h), mx::array(1.0f))), 1e-5f);
  cache(owner, 1, {h});
  // Two calls to segment 1 compile one graph; segments 0 and 2 are never called and stay
  // uncompiled.
  EXPECT_EQ(cache.compiledCount(), 1);
  EXPECT_EQ(traced, 1);
  cache.invalidate();
  EXPECT_EQ(cache.compiledCount(), 0);
}

TEST(ContinuationStateError, Descriptions) {
  auto missing = ContinuationStateError::missingState("Qwen3.5", "mtp.hidden");
  EXPECT_EQ(missing.caseName(), "missingState");
  EXPECT_EQ(missing.message(),
            "Qwen3.5 cannot continue a warm prompt cache without the model state key 'mtp.hidden'. "
            "Restore the cache with loadPromptCacheSnapshot(url:) and pass the snapshot to "
            "ChatSession(_:promptCache:); a file saved without model state must be rebuilt.");
  auto batch = ContinuationStateError::unsupportedBatchContinuation("Qwen3.5");
  EXPECT_EQ(
      batch.message(),
      "Qwen3.5 cannot continue a warm prompt cache for more than one batch row. Continue each "
      "row with its own cache and state.");
  // Errors compare by content, so one built separately from the same arguments is equal.
  EXPECT_EQ(missing, ContinuationStateError::missingState("Qwen3.5", "mtp.hidden"));
  EXPECT_FALSE(missing == batch);
}

TEST(CompiledFunction, TypedFormsMatchTheUncompiledFunctions) {
  int traced = 0;
  // The counter is captured by reference, so direct calls and the traced copy add to the same
  // number.
  std::function<mx::array(const mx::array&, const mx::array&)> gate =
      [&traced](const mx::array& x, const mx::array& g) {
        ++traced;
        return mx::multiply(x, mx::sigmoid(g));
      };
  auto fused = compile(true, gate);
  // Length 5 between the two runs of length 3 would need a second trace if the graph depended on
  // shape.
  for (int n : {3, 5, 3}) {
    mx::array x = mx::random::normal({n}, mx::float32, 0, 1, mx::random::key(n));
    mx::array g = mx::random::normal({n}, mx::float32, 0, 1, mx::random::key(n + 1));
    EXPECT_LT(maxDiff(fused(x, g), gate(x, g)), 1e-6f);
  }
  // Shapeless: one trace for every shape (the direct calls above add one each).
  EXPECT_EQ(traced, 1 + 3);

  std::function<std::tuple<mx::array, mx::array>(const mx::array&)> split = [](const mx::array& x) {
    return std::tuple<mx::array, mx::array>{mx::exp(x), mx::negative(x)};
  };
  // The two results must come back in tuple order, the exponential first and the negation second.
  auto both = compile(false, split);
  auto [e, neg] = both(mx::array({0.0f, 1.0f}));
  EXPECT_LT(maxDiff(e, mx::exp(mx::array({0.0f, 1.0f}))), 1e-6f);
  EXPECT_LT(maxDiff(neg, mx::array({0.0f, -1.0f})), 1e-6f);

  // The list form takes its inputs by position: 2 and 3 go in as one vector and 5 comes back as
  // its single element.
  auto listed = compile(false, ArrayListFunction([](const std::vector<mx::array>& in) {
                          return std::vector<mx::array>{mx::add(in[0], in[1])};
                        }));
  EXPECT_EQ(listed({mx::array(2.0f), mx::array(3.0f)})[0].item<float>(), 5.0f);
}
