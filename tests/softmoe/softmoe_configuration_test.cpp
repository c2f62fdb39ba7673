// The records of Mixtral, PhiMoE, OLMoE and Qwen3 MoE: required keys and fallbacks, limits as
// decoding errors, the rotary settings each family derives, layer kinds, heads and the
// adapter targets.
#include <gtest/gtest.h>
#include <mlx/ops.h>

#include <algorithm>

#include "models/model_type_table.h"
#include "models/moe/mixtral.h"
#include "models/moe/olmoe.h"
#include "models/moe/phimoe.h"
#include "models/moe/qwen3_moe.h"
#include "models/qwen3.h"
#include "runtime/loading/model_factory_error.h"
#include "support/module_testing.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using test_support::decodingError;
using test_support::shapeOf;

// JSON5 allows the bare keys and single-quoted strings used in the records below.
JSONValue json(const std::string& text) { return parseJSON(text, json5()); }

// The record text with `key` removed.
std::string without(const std::string& text, const std::string& key) {
  // Keys are copied one by one into a new object, so removing an absent key changes nothing. The
  // result is text again, so calls to these helpers can be nested.
  auto object = json(text).asObject();
  JSONObject out;
  for (const auto& [k, v] : object)
    if (k != key) out.set(k, v);
  return writeJSON(out);
}

// Sets `key` to `value`, replacing or adding it. The value is itself JSON5 text, wrapped in an
// array so that scalars parse too: "9" becomes a number, "'8'" a string, "null" a null.
std::string with(const std::string& text, const std::string& key, const std::string& value) {
  auto object = json(text).asObject();
  object.set(key, json("[" + value + "]").asArray()[0]);
  return writeJSON(object);
}

