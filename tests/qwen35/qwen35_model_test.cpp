// The Qwen3.5 model classes: the drafter-state emit call, weight sanitizing and key rewriting,
// the packed experts and their refusal when quantized, and the chat conventions.
#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/random.h>

#include "models/hybrid/qwen35.h"
#include "models/tiny_folders.h"
#include "platform/json/json.h"
#include "runtime/cache/mamba_cache.h"
#include "runtime/cache/quantized_kv_cache.h"
#include "runtime/loading/model_factory_error.h"
#include "runtime/loading/record_decoding.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using test_models::maxAbsDifference;

// Models are built from one small JSON fragment and examined through their public calls: forward
// passes that carry state entries in and out, and sanitize on hand-made weight maps. The fragment
// has no braces, so it can stand as a whole text configuration or be nested under text_config,
// with extra keys appended after it. The forward tests keep the weights the constructor gave,
// since they compare a model with itself or look at shapes and offsets. The sanitize tests use
// values that reveal a move, shift or split, such as ramps and ones.
const char* kSmall = R"("hidden_size": 64, "num_hidden_layers": 4, "intermediate_size": 96,
    "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 32, "linear_num_key_heads": 2,
    "linear_num_value_heads": 4, "linear_key_head_dim": 32, "linear_value_head_dim": 16,
    "vocab_size": 128)";

// The extra text goes directly after the last key, so it must begin with a comma; an empty string
// leaves the defaults in force.
Qwen35TextConfiguration textConfiguration(const std::string& extra = "") {
  return Qwen35TextConfiguration::decode(
      parseJSON(std::string("{") + kSmall + extra + "}", json5()));
}

// The extra keys land inside text_config, not beside it, because both objects are closed after
// them.
Qwen35Configuration wrapperConfiguration(const std::string& extra = "") {
  return Qwen35Configuration::decode(parseJSON(
      std::string(R"({"model_type": "qwen3_5_moe", "text_config": {)") + kSmall + extra + "}}",
      json5()));
}

// Builds a batch of one, shape {1, n}, with int32 ids.
mx::array tokens(std::vector<int> ids) {
  return mx::array(ids.data(), {1, static_cast<int>(ids.size())}, mx::int32);
}

// The emit flag requests the drafter state. The checkpoint index is a separate entry, and an empty
// optional requests the state without a checkpoint.
LMOutput::State emitState(std::optional<int64_t> checkpoint) {
  LMOutput::State state;
  state.set(mtpEmitFlagKey, std::optional<bool>(true));
  state.set(mtpCacheCheckpointIndexKey, checkpoint);
  return state;
}

// Five tokens are prefilled, then a two-token emit call is compared with a plain call on copied
// caches. This shows that asking for the state leaves the logits as they were.
TEST(Qwen35TextModel, EmitCallReturnsTheDrafterState) {
  // The default interval: layer 3 is the first full-attention layer.
  Qwen35TextModel model(textConfiguration());
  model.train(false);
  ASSERT_EQ(model.model->faIdx, 3);
  auto cache = model.newCache(nullptr);
  ASSERT_EQ(cache.size(), 4u);
  EXPECT_TRUE(dynamic_cast<MambaCache*>(cache[0].get()));
  model.callAsFunction(tokens({1, 2, 3, 4, 5}), cache);
  // Copying the list only copies its pointers. The loop then replaces each one with an independent
  // cache; without it both calls would advance the same caches and the second would start two
  // tokens too late.
  auto copy = cache;
  for (auto& c : copy) c = c->copy();

  // Index 1 splits the two tokens after the first, so the linear layers have an inner position to
  // save.
  auto out = model.callAsFunction(LMInput::Text(tokens({6, 7})), cache, emitState(1));
  auto plain = model.callAsFunction(tokens({6, 7}), copy);
  EXPECT_LT(maxAbsDifference(out.logits, plain), 1e-5f);
  ASSERT_TRUE(out.state);
  EXPECT_EQ(out.state->get(mtpEmitFlagKey), std::optional<bool>(true));  // the given entries stay
  auto hidden = out.state->get(mtpLastHiddenStatesKey);
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->shape(), (mx::Shape{1, 2, 64}));
  auto shared = out.state->get(mtpSharedKVStatesKey);
  ASSERT_TRUE(shared && shared->count("full_attention"));
  // Axis 2 of the shared keys is the sequence: 5 prefilled tokens plus 2 from this call give 7,
  // the same number reported as the offset below.
  EXPECT_EQ(shared->at("full_attention").first.shape(2), 7);
  EXPECT_EQ(out.state->get(mtpSharedKVOffsetsKey),
            (std::optional<MTPNamedOffsets>(MTPNamedOffsets{{"full_attention", 7}})));
  // The source index is the position of the attention layer in the cache list, here 3, not a token
  // count.
  EXPECT_EQ(out.state->get(mtpSharedKVSourceIndicesKey),
            (std::optional<MTPNamedOffsets>(MTPNamedOffsets{{"full_attention", 3}})));
  // The linear layers saved the states after the first verified position.
  for (int i : {0, 1, 2})
    EXPECT_TRUE(dynamic_cast<MambaCache&>(*cache[i]).hasSpeculativeCheckpoint()) << i;

  // Without the flag no state comes back, even when one was passed in.
  LMOutput::State other;
  other.set(mtpCacheCheckpointIndexKey, std::optional<int64_t>(1));
  // This call runs on the copies, which have no checkpoint from the emit call, so the check after
  // it sees only what this call did.
  EXPECT_FALSE(model.callAsFunction(LMInput::Text(tokens({8})), copy, other).state);
  EXPECT_FALSE(dynamic_cast<MambaCache&>(*copy[0]).hasSpeculativeCheckpoint());
}

