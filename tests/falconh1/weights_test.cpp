// Folding Falcon-H1's muP multipliers into a checkpoint at load time, the conversion marker that
// says a folder is folded already, and the tied logits that undo the embedding's factor.
#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/random.h>

#include "falcon_h1_fixture.h"
#include "models/hybrid/falcon_h1.h"
#include "models/hybrid/falcon_h1_weights.h"
#include "runtime/nn/module.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using falconh1_test::tinyConfiguration;

// The single factors and the two MLP ones all differ from each other and from 1, so a factor that
// is left out or folded into the wrong tensor changes the result.
const char* kMultipliers = R"({"embedding_multiplier": 1.5, "lm_head_multiplier": 0.7,
  "attention_in_multiplier": 0.9, "attention_out_multiplier": 1.2, "key_multiplier": 0.8,
  "ssm_in_multiplier": 1.3, "ssm_out_multiplier": 0.75, "mlp_multipliers": [1.1, 0.85],
  "ssm_multipliers": [0.6, 1.4, 0.8, 1.2, 0.9]})";

// The key and value that mark a folder as folded. ConversionMarker below checks that the model
// hands out exactly this pair.
const StringMap kMarker = {{"tesserix.falcon_h1.scaling", "attention_qkv_runtime_key_v1"}};

// The explicit key makes the values depend on the seed alone, so a test sees the same arrays on
// every run.
mx::array randomArray(const mx::Shape& shape, uint64_t seed) {
  return mx::random::normal(shape, mx::float32, 0.0f, 1.0f, mx::random::key(seed));
}

// Exact equality with no tolerance, for arrays that must come through untouched or whose products
// are computed the same way on both sides. The shapes are compared first.
bool same(const mx::array& a, const mx::array& b) {
  return a.shape() == b.shape() && mx::array_equal(a, b).item<bool>();
}

struct Rule {
  std::string key;
  mx::Shape shape;
  float factor;  // the checkpoint array times this (1: unchanged)
};

// Expected factors under kMultipliers. A factor on a layer's input goes into the weight only, so
// q_proj.bias stays at 1 while its weight takes 0.9; a factor on the output goes into weight and
// bias alike, as for o_proj. k_proj takes 0.9 and not 0.9 · 0.8 = 0.72, because key_multiplier is
// not folded. Layer 3 lies beyond the tiny model's two layers, so the fold has to go by key and
// not by the configured layer count.
std::vector<Rule> foldRules() {
  return {{"model.embed_tokens.weight", {32, 16}, 1.5f},
          {"lm_head.weight", {32, 16}, 0.7f},
          {"model.layers.3.self_attn.q_proj.weight", {16, 16}, 0.9f},
          {"model.layers.3.self_attn.q_proj.bias", {16}, 1.0f},
          {"model.layers.3.self_attn.k_proj.weight", {8, 16}, 0.9f},
          {"model.layers.3.self_attn.v_proj.weight", {8, 16}, 0.9f},
          {"model.layers.3.self_attn.v_proj.bias", {8}, 1.0f},
          {"model.layers.0.self_attn.o_proj.weight", {16, 16}, 1.2f},
          {"model.layers.0.self_attn.o_proj.bias", {16}, 1.2f},
          {"model.layers.0.mamba.out_proj.weight", {16, 16}, 0.75f},
          {"model.layers.0.mamba.out_proj.bias", {16}, 0.75f},
          {"model.layers.1.feed_forward.gate_proj.weight", {24, 16}, 1.1f},
          {"model.layers.1.feed_forward.gate_proj.bias", {24}, 1.1f},
          {"model.layers.1.feed_forward.down_proj.weight", {16, 24}, 0.85f},
          {"model.layers.1.feed_forward.down_proj.bias", {16}, 0.85f},
          {"model.layers.1.feed_forward.up_proj.weight", {24, 16}, 1.0f},
          {"model.layers.1.feed_forward.up_proj.bias", {24}, 1.0f},
          {"model.layers.0.mamba.conv1d.bias", {24}, 1.0f},
          {"model.layers.0.mamba.A_log", {2}, 1.0f},
          {"model.layers.0.mamba.D", {2}, 1.0f},
          {"model.layers.0.mamba.dt_bias", {2}, 1.0f},
          {"model.layers.0.mamba.norm.weight", {16}, 1.0f},
          {"model.layers.0.input_layernorm.weight", {16}, 1.0f},
          {"model.final_layernorm.weight", {16}, 1.0f}};
}