// Sorted so that the comparisons do not depend on the order in which a model lists its targets.
std::vector<std::string> sortedKeys(const LoRAModel& model) {
  auto keys = model.loraDefaultKeys();
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Leaves out the key-value heads, expert counts, rotary base and norm epsilon, so decoding it
// shows their fallbacks.
const std::string kMixtral =
    "{hidden_size: 64, intermediate_size: 32, num_hidden_layers: 2, num_attention_heads: 4,"
    " vocab_size: 64}";

TEST(MixtralConfiguration, FallbacksAndRequiredKeys) {
  auto c = MixtralConfiguration::decode(json(kMixtral));
  // Without a key of its own, this takes the number of attention heads, 4. An explicit null,
  // tested below, counts as absent.
  EXPECT_EQ(c.kvHeads, 4);
  EXPECT_EQ(c.numLocalExperts, 8);
  EXPECT_EQ(c.numExpertsPerToken, 2);
  EXPECT_EQ(c.ropeTheta, 1e6f);
  EXPECT_EQ(c.rmsNormEps, 1e-5f);
  EXPECT_FALSE(c.tieWordEmbeddings);
  EXPECT_EQ(
      MixtralConfiguration::decode(json(with(kMixtral, "num_key_value_heads", "null"))).kvHeads, 4);
  EXPECT_EQ(MixtralConfiguration::decode(json(without(kMixtral, "vocab_size"))).vocabularySize,
            32000);
  // Built in code: the five required fields start from the large model's values.
  MixtralConfiguration code;
  // A record built in code starts at 8 here, whereas decoding derives the value from the attention
  // heads.
  EXPECT_EQ(code.kvHeads, 8);
  EXPECT_EQ(code.hiddenSize, 4096);
  for (auto key :
       {"hidden_size", "intermediate_size", "num_hidden_layers", "num_attention_heads"}) {
    auto e = decodingError([&] { MixtralConfiguration::decode(json(without(kMixtral, key))); });
    // The message must name the missing key, so that the user can tell which entry of the config
    // to mend.
    EXPECT_NE(e.message().find(key), std::string::npos) << e.message();
  }
  // A quoted number is a type error; it is not converted.
  decodingError(
      [&] { MixtralConfiguration::decode(json(with(kMixtral, "num_local_experts", "'8'"))); });
  // Encoding must also write the values that came from fallbacks, or the decoded copy could
  // differ.
  EXPECT_EQ(MixtralConfiguration::decode(c.encode()), c);
}

TEST(MixtralModel, HeadsRouterAndAdapterTargets) {
  auto c = MixtralConfiguration::decode(json(with(kMixtral, "num_key_value_heads", "2")));
  MixtralModel model(c);
  // One entry per layer: two layers with two key-value heads each.
  EXPECT_EQ(model.kvHeads(), (std::vector<int>{2, 2}));
  // The experts are stacked on the first axis. Eight experts each map 32 features back to 64, and
  // weights are stored as output by input, hence {8, 64, 32}.
  EXPECT_EQ(shapeOf(model, "model.layers.1.block_sparse_moe.switch_mlp.down_proj.weight"),
            (std::vector<int>{8, 64, 32}));
  EXPECT_EQ(shapeOf(model, "model.layers.0.block_sparse_moe.gate.weight"),
            (std::vector<int>{8, 64}));
  // The router is an adapter target, but the stacked expert projections are not.
  EXPECT_EQ(sortedKeys(model),
            (std::vector<std::string>{"block_sparse_moe.gate", "self_attn.k_proj",
                                      "self_attn.o_proj", "self_attn.q_proj", "self_attn.v_proj"}));
  EXPECT_FALSE(model.reasoningConfig());
  EXPECT_FALSE(model.toolCallFormat());
  MixtralModel tied(
      MixtralConfiguration::decode(json(with(kMixtral, "tie_word_embeddings", "true"))));
  // With tied embeddings there is no head module, so the filter must turn down a head weight found
  // in a checkpoint while still taking the others.
  EXPECT_FALSE(tied.lmHead);
  test_support::expectFilter(tied, {{"lm_head.weight", false}, {"model.norm.weight", true}},
                             "tied mixtral");
}

// Each case breaks one limit in an otherwise valid record, so the key named in the error can only
// come from that change.
TEST(SoftMoEConfiguration, LimitsAreDecodingErrorsNamingTheKey) {
  const std::string olmoe =
      "{hidden_size: 64, num_hidden_layers: 1, intermediate_size: 32, num_attention_heads: 4,"
      " rms_norm_eps: 1e-6, vocab_size: 64, num_experts: 4, num_experts_per_tok: 2}";
  // Has just two layers, so the list [0, 1] used at the end of the test makes both dense and
  // leaves no expert layer.
  const std::string qwen =
      "{hidden_size: 64, num_hidden_layers: 2, intermediate_size: 32, num_attention_heads: 4,"
      " num_experts: 4, num_experts_per_tok: 2, decoder_sparse_step: 1, mlp_only_layers: [],"
      " moe_intermediate_size: 16, rms_norm_eps: 1e-6, vocab_size: 64, num_key_value_heads: 2,"
      " head_dim: 16}";
  // Experts per token must lie between 1 and the number of experts. Mixtral's 9 is checked against
  // the fallback of 8, and OLMoE's 5 against 4. Three key-value heads fail because 4 attention
  // heads do not divide by 3. Huge expert counts are refused as well as zero.
  struct Case {
    std::string family, text, key;
  } cases[] = {
      {"mixtral", with(kMixtral, "num_experts_per_tok", "9"), "num_experts_per_tok"},
      {"mixtral", with(kMixtral, "num_experts_per_tok", "0"), "num_experts_per_tok"},
      {"mixtral", with(kMixtral, "num_local_experts", "0"), "num_local_experts"},
      {"mixtral", with(kMixtral, "num_attention_heads", "0"), "num_attention_heads"},
      {"mixtral", with(kMixtral, "vocab_size", "0"), "vocab_size"},
      {"mixtral", with(kMixtral, "num_hidden_layers", "-1"), "num_hidden_layers"},
      {"mixtral", with(kMixtral, "num_local_experts", "100000000"), "num_local_experts"},
      {"olmoe", with(olmoe, "num_experts_per_tok", "5"), "num_experts_per_tok"},
      {"olmoe", with(olmoe, "head_dim", "0"), "head_dim"},
      {"qwen3_moe", with(qwen, "decoder_sparse_step", "0"), "decoder_sparse_step"},
      {"qwen3_moe", with(qwen, "num_experts_per_tok", "0"), "num_experts_per_tok"},
      {"qwen3_moe", with(qwen, "num_experts", "-1"), "num_experts"},
      {"qwen3_moe", with(qwen, "num_key_value_heads", "3"), "num_key_value_heads"},
  };
  for (const auto& k : cases) {
    // The family only selects which record decodes the text; exactly one of the three branches
    // runs for each case.
    auto e = decodingError([&] {
      if (k.family == "mixtral") MixtralConfiguration::decode(json(k.text));
      if (k.family == "olmoe") OlmoEConfiguration::decode(json(k.text));
      if (k.family == "qwen3_moe") Qwen3MoEConfiguration::decode(json(k.text));
    });
    EXPECT_NE(e.message().find(k.key), std::string::npos) << k.family << ": " << e.message();
  }
  // Without expert layers the routing keys are not consulted.
  for (auto text : {with(with(qwen, "num_experts", "0"), "decoder_sparse_step", "0"),
                    with(with(qwen, "mlp_only_layers", "[0, 1]"), "num_experts_per_tok", "0")})
    EXPECT_NO_THROW(Qwen3MoEConfiguration::decode(json(text))) << text;
}

// Head size is 64 / 4 = 16, which gives 8 rotary periods. The length ratio is 131072 / 4096 = 32.
// The tests below build on both numbers.
const std::string kPhiMoE =
    "{model_type: 'phimoe', vocab_size: 64, hidden_size: 64, intermediate_size: 32,"
    " num_hidden_layers: 1, num_attention_heads: 4, num_key_value_heads: 2,"
    " max_position_embeddings: 131072, original_max_position_embeddings: 4096,"
    " rms_norm_eps: 1e-5, num_local_experts: 4, num_experts_per_tok: 2, rope_theta: 10000}";

// The derived scale is sqrt(1 + ln(ratio) / ln(original length)). For a ratio of 32 over 4096 that
// is sqrt(1 + 5/12), about 1.1902381. A ratio of 1 or less gives 1.0. A given `long_mscale`
// replaces the derived value, and `short_mscale` has no effect on it.
TEST(PhiMoEConfiguration, RotaryScaleAndFactors) {
  struct Case {
    std::string text;
    float scale;
  } cases[] = {
      {kPhiMoE, 1.1902381f},
      {with(kPhiMoE, "max_position_embeddings", "4096"), 1.0f},
      {with(kPhiMoE, "max_position_embeddings", "2048"), 1.0f},
      {with(kPhiMoE, "rope_scaling", "{type: 'longrope', long_mscale: 1.5, short_mscale: 9}"),
       1.5f},
  };
  for (const auto& k : cases) {
    auto c = PhiMoEConfiguration::decode(json(k.text));
    EXPECT_NEAR(phiMoERope(c)->scale, k.scale, 1e-6f) << k.text;
  }
  // The rotation takes the short factors at every length, as the reference does; long factors
  // alone leave the plain base periods.
  auto shortOnly = PhiMoEConfiguration::decode(
      json(with(kPhiMoE, "rope_scaling", "{short_factor: [4, 4, 4, 4, 4, 4, 4, 4]}")));
  // One factor for each of the 8 periods; all are 4, so every period must come out four times its
  // base value.
  EXPECT_TRUE(mx::allclose(*phiMoERope(shortOnly)->periods(),
                           mx::multiply(ropeBasePeriods(16, 10000.0f), mx::array(4.0f)))
                  .item<bool>());
  // A list with a single factor is accepted, unlike the lists of two or three entries further
  // down, which fit neither one nor 8 periods.
  auto longFactors = PhiMoEConfiguration::decode(
      json(with(kPhiMoE, "rope_scaling", "{type: 'su', long_factor: [2]}")));
  EXPECT_TRUE(mx::allclose(*phiMoERope(longFactors)->periods(), ropeBasePeriods(16, 10000.0f))
                  .item<bool>());
  // "original_max_position_embeddings" may be absent (today's tools write none without
  // scaling): tests/hubmoe.
  for (auto key : {"model_type", "vocab_size"}) {
    // Stricter than Mixtral, whose record needs no model type and falls back to a vocabulary of
    // 32000.
    auto e = decodingError([&] { PhiMoEConfiguration::decode(json(without(kPhiMoE, key))); });
    EXPECT_NE(e.message().find(key), std::string::npos) << e.message();
  }
  // No rotary base: transformers' 1e6.
  EXPECT_EQ(PhiMoEConfiguration::decode(json(without(kPhiMoE, "rope_theta"))).ropeTheta, 1e6f);
  // A null scaling entry is accepted just as a missing one is.
  EXPECT_NO_THROW(PhiMoEConfiguration::decode(json(with(kPhiMoE, "rope_scaling", "null"))));
  for (auto [scaling, key] : {std::pair{"{long_factor: [1, 2, 3]}", "rope_scaling.long_factor"},
                              std::pair{"{long_factor: 'x'}", "long_factor"},
                              std::pair{"{short_factor: [1, 2]}", "rope_scaling.short_factor"}}) {
    auto e = decodingError(
        [&] { PhiMoEConfiguration::decode(json(with(kPhiMoE, "rope_scaling", scaling))); });
    EXPECT_NE(e.message().find(key), std::string::npos) << e.message();
  }
  // ln(1) would divide the derived scale by zero.
  decodingError([&] {
    PhiMoEConfiguration::decode(json(with(kPhiMoE, "original_max_position_embeddings", "1")));
  });
  // 60 / 4 gives a head size of 15, and rotary embedding turns features in pairs, so an odd size
  // is refused.
  auto odd =
      decodingError([&] { PhiMoEConfiguration::decode(json(with(kPhiMoE, "hidden_size", "60"))); });
  EXPECT_NE(odd.message().find("hidden_size"), std::string::npos) << odd.message();
  // Includes a scaling entry, so the round trip covers the factors as well as the plain fields.
  auto c = PhiMoEConfiguration::decode(json(with(kPhiMoE, "rope_scaling", "{long_factor: [2]}")));
  EXPECT_EQ(PhiMoEConfiguration::decode(c.encode()), c);
}

// Runs the same tokens with the head bias and with it zeroed; since the bias is added last, the
// logits must differ by exactly that bias.
TEST(PhiMoEModel, LogitsIncludeTheHeadBias) {
  PhiMoEModel model(PhiMoEConfiguration::decode(json(kPhiMoE)));
  // Random weights are needed for the comparison to mean something: a zero bias would pass even if
  // the head ignored it.
  test_support::randomize(model, 3);
  EXPECT_EQ(shapeOf(model, "lm_head.bias"), (std::vector<int>{64}));
  EXPECT_EQ(shapeOf(model, "model.layers.0.input_layernorm.bias"), (std::vector<int>{64}));
  EXPECT_EQ(shapeOf(model, "model.layers.0.self_attn.o_proj.bias"), (std::vector<int>{64}));
  auto tokens = mx::array({1, 5, 9}, {1, 3});
  auto biased = model.callAsFunction(tokens, {});
  // Read before the update below, which puts zeros in its place.
  auto bias = model.lmHead->parameterMap().at("bias");
  // Starts from the full parameter map and swaps one entry, so all other weights are the same in
  // both runs.
  auto zero = model.parameterMap();
  zero.insert_or_assign("lm_head.bias", mx::zeros({64}));
  model.update(zero);
  auto plain = model.callAsFunction(tokens, {});
  // The bias has one value per vocabulary entry, 64 in all, and is broadcast over the batch and
  // the three positions. The tolerance allows for float rounding.
  EXPECT_LT(
      test_support::maxDiff(mx::subtract(biased, plain), mx::broadcast_to(bias, biased.shape())),
      1e-5f);
  EXPECT_EQ(sortedKeys(model),
            (std::vector<std::string>{"block_sparse_moe.gate", "self_attn.k_proj",
                                      "self_attn.o_proj", "self_attn.q_proj", "self_attn.v_proj"}));
}

// Leaves out the tying flag, head size and key-value heads to exercise their fallbacks.
const std::string kOlmoE =
    "{model_type: 'olmoe', hidden_size: 64, num_hidden_layers: 1, intermediate_size: 32,"
    " num_attention_heads: 4, rms_norm_eps: 1e-6, vocab_size: 64, num_experts: 4,"
    " num_experts_per_tok: 2}";

TEST(OlmoEModel, TiedByDefaultWholeWidthNormsAndRotaryFactory) {
  auto c = OlmoEConfiguration::decode(json(kOlmoE));
  // Tied when the key is absent, the opposite of Mixtral's fallback.
  EXPECT_TRUE(c.tieWordEmbeddings);
  EXPECT_EQ(c.kvHeads, 4);
  OlmoEModel model(c);
  EXPECT_FALSE(model.lmHead);
  test_support::expectFilter(model, {{"lm_head.weight", false}, {"model.norm.weight", true}},
                             "tied olmoe");
  // The norm covers all heads together, 4 x 16 = 64, where Qwen3 MoE's norm below covers a single
  // head of 16.
  EXPECT_EQ(shapeOf(model, "model.layers.0.self_attn.q_norm.weight"), (std::vector<int>{64}));
  EXPECT_EQ(sortedKeys(model),
            (std::vector<std::string>{"mlp.gate", "self_attn.k_proj", "self_attn.o_proj",
                                      "self_attn.q_proj", "self_attn.v_proj"}));

  // An explicit head size separates the attention width from the hidden size: 4 x 32 = 128.
  // Queries map 64 to 128, and the output projection maps 128 back to 64.
  OlmoEModel wide(OlmoEConfiguration::decode(json(with(kOlmoE, "head_dim", "32"))));
  EXPECT_EQ(shapeOf(wide, "model.layers.0.self_attn.q_norm.weight"), (std::vector<int>{128}));
  EXPECT_EQ(shapeOf(wide, "model.layers.0.self_attn.q_proj.weight"), (std::vector<int>{128, 64}));
  EXPECT_EQ(shapeOf(wide, "model.layers.0.self_attn.o_proj.weight"), (std::vector<int>{64, 128}));

  OlmoEModel untied(OlmoEConfiguration::decode(json(with(kOlmoE, "tie_word_embeddings", "false"))));
  EXPECT_TRUE(untied.lmHead);
  test_support::expectFilter(untied, {{"lm_head.weight", true}}, "untied olmoe");

  OlmoEModel biased(OlmoEConfiguration::decode(json(with(kOlmoE, "mlp_bias", "true"))));
  // One bias row per expert: 4 experts with 32 intermediate features each.
  EXPECT_EQ(shapeOf(biased, "model.layers.0.mlp.switch_mlp.up_proj.bias"),
            (std::vector<int>{4, 32}));

  // Goes through the registry instead of decoding directly, so unusable rotary settings surface as
  // factory errors when the model is created.
  auto registry = LLMTypeRegistry::shared();
  struct Case {
    std::string scaling, message;
  } cases[] = {
      {"{type: 'foo'}", "Unsupported RoPE type: foo"},
      {"{type: 'longrope', original_max_position_embeddings: 64, long_factor: [1]}",
       "longrope requires short_factor"},
  };
  for (const auto& k : cases) {
    try {
      registry->createModel(with(kOlmoE, "rope_scaling", k.scaling), "olmoe");
      // Reached only if creation succeeded. An exception of another type is not caught here and
      // fails the test too.
      ADD_FAILURE() << k.scaling;
    } catch (const ModelFactoryError& e) {
      EXPECT_NE(e.message().find(k.message), std::string::npos) << e.message();
    }
  }
  auto linear =
      registry->createModel(with(kOlmoE, "rope_scaling", "{type: 'linear', factor: 2}"), "olmoe");
  // A cast to a reference throws on the wrong type, so this line and the next also check the model
  // and rotary classes. Linear scaling stores the inverse of the factor: 1 / 2 = 0.5.
  auto& block = dynamic_cast<OlmoEModel&>(*linear);
  EXPECT_EQ(dynamic_cast<RoPE&>(*block.model->layers[0]->selfAttn->rope).scale, 0.5f);
}

// The dense width, 48, and the expert width, 16, differ on purpose in the shape checks: a layer
// built with the wrong one shows up.
const std::string kQwen3MoE =
    "{model_type: 'qwen3_moe', hidden_size: 64, num_hidden_layers: 8, intermediate_size: 48,"
    " num_attention_heads: 4, num_experts: 16, num_experts_per_tok: 2, decoder_sparse_step: 1,"
    " mlp_only_layers: [0, 5], moe_intermediate_size: 16, rms_norm_eps: 1e-6, vocab_size: 64,"
    " num_key_value_heads: 2, head_dim: 16}";

// Writes one letter per layer in order, 'E' where the cast finds a routed expert block and 'd'
// otherwise, so a mismatch shows at once which layer is wrong.
std::string layerKinds(const Qwen3MoEModel& model) {
  std::string kinds;
  for (const auto& layer : model.model->layers)
    kinds += dynamic_cast<const moe::SoftmaxRoutedMoE*>(layer->mlp.get()) ? 'E' : 'd';
  return kinds;
}

// Layer i has experts when there are any, i is not listed as dense, and i + 1 is a multiple of the
// sparse step. With step 2, layer 0 is dense (1 is odd) and layer 1 has experts. In the base
// record only layers 0 and 5 are dense.
TEST(Qwen3MoEModel, LayerKinds) {
  struct Case {
    std::string text, kinds;
  } cases[] = {
      {kQwen3MoE, "dEEEEdEE"},
      {with(with(kQwen3MoE, "decoder_sparse_step", "2"), "mlp_only_layers", "[]"), "dEdEdEdE"},
      {with(kQwen3MoE, "num_experts", "0"), "dddddddd"},
  };
  for (const auto& k : cases) {
    Qwen3MoEModel model(Qwen3MoEConfiguration::decode(json(k.text)));
    EXPECT_EQ(layerKinds(model), k.kinds) << k.text;
  }
  Qwen3MoEModel model(Qwen3MoEConfiguration::decode(json(kQwen3MoE)));
  // Layer 0 is dense and uses the width of 48. Layer 1 stacks 16 experts, each 16 wide, over 64
  // inputs.
  EXPECT_EQ(shapeOf(model, "model.layers.0.mlp.gate_proj.weight"), (std::vector<int>{48, 64}));
  EXPECT_EQ(shapeOf(model, "model.layers.1.mlp.switch_mlp.gate_proj.weight"),
            (std::vector<int>{16, 16, 64}));
  EXPECT_EQ(shapeOf(model, "model.layers.1.self_attn.q_norm.weight"), (std::vector<int>{16}));
  // Dense and expert layers are mixed here, so the targets hold the dense projections as well as
  // the router.
  EXPECT_EQ(sortedKeys(model),
            (std::vector<std::string>{"mlp.down_proj", "mlp.gate", "mlp.gate_proj", "mlp.up_proj",
                                      "self_attn.k_proj", "self_attn.o_proj", "self_attn.q_proj",
                                      "self_attn.v_proj"}));
  EXPECT_EQ(model.reasoningConfig(), qwen3ReasoningConfig());
  EXPECT_FALSE(model.toolCallFormat());
  auto c = Qwen3MoEConfiguration::decode(
      json(with(kQwen3MoE, "rope_scaling", "{type: 'linear', factor: 4}")));
  auto again = Qwen3MoEConfiguration::decode(c.encode());
  // Compares the encoded text of both records, so the scaling entry has to survive the round trip
  // too.
  EXPECT_EQ(writeJSON(again.encode()), writeJSON(c.encode()));
  // These keys have no fallback in this record, although Mixtral and OLMoE derive the key-value
  // heads when they are absent.
  for (auto key : {"mlp_only_layers", "decoder_sparse_step", "head_dim", "num_key_value_heads"})
    decodingError([&] { Qwen3MoEConfiguration::decode(json(without(kQwen3MoE, key))); });
}

TEST(Qwen3MoEModel, RotaryScalingUnderEitherTypeKey) {
  // Linear scaling by 4 must give 1 / 4 = 0.25 whichever key names the type. Yarn is built as
  // another class, so it has no plain scale to compare.
  struct Case {
    std::string scaling;
    float scale;  // of a plain rotary layer; 0 for another kind of layer
  } cases[] = {
      {"{type: 'linear', factor: 4}", 0.25f},
      {"{rope_type: 'linear', factor: 4}", 0.25f},
      {"{type: 'yarn', factor: 4, original_max_position_embeddings: 64}", 0.0f},
  };
  auto registry = LLMTypeRegistry::shared();
  for (const auto& k : cases) {
    auto model = registry->createModel(with(kQwen3MoE, "rope_scaling", k.scaling), "qwen3_moe");
    auto& q = dynamic_cast<Qwen3MoEModel&>(*model);
    // The pointer form of the cast yields null for another class instead of throwing, which the
    // yarn case relies on. The model owns the layer, so the pointer holds only within this
    // iteration.
    auto* plain = dynamic_cast<RoPE*>(q.model->layers[3]->selfAttn->rope.get());
    if (k.scale == 0.0f)
      EXPECT_FALSE(plain) << k.scaling;
    else
      EXPECT_TRUE(plain && plain->scale == k.scale) << k.scaling;
  }
  // The factory validates first, under the record's prefix.
  for (auto scaling : {"{type: 'foo'}", "{type: 'linear', factor: '4'}"}) {
    try {
      registry->createModel(with(kQwen3MoE, "rope_scaling", scaling), "qwen3_moe");
      ADD_FAILURE() << scaling;
    } catch (const ModelFactoryError& e) {
      // The prefix tells which record and entry were wrong, both for an unknown type and for a
      // factor given as a string.
      EXPECT_NE(e.message().find("Qwen3MoEConfiguration.rope_scaling: "), std::string::npos)
          << e.message();
    }
  }
}

}  // namespace
}  // namespace corlith
