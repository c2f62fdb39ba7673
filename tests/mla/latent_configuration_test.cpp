// The three latent-attention records: fallbacks, required keys, the module trees they build
// (query path, layer choice, shared experts), the softmax scale and the structural limits.
#include <gtest/gtest.h>

#include <cmath>

#include "models/model_type_table.h"
#include "models/moe/deepseek_v2.h"
#include "models/moe/deepseek_v3.h"
#include "models/moe/glm4_moe_lite.h"
#include "platform/json/json.h"
#include "runtime/loading/model_factory_error.h"

namespace corlith {
namespace {

// JSON5 allows the unquoted keys and single-quoted strings used in the records below.
JSONValue json(const std::string& text) { return parseJSON(text, json5()); }

// A small DeepSeek-V2 record with the given keys on top.
DeepseekV2Configuration smallV2(const std::string& extra = "") {
  // The extra keys are appended last, so a key such as vocab_size can appear twice in the text.
  // The tests rely on the later value replacing the earlier one.
  return DeepseekV2Configuration::decode(json(
      "{hidden_size: 64, num_hidden_layers: 4, intermediate_size: 96, moe_intermediate_size: 32,"
      " num_attention_heads: 4, num_key_value_heads: 4, vocab_size: 256, kv_lora_rank: 32,"
      " qk_nope_head_dim: 16, qk_rope_head_dim: 16, v_head_dim: 16" +
      (extra.empty() ? "" : ", " + extra) + "}"));
}

std::string v3Keys(const std::string& extra = "") {
  // The record leaves out n_group, topk_group and num_experts_per_tok. With 8 experts the defaults
  // for these are refused, so callers that want a valid record must add a grouping.
  return "{vocab_size: 256, hidden_size: 64, intermediate_size: 96, moe_intermediate_size: 32,"
         " num_hidden_layers: 2, num_attention_heads: 4, num_key_value_heads: 4,"
         " routed_scaling_factor: 2.5, kv_lora_rank: 32, q_lora_rank: 32, qk_rope_head_dim: 16,"
         " v_head_dim: 16, qk_nope_head_dim: 16, norm_topk_prob: true, moe_layer_freq: 1,"
         " first_k_dense_replace: 1, max_position_embeddings: 256, rms_norm_eps: 1e-6,"
         " rope_theta: 10000, attention_bias: false, n_routed_experts: 8" +
         (extra.empty() ? "" : ", " + extra) + "}";
}

std::string glmKeys(const std::string& extra = "") {
  // Neither n_routed_experts nor q_lora_rank is set here, so the plain record builds dense layers
  // and a single q_proj. Tests add those keys when they need experts or the low-rank path.
  return "{model_type: 'glm4_moe_lite', vocab_size: 256, hidden_size: 64, intermediate_size: 96,"
         " moe_intermediate_size: 32, num_hidden_layers: 2, num_attention_heads: 4,"
         " num_key_value_heads: 4, routed_scaling_factor: 1.8, kv_lora_rank: 32,"
         " qk_rope_head_dim: 32, qk_nope_head_dim: 32, v_head_dim: 32, norm_topk_prob: true,"
         " n_group: 1, topk_group: 1, num_experts_per_tok: 2, first_k_dense_replace: 1,"
         " max_position_embeddings: 256, rms_norm_eps: 1e-6, rope_theta: 10000,"
         " attention_bias: false, partial_rotary_factor: 1.0" +
         (extra.empty() ? "" : ", " + extra) + "}";
}

bool hasParameter(const nn::Module& model, const std::string& name) {
  // Parameters are looked up by their full dotted path, so an optional submodule that was not
  // built shows up as a missing name.
  return model.parameterMap().count(name) != 0;
}

TEST(DeepseekV2Record, EmptyObjectTakesTransformersDefaults) {
  auto c = DeepseekV2Configuration::decode(json("{}"));
  EXPECT_EQ(c.hiddenLayers, 32);
  EXPECT_EQ(c.kvHeads, 32);
  EXPECT_EQ(c.nRoutedExperts, 64);
  EXPECT_EQ(c.nSharedExperts, 2);
  EXPECT_EQ(c.qLoraRank, 1536);
  EXPECT_EQ(c.topkMethod, "greedy");
  DeepseekV2Model model(c);  // lazily initialised: nothing of this size is computed
  ASSERT_EQ(model.model->layers.size(), 32u);
  EXPECT_TRUE(hasParameter(model, "model.layers.0.self_attn.q_a_proj.weight"));
  EXPECT_FALSE(hasParameter(model, "model.layers.0.self_attn.q_proj.weight"));
  // One entry per layer: 32 layers with 32 key/value heads each.
  EXPECT_EQ(model.kvHeads(), std::vector<int>(32, 32));
  // Null experts and rank: dense layers, queries through one q_proj; written back as null.
  auto nulls = DeepseekV2Configuration::decode(
      json("{n_routed_experts: null, n_shared_experts: null, q_lora_rank: null}"));
  EXPECT_FALSE(nulls.nRoutedExperts);
  EXPECT_FALSE(nulls.nSharedExperts);
  EXPECT_FALSE(nulls.qLoraRank);
  DeepseekV2Model dense(nulls);
  for (const auto& layer : dense.model->layers) {
    // The check is an ASSERT because the next line dereferences denseMLP; a null pointer there
    // would crash the test run instead of failing the test.
    ASSERT_TRUE(layer->denseMLP);
    EXPECT_EQ(layer->denseMLP->gateProj->weight.shape(), (mlx::core::Shape{11008, 4096}));
  }
  EXPECT_TRUE(hasParameter(dense, "model.layers.0.self_attn.q_proj.weight"));
  EXPECT_FALSE(hasParameter(dense, "model.layers.0.self_attn.q_a_proj.weight"));
  auto written = nulls.encode();
  EXPECT_EQ(written["vocab_size"].asInt(), 102400);
  // The key must be present with a null value. If it were left out, the next decode would fall
  // back to the default rank 1536 and switch the query path.
  ASSERT_TRUE(written.find("q_lora_rank"));
  EXPECT_TRUE(written.find("q_lora_rank")->isNull());
  // Decoding the written record and encoding it again must reproduce it, for the nulls here and
  // for the full defaults on the next line.
  EXPECT_EQ(DeepseekV2Configuration::decode(written).encode(), written);
  EXPECT_EQ(DeepseekV2Configuration::decode(c.encode()).encode(), c.encode());
  // An absent or null "num_key_value_heads" is the attention heads, as the reference reads it.
  for (auto keys :
       {"{num_attention_heads: 16}", "{num_attention_heads: 16, num_key_value_heads: null}"})
    EXPECT_EQ(DeepseekV2Configuration::decode(json(keys)).kvHeads, 16) << keys;
}

TEST(DeepseekV2Record, QueryPathFollowsQLoraRank) {
  // A rank of zero or below counts as no rank, just like null, so only 768 takes the low-rank
  // path.
  struct Case {
    std::string qLoraRank;
    bool lowRank;
  } cases[] = {{"0", false}, {"-3", false}, {"768", true}, {"null", false}};
  for (const auto& k : cases) {
    DeepseekV2Model model(smallV2("q_lora_rank: " + k.qLoraRank));
    const std::string a = "model.layers.1.self_attn.";
    // The two paths exclude each other: a layer has either q_proj or all three low-rank parts.
    // Checking both sides catches a model that registers the two together.
    EXPECT_EQ(hasParameter(model, a + "q_proj.weight"), !k.lowRank) << k.qLoraRank;
    for (auto name : {"q_a_proj.weight", "q_a_layernorm.weight", "q_b_proj.weight"})
      EXPECT_EQ(hasParameter(model, a + name), k.lowRank) << k.qLoraRank << " " << name;
  }
}

TEST(DeepseekV2Record, LayerChoiceAndSharedExperts) {
  // A layer gets experts when its index has reached first_k_dense_replace and is divisible by
  // moe_layer_freq. With 1 and 2, layer 0 is too early, layers 1 and 3 are odd, and only layer 2
  // qualifies. Without first_k_dense_replace, layer 0 qualifies too.
  struct Case {
    std::string keys;
    std::vector<bool> expertLayers;
  } cases[] = {
      {"n_routed_experts: 16, first_k_dense_replace: 1", {false, true, true, true}},
      {"n_routed_experts: 16, first_k_dense_replace: 1, moe_layer_freq: 2",
       {false, false, true, false}},
      {"n_routed_experts: 16, moe_layer_freq: 2", {true, false, true, false}},
      {"n_routed_experts: null", {false, false, false, false}},
  };
  for (const auto& k : cases) {
    DeepseekV2Model model(smallV2(k.keys));
    for (size_t i = 0; i < 4; ++i)
      EXPECT_EQ(model.model->layers[i]->expertMLP != nullptr, k.expertLayers[i])
          << k.keys << " layer " << i;
  }
  // first_k_dense_replace is not given, so layer 0 is already an expert layer and its expertMLP
  // can be dereferenced.
  DeepseekV2Model plain(smallV2("n_routed_experts: 16, n_shared_experts: null"));
  EXPECT_FALSE(plain.model->layers[0]->expertMLP->sharedExperts);
  DeepseekV2Model shared(
      smallV2("n_routed_experts: 16, n_shared_experts: 2, moe_intermediate_size: 512"));
  // Shared experts form one MLP whose width is multiplied by their number: 2 * 512 = 1024.
  EXPECT_EQ(shared.model->layers[0]->expertMLP->sharedExperts->gateProj->weight.shape(0), 1024);
  // The routed experts share one weight array with the expert as its leading axis: 16 experts,
  // each 512 x 64.
  EXPECT_EQ(shared.model->layers[0]->expertMLP->switchMLP->gateProj->weight.shape(),
            (mlx::core::Shape{16, 512, 64}));
}

TEST(LatentRecords, StructuralLimitsAreDecodingErrorsNamingTheKey) {
  // Besides plain range errors, the cases cover sizes that do not fit 32 bits. 5000000000 is above
  // 2147483647 and must be refused, not wrapped. In the last case each value fits, but 4000000
  // heads times (4096 + 16) is over 16 billion.
  struct Case {
    std::string keys, key;
  } cases[] = {
      {"vocab_size: 0", "vocab_size"},
      {"num_hidden_layers: -1", "num_hidden_layers"},
      {"qk_rope_head_dim: 3", "qk_rope_head_dim"},
      {"kv_lora_rank: 0", "kv_lora_rank"},
      {"n_routed_experts: 16, moe_layer_freq: 0", "moe_layer_freq"},
      {"n_routed_experts: 16, num_experts_per_tok: 17", "num_experts_per_tok"},
      {"n_routed_experts: 16, num_experts_per_tok: 0", "num_experts_per_tok"},
      {"n_routed_experts: 16, topk_method: 'group_limited_greedy', n_group: 3", "n_group"},
      {"n_routed_experts: 16, topk_method: 'group_limited_greedy', n_group: 4, topk_group: 5",
       "topk_group"},
      {"vocab_size: 100000000", "vocab_size"},
      {"q_lora_rank: 5000000000", "q_lora_rank"},
      {"num_hidden_layers: 5000000000", "num_hidden_layers"},
      {"max_position_embeddings: -2", "max_position_embeddings"},
      {"num_attention_heads: 4000000, qk_nope_head_dim: 4096", "qk_nope_head_dim"},
  };
  // Each case runs through the same small valid record, so the key under test causes the refusal.
  // In the group cases, 16 experts cannot be split evenly into 3 groups, and 5 groups cannot be
  // kept out of 4.
  for (const auto& k : cases) {
    try {
      smallV2(k.keys);
      ADD_FAILURE() << k.keys << " decoded";
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.codingPath(), k.key) << k.keys << ": " << e.message();
    }
  }
  // A layer index that never reaches the expert layers needs no frequency.
  EXPECT_NO_THROW(smallV2("n_routed_experts: 16, moe_layer_freq: 0, first_k_dense_replace: 4"));
  // DeepSeek-V3 ranks groups by their two best experts: a group of one is refused.
  try {
    // 8 experts in 8 groups leave one per group, so there is no second score to add to the ranking
    // sum.
    DeepseekV3Configuration::decode(json(v3Keys("n_group: 8, topk_group: 2")));
    ADD_FAILURE() << "groups of one expert decoded";
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.codingPath(), "n_group");
  }
}