// The shared map must come back present but empty, so a reader has to look the name up before
// using it. Offset and source index are still reported, because neither needs the keys in plain
// form.
TEST(Qwen35TextModel, EmitCallWithAQuantizedAttentionCacheSharesNoKeys) {
  Qwen35TextModel model(textConfiguration());
  model.train(false);
  KVCacheList cache = model.newCache(nullptr);
  // Only the attention layer's entry is replaced, and before the first call, so no content has to
  // be converted.
  cache[3] = std::make_shared<QuantizedKVCache>(32, 8, QuantizationMode::affine);
  auto out = model.callAsFunction(LMInput::Text(tokens({1, 2, 3})), cache, emitState(std::nullopt));
  ASSERT_TRUE(out.state);
  auto shared = out.state->get(mtpSharedKVStatesKey);
  ASSERT_TRUE(shared);
  EXPECT_TRUE(shared->empty());
  EXPECT_EQ(out.state->get(mtpSharedKVOffsetsKey),
            (std::optional<MTPNamedOffsets>(MTPNamedOffsets{{"full_attention", 3}})));
  EXPECT_EQ(out.state->get(mtpSharedKVSourceIndicesKey),
            (std::optional<MTPNamedOffsets>(MTPNamedOffsets{{"full_attention", 3}})));
  // The helpers also accept an index outside the list: 3 in an empty list, and 4 in a list of four
  // whose last index is 3. They answer with an empty map or no offsets and do not throw.
  EXPECT_TRUE(qwen35SharedKVState({}, 3).empty());
  EXPECT_FALSE(qwen35SharedKVOffsets({}, 3));
  EXPECT_FALSE(qwen35SharedKVOffsets(cache, 4));
}

TEST(Qwen35TextModel, ConventionsAndCacheShape) {
  Qwen35TextModel model(
      textConfiguration(R"(, "full_attention_interval": 2, "tie_word_embeddings": true)"));
  EXPECT_EQ(model.toolCallFormat(), std::optional<ToolCallFormatName>("qwen3_5"));
  EXPECT_TRUE(model.reasoningConfig());
  EXPECT_EQ(model.maximumNativeTargetCacheRewind(), 1);
  // The list has one entry per layer, including layers 0 and 2, which are linear at this interval.
  EXPECT_EQ(model.kvHeads(), (std::vector<int>{2, 2, 2, 2}));
  EXPECT_EQ(model.loraLayers().size(), 4u);
  // Tying the embeddings removes the output head as a module, so it must be missing from the
  // parameter map as well.
  EXPECT_FALSE(model.lmHead);
  EXPECT_FALSE(model.parameterMap().count("lm_head.weight"));
  Qwen35MoEModel wrapper(wrapperConfiguration());
  // The wrapper's answers are compared with those of the text model it holds; its parameters are
  // the same ones under the language_model prefix.
  EXPECT_EQ(wrapper.kvHeads(), wrapper.languageModel->kvHeads());
  EXPECT_EQ(wrapper.vocabularySize(), 128);
  EXPECT_EQ(wrapper.toolCallFormat(), std::optional<ToolCallFormatName>("qwen3_5"));
  EXPECT_EQ(wrapper.maximumNativeTargetCacheRewind(), 1);
  EXPECT_TRUE(
      wrapper.parameterMap().count("language_model.model.layers.0.linear_attn.in_proj_qkv.weight"));
}