// Builds one random array per rule plus two convolution weights, whose shape the caller picks
// because the layout is what several tests vary. The rules use seeds 1 to 24, clear of the 100 and
// 101 of the convolutions, so no two arrays share a seed.
WeightMap checkpoint(const std::vector<Rule>& rules, const mx::Shape& convShape) {
  WeightMap w;
  uint64_t seed = 1;
  for (const auto& r : rules) w.insert_or_assign(r.key, randomArray(r.shape, seed++));
  w.insert_or_assign("model.layers.0.mamba.conv1d.weight", randomArray(convShape, 100));
  w.insert_or_assign("model.layers.3.mamba.conv1d.weight", randomArray(convShape, 101));
  return w;
}

TEST(FalconH1Fold, PublishedLayoutFoldsEveryMultiplierAndTransposesTheConvolutions) {
  auto c = tinyConfiguration(kMultipliers);
  auto rules = foldRules();
  auto in = checkpoint(rules, {24, 1, 4});
  auto out = falconH1FoldWeights(in, c);
  // Folding alone neither adds nor drops a key; lm_head.weight goes only in the sanitize step, and
  // only when the logits are tied.
  ASSERT_EQ(out.size(), in.size());
  for (const auto& r : rules) {
    SCOPED_TRACE(r.key);
    // A factor of 1 compares with the input itself; the others allow for rounding in the product.
    auto expected =
        r.factor == 1.0f ? in.at(r.key) : mx::multiply(in.at(r.key), mx::array(r.factor));
    EXPECT_TRUE(mx::allclose(out.at(r.key), expected, 1e-6, 1e-6).item<bool>());
  }
  // [24, 1, 4] must become [24, 4, 1], in layer 3 as well as in layer 0.
  for (const char* conv :
       {"model.layers.0.mamba.conv1d.weight", "model.layers.3.mamba.conv1d.weight"})
    EXPECT_TRUE(same(out.at(conv), mx::transpose(in.at(conv), {0, 2, 1}))) << conv;
}

TEST(FalconH1Fold, InProjRowsTakeTheirSegmentsFactor) {
  // Five different segment factors, so rows that take a neighbour's factor are caught. Small whole
  // numbers times 0.5 are exact in float, which lets the checks below use same().
  auto c = tinyConfiguration(R"({"ssm_multipliers": [1, 2, 3, 4, 5], "ssm_in_multiplier": 0.5,
                                 "mamba_proj_bias": true})");
  // I = 16 (gate), I = 16 (conv x), G·N = 4 (B), 4 (C), H = 2 (dt).
  std::vector<float> rows;
  // Repeats each factor over the rows of its segment: 16 + 16 + 4 + 4 + 2 = 42, the height of
  // in_proj.
  for (auto [width, m] : {std::pair{16, 1.0f}, {16, 2.0f}, {4, 3.0f}, {4, 4.0f}, {2, 5.0f}})
    rows.insert(rows.end(), width, m);
  auto mup = mx::array(rows.data(), {42});
  EXPECT_TRUE(same(computeMupVector(c), mup));

  // Weights and bias of ones make the folded arrays equal to the factors themselves: with
  // ssm_in_multiplier 0.5 the gate rows of the weight become 1 · 0.5 = 0.5 and the dt rows 5 · 0.5
  // = 2.5.
  WeightMap in = {{"model.layers.0.mamba.conv1d.weight", randomArray({24, 1, 4}, 1)},
                  {"model.layers.0.mamba.in_proj.weight", mx::ones({42, 16})},
                  {"model.layers.0.mamba.in_proj.bias", mx::ones({42})}};
  auto out = falconH1FoldWeights(in, c);
  EXPECT_TRUE(
      same(out.at("model.layers.0.mamba.in_proj.weight"),
           mx::broadcast_to(mx::reshape(mx::multiply(mup, mx::array(0.5f)), {42, 1}), {42, 16})));
  // The row factors act on in_proj's output, so its bias takes them too (ssm_in_multiplier acts
  // on the input).
  EXPECT_TRUE(same(out.at("model.layers.0.mamba.in_proj.bias"), mup));
}

