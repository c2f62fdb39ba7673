// AfMoE: the record (only "layer_types" required, its fallbacks, limits), the layers, caches and
// heads it builds, `sanitize` (stacking only above the dense layers), and decoding one token at
// a time past the sliding window equal to the full forward, also when a full layer's entry is
// neither "sliding_attention" nor "full_attention".
#include "models/moe/afmoe.h"

#include <gtest/gtest.h>
#include <mlx/ops.h>

#include <cmath>
#include <fstream>

#include "glmmoe_folders.h"
#include "models/text_model_loading.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/cache/rotating_kv_cache.h"
#include "support/model_folder.h"
#include "support/module_testing.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
namespace fs = std::filesystem;
using test_support::decodingError;
using test_support::hasParameter;
using test_support::shapeOf;

using test_glmmoe::json;

// Builds the list text with the sliding entries first: layerTypes(1, 1) gives
// ['sliding_attention','full_attention']. The single quotes need the lenient parser behind json().
std::string layerTypes(int sliding, int full) {
  std::string out = "[";
  for (int i = 0; i < sliding + full; ++i)
    out += std::string(i ? "," : "") + (i < sliding ? "'sliding_attention'" : "'full_attention'");
  return out + "]";
}

// Layers 0 and 1 are dense, 2 and 3 are sparse; layers 0 to 2 slide over 3 tokens and layer 3
// attends fully. So layer 2 is both sparse and sliding, and the two splits cannot be confused. The
// 4 heads of 16 fill the hidden size of 64.
const std::string kSmall =
    "{vocab_size: 64, hidden_size: 64, intermediate_size: 32, moe_intermediate_size: 16,"
    " num_hidden_layers: 4, num_attention_heads: 4, num_key_value_heads: 2, head_dim: 16,"
    " num_experts: 4, num_experts_per_tok: 2, num_dense_layers: 2, sliding_window: 3,"
    " num_shared_experts: 1, route_scale: 2.826, mup_enabled: true,"
    " layer_types: " +
    layerTypes(3, 1) + "}";

// The 24 + 8 entries match the default of 32 layers, which the empty record further down confirms
// through its derived list.
TEST(AfMoEConfiguration, AbsentKeysTakeTransformersDefaults) {
  auto c = AfMoEConfiguration::decode(json("{layer_types: " + layerTypes(24, 8) + "}"));
  EXPECT_EQ(c.modelType, "afmoe");
  EXPECT_EQ(c.hiddenSize, 2048);
  EXPECT_EQ(c.numDenseLayers, 1);
  EXPECT_EQ(c.numExperts, 64);
  EXPECT_EQ(c.numExpertsPerToken, 6);
  EXPECT_EQ(c.numSharedExperts, 2);
  EXPECT_EQ(c.attentionHeads, 16);
  EXPECT_EQ(c.kvHeads, 16);
  EXPECT_EQ(c.headDim, 128);
  EXPECT_EQ(c.moeIntermediateSize, 1408);
  EXPECT_EQ(c.scoreFunc, "sigmoid");
  EXPECT_EQ(c.nGroup, 1);
  EXPECT_TRUE(c.routeNorm);
  EXPECT_FLOAT_EQ(c.routeScale, 1.0f);
  EXPECT_EQ(c.embeddingScale(), 1.0f);  // no µP
  EXPECT_EQ(c.slidingWindow, 1024);
  // Without "layer_types", every global_attn_every_n_layers-th layer is full attention.
  auto derived =
      AfMoEConfiguration::decode(json("{num_hidden_layers: 5, global_attn_every_n_layers: 2}"))
          .layerTypes;
  // Counting starts at one: with an interval of 2, layers 1 and 3 (the second and fourth) are
  // full, and the fifth stays sliding.
  EXPECT_EQ(derived,
            (std::vector<std::string>{"sliding_attention", "full_attention", "sliding_attention",
                                      "full_attention", "sliding_attention"}));
  EXPECT_EQ(AfMoEConfiguration::decode(json("{}")).layerTypes.size(), 32u);
  // An interval of 0 cannot select layers, so it must end in a decoding error that names the key.
  auto e =
      decodingError([] { AfMoEConfiguration::decode(json("{global_attn_every_n_layers: 0}")); });
  EXPECT_NE(e.message().find("global_attn_every_n_layers"), std::string::npos) << e.message();
  decodingError([] { AfMoEConfiguration::decode(json("{layer_types: [], mup_enabled: 1}")); });
  // Encoding writes the filled-in defaults, so decoding that output and encoding it again must
  // change nothing.
  EXPECT_EQ(AfMoEConfiguration::decode(c.encode()).encode(), c.encode());
  EXPECT_EQ(c.encode().asObject().size(), 26u);  // every key but the absent "rope_scaling"
  // With mup_enabled the embeddings are scaled by the square root of the hidden size: sqrt(64) =
  // 8. The same record with the flag off gives 1.
  EXPECT_FLOAT_EQ(AfMoEConfiguration::decode(json(kSmall)).embeddingScale(), 8.0f);
  auto noMup = json(kSmall).asObject();
  noMup.set("mup_enabled", JSONValue(false));
  EXPECT_EQ(AfMoEConfiguration::decode(JSONValue(noMup)).embeddingScale(), 1.0f);
  // An absent or null "num_key_value_heads" is the attention heads, as the reference reads it.
  for (bool null : {false, true}) {
    // The head count is changed to 2 so that the expected value comes from this record; falling
    // back to the default of 16 would show.
    auto noKv = json(kSmall).asObject();
    noKv.set("num_attention_heads", JSONValue(2));
    if (null)
      noKv.set("num_key_value_heads", JSONValue());
    else
      noKv.erase("num_key_value_heads");
    EXPECT_EQ(AfMoEConfiguration::decode(JSONValue(noKv)).kvHeads, 2) << null;
  }
}