TEST(Qwen35TextModel, SanitizeConvertsTheUnconvertedLayoutOnly) {
  Qwen35TextModel model(textConfiguration(R"(, "tie_word_embeddings": true)"));
  auto ones = [](int n) { return mx::ones({n}); };
  // A ramp makes all 768 values different, so a wrong axis move shows up in the contents even
  // where the shape is right. The 192 channels are two sets of 2 x 32 for the key heads plus 4 x
  // 16 for the value heads.
  auto conv = mx::reshape(mx::arange(192 * 4, mx::float32), {192, 1, 4});
  nn::WeightMap raw{
      {"model.layers.0.linear_attn.conv1d.weight", conv},
      {"model.layers.0.input_layernorm.weight", ones(64)},
      {"model.layers.0.linear_attn.norm.weight", ones(16)},
      {"model.layers.3.self_attn.q_norm.weight", ones(32)},
      {"model.norm.weight", ones(64)},
      {"lm_head.weight", mx::zeros({128, 64})},
      {"mtp.fc.weight", mx::zeros({64, 128})},
      {"model.mtp.layers.0.input_layernorm.weight", ones(64)},
  };
  auto out = model.sanitize(raw);
  // Eight entries go in; the two mtp weights and the head are dropped, which leaves five.
  EXPECT_EQ(out.size(), 5u);  // mtp and the tied head gone
  auto moved = out.at("model.layers.0.linear_attn.conv1d.weight");
  EXPECT_EQ(moved.shape(), (mx::Shape{192, 4, 1}));
  EXPECT_EQ(mx::array_equal(moved, mx::moveaxis(conv, 2, 1)).item<bool>(), true);
  // These norms went in as ones, so a single shift by 1 gives 2.
  for (const char* key : {"model.layers.0.input_layernorm.weight",
                          "model.layers.3.self_attn.q_norm.weight", "model.norm.weight"})
    EXPECT_FLOAT_EQ(mx::max(out.at(key)).item<float>(), 2.0f) << key;
  // The norm inside the gated delta net keeps its 1 although its name also ends in norm.weight; a
  // rule based on the suffix alone would shift it by mistake.
  EXPECT_FLOAT_EQ(mx::max(out.at("model.layers.0.linear_attn.norm.weight")).item<float>(), 1.0f);

  // Already converted: passes unchanged, norms included.
  auto again = model.sanitize(out);
  EXPECT_EQ(again.at("model.layers.0.linear_attn.conv1d.weight").shape(), (mx::Shape{192, 4, 1}));
  // A second shift would give 3 here, so the value 2 shows that sanitizing its own output is
  // harmless.
  EXPECT_FLOAT_EQ(mx::max(again.at("model.norm.weight")).item<float>(), 2.0f);
}

// Of the seven keys, three are renamed: model.language_model. turns into language_model.model.,
// and the bare head moves under language_model. One already has the final form and stays, and the
// two vision keys and the mtp key are dropped. The head survives because this configuration does
// not tie it to the embeddings.
TEST(Qwen35Model, KeysAreRewrittenIntoTheLanguageModel) {
  Qwen35Model model(wrapperConfiguration());
  nn::WeightMap raw{
      {"model.language_model.layers.0.mlp.gate_proj.weight", mx::zeros({96, 64})},
      {"model.language_model.embed_tokens.weight", mx::zeros({128, 64})},
      {"lm_head.weight", mx::zeros({128, 64})},
      {"model.visual.blocks.0.attn.qkv.weight", mx::zeros({4})},
      {"vision_tower.patch_embed.weight", mx::zeros({4})},
      {"mtp.fc.weight", mx::zeros({4})},
      {"language_model.model.norm.weight", mx::zeros({64})},
  };
  auto out = model.sanitize(raw);
  std::set<std::string> keys;
  for (auto& [k, _] : out) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"language_model.model.layers.0.mlp.gate_proj.weight",
                                         "language_model.model.embed_tokens.weight",
                                         "language_model.lm_head.weight",
                                         "language_model.model.norm.weight"}));
}