// An in_proj of the wrong height is no broadcast failure: it is left for the loader to report.
TEST(FalconH1Fold, AnInProjOfAnotherHeightIsLeftForTheShapeCheck) {
  auto c = tinyConfiguration(kMultipliers);
  FalconH1Model model(c);
  WeightMap weights;
  // Starting from the model's own parameters gives a complete checkpoint with the right shapes, so
  // the in_proj replaced below is the only thing the update can object to.
  for (const auto& [key, value] : model.parameters()) weights.insert_or_assign(key, value);
  // The model holds its convolutions as [C, K, 1]. They are turned to the published [C, 1, K]
  // because sanitize, given no marker, will fold and turn them back.
  for (auto& [key, value] : weights)
    if (key.ends_with("conv1d.weight")) value = mx::transpose(value, {0, 2, 1});
  weights.insert_or_assign("model.layers.1.mamba.in_proj.weight", mx::ones({40, 16}));
  auto folded = model.sanitize(weights, {});
  // Still all ones: not even the 1.3 of ssm_in_multiplier, which would fit any height, has been
  // applied.
  EXPECT_TRUE(same(folded.at("model.layers.1.mamba.in_proj.weight"), mx::ones({40, 16})));
  // The 40 rows do not match the 42 the model expects, and here the mismatch surfaces as a
  // ModuleError.
  EXPECT_THROW(model.update(folded, nn::UpdateVerification::all()), nn::ModuleError);
}

TEST(FalconH1Fold, AQuantizedWeightHasItsScalesAndBiasesScaled) {
  auto c = tinyConfiguration(kMultipliers);
  // Packed codes: two 32-bit words for 16 columns are 4 bits per value. A multiplication would
  // scramble them. Since a value is scale · code + bias, multiplying scales and biases by the
  // factor scales the value and leaves the codes alone.
  auto packed = mx::full({16, 2}, 0x12345678u, mx::uint32);
  WeightMap in = {{"model.layers.0.mamba.conv1d.weight", randomArray({24, 1, 4}, 1)},
                  {"model.layers.0.self_attn.q_proj.weight", packed},
                  {"model.layers.0.self_attn.q_proj.scales", mx::full({16, 1}, 0.5f)},
                  {"model.layers.0.self_attn.q_proj.biases", mx::full({16, 1}, -2.0f)},
                  {"model.layers.0.mamba.in_proj.weight", mx::full({42, 2}, 7u, mx::uint32)},
                  {"model.layers.0.mamba.in_proj.scales", mx::ones({42, 1})},
                  {"model.layers.0.mamba.in_proj.biases", mx::ones({42, 1})}};
  auto out = falconH1FoldWeights(in, c);
  EXPECT_TRUE(same(out.at("model.layers.0.self_attn.q_proj.weight"), packed));
  // 0.5 · 0.9 = 0.45 for the scales, and -2.0 · 0.9 = -1.8 for the biases below.
  EXPECT_TRUE(
      mx::allclose(out.at("model.layers.0.self_attn.q_proj.scales"), mx::full({16, 1}, 0.45f))
          .item<bool>());
  EXPECT_TRUE(
      mx::allclose(out.at("model.layers.0.self_attn.q_proj.biases"), mx::full({16, 1}, -1.8f))
          .item<bool>());
  EXPECT_TRUE(same(out.at("model.layers.0.mamba.in_proj.weight"),
                   in.at("model.layers.0.mamba.in_proj.weight")));
  // Shaped {42, 1} to line up with one scale per row; the first gate rows get 0.6 · 1.3 = 0.78.
  // The quantization biases are part of the weight, so they take ssm_in_multiplier too, unlike the
  // layer's own in_proj.bias.
  auto rowFactors = mx::reshape(mx::multiply(computeMupVector(c), mx::array(1.3f)), {42, 1});
  EXPECT_TRUE(mx::allclose(out.at("model.layers.0.mamba.in_proj.scales"), rowFactors).item<bool>());
  EXPECT_TRUE(mx::allclose(out.at("model.layers.0.mamba.in_proj.biases"), rowFactors).item<bool>());
}