// Expert 1 has the largest logit, 2.0, and sigmoid(2) is about 0.881. Normalised, its weight is
// 0.881 / 0.881 x 1.5 = 1.5; otherwise it is 0.881 x 1.5, about 1.321.
TEST(AfMoERouter, OneExpertPerTokenIsRenormalisedUnderRouteNorm) {
  // route_norm: the single weight over itself, so route_scale; without it score × route_scale.
  const std::vector<float> logits = {0.5f, 2.0f, -1.0f, 0.0f};
  for (bool norm : {true, false}) {
    SCOPED_TRACE(norm);
    auto record = json(kSmall).asObject();
    record.set("num_experts_per_tok", JSONValue(int64_t{1}));
    record.set("route_scale", JSONValue(1.5));
    record.set("route_norm", JSONValue(norm));
    // The second argument is the expert bias; zeros leave the choice to the scores alone.
    auto routed =
        moe::routeGroupLimited(mx::array(logits.data(), {1, 4}), mx::zeros({4}),
                               afMoERouterOptions(AfMoEConfiguration::decode(JSONValue(record))));
    // item() needs an array of exactly one element, which holds because one token picks one
    // expert.
    EXPECT_EQ(mx::astype(routed.indices, mx::int32).item<int>(), 1);
    EXPECT_NEAR(routed.weights.item<float>(), norm ? 1.5f : 1.5f / (1.0f + std::exp(-2.0f)), 1e-6f);
  }
}

TEST(AfMoEConfiguration, LimitsAreDecodingErrorsNamingTheKey) {
  // Returns the small record with one key replaced. The value is parsed as the sole entry of a
  // list, so the text can be a bare number.
  auto with = [](const std::string& key, const std::string& value) {
    auto object = json(kSmall).asObject();
    object.set(key, json("[" + value + "]").asArray()[0]);
    return JSONValue(object);
  };
  // Each value breaks one rule against the small record: 3 key-value heads do not divide 4 heads,
  // 5 experts per token exceed the 4 there are, 3 groups cannot split 4 experts evenly, and a head
  // of 15 is odd while rotary embeddings turn dimensions in pairs.
  for (auto [key, value] :
       std::vector<std::pair<std::string, std::string>>{{"vocab_size", "0"},
                                                        {"num_attention_heads", "0"},
                                                        {"num_key_value_heads", "3"},
                                                        {"num_experts_per_tok", "5"},
                                                        {"num_experts_per_tok", "0"},
                                                        {"n_group", "3"},
                                                        {"num_dense_layers", "-1"},
                                                        {"head_dim", "15"}}) {
    auto e = decodingError([&] { AfMoEConfiguration::decode(with(key, value)); });
    EXPECT_NE(e.message().find(key), std::string::npos) << key << ": " << e.message();
  }
  // Two groups do divide the 4 experts, so the only thing left to refuse is keeping 3 groups out
  // of 2.
  auto grouped = json(kSmall).asObject();
  grouped.set("n_group", JSONValue(2));
  grouped.set("topk_group", JSONValue(3));
  auto e = decodingError([&] { AfMoEConfiguration::decode(JSONValue(grouped)); });
  EXPECT_NE(e.message().find("topk_group"), std::string::npos) << e.message();
  // Every layer dense: the routing keys are not consulted.
  EXPECT_NO_THROW(AfMoEConfiguration::decode(with("num_dense_layers", "4")).numDenseLayers);
}