TEST(Qwen35MoEModel, PackedExpertsSplitIntoGateAndUp) {
  auto c = wrapperConfiguration(
      R"(, "num_experts": 4, "num_experts_per_tok": 2, "moe_intermediate_size": 32,
      "shared_expert_intermediate_size": 48)");
  Qwen35MoEModel model(c);
  // Axis 1 packs both projections: 64 rows are 32 for gate followed by 32 for up, for each of 4
  // experts. The ramp gives each element its own value, so swapped halves would be noticed.
  auto gateUp = mx::reshape(mx::arange(4 * 64 * 64, mx::float32), {4, 64, 64});
  auto down = mx::ones({4, 64, 32});
  auto out = model.sanitize(nn::WeightMap{
      {"model.language_model.layers.0.mlp.experts.gate_up_proj", gateUp},
      {"model.language_model.layers.0.mlp.experts.down_proj", down},
      // Already split: untouched.
      {"model.language_model.layers.1.mlp.switch_mlp.up_proj.weight", mx::zeros({4, 32, 64})},
  });
  const std::string p = "language_model.model.layers.0.mlp.";
  ASSERT_TRUE(out.count(p + "switch_mlp.gate_proj.weight"));
  EXPECT_FALSE(out.count(p + "experts.gate_up_proj"));
  EXPECT_FALSE(out.count(p + "experts.down_proj"));
  auto gate = out.at(p + "switch_mlp.gate_proj.weight");
  auto up = out.at(p + "switch_mlp.up_proj.weight");
  EXPECT_EQ(gate.shape(), (mx::Shape{4, 32, 64}));
  EXPECT_TRUE(mx::array_equal(gate, mx::slice(gateUp, {0, 0, 0}, {4, 32, 64})).item<bool>());
  // Up is the second half, rows 32 to 63 of axis 1, in the order they were packed.
  EXPECT_TRUE(mx::array_equal(up, mx::slice(gateUp, {0, 32, 0}, {4, 64, 64})).item<bool>());
  EXPECT_TRUE(mx::array_equal(out.at(p + "switch_mlp.down_proj.weight"), down).item<bool>());
  EXPECT_EQ(out.at("language_model.model.layers.1.mlp.switch_mlp.up_proj.weight").shape(),
            (mx::Shape{4, 32, 64}));
  // The split weights load into the switch layers.
  nn::WeightMap layer0;
  // The layer 1 weight is left out, so the update below concerns only the three tensors made from
  // the packed pair.
  for (auto& [k, v] : out)
    if (k.starts_with(p + "switch_mlp.")) layer0.insert_or_assign(k, v);
  // The map covers a small part of the model, so the check that all keys are set is switched off.
  // The shapes still have to fit the switch layers, or the update throws.
  model.update(layer0, nn::UpdateVerification{.allModelKeysSet = false});
}

// The first case has scales and biases beside the packed weight. The second has 63 rows, which
// cannot be halved into gate and up. The expected names are the rewritten ones, so the prefix
// change has taken place by the time the error is raised.
TEST(Qwen35MoEModel, QuantizedOrOddPackedExpertsAreRefusedNamingTheKey) {
  Qwen35MoEModel model(wrapperConfiguration(R"(, "num_experts": 4, "num_experts_per_tok": 2,
      "moe_intermediate_size": 32, "shared_expert_intermediate_size": 48)"));
  const std::string key = "model.language_model.layers.2.mlp.experts.gate_up_proj";
  struct Case {
    nn::WeightMap weights;
    std::string named;
  } cases[] = {
      {{{key, mx::zeros({4, 64, 8}, mx::uint32)},
        {key + ".scales", mx::zeros({4, 64, 2})},
        {key + ".biases", mx::zeros({4, 64, 2})}},
       "language_model.model.layers.2.mlp.experts.gate_up_proj.scales"},
      {{{key, mx::zeros({4, 63, 64})}}, "language_model.model.layers.2.mlp.experts.gate_up_proj"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.named);
    // The exception is caught by hand because its text is checked too. Reaching the line after
    // sanitize means that nothing was thrown, which is reported as a failure.
    try {
      model.sanitize(c.weights);
      ADD_FAILURE() << "sanitized";
    } catch (const ModelFactoryError& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace corlith
