// Jamba: the derived time-step rank, block types and expert layers, the configuration errors,
// the one-tap convolution's empty state, the checkpoint rewrites and the LoRA targets.
#include "models/hybrid/jamba.h"

#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/random.h>

#include "models/model_type_table.h"
#include "models/text_model_loading.h"
#include "runtime/cache/mamba_cache.h"
#include "runtime/loading/model_factory_error.h"

namespace corlith::jamba_test {
namespace {

namespace mx = mlx::core;

// Overrides are appended behind the defaults, so the tests need the decoder to take the last of
// two equal keys.
std::string config(const std::string& extra = "") {
  return R"({"model_type":"jamba","hidden_size":64,"intermediate_size":96,"num_hidden_layers":4,
    "num_attention_heads":4,"num_key_value_heads":2,"attn_layer_offset":1,"attn_layer_period":2,
    "expert_layer_offset":0,"expert_layer_period":2,"mamba_d_conv":4,"mamba_d_state":16,
    "mamba_expand":2,"num_experts":4,"num_experts_per_tok":2,"rms_norm_eps":1e-6,
    "max_position_embeddings":256,"vocab_size":256)" +
         extra + "}";
}

// Decoding alone allocates no weights, which keeps the cases with a large hidden size cheap.
JambaConfiguration decode(const std::string& json) {
  return JambaConfiguration::decode(readConfigurationJSON(json));
}

std::shared_ptr<JambaModel> build(const std::string& json) {
  auto model =
      std::dynamic_pointer_cast<JambaModel>(LLMTypeRegistry::shared()->createModel(json, "jamba"));
  EXPECT_TRUE(model);
  return model;
}

TEST(JambaConfiguration, DerivedRankBlockTypesAndExpertLayers) {
  // The default rank is the hidden size divided by 16, rounded up: 4096 / 16 = 256, and 2600 / 16
  // = 162.5 becomes 163. An explicit rank takes precedence.
  EXPECT_EQ(*decode(config(R"(,"hidden_size":4096)")).mambaDtRank, 256);
  EXPECT_EQ(*decode(config(R"(,"hidden_size":2600)")).mambaDtRank, 163);
  EXPECT_EQ(*decode(config(R"(,"mamba_dt_rank":7)")).mambaDtRank, 7);
  // A layer is chosen when its index modulo the period equals the offset: only 4 for attention
  // (period 8), and 1, 3, 5, 7 for experts (period 2).
  auto eight = decode(config(R"(,"num_hidden_layers":8,"attn_layer_period":8,"attn_layer_offset":4,
    "num_experts":16,"expert_layer_period":2,"expert_layer_offset":1)"));
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(eight.isAttentionLayer(i), i == 4) << i;
    EXPECT_EQ(eight.isSparseLayer(i), i % 2 == 1) << i;
  }
  // A single expert turns sparse layers off even where period and offset would select them. The
  // experts per token must drop to 1 as well, as they may not exceed the expert count.
  auto dense = decode(config(R"(,"num_experts":1,"num_experts_per_tok":1)"));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(dense.isSparseLayer(i));
  // A given block-type list sets the layer count; kvHeads keeps num_hidden_layers entries.
  auto model = build(config(R"(,"layers_block_type":["mamba","attention","mamba"])"));
  EXPECT_EQ(model->model->layers.size(), 3u);
  EXPECT_EQ(model->kvHeads(), (std::vector<int>{2, 2, 2, 2}));
  // Only the attention layer is offered for LoRA, and it is the model's own layer object, not a
  // copy.
  ASSERT_EQ(model->loraLayers().size(), 1u);
  EXPECT_EQ(model->loraLayers()[0], model->model->layers[1]);
  // Expert placement still follows period 2 and offset 0, independently of the block-type list.
  EXPECT_TRUE(model->model->layers[0]->isSparseMoe && !model->model->layers[1]->isSparseMoe);
  auto caches = model->makeCache();
  EXPECT_TRUE(dynamic_cast<MambaCache*>(caches[0].get()) &&
              !dynamic_cast<MambaCache*>(caches[1].get()));
}

TEST(JambaConfiguration, RefusedConfigurationsNameTheKey) {
  std::string noVocab = config();
  // The 17 characters take the leading comma with them, so the JSON stays valid and only the key
  // is absent.
  noVocab.replace(noVocab.find(R"(,"vocab_size":256)"), 17, "");
  // The periods are divisors in the layer rules, so zero has to be refused before any layer is
  // classified. Five experts per token exceed the four available.
  for (const auto& [json, key] : std::vector<std::pair<std::string, std::string>>{
           {noVocab, "vocab_size"},
           {config(R"(,"mamba_dt_rank":"auto")"), "mamba_dt_rank"},
           {config(R"(,"attn_layer_period":0)"), "attn_layer_period"},
           {config(R"(,"expert_layer_period":0)"), "expert_layer_period"},
           {config(R"(,"num_experts_per_tok":5)"), "num_experts_per_tok"},
           {config(R"(,"mamba_d_state":0)"), "mamba_d_state"},
           {config(R"(,"mamba_d_conv":0)"), "mamba_d_conv"},
           {config(R"(,"num_attention_heads":0)"), "num_attention_heads"},
       }) {
    SCOPED_TRACE(json);
    try {
      createTextModel(json, "jamba", "org/m", *LLMTypeRegistry::shared());
      ADD_FAILURE() << "accepted";
    } catch (const ModelFactoryError& e) {
      EXPECT_EQ(e.caseName(), "configurationDecodingError");
      EXPECT_NE(e.message().find(key), std::string::npos) << e.message();
    }
  }
  // A list without an attention layer is accepted: no layer needs a mask.
  auto mambaOnly = build(config(R"(,"layers_block_type":["mamba","mamba"])"));
  auto logits = mambaOnly->callAsFunction(mx::array({1, 2, 3}, {1, 3}), mambaOnly->makeCache());
  EXPECT_EQ(logits.shape(), (mx::Shape{1, 3, 256}));
}

// With one tap nothing of a call reaches the next: the state stays [B, 0, I], and the next
// call's convolution returns one row per position.
TEST(JambaMambaMixer, OneTapConvolutionKeepsAnEmptyState) {
  // Layer 0 is a Mamba layer because attention starts at offset 1. Its inner width is 2 * 64 =
  // 128, the last axis of the convolution state below.
  auto model = build(config(R"(,"mamba_d_conv":1)"));
  auto& mixer = *model->model->layers[0]->mamba;
  MambaCache cache;
  auto x = mx::random::normal({1, 5, 64}, mx::float32, 0, 1, mx::random::key(3));
  // The five positions are split into 3 and 2 over one cache, then compared with a single call
  // without a cache.
  auto first = mixer(mx::slice(x, {0, 0, 0}, {1, 3, 64}), &cache);
  ASSERT_TRUE(cache[0]);
  EXPECT_EQ(cache[0]->shape(), (mx::Shape{1, 0, 128}));
  auto second = mixer(mx::slice(x, {0, 3, 0}, {1, 5, 64}), &cache);
  EXPECT_EQ(second.shape(), (mx::Shape{1, 2, 64}));
  // The second slot holds 16 state values for each of the 128 channels. With an empty convolution
  // state, it is what links the two calls.
  EXPECT_EQ(cache[1]->shape(), (mx::Shape{1, 128, 16}));
  auto whole = mixer(x, nullptr);
  auto split = mx::concatenate({first, second}, 1);
  EXPECT_TRUE(mx::allclose(split, whole, 1e-5, 1e-5).item<bool>());
}

TEST(JambaSanitize, ConvolutionLayoutTiedHeadAndPerExpertTensors) {
  auto model = build(config());
  WeightMap weights;
  // Layer 0 has the kernel length last and must be transposed; layer 2 already has it in the
  // middle and must stay as it is. Transposing without looking at the shape would break the
  // second.
  weights.insert_or_assign("model.layers.0.mamba.conv1d.weight", mx::zeros({128, 1, 4}));
  weights.insert_or_assign("model.layers.2.mamba.conv1d.weight", mx::zeros({128, 4, 1}));
  weights.insert_or_assign("lm_head.weight", mx::zeros({256, 64}));
  // Each expert's tensor is filled with its own index, so the stacking order can be read back from
  // the values. The two layers use different naming schemes, and w2 has to become down_proj.
  for (int e = 0; e < 4; ++e) {
    const auto expert = std::to_string(e);
    weights.insert_or_assign("model.layers.0.feed_forward.experts." + expert + ".gate_proj.weight",
                             mx::full({96, 64}, float(e)));
    weights.insert_or_assign("model.layers.2.block_sparse_moe.experts." + expert + ".w2.weight",
                             mx::full({64, 96}, float(e)));
  }
  auto out = model->sanitize(weights);
  EXPECT_EQ(out.at("model.layers.0.mamba.conv1d.weight").shape(), (mx::Shape{128, 4, 1}));
  EXPECT_EQ(out.at("model.layers.2.mamba.conv1d.weight").shape(), (mx::Shape{128, 4, 1}));
  EXPECT_FALSE(out.count("lm_head.weight"));  // tied by default
  auto gate = out.at("model.layers.0.feed_forward.switch_mlp.gate_proj.weight");
  EXPECT_EQ(gate.shape(), (mx::Shape{4, 96, 64}));
  // Slice 2 of the stack must contain expert 2's values.
  EXPECT_EQ(mx::take(mx::reshape(mx::take(gate, 2, 0), {-1}), 0).item<float>(), 2.0f);
  EXPECT_EQ(out.at("model.layers.2.feed_forward.switch_mlp.down_proj.weight").shape(),
            (mx::Shape{4, 64, 96}));
  // Two convolutions and two stacks remain; the eight per-expert tensors and the tied head must be
  // gone.
  EXPECT_EQ(out.size(), 4u);
  EXPECT_TRUE(
      build(config(R"(,"tie_word_embeddings":false)"))->sanitize(weights).count("lm_head.weight"));
  // With expert 3 absent, loading must stop and name the tensor, not build a stack of three.
  weights.erase("model.layers.0.feed_forward.experts.3.gate_proj.weight");
  try {
    model->sanitize(weights);
    ADD_FAILURE() << "accepted";
  } catch (const nn::ModuleError& e) {
    EXPECT_NE(std::string(e.what()).find("model.layers.0.feed_forward.experts.3.gate_proj.weight"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace corlith::jamba_test
