// Expert layers against a loop that runs each token-expert assignment through its own expert.
#include "runtime/layers/switch_glu.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "layers/layers_test_support.h"
#include "runtime/layers/switch_linear.h"
#include "runtime/nn/activations.h"
#include "runtime/nn/quantize.h"
#include "runtime/nn/quantized_kernels.h"

namespace mx = mlx::core;
using namespace corlith;
using namespace corlith::layers;

namespace {

using corlith::layers_test::maxDiff;

mx::array randomIndices(int n, int k, int experts, uint64_t seed) {
  // k distinct experts per token, as a router picks them.
  auto keys = mx::random::uniform({n, experts}, mx::float32, mx::random::key(seed));
  // Sorting random keys gives a random permutation of the experts in each row, and the first k
  // entries of a permutation cannot repeat. The explicit key keeps the picks independent of the
  // global random state.
  auto order = mx::argsort(keys, -1);
  return mx::astype(mx::slice(order, {0, 0}, {n, k}), mx::uint32);
}

// The float weight of one expert of a (possibly quantized) switch linear, [out, in].
mx::array expertWeight(const SwitchLinear& l, int e) {
  // The whole stack of experts is dequantized and one is taken afterwards. The cast also matches
  // classes derived from the quantized layer.
  if (auto* q = dynamic_cast<const QuantizedSwitchLinear*>(&l)) {
    auto w = mx::dequantize(q->weight, q->scales, q->biases, q->groupSize, q->bits, q->mode);
    return mx::take(w, e, 0);
  }
  return mx::take(l.weight, e, 0);
}

// Weights are stored as [out, in], so rows of x multiply the transpose. The bias is that expert's
// own row of an [experts, out] array.
mx::array applyExpert(const SwitchLinear& l, int e, const mx::array& x) {
  auto y = mx::matmul(x, mx::transpose(expertWeight(l, e)));
  if (l.bias) y = mx::add(y, mx::take(*l.bias, e, 0));
  return y;
}

// [N, K, D] by looping over assignments.
mx::array loopGLU(const SwitchGLU& glu, const mx::array& x, const mx::array& indices,
                  const Activation& act) {
  mx::eval(indices);
  int n = x.shape(0), k = indices.shape(1);
  std::vector<mx::array> rows;
  for (int i = 0; i < n; ++i) {
    auto xi = mx::reshape(mx::take(x, i, 0), {1, -1});
    for (int j = 0; j < k; ++j) {
      // Reads the index back as a plain number, so the reference uses none of the gather
      // operations under test. The item type has to match the uint32 that randomIndices returns.
      int e = static_cast<int>(mx::take(mx::take(indices, i, 0), j, 0).item<uint32_t>());
      // The gated unit is act(gate(x)) · up(x), followed by the down projection, all three from
      // the same expert.
      auto h =
          mx::multiply(act(applyExpert(*glu.gateProj, e, xi)), applyExpert(*glu.upProj, e, xi));
      rows.push_back(applyExpert(*glu.downProj, e, h));
    }
  }
  // Rows were added token by token and expert by expert within a token, so the reshape alone puts
  // assignment (i, j) at row i · k + j.
  return mx::reshape(mx::concatenate(rows, 0), {n, k, -1});
}

}  // namespace

TEST(SwitchLinear, BiasedCallAndQuantizationHook) {
  SwitchLinear l(64, 8, 4, true);
  // Random biases that differ between experts make a dropped or misrouted bias visible.
  l.bias = mx::random::normal({4, 8});
  EXPECT_EQ(l.weight.shape(), (mx::Shape{4, 8, 64}));
  // The initial weights lie within 1 / sqrt(64) = 0.125, a bound set by the input width.
  EXPECT_LE(mx::max(mx::abs(l.weight)).item<float>(), 0.125f);
  auto x = mx::random::normal({3, 64});
  auto idx = mx::array({2u, 0u, 3u}, {3});
  // The extra axis makes each token a 1 x 64 matrix, to be multiplied by the weight of the expert
  // its index names.
  auto y = l(mx::expand_dims(x, -2), idx);  // [3, 1, 8]
  for (int i = 0; i < 3; ++i) {
    int e = std::vector<int>{2, 0, 3}[i];
    auto ref = applyExpert(l, e, mx::reshape(mx::take(x, i, 0), {1, 64}));
    EXPECT_LT(maxDiff(mx::take(y, i, 0), ref), 1e-5);
  }
  auto q = std::dynamic_pointer_cast<QuantizedSwitchLinear>(l.toQuantized(64, 4, "affine"));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->typeName(), "QuantizedSwitchLinear");
  EXPECT_EQ(q->inputDims, 64);
  EXPECT_EQ(q->outputDims, 8);
  EXPECT_TRUE(q->trainableParameters().empty());
  ASSERT_TRUE(q->bias);
  // Quantizing packs the weight alone; the layer's bias is carried over in float32.
  EXPECT_EQ(q->bias->dtype(), mx::float32);
  auto names = q->parameterMap();
  // "bias" is the layer's added vector, while "biases" holds the offsets of the quantized groups.
  // Both must appear under their own name.
  for (auto key : {"weight", "bias", "scales", "biases"}) EXPECT_TRUE(names.count(key)) << key;
}