TEST(DeepseekV3Record, RequiredKeysAndOptionalRouting) {
  // "moe_layer_freq" may be absent (today's tools write none): tests/hubmoe.
  auto noBase = json(v3Keys("n_group: 1, topk_group: 1")).asObject();
  noBase.erase("rope_theta");
  EXPECT_EQ(DeepseekV3Configuration::decode(JSONValue(noBase)).ropeTheta,
            10000.0f);  // transformers'
  auto without = [](const std::string& key) {
    // The added single group makes the record valid to begin with, so what happens after erasing a
    // key is due to that key.
    auto object = json(v3Keys("n_group: 1, topk_group: 1")).asObject();
    object.erase(key);
    return object;
  };
  try {
    DeepseekV3Configuration::decode(without("q_lora_rank"));
    ADD_FAILURE() << "q_lora_rank not required";
  } catch (const DecodingError& e) {
    // The case name separates a missing key from a value that was read and then refused.
    EXPECT_EQ(e.caseName(), "keyNotFound");
  }
  // An absent norm_topk_prob is transformers' true, a null one its false (the key sweep's
  // routed_scaling_factor=absent folder checks that factor's default).
  auto withNorm = [&](const JSONValue& value) {
    // The key is erased and then set again, which lets the caller store an explicit null. That is
    // a different input from leaving the key out, and it decodes differently.
    auto object = without("norm_topk_prob");
    object.set("norm_topk_prob", value);
    return DeepseekV3Configuration::decode(object).normTopkProb;
  };
  EXPECT_TRUE(DeepseekV3Configuration::decode(without("norm_topk_prob")).normTopkProb);
  EXPECT_FALSE(withNorm(JSONValue()));
  EXPECT_FALSE(withNorm(JSONValue(false)));
  // Without n_group, topk_group and num_experts_per_tok: 8 experts per token from 4 of 8
  // groups, as transformers reads them; 8 experts in 8 groups leave too few to route.
  auto many = json(v3Keys()).asObject();
  // 64 experts in 8 groups give 8 per group, and 4 kept groups leave 32 candidates for the 8
  // choices.
  many.set("n_routed_experts", JSONValue(int64_t{64}));
  auto wide = deepseekV3RouterOptions(DeepseekV3Configuration::decode(JSONValue(many)));
  EXPECT_EQ(wide.topK, 8);
  EXPECT_EQ(wide.groupCount, 8);
  EXPECT_EQ(wide.keptGroups, 4);
  EXPECT_THROW(DeepseekV3Configuration::decode(json(v3Keys())), DecodingError);
  auto c = DeepseekV3Configuration::decode(
      json(v3Keys("n_group: 1, topk_group: 1, num_experts_per_tok: 1")));
  auto r = deepseekV3RouterOptions(c);
  EXPECT_EQ(r.topK, 1);
  EXPECT_EQ(r.groupCount, 1);
  DeepseekV3Model model(c);
  // The gate is looked up in layer 1 because first_k_dense_replace is 1, which makes layer 0
  // dense.
  EXPECT_TRUE(hasParameter(model, "model.layers.1.mlp.gate.e_score_correction_bias"));
  EXPECT_TRUE(hasParameter(model, "model.layers.0.self_attn.q_a_proj.weight"));
  EXPECT_EQ(model.model->layers[0]->selfAttn->typeName(), "DeepseekAttention");
  // A cast to a reference throws if the attention is of another class, so the two norms are never
  // read through a wrong type.
  auto& attention = dynamic_cast<ExpandedLatentAttention&>(*model.model->layers[0]->selfAttn);
  // The layer norms of the latent projections use 1e-5, not the record's rms_norm_eps of 1e-6.
  EXPECT_FLOAT_EQ(attention.kvALayerNorm->eps, 1e-5f);
  EXPECT_FLOAT_EQ(attention.qALayerNorm->eps, 1e-5f);
}