TEST(AfMoEModel, LayersCachesAndHeads) {
  AfMoEModel model(AfMoEConfiguration::decode(json(kSmall)));
  EXPECT_EQ(model.model->layers.size(), 4u);
  EXPECT_EQ(model.kvHeads(), (std::vector<int>{2, 2, 2, 2}));
  EXPECT_FALSE(model.toolCallFormat());
  EXPECT_FALSE(model.reasoningConfig());
  // The attention gate has one output for each attention value: 4 heads x 16 = 64.
  EXPECT_EQ(shapeOf(model, "model.layers.0.self_attn.gate_proj.weight"),
            (std::vector<int>{64, 64}));
  for (auto norm :
       {"input_layernorm", "post_attention_layernorm", "pre_mlp_layernorm", "post_mlp_layernorm"})
    EXPECT_TRUE(hasParameter(model, std::string("model.layers.3.") + norm + ".weight")) << norm;
  // Layer 1 is the last dense layer, so its projections sit directly under "mlp", with no router
  // or experts between.
  EXPECT_TRUE(hasParameter(model, "model.layers.1.mlp.gate_proj.weight"));
  // From layer 2 on the block is sparse. The router has one row for each of the 4 experts, and the
  // experts' weights are stacked on a leading axis of 4.
  EXPECT_EQ(shapeOf(model, "model.layers.2.mlp.router.gate.weight"), (std::vector<int>{4, 64}));
  EXPECT_EQ(shapeOf(model, "model.layers.2.mlp.expert_bias"), (std::vector<int>{4}));
  EXPECT_EQ(shapeOf(model, "model.layers.2.mlp.experts.down_proj.weight"),
            (std::vector<int>{4, 64, 16}));
  // The shared experts form one feed-forward whose width is their count times the expert width: 1
  // x 16.
  EXPECT_EQ(shapeOf(model, "model.layers.3.mlp.shared_experts.up_proj.weight"),
            (std::vector<int>{16, 64}));
  // Only the sliding layers rotate positions; the full layer has no positional encoding.
  EXPECT_EQ(model.model->layers[3]->selfAttn->rope->typeName(), "NoPE");
  EXPECT_NE(model.model->layers[0]->selfAttn->rope->typeName(), "NoPE");
  auto caches = model.newCache(nullptr);
  ASSERT_EQ(caches.size(), 4u);
  // Each sliding layer's cache is bounded by the window of 3. The full layer's cache reports no
  // maximum, since it must keep the whole history.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(dynamic_cast<RotatingKVCache*>(caches[i].get())) << i;
    EXPECT_EQ(caches[i]->maxSize(), 3);
  }
  EXPECT_FALSE(caches[3]->maxSize());

  // A list shorter than num_hidden_layers: as many layers and caches as entries.
  auto shorter = json(kSmall).asObject();
  shorter.set("layer_types", json(layerTypes(1, 1)));
  AfMoEModel two(AfMoEConfiguration::decode(JSONValue(shorter)));
  EXPECT_EQ(two.model->layers.size(), 2u);
  EXPECT_EQ(two.newCache(nullptr).size(), 2u);
  // kvHeads() still follows num_hidden_layers, 4 here, while layers and caches follow the two list
  // entries. Code that pairs the two must not assume equal lengths.
  EXPECT_EQ(two.kvHeads().size(), 4u);
}