// What comes back of a checkpoint: the tied lm_head always dropped, the rest as given or folded.
struct LayoutCase {
  const char* name;
  // Shape of both convolution weights in the checkpoint; [C, 1, K] is the published layout and [C,
  // K, 1] the converted one.
  mx::Shape conv;
  bool marker;
  // Goes into the configuration as mamba_d_conv and agrees with the tap count in conv.
  int kernel;
  // Whether the embedding must come back scaled and the convolution transposed; the two must
  // happen together or not at all.
  bool folded;
};

class FalconH1Layout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(FalconH1Layout, DecidesWhetherToFold) {
  const auto& p = GetParam();
  auto c = tinyConfiguration(
      std::string(
          R"({"tie_word_embeddings": true, "embedding_multiplier": 1.5, "mamba_d_conv": )") +
      std::to_string(p.kernel) + "}");
  auto in = checkpoint(foldRules(), p.conv);
  auto out = falconH1SanitizeWithMetadata(in, p.marker ? kMarker : StringMap{}, c);
  EXPECT_FALSE(out.count("lm_head.weight"));
  // One entry fewer means that the tied lm_head.weight is the only key to go.
  EXPECT_EQ(out.size(), in.size() - 1);
  const auto& embedding = in.at("model.embed_tokens.weight");
  EXPECT_TRUE(same(out.at("model.embed_tokens.weight"),
                   p.folded ? mx::multiply(embedding, mx::array(1.5f)) : embedding));
  const auto& conv = in.at("model.layers.0.mamba.conv1d.weight");
  EXPECT_TRUE(same(out.at("model.layers.0.mamba.conv1d.weight"),
                   p.folded ? mx::transpose(conv, {0, 2, 1}) : conv));
}