TEST(LatentAttention, SoftmaxScaleCorrection) {
  // An empty optional leaves its key out of the map altogether, so the cases can tell an absent
  // value from a zero.
  auto scaling = [](std::optional<float> mscaleAllDim, std::optional<float> factor) {
    RoPEScalingConfig c{{"type", StringOrNumber::string("yarn")}};
    if (mscaleAllDim) c.emplace("mscale_all_dim", StringOrNumber::float_(*mscaleAllDim));
    if (factor) c.emplace("factor", StringOrNumber::float_(*factor));
    return std::optional<RoPEScalingConfig>(c);
  };
  // The correction is m = 1 + 0.1 * 0.5 * ln 16 = 1.138629. The plain scale 1 / sqrt(128) =
  // 0.0883883 times m² = 1.296477 gives 0.11459.
  EXPECT_NEAR(latentAttentionScale(128, scaling(0.5f, 16.0f)), 0.11459f, 1e-5f);
  // In these five cases the correction drops out: mscale_all_dim zero or absent, a factor of 1
  // (whose logarithm is 0), no scaling record, and an empty one. What remains is 1 / sqrt(128).
  for (auto s :
       {scaling(0.0f, 16.0f), scaling(std::nullopt, 16.0f), scaling(0.5f, 1.0f),
        std::optional<RoPEScalingConfig>(), std::optional<RoPEScalingConfig>(RoPEScalingConfig{})})
    EXPECT_NEAR(latentAttentionScale(128, s), 0.0883883f, 1e-6f);
  // GLM-4 MoE Lite: m = 1.368888, m² = 1.873854; N 192 and R 64 give 0.0625 uncorrected.
  EXPECT_NEAR(latentAttentionScale(256, scaling(1.0f, 40.0f)) / 0.0625f, 1.873854f, 1e-5f);
  EXPECT_FLOAT_EQ(latentAttentionScale(256, std::nullopt), 0.0625f);
}