// Float and 4-bit blocks, below and above the sorting threshold (63 and 64 assignments), and a
// prompt whose experts each get a hundred rows or so (their products then run as many-row ones).
TEST(SwitchGLU, EqualsPerExpertLoop) {
  struct Case {
    int tokens, k;
    bool quantized;
    int experts = 12;
  };
  // Assignments are tokens times k: 7 · 9 and 21 · 3 give 63, while 8 · 8 and 32 · 2 give 64. The
  // last case spreads 160 · 2 = 320 over 3 experts, about 107 rows each.
  for (Case c : {Case{7, 9, false}, Case{8, 8, false}, Case{21, 3, false}, Case{7, 9, true},
                 Case{32, 2, true}, Case{160, 2, true, 3}}) {
    SCOPED_TRACE(testing::Message() << c.tokens << "x" << c.k << (c.quantized ? " q4" : " float"));
    // Each case gets its own fixed seed, 79 for 7 tokens with k = 9, so a failure repeats
    // whichever cases ran before it.
    mx::random::seed(c.tokens * 10 + c.k);
    SwitchGLU glu(64, 128, c.experts);
    if (c.quantized) {
      auto paths = nn::quantize(glu, nn::QuantizationSpec{64, 4, "affine"});
      // The returned paths are the names under which the replaced layers sit in the block, in the
      // order gate, up, down.
      EXPECT_EQ(paths, (std::vector<std::string>{"gate_proj", "up_proj", "down_proj"}));
      ASSERT_TRUE(std::dynamic_pointer_cast<QuantizedSwitchLinear>(glu.gateProj));
    }
    auto x = mx::random::normal({c.tokens, 64});
    auto idx = randomIndices(c.tokens, c.k, c.experts, c.tokens);
    // If the average number of rows per expert reaches tiledRunRows, the busiest expert has at
    // least that many too. The counts come from comparing each index with 0 to experts - 1 and
    // summing over tokens and slots.
    if (c.tokens * c.k >= nn::tiledRunRows * c.experts) {
      // The case is there for experts with long runs of rows: check it still has some.
      auto counts =
          mx::sum(mx::equal(mx::expand_dims(idx, -1), mx::arange(c.experts, mx::uint32)), {0, 1});
      EXPECT_GE(mx::max(counts).item<int>(), nn::tiledRunRows);
    }
    auto y = glu(x, idx);
    // The down projection returns to the input width, so each token has k rows of 64.
    EXPECT_EQ(y.shape(), (mx::Shape{c.tokens, c.k, 64}));
    auto ref = loopGLU(glu, x, idx, nn::silu);
    EXPECT_LT(maxDiff(y, ref), 1e-4);
    auto w = mx::softmax(mx::random::normal({c.tokens, c.k}), -1);
    // The reduction must equal running the block and then summing its k rows with the weights,
    // which removes axis 1.
    auto reduced = glu.callAndWeightedReduce(x, idx, w);
    EXPECT_LT(maxDiff(reduced, mx::sum(mx::multiply(ref, mx::expand_dims(w, -1)), 1)), 1e-4);
  }
}

