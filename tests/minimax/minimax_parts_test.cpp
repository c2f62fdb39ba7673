// The MiniMax record (required keys, head width, encoding, structural limits), the module tree
// it builds, the partial rotary step, the router's choice and weights, and `sanitize`
// (tied head, block-scaled 8-bit weights, per-expert stacking and its layer-0 probe).
#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/random.h>
#include <mlx/transforms.h>

#include <cmath>
#include <set>

#include "models/model_type_table.h"
#include "models/moe/minimax.h"
#include "platform/json/json.h"
#include "runtime/nn/float8.h"

namespace corlith {
namespace {

namespace mx = mlx::core;

// Every key of the record; `extra` overrides or adds ("key: value, ...", later keys win).
std::string recordText(const std::string& extra = "") {
  // With these values a head is 64 / 4 = 16 wide, of which 8 features rotate. head_dim is left out
  // because it is the one optional key. Overrides are appended as duplicates, which works only
  // because the parser lets the later value win.
  return "{model_type: 'minimax', hidden_size: 64, intermediate_size: 32,"
         " num_attention_heads: 4, num_key_value_heads: 2, max_position_embeddings: 256,"
         " num_experts_per_tok: 2, num_local_experts: 4, shared_intermediate_size: 0,"
         " num_hidden_layers: 2, rms_norm_eps: 1e-6, rope_theta: 10000, rotary_dim: 8,"
         " vocab_size: 256, tie_word_embeddings: false, scoring_func: 'sigmoid',"
         " use_qk_norm: true" +
         (extra.empty() ? "" : ", " + extra) + "}";
}

// Decodes without building a model, so the structural refusals can be tested on the record alone.
MiniMaxConfiguration record(const std::string& extra = "") {
  return MiniMaxConfiguration::decode(parseJSON(recordText(extra), json5()));
}

// Asks the built module tree by full dotted name, which shows whether an optional module was
// created at all.
bool hasParameter(const nn::Module& model, const std::string& name) {
  return model.parameterMap().count(name) != 0;
}

// Without head_dim the width is 6144 / 48 = 128, and an explicit null counts as absent. A given 96
// wins over the quotient, so heads times head width no longer has to equal the hidden size.
TEST(MiniMaxRecord, HeadWidthIsHiddenOverHeadsUnlessGiven) {
  struct Case {
    std::string keys;
    int headDim;
  } cases[] = {
      {"hidden_size: 6144, num_attention_heads: 48, num_key_value_heads: 8", 128},
      {"hidden_size: 6144, num_attention_heads: 48, num_key_value_heads: 8, head_dim: null", 128},
      {"hidden_size: 6144, num_attention_heads: 48, num_key_value_heads: 8, head_dim: 96", 96},
  };
  for (const auto& k : cases) {
    // The record's own keys are overridden a second time to keep the parts that do not matter here
    // small: one layer, 8 tokens and an expert width of 8.
    auto c = record(k.keys + ", num_hidden_layers: 1, vocab_size: 8, intermediate_size: 8");
    MiniMaxModel model(c);  // lazily initialised: nothing of this size is computed
    const auto& attention = *model.model->layers[0]->selfAttn;
    EXPECT_EQ(attention.headDim, k.headDim) << k.keys;
    EXPECT_FLOAT_EQ(attention.scale, 1.0f / std::sqrt(static_cast<float>(k.headDim))) << k.keys;
    // Rows are heads times head width: 48 x 128 = 6144 for the derived width, but 48 x 96 = 4608
    // for the given one. The columns stay at the hidden size.
    EXPECT_EQ(attention.qProj->weight.shape(), (mx::Shape{48 * k.headDim, 6144})) << k.keys;
    // Full-width norms: one weight over all heads.
    EXPECT_EQ(model.parameterMap().at("model.layers.0.self_attn.k_norm.weight").shape(),
              (mx::Shape{8 * k.headDim}))
        << k.keys;
  }
}

// The keys are taken from the record itself, so a key added to recordText is tested as required
// without further work here. An optional key put there would make this test fail.
TEST(MiniMaxRecord, EveryKeyButHeadDimIsRequired) {
  auto full = parseJSON(recordText(), json5());
  for (const auto& [key, _] : full.asObject()) {
    // Rebuilds the object without the one key, so the rest of the record stays valid and the error
    // can only be about that key.
    JSONObject without;
    for (const auto& [k, v] : full.asObject())
      if (k != key) without.set(k, v);
    try {
      MiniMaxConfiguration::decode(JSONValue(without));
      ADD_FAILURE() << key << " is not required";
    } catch (const DecodingError& e) {
      // Both parts count: the error must be the one for a missing key, and its path must be that
      // key and nothing more.
      EXPECT_EQ(e.caseName(), "keyNotFound") << key;
      EXPECT_EQ(e.codingPath(), key);
    }
  }
  // A present key of the wrong type is refused as well; the text 'yes' is not turned into a
  // boolean.
  EXPECT_THROW(record("use_qk_norm: 'yes'"), DecodingError);
}

// The 17 keys are the ones recordText writes. An absent head_dim is left out of the encoding and
// not written as null, so decoding and encoding again gives the same object.
TEST(MiniMaxRecord, EncodesItsKeysAndHeadDimOnlyWhenPresent) {
  auto plain = record().encode();
  EXPECT_EQ(plain.asObject().size(), 17u);
  EXPECT_FALSE(plain.find("head_dim"));
  EXPECT_EQ(MiniMaxConfiguration::decode(plain).encode(), plain);
  auto withHead = record("head_dim: 32").encode();
  EXPECT_EQ(withHead["head_dim"].asInt(), 32);
  EXPECT_EQ(withHead["rotary_dim"].asInt(), 8);
}

// Limits are checked while decoding, so a bad record fails with the name of its key before any
// module is made.
TEST(MiniMaxRecord, StructuralLimitsAreDecodingErrorsNamingTheKey) {
  struct Case {
    std::string keys, key;
  } cases[] = {
      {"num_attention_heads: 0", "num_attention_heads"},
      {"num_hidden_layers: -1", "num_hidden_layers"},
      {"num_key_value_heads: 3", "num_key_value_heads"},
      {"vocab_size: 0", "vocab_size"},
      {"head_dim: 0", "head_dim"},
      {"head_dim: 5000000000", "head_dim"},
      {"rotary_dim: 0", "rotary_dim"},
      {"rotary_dim: 7", "rotary_dim"},
      {"rotary_dim: 18", "rotary_dim"},  // wider than the head (16)
      {"num_local_experts: 0", "num_local_experts"},
      {"num_experts_per_tok: 0", "num_experts_per_tok"},
      {"num_experts_per_tok: 5", "num_experts_per_tok"},
      {"num_local_experts: 4000000", "num_local_experts"},
  };
  // The row takes the raw record text, as a load would, so the refusal is tested on that route
  // too.
  auto creator = textModelTypeTable().at("minimax");
  for (const auto& k : cases) {
    try {
      record(k.keys);
      ADD_FAILURE() << k.keys << " decoded";
    } catch (const DecodingError& e) {
      // The path must match the key exactly. For num_key_value_heads: 3 that is the key/value
      // count, although the fault lies in its relation to the 4 heads. Likewise rotary_dim is
      // named both for the odd 7 and for 18, which exceeds the head.
      EXPECT_EQ(e.codingPath(), k.key) << k.keys << ": " << e.message();
    }
    // The model-type row refuses it the same way: no model is built.
    EXPECT_THROW(creator(recordText(k.keys)), DecodingError) << k.keys;
  }
  // The upper limit is inclusive: rotating the whole head of 16 is allowed. In the next line the
  // limit follows a given head_dim of 32, not the quotient 64 / 4.
  EXPECT_NO_THROW(record("rotary_dim: 16"));
  EXPECT_NO_THROW(record("head_dim: 32, rotary_dim: 32"));
}

// Both switches change which modules exist, not just how they are used. A tied model must have no
// lm_head parameter, otherwise a checkpoint without that tensor would be missing one.
TEST(MiniMaxModelTree, QueryKeyNormsAndHeadFollowTheRecord) {
  struct Case {
    bool qkNorm, tied;
  } cases[] = {{true, false}, {false, true}};
  // The two cases flip both switches together, so each switch is seen on and off in two models.
  for (const auto& k : cases) {
    MiniMaxModel model(record(std::string("use_qk_norm: ") + (k.qkNorm ? "true" : "false") +
                              ", tie_word_embeddings: " + (k.tied ? "true" : "false")));
    SCOPED_TRACE(testing::Message() << "qk norm " << k.qkNorm << ", tied " << k.tied);
    EXPECT_EQ(hasParameter(model, "model.layers.1.self_attn.q_norm.weight"), k.qkNorm);
    EXPECT_EQ(hasParameter(model, "model.layers.1.self_attn.k_norm.weight"), k.qkNorm);
    EXPECT_EQ(hasParameter(model, "lm_head.weight"), !k.tied);
    EXPECT_TRUE(hasParameter(model, "model.layers.1.block_sparse_moe.e_score_correction_bias"));
    EXPECT_TRUE(hasParameter(model, "model.layers.1.block_sparse_moe.switch_mlp.down_proj.weight"));
    // One entry per layer: two layers with 2 key/value heads each.
    EXPECT_EQ(model.kvHeads(), (std::vector<int>{2, 2}));
  }
}

TEST(MiniMaxRotary, OnlyTheFirstRotaryDimFeaturesTurn) {
  // A head of 128 features with a rotary width of 64 splits evenly, so the tail and head slices
  // below are the untouched and the rotated half.
  MiniMaxModel model(
      record("hidden_size: 256, num_attention_heads: 2, num_key_value_heads: 2,"
             " head_dim: 128, rotary_dim: 64"));
  const auto& rope = *model.model->layers[0]->selfAttn->rope;
  auto x = mx::random::normal({1, 2, 3, 128}, mx::float32, 0.0f, 1.0f, mx::random::key(3));
  // The offset of 7 makes even the first position turn; at position 0 the angles would be zero.
  auto y = rope(x, 7);
  auto tail = [](const mx::array& a) { return mx::slice(a, {0, 0, 0, 64}, {1, 2, 3, 128}); };
  auto head = [](const mx::array& a) { return mx::slice(a, {0, 0, 0, 0}, {1, 2, 3, 64}); };
  // Exact equality, since the features beyond the rotary width must pass through without any
  // arithmetic.
  EXPECT_TRUE(mx::array_equal(tail(y), tail(x)).item<bool>());
  EXPECT_GT(mx::max(mx::abs(mx::subtract(head(y), head(x)))).item<float>(), 0.1f);
  // A rotation: each head's rotated part keeps its length.
  auto norms = [](const mx::array& a) { return mx::sum(mx::square(a), -1); };
  // Rotation works on pairs of features and keeps each pair's length, so the sum of squares over
  // the rotated part must agree. Rounding in float32 is why a tolerance is needed here.
  EXPECT_TRUE(mx::allclose(norms(head(y)), norms(head(x)), 1e-5, 1e-5).item<bool>());
}

// A block of `experts` experts over hidden width 4 whose router logits for the input
// e0 = [1, 0, 0, 0] are `logits`.
std::shared_ptr<moe::MiniMaxSparseMoeBlock> blockWithLogits(const std::vector<float>& logits,
                                                            int topK,
                                                            const std::vector<float>& bias) {
  // The number of experts is taken from the logits. The bias must have at least as many entries,
  // because the shape given to mx::array decides how many floats are read.
  const int experts = static_cast<int>(logits.size());
  auto block = std::make_shared<moe::MiniMaxSparseMoeBlock>(4, 8, experts, topK);
  std::vector<float> w(experts * 4, 0.0f);
  // The gate weight is stored by rows, one row of 4 per expert, so index e * 4 is column 0 of
  // expert e. With e0 as input each row contributes just that entry.
  for (int e = 0; e < experts; ++e) w[e * 4] = logits[e];
  block->gate->weight = mx::array(w.data(), {experts, 4}, mx::float32);
  block->eScoreCorrectionBias = mx::array(bias.data(), {experts}, mx::float32);
  return block;
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

TEST(MiniMaxRouter, SingleExpertWeightIsRenormalisedScore) {
  auto block = blockWithLogits({-1.0f, 0.5f, -2.0f}, 1, {0, 0, 0});
  auto routed = block->route(mx::array({1.0f, 0.0f, 0.0f, 0.0f}, {1, 4}));
  EXPECT_EQ(routed.indices.item<uint32_t>(), 1u);
  const float s = sigmoid(0.5f);
  // The expected value repeats the small term added to the divisor. In float32 1e-20 vanishes
  // beside a score of this size, so the quotient is 1.
  EXPECT_FLOAT_EQ(routed.weights.item<float>(), s / (s + 1e-20f));
  EXPECT_GT(std::abs(routed.weights.item<float>() - s), 0.3f) << "the raw score";
}

// Without the bias experts 0 and 1 would win. The bias of 10 puts expert 3 among the two, yet its
// weight comes from sigmoid(-3) = 0.0474: beside sigmoid(2) = 0.8808 it gets 0.0511 and expert 0
// gets 0.9489. A bias leaking into the weight would push expert 3 far above that.
TEST(MiniMaxRouter, BiasChoosesAnExpertWhoseWeightKeepsItsOwnScore) {
  const std::vector<float> logits = {2.0f, 1.0f, 0.0f, -3.0f};
  auto block = blockWithLogits(logits, 2, {0.0f, 0.0f, 0.0f, 10.0f});
  auto routed = block->route(mx::array({1.0f, 0.0f, 0.0f, 0.0f}, {1, 4}));
  mx::eval(routed.indices, routed.weights);
  // Collected by expert number because the order of the two picks is left open. A size of 2 also
  // shows that the same expert was not returned twice.
  std::map<uint32_t, float> weights;
  for (int i = 0; i < 2; ++i)
    weights[mx::take(routed.indices, i, 1).item<uint32_t>()] =
        mx::take(routed.weights, i, 1).item<float>();
  ASSERT_EQ(weights.size(), 2u);
  ASSERT_TRUE(weights.count(0) && weights.count(3)) << "expert 3 chosen through its bias";
  const float s0 = sigmoid(logits[0]), s3 = sigmoid(logits[3]);
  EXPECT_NEAR(weights[3], s3 / (s0 + s3), 1e-6f);
  EXPECT_NEAR(weights[0], s0 / (s0 + s3), 1e-6f);
}

// The gate and the bias are float32 while the input is bfloat16. MLX would promote a mix of the
// two to float32, so the router has to bring its weights back to the input's type, and the block
// its output.
TEST(MiniMaxRouter, WeightsAndOutputsStayInTheActivationType) {
  auto block = blockWithLogits({0.3f, -0.2f, 0.1f, 0.4f}, 2, {0, 0, 0, 0});
  auto x = mx::astype(mx::random::normal({2, 3, 4}, mx::float32, 0.0f, 1.0f, mx::random::key(5)),
                      mx::bfloat16);
  EXPECT_EQ(block->route(x).weights.dtype(), mx::bfloat16);
  // Experts in float32: the float32 router must still not promote the stream.
  auto y = (*block)(x);
  EXPECT_EQ(y.dtype(), mx::bfloat16);
  EXPECT_EQ(y.shape(), x.shape());
}

// --- sanitize --------------------------------------------------------------------------------

using Weights = nn::WeightMap;

// Covers three things at once: the scaling itself, the removal of the scale tensor, and a scale
// whose weight is absent, which must vanish without creating a weight.
TEST(MiniMaxSanitize, BlockScaledWeightIsDecodedTimesItsBlockScale) {
  MiniMaxModel model(record());
  const std::string name = "model.layers.0.self_attn.q_proj.weight";
  // What weight loading hands over for an F8_E4M3 tensor: its decoded values (codes 0x7F and
  // 0xFF are NaN, left out).
  auto codes =
      mx::astype(mx::random::randint(0, 127, {300, 200}, mx::int32, mx::random::key(9)), mx::uint8);
  // Adding 128 sets the sign bit for about half of the codes, so negative values are covered too.
  // Codes start at 126 or less, so the sum stays at 254 or less and cannot overflow the byte. A
  // second random key keeps the signs independent of the codes.
  codes = mx::where(mx::random::bernoulli(mx::array(0.5f), {300, 200}, mx::random::key(10)),
                    mx::add(codes, mx::array(128, mx::uint8)), codes);
  auto decoded = nn::decodeFloat8E4M3(codes);
  // 300 x 200 needs 3 x 2 blocks, the last row and column of blocks being only partly filled.
  auto scales = mx::array({0.5f, 2.0f, 0.25f, 4.0f, 0.125f, 1.5f}, {3, 2});
  Weights w = {{name, decoded},
               {name + "_scale_inv", scales},
               {"model.layers.0.self_attn.k_proj.weight_scale_inv", scales}};
  auto out = model.sanitize(w);
  EXPECT_FALSE(out.count(name + "_scale_inv"));
  EXPECT_FALSE(out.count("model.layers.0.self_attn.k_proj.weight_scale_inv")) << "orphan scale";
  EXPECT_FALSE(out.count("model.layers.0.self_attn.k_proj.weight"));
  ASSERT_TRUE(out.count(name));
  const auto& got = out.at(name);
  ASSERT_EQ(got.shape(), (mx::Shape{300, 200}));
  EXPECT_TRUE(mx::issubdtype(got.dtype(), mx::floating));
  // Each element times the scale of its 128 x 128 block.
  auto perElement = mx::slice(mx::repeat(mx::repeat(scales, 128, 0), 128, 1), {0, 0}, {300, 200});
  auto expected = mx::multiply(mx::astype(decoded, mx::float32), perElement);
  // Exact equality is possible because the decoded values and the factors have so few significant
  // bits that the float32 products need no rounding.
  EXPECT_TRUE(mx::array_equal(mx::astype(got, mx::float32), expected).item<bool>());
}

// Integer input means the tensor was not decoded on loading. Multiplying the codes would give
// plausible but meaningless numbers, so sanitizing must stop with an error that names the tensor.
TEST(MiniMaxSanitize, UndecodedByteCodesAreRefusedNotScaled) {
  MiniMaxModel model(record());
  const std::string name = "model.layers.0.self_attn.q_proj.weight";
  Weights w = {{name, mx::full({64, 64}, 0x38, mx::uint8)},
               {name + "_scale_inv", mx::array({2.0f}, {1, 1})}};
  try {
    model.sanitize(w);
    ADD_FAILURE() << "byte codes scaled";
  } catch (const nn::ModuleError& e) {
    EXPECT_EQ(e.caseName(), "mismatchedDtype");
    EXPECT_NE(e.message().find(name), std::string::npos) << e.message();
  }
}

// A tied model has no lm_head parameter, so a checkpoint that stores one anyway must lose it
// before the update. The embedding stays in both cases, since the tied model also uses it as its
// head.
TEST(MiniMaxSanitize, TiedHeadIsDroppedUntiedKept) {
  for (bool tied : {true, false}) {
    MiniMaxModel model(record(std::string("tie_word_embeddings: ") + (tied ? "true" : "false")));
    Weights w = {{"lm_head.weight", mx::zeros({256, 64})},
                 {"model.embed_tokens.weight", mx::zeros({256, 64})}};
    auto out = model.sanitize(w);
    EXPECT_EQ(out.count("lm_head.weight"), tied ? 0u : 1u) << tied;
    EXPECT_EQ(out.count("model.embed_tokens.weight"), 1u) << tied;
  }
}

// Used both to create the tensors and to look for them in an error message, so the two spellings
// cannot drift apart.
std::string expertName(int layer, int expert, const std::string& w, const std::string& suffix) {
  return "model.layers." + std::to_string(layer) + ".block_sparse_moe.experts." +
         std::to_string(expert) + "." + w + "." + suffix;
}

// Experts 0..3 of `layer`: w1/w2/w3 weights (and scales) whose values name the expert.
void addExperts(Weights& w, int layer, bool withScales) {
  for (int e = 0; e < 4; ++e)
    for (const char* proj : {"w1", "w2", "w3"}) {
      // The fill value is 10 * layer + expert, so layer 1, expert 2 holds 12 and a mix-up of
      // layers or experts shows in the result.
      w.insert_or_assign(expertName(layer, e, proj, "weight"),
                         mx::full({2, 3}, static_cast<float>(10 * layer + e)));
      if (withScales)
        w.insert_or_assign(expertName(layer, e, proj, "scales"), mx::full({2, 1}, 1.0f));
    }
}

// Layer 0 has quantization scales and layer 1 has none. Each suffix must be stacked where it
// exists and must not be invented where it does not.
TEST(MiniMaxSanitize, PerExpertMatricesStackInExpertOrder) {
  MiniMaxModel model(record());
  Weights w;
  addExperts(w, 0, true);
  addExperts(w, 1, false);
  auto out = model.sanitize(w);
  for (int layer : {0, 1})
    for (const std::string target : {"gate_proj", "down_proj", "up_proj"}) {
      const std::string p =
          "model.layers." + std::to_string(layer) + ".block_sparse_moe.switch_mlp.";
      ASSERT_TRUE(out.count(p + target + ".weight")) << p << target;
      const auto& a = out.at(p + target + ".weight");
      // The expert axis comes first, so index e along it must give back the matrix of expert e.
      ASSERT_EQ(a.shape(), (mx::Shape{4, 2, 3}));
      for (int e = 0; e < 4; ++e)
        EXPECT_EQ(mx::take(mx::take(mx::take(a, e, 0), 0, 0), 0, 0).item<float>(), 10 * layer + e);
      EXPECT_EQ(out.count(p + target + ".scales"), layer == 0 ? 1u : 0u);
    }
  // The per-expert names must be gone after stacking, as the module tree has only the switch_mlp
  // parameters.
  for (const auto& [name, _] : out) EXPECT_EQ(name.find(".experts."), std::string::npos) << name;
}

// Whether to stack is decided once, by looking at layer 0. Here layer 0 is already stacked, so the
// separate experts of layer 1 keep their names even though they could be stacked.
TEST(MiniMaxSanitize, StackedLayerZeroMeansNoStacking) {
  MiniMaxModel model(record());
  Weights w = {
      {"model.layers.0.block_sparse_moe.switch_mlp.gate_proj.weight", mx::zeros({4, 2, 3})}};
  addExperts(w, 1, false);
  auto out = model.sanitize(w);
  // Comparing the sets of names catches both a tensor that was dropped and one that was added.
  std::set<std::string> in, kept;
  for (const auto& [name, _] : w) in.insert(name);
  for (const auto& [name, _] : out) kept.insert(name);
  EXPECT_EQ(kept, in);
}

// Layer 0 is complete, so the probe starts the stacking and the gap is met only in layer 1. The
// error must give the full name of the absent tensor, not just the layer.
TEST(MiniMaxSanitize, MissingExpertIsRefusedNamingIt) {
  MiniMaxModel model(record());
  Weights w;
  addExperts(w, 0, false);
  addExperts(w, 1, false);
  w.erase(expertName(1, 2, "w3", "weight"));
  try {
    model.sanitize(w);
    ADD_FAILURE() << "stacked without expert 2";
  } catch (const nn::ModuleError& e) {
    EXPECT_NE(e.message().find(expertName(1, 2, "w3", "weight")), std::string::npos) << e.message();
  }
}

}  // namespace
}  // namespace corlith