TEST(GLM4MoELiteRecord, DefaultsRequiredKeysAndYarnRename) {
  auto c = GLM4MoELiteConfiguration::decode(json(glmKeys()));
  // The record sets none of the three values checked here, so they come from the decoder's
  // defaults.
  EXPECT_TRUE(c.ropeTraditional);
  EXPECT_EQ(c.topkMethod, "noaux_tc");
  EXPECT_EQ(c.numNextnPredictLayers, 1);
  // "partial_rotary_factor" may be absent (today's tools write none): tests/hubmoe.
  for (auto key : {"n_group", "model_type"}) {
    auto all = json(glmKeys());
    JSONObject without;
    // The object is copied key by key without the one under test, leaving the others as they were.
    for (const auto& [k, v] : all.asObject())
      if (k != key) without.set(k, v);
    EXPECT_THROW(GLM4MoELiteConfiguration::decode(without), DecodingError) << key;
  }
  auto yarn = GLM4MoELiteConfiguration::decode(
      json(glmKeys("rope_scaling: {rope_type: 'deepseek_yarn', factor: 4,"
                   " original_max_position_embeddings: 64}")));
  auto scaling = *yarn.rotaryScaling();
  // The rename goes into "type", while "rope_type" keeps the spelling from the record. Code that
  // reads "type" therefore sees plain yarn.
  EXPECT_EQ(*scaling.at("type").get<std::string>(), "yarn");
  EXPECT_EQ(*scaling.at("rope_type").get<std::string>(), "deepseek_yarn");
  GLM4MoELiteModel model(yarn);
  auto& attention = dynamic_cast<GLM4MoELiteAttention&>(*model.model->layers[0]->selfAttn);
  // Building the model shows that the renamed type really selects the YaRN rotary embedding.
  EXPECT_EQ(attention.rope->typeName(), "YarnRoPE");
  EXPECT_EQ(model.toolCallFormat(), "glm4");
}