TEST(SwitchGLU, BatchAxesAndCallerActivation) {
  SwitchGLU glu(16, 32, 4, nn::relu, /*bias=*/true);
  // A function supplied by the caller has no compiled gate-times-up product, so the block applies
  // it as an ordinary step.
  EXPECT_FALSE(glu.activationProduct);
  glu.gateProj->bias = mx::random::normal({4, 32});
  auto x = mx::random::normal({2, 3, 16});
  // Six tokens with two experts each, later shaped to match the 2 x 3 leading axes of x.
  auto idx = randomIndices(6, 2, 4, 5);
  auto y = glu(x, mx::reshape(idx, {2, 3, 2}));
  EXPECT_EQ(y.shape(), (mx::Shape{2, 3, 2, 16}));
  // The loop works on a flat list of tokens. Flattening x in the same order lets its rows line up
  // with the reshaped output.
  auto ref = loopGLU(glu, mx::reshape(x, {6, 16}), idx, nn::relu);
  EXPECT_LT(maxDiff(mx::reshape(y, {6, 2, 16}), ref), 1e-5);
  EXPECT_TRUE(SwitchGLU(16, 32, 4).activationProduct.has_value());
  // By kind: SiLU through the compiled product, the others as activation(gate) · up.
  for (auto kind :
       {nn::ActivationKind::silu, nn::ActivationKind::gelu, nn::ActivationKind::geluTanh,
        nn::ActivationKind::relu, nn::ActivationKind::relu2}) {
    SwitchGLU byKind(16, 32, 4, kind);
    EXPECT_EQ(byKind.activationProduct.has_value(), kind == nn::ActivationKind::silu);
    auto ref = loopGLU(byKind, mx::reshape(x, {6, 16}), idx,
                       [kind](const mx::array& a) { return nn::activate(kind, a); });
    // The kind is printed because the five activations share this one check.
    EXPECT_LT(maxDiff(mx::reshape(byKind(x, mx::reshape(idx, {2, 3, 2})), {6, 2, 16}), ref), 1e-5)
        << nn::activationName(kind);
  }
}

TEST(SwitchGLU, FusedGateUpEqualsSeparateProjections) {
  SwitchGLU glu(32, 48, 6);
  FusedGateUpSwitchGLU fused(32, 48, 6);
  // Gate and up weights are each [6, 48, 32], and joining them on the output axis gives [6, 96,
  // 32]. The gate has to come first: swapped, the activation would be applied to the up half.
  fused.gateUpProj->weight = mx::concatenate({glu.gateProj->weight, glu.upProj->weight}, 1);
  fused.downProj->weight = glu.downProj->weight;
  auto keys = fused.parameterMap();
  EXPECT_TRUE(keys.count("gate_up_proj.weight"));
  EXPECT_TRUE(keys.count("down_proj.weight"));
  // With two experts a token these are 6 and 80 assignments, one on each side of the sorting
  // threshold of 64.
  for (int tokens : {3, 40}) {
    auto x = mx::random::normal({tokens, 32});
    auto idx = randomIndices(tokens, 2, 6, tokens);
    EXPECT_LT(maxDiff(fused(x, idx), glu(x, idx)), 1e-5) << tokens;
  }
}

namespace {
// Like the quantized layer in all but its type, for a refusal that depends on the exact class.
struct SubclassedProjection : QuantizedSwitchLinear {
  using QuantizedSwitchLinear::QuantizedSwitchLinear;
};

// A bfloat16 4-bit block that meets every condition of the fused reduction.
std::unique_ptr<SwitchGLU> bf16QuantizedBlock() {
  auto glu = std::make_unique<SwitchGLU>(64, 64, 16);
  // The loop holds pointers to the block's own members, so assigning through them replaces the
  // layers in place. The weight is cast before it is quantized because the scales and biases take
  // their type from it.
  for (auto* p : {&glu->gateProj, &glu->upProj, &glu->downProj}) {
    (*p)->weight = mx::astype((*p)->weight, mx::bfloat16);
    *p = std::make_shared<QuantizedSwitchLinear>(**p, 64, 4);
  }
  return glu;
}
}  // namespace