// The marker outranks the shape: with it, even a published [24, 1, 4] convolution comes back as it
// was. Without it the shape decides.
INSTANTIATE_TEST_SUITE_P(
    Checkpoints, FalconH1Layout,
    ::testing::Values(LayoutCase{"MarkerKeepsPublishedLayout", {24, 1, 4}, true, 4, false},
                      LayoutCase{"NoMarkerConverted", {24, 4, 1}, false, 4, false},
                      LayoutCase{"NoMarkerPublished", {24, 1, 4}, false, 4, true},
                      // one tap: [C, 1, 1] either way; without the marker it is the published one
                      LayoutCase{"NoMarkerOneTap", {24, 1, 1}, false, 1, true},
                      LayoutCase{"MarkerOneTap", {24, 1, 1}, true, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FalconH1Fold, AnotherMarkerValueIsNoMarker) {
  auto c = tinyConfiguration(R"({"embedding_multiplier": 1.5})");
  auto in = checkpoint(foldRules(), {24, 1, 4});
  // The key is present but its value differs, so the checkpoint is folded as if it carried no
  // marker.
  auto out = falconH1SanitizeWithMetadata(in, {{"tesserix.falcon_h1.scaling", "v0"}}, c);
  EXPECT_TRUE(same(out.at("model.embed_tokens.weight"),
                   mx::multiply(in.at("model.embed_tokens.weight"), mx::array(1.5f))));
}

TEST(FalconH1Fold, WithoutLayerZerosConvolutionTheLoadFailsNamingIt) {
  auto c = tinyConfiguration();
  auto withoutConv = checkpoint(foldRules(), {24, 1, 4});
  // Layer 3's convolution stays in the map, so the test also shows that another layer's weight
  // does not stand in for layer 0's.
  withoutConv.erase("model.layers.0.mamba.conv1d.weight");
  for (const auto& weights : {WeightMap{}, withoutConv}) {
    try {
      falconH1SanitizeWithMetadata(weights, {}, c);
      // Reached only when nothing was thrown; FAIL records the failure and leaves the test.
      FAIL() << "no layer-0 convolution";
    } catch (const nn::ModuleError& e) {
      // The message has to name the missing key, so that whoever loads the folder can tell what it
      // lacks.
      EXPECT_NE(std::string(e.what()).find("model.layers.0.mamba.conv1d.weight"), std::string::npos)
          << e.what();
    }
  }
  // With the marker there is no layout to work out, so the same map passes without that
  // convolution, and nothing is dropped from it.
  EXPECT_EQ(falconH1SanitizeWithMetadata(withoutConv, kMarker, c).size(), withoutConv.size());
}

TEST(FalconH1Model, ConversionMarker) {
  FalconH1Model model(tinyConfiguration());
  EXPECT_EQ(model.modelConversionMetadata(), kMarker);
  // 8 + 1 + 9 + 1 + 7 characters, counting the two dots.
  EXPECT_EQ(std::string(kFalconH1ScalingKey).size(), 26u);
}

// Tied, embedding 2.0 and lm_head 0.5: the stored embedding is twice the checkpoint's, and the
// logits are h · storedᵀ · 0.25 = h · checkpointᵀ · 0.5.
TEST(FalconH1Model, TiedLogitsUndoTheEmbeddingFactor) {
  FalconH1Model model(
      tinyConfiguration(R"({"tie_word_embeddings": true, "embedding_multiplier": 2.0,
                                            "lm_head_multiplier": 0.5})"));
  WeightMap weights;
  for (const auto& [key, value] : model.parameters()) weights.insert_or_assign(key, value);
  for (auto& [key, value] : weights)
    if (key.ends_with("conv1d.weight"))
      value = mx::transpose(value, {0, 2, 1});  // published layout
  // Taken before the update, so it keeps the checkpoint's values for comparison with the doubled
  // ones the model stores.
  auto embedding = weights.at("model.embed_tokens.weight");
  model.update(model.sanitize(weights, {}), nn::UpdateVerification::all());
  EXPECT_TRUE(same(model.model->embedTokens->weight, mx::multiply(embedding, mx::array(2.0f))));

  auto tokens = mx::array({3, 1, 4, 1, 5}, {1, 5});
  // The hidden states that enter the logits, computed without caches as in the call below, so the
  // projection can be redone by hand.
  auto h = (*model.model)(tokens, {});
  auto logits = model.callAsFunction(tokens, {});
  auto stored = model.model->embedTokens->weight;
  // The factor is lm_head_multiplier over embedding_multiplier, 0.5 / 2.0 = 0.25, because the
  // stored matrix already carries the 2.0.
  EXPECT_TRUE(mx::allclose(logits,
                           mx::multiply(mx::matmul(h, mx::transpose(stored)), mx::array(0.25f)),
                           1e-5, 1e-5)
                  .item<bool>());
  // The same logits from the checkpoint's own embedding, where only lm_head_multiplier remains. A
  // tied projection that forgot to divide by 2.0 would be twice too large in both checks.
  EXPECT_TRUE(mx::allclose(logits,
                           mx::multiply(mx::matmul(h, mx::transpose(embedding)), mx::array(0.5f)),
                           1e-5, 1e-5)
                  .item<bool>());
}

}  // namespace
}  // namespace corlith