TEST(GLM4MoELiteRecord, ExpertBlockRefusalsAndSharedExperts) {
  auto noExperts = GLM4MoELiteConfiguration::decode(json(glmKeys()));
  GLM4MoELiteModel dense(noExperts);  // every layer dense whatever first_k_dense_replace says
  for (const auto& layer : dense.model->layers) EXPECT_TRUE(layer->denseMLP);
  try {
    // The whole model builds without experts because its layers are all dense, but asking for the
    // expert block directly has to fail with a message that names the missing field.
    makeGLM4MoELiteMoE(noExperts);
    ADD_FAILURE();
  } catch (const ModelFactoryError& e) {
    EXPECT_NE(e.message().find("GLM4MoELiteMoE requires nRoutedExperts"), std::string::npos);
  }
  // Another topk_method is refused where the first expert layer is built, as an error line.
  auto creator = textModelTypeTable().at("glm4_moe_lite");
  // The creator takes the raw record text. With n_routed_experts set, layer 1 becomes an expert
  // layer and topk_method is checked there.
  EXPECT_THROW(creator(glmKeys("n_routed_experts: 8, topk_method: 'greedy'")), ModelFactoryError);
  EXPECT_NO_THROW(creator(glmKeys("topk_method: 'greedy'")));  // no expert layer: never read

  // An absent n_shared_experts and a zero both mean no shared block. One shared expert has the
  // plain expert width, 1 * 1536.
  struct Case {
    std::string keys;
    int sharedWidth;  // 0: none
  } cases[] = {{"n_routed_experts: 8", 0},
               {"n_routed_experts: 8, n_shared_experts: 0", 0},
               {"n_routed_experts: 8, n_shared_experts: 1, moe_intermediate_size: 1536", 1536}};
  for (const auto& k : cases) {
    auto moe = makeGLM4MoELiteMoE(GLM4MoELiteConfiguration::decode(json(glmKeys(k.keys))));
    // A missing shared block is reported as width 0, so the null pointer is not dereferenced and a
    // single comparison covers all three cases.
    EXPECT_EQ(moe->sharedExperts ? moe->sharedExperts->gateProj->weight.shape(0) : 0, k.sharedWidth)
        << k.keys;
  }
  // The query path: "q_proj" without q_lora_rank, the low-rank path with it.
  GLM4MoELiteModel lowRank(GLM4MoELiteConfiguration::decode(json(glmKeys("q_lora_rank: 32"))));
  EXPECT_TRUE(hasParameter(lowRank, "model.layers.0.self_attn.q_a_layernorm.weight"));
  EXPECT_FALSE(hasParameter(lowRank, "model.layers.0.self_attn.q_proj.weight"));
  // The model built at the start of the test has no q_lora_rank, so it serves as the q_proj
  // counterpart.
  EXPECT_TRUE(hasParameter(dense, "model.layers.0.self_attn.q_proj.weight"));
  // Two layers with 4 key/value heads each, as given in the record.
  EXPECT_EQ(dense.kvHeads(), std::vector<int>(2, 4));
}

}  // namespace
}  // namespace corlith