TEST(SwitchGLU, DirectWeightedReductionMatchesGenericSum) {
  auto glu = bf16QuantizedBlock();
  auto x = mx::astype(mx::random::normal({8, 64}), mx::bfloat16);
  // 8 tokens with 8 experts each give 64 assignments.
  auto idx = randomIndices(8, 8, 16, 3);
  auto w = mx::astype(mx::softmax(mx::random::normal({8, 8}), -1), mx::bfloat16);
  // Without this the first call below could quietly take the generic path, and the test would
  // compare that path with itself.
  ASSERT_TRUE(glu->supportsDirectWeightedReduction(x, idx, w));
  auto fused = glu->callAndWeightedReduce(x, idx, w, true);
  auto generic = glu->callAndWeightedReduce(x, idx, w, false);
  EXPECT_EQ(fused.dtype(), mx::bfloat16);
  EXPECT_EQ(fused.shape(), (mx::Shape{8, 64}));
  // The two paths round to bfloat16 at different points, so they are close but not equal.
  EXPECT_LT(maxDiff(fused, generic), 0.02f);
  // The kernel's own rounding: each product and each partial sum rounded to bfloat16.
  auto y = mx::astype(glu->operator()(x, idx), mx::float32);  // [8, 8, 64]
  mx::eval(y, w);
  auto wf = mx::astype(w, mx::float32);
  auto acc = mx::zeros({8, 64}, mx::bfloat16);
  // The order matters: bfloat16 addition is not associative, so the terms must be added from slot
  // 0 to slot 7 as the kernel does.
  for (int s = 0; s < 8; ++s) {
    // A product of two bfloat16 values has at most 16 significant bits and fits float32 exactly,
    // so the cast is its one rounding.
    auto p = mx::astype(mx::multiply(mx::take(y, s, 1), mx::expand_dims(mx::take(wf, s, 1), -1)),
                        mx::bfloat16);
    acc =
        mx::astype(mx::add(mx::astype(acc, mx::float32), mx::astype(p, mx::float32)), mx::bfloat16);
  }
  // Equality to the last bit pins the kernel's rounding steps as well as its result.
  EXPECT_EQ(maxDiff(fused, acc), 0.0f);
}

TEST(SwitchGLU, DirectReductionRefusals) {
  auto x = mx::astype(mx::random::normal({8, 64}), mx::bfloat16);
  auto idx = randomIndices(8, 8, 16, 4);
  auto w = mx::astype(mx::softmax(mx::random::normal({8, 8}), -1), mx::bfloat16);
  auto idx7 = randomIndices(9, 7, 16, 4);
  auto x9 = mx::astype(mx::random::normal({9, 64}), mx::bfloat16);
  auto w7 = mx::astype(mx::softmax(mx::random::normal({9, 7}), -1), mx::bfloat16);
  {
    auto glu = bf16QuantizedBlock();
    EXPECT_FALSE(glu->supportsDirectWeightedReduction(x9, idx7, w7)) << "7 experts a token";
    EXPECT_FALSE(glu->supportsDirectWeightedReduction(mx::astype(x, mx::float16), idx, w))
        << "float16";
    // The first four tokens with 8 experts each make only 32 assignments; types and layers still
    // qualify.
    EXPECT_FALSE(glu->supportsDirectWeightedReduction(mx::slice(x, {0, 0}, {4, 64}),
                                                      mx::slice(idx, {0, 0}, {4, 8}),
                                                      mx::slice(w, {0, 0}, {4, 8})))
        << "32 assignments";
    // The generic path still gives the weighted sum.
    auto ref = mx::sum(mx::multiply(mx::astype(glu->operator()(x9, idx7), mx::float32),
                                    mx::expand_dims(mx::astype(w7, mx::float32), -1)),
                       1);
    // A refusal costs nothing but the fast path: the same call falls back and returns the weighted
    // sum.
    EXPECT_LT(maxDiff(glu->callAndWeightedReduce(x9, idx7, w7), ref), 0.05f);
  }
  {
    auto glu = bf16QuantizedBlock();
    // Quantized layers start out frozen. Once their parameters can train, the direct reduction is
    // no longer offered.
    glu->unfreeze();
    EXPECT_FALSE(glu->supportsDirectWeightedReduction(x, idx, w)) << "trainable";
  }
  {
    auto glu = bf16QuantizedBlock();
    // The bias is all zeros and would not change the result; its presence alone is enough to
    // refuse.
    glu->upProj->bias = mx::zeros({16, 64}, mx::bfloat16);
    EXPECT_FALSE(glu->supportsDirectWeightedReduction(x, idx, w)) << "biased";
  }
  {
    auto glu = bf16QuantizedBlock();
    SwitchLinear plain(64, 64, 16);
    // The source is cast to bfloat16 first, so the replaced projection matches the others in type
    // and differs in class.
    plain.weight = mx::astype(plain.weight, mx::bfloat16);
    glu->downProj = std::make_shared<SubclassedProjection>(plain, 64, 4);
    EXPECT_FALSE(glu->supportsDirectWeightedReduction(x, idx, w)) << "subclass";
  }
  {
    SwitchGLU floatBlock(64, 64, 16);
    // Frozen so that trainable parameters cannot be the reason for the refusal; what remains is
    // that the layers are not quantized.
    floatBlock.freeze();
    EXPECT_FALSE(floatBlock.supportsDirectWeightedReduction(x, idx, w)) << "not quantized";
  }
}