// Layer 1 lies below num_dense_layers = 2, so its four expert tensors pass through untouched,
// though their names look like experts. Layer 3's four become one tensor of shape 4 x 2 x 2.
TEST(AfMoESanitize, StacksOnlyLayersFromNumDenseLayers) {
  AfMoEModel model(AfMoEConfiguration::decode(json(kSmall)));
  WeightMap w;
  for (int layer : {1, 3})
    for (int e = 0; e < 4; ++e)
      w.insert_or_assign("model.layers." + std::to_string(layer) + ".mlp.experts." +
                             std::to_string(e) + ".gate_proj.weight",
                         mx::full({2, 2}, static_cast<float>(e)));
  w.insert_or_assign("model.layers.0.self_attn.rotary_emb.inv_freq", mx::zeros({2}));
  auto out = model.sanitize(w);
  EXPECT_EQ(out.at("model.layers.3.mlp.experts.gate_proj.weight").shape(), (mx::Shape{4, 2, 2}));
  for (int e = 0; e < 4; ++e)
    EXPECT_TRUE(out.count("model.layers.1.mlp.experts." + std::to_string(e) + ".gate_proj.weight"));
  EXPECT_FALSE(out.count("model.layers.0.self_attn.rotary_emb.inv_freq"));
  // Nine tensors go in; four kept from layer 1 and one stacked for layer 3 come out. The rotary
  // frequencies are dropped.
  EXPECT_EQ(out.size(), 5u);
}

// Feeds 12 tokens one at a time through the model's own caches; each step's logits equal the
// full forward's row.
void expectStepwiseEqualsFull(LLMModel& model, const mx::array& prompt, const std::string& label) {
  // Runs without caches, so this pass depends only on the masks built for the whole sequence. The
  // prompt needs one row of at least 12 tokens.
  auto full = model.callAsFunction(prompt, {});
  auto cache = model.newCache(nullptr);
  for (int i = 0; i < 12; ++i) {
    // The slice keeps both axes, giving a 1 x 1 input. The same caches are passed at each step, so
    // the order of the steps matters: step i relies on tokens 0 to i - 1 being stored already.
    auto step = model.callAsFunction(mx::slice(prompt, {0, i}, {1, i + 1}), cache);
    // Taking index 0 twice strips the batch and token axes from the step, leaving one row of
    // logits to compare with row i of the full pass. The label and position tell a fault that
    // starts past the window from one present at the first token.
    EXPECT_LT(test_mla::maxAbsDifference(mx::take(mx::take(step, 0, 0), 0, 0),
                                         mx::take(mx::take(full, 0, 0), i, 0)),
              1e-4f)
        << label << " position " << i;
  }
}

TEST(AfMoEDecoding, TokenByTokenPastTheWindowEqualsFullForward) {
  auto loaded = loadTextModel(test_glmmoe::folder("afmoe_per_expert"));
  auto prompt = test_glmmoe::reference("afmoe_per_expert").prompt;
  // The reference form of dynamic_cast throws if the loaded model is not an LLMModel, so there is
  // no null to check.
  expectStepwiseEqualsFull(dynamic_cast<LLMModel&>(*loaded.model), prompt, "[S,S,S,F]");

  // The full layer spelled "global" (and no "full_attention" entry at all): its mask must come
  // from its own cache, not from a rotating one.
  test_support::ScratchFolder scratch;
  auto twin = scratch / "global";
  fs::create_directories(twin);
  fs::copy_file(test_glmmoe::folder("afmoe_per_expert") / "model.safetensors",
                twin / "model.safetensors");
  // The weights stay as they are and only the layer list changes, which also moves the one
  // non-sliding layer from index 3 to index 1. A mask taken from a fixed position or found by the
  // name "full_attention" would therefore give other logits.
  auto config = readJSON5File(test_glmmoe::folder("afmoe_per_expert") / "config.json").asObject();
  config.set("layer_types",
             json("['sliding_attention', 'global', 'sliding_attention', 'sliding_attention']"));
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // load reads it.
  std::ofstream(twin / "config.json") << writeJSON(JSONValue(config));
  auto global = loadTextModel(twin);
  expectStepwiseEqualsFull(dynamic_cast<LLMModel&>(*global.model), prompt, "[S,global,S,S]");
}

}  // namespace
}  // namespace corlith