TEST(SwitchGLU, GatherSortMakesExpertRuns) {
  // Flattened, the indices are 3, 1, 0, 3, 2, 1 and sort to 0, 1, 1, 2, 3, 3. Entry i belongs to
  // token i / 2, so the first sorted row is token 1, the one that asked for expert 0.
  auto idx = mx::array({3u, 1u, 0u, 3u, 2u, 1u}, {3, 2});
  auto x = mx::reshape(mx::arange(3 * 4, mx::float32), {3, 1, 1, 4});
  auto s = gatherSort(x, idx);
  // Each token appears once per expert it chose, so 3 tokens with 2 experts become 6 rows.
  EXPECT_EQ(s.x.shape(), (mx::Shape{6, 1, 4}));
  auto sortedIdx = s.indices;
  EXPECT_TRUE(mx::array_equal(sortedIdx, mx::sort(mx::flatten(idx))).item<bool>());
  // The inverse order sends each row back to its token and slot. Nothing was applied in between,
  // so the round trip must give each token's row twice.
  auto back = scatterUnsort(s.x, s.inverseOrder, idx.shape());
  EXPECT_EQ(back.shape(), (mx::Shape{3, 2, 1, 4}));
  auto expected = mx::broadcast_to(mx::reshape(x, {3, 1, 1, 4}), {3, 2, 1, 4});
  EXPECT_TRUE(mx::array_equal(back, expected).item<bool>());
}

// A quantized checkpoint loads by the layer's keys: the loader swaps every layer that has
// "<path>.scales" and verifies names, shapes and dtypes.
TEST(SwitchGLU, QuantizedCheckpointKeysLoad) {
  SwitchGLU source(64, 64, 4);
  nn::quantize(source, nn::QuantizationSpec{32, 8, "affine"});
  auto checkpoint = source.parameterMap();
  for (auto key : {"gate_proj.weight", "gate_proj.scales", "gate_proj.biases", "up_proj.scales",
                   "down_proj.weight"})
    EXPECT_TRUE(checkpoint.count(key)) << key;
  // The target starts with weights of its own, so equal outputs at the end can only come from
  // loading the checkpoint.
  SwitchGLU target(64, 64, 4);
  nn::quantize(
      target,
      [&](const std::string& path, const nn::Module&) -> std::optional<nn::QuantizationSpec> {
        // The scales entry marks a quantized layer. Returning nothing leaves a layer in float, so
        // the checkpoint decides layer by layer.
        if (!checkpoint.count(path + ".scales")) return std::nullopt;
        return nn::QuantizationSpec{32, 8, "affine"};
      });
  // This has to follow the quantize call: the scales and biases have no place in the block until
  // its layers are swapped.
  target.update(checkpoint);
  auto x = mx::random::normal({5, 64});
  auto idx = randomIndices(5, 2, 4, 9);
  // Both blocks now hold the same packed weights and run the same path, so no difference is
  // allowed.
  EXPECT_EQ(maxDiff(target(x, idx), source(x, idx)), 0.0f);
}

TEST(SwitchGLU, WeightedSumOfOneExpertPerToken) {
  // k = 1 once crashed inside the compiled sum; k = 2 after it still takes the compiled one.
  auto y1 = mx::random::normal({3, 5, 1, 8});
  auto w1 = mx::random::uniform({3, 5, 1});
  // With one expert there is nothing to add up, so the expected value is the product with the
  // expert axis removed.
  auto want1 = mx::squeeze(mx::multiply(y1, mx::expand_dims(w1, -1)), -2);
  EXPECT_TRUE(mx::allclose(weightedExpertSum(y1, w1), want1).item<bool>());
  auto y2 = mx::random::normal({3, 5, 2, 8});
  auto w2 = mx::random::uniform({3, 5, 2});
  auto want2 = mx::sum(mx::multiply(y2, mx::expand_dims(w2, -1)), -2);
  EXPECT_TRUE(mx::allclose(weightedExpertSum(y2, w2), want2, 1e-5, 1e-6).item<bool>());
  // The first shape is run again after k = 2, so that a sum compiled for two experts cannot be
  // reused for one.
  EXPECT_TRUE(mx::allclose(weightedExpertSum(y1, w1), want1).item<bool>());
}
