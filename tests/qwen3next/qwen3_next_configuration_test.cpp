// Qwen3-Next configuration: defaults of a file with the required keys only, the layer tables
// the configuration gives, the rope check, and the sizes the model cannot be built with.
#include <gtest/gtest.h>

#include <string>

#include "models/hybrid/qwen3_next.h"
#include "models/model_type_table.h"
#include "models/text_model_loading.h"
#include "runtime/cache/config/kv_cache_status.h"
#include "runtime/cache/kv_cache_simple.h"
#include "runtime/cache/mamba_cache.h"
#include "runtime/loading/model_factory_error.h"

namespace corlith {
namespace {

// The required keys of a small configuration, then `extra` (",\"key\":value" pieces).
std::string config(const std::string& extra = "", int layers = 4) {
  // The extra pieces come last, so an override such as "vocab_size":0 repeats a key already
  // written above; the tests rely on the later value winning.
  return R"({"hidden_size":64,"num_hidden_layers":)" + std::to_string(layers) +
         R"(,"intermediate_size":96,"num_attention_heads":4,
    "linear_num_value_heads":4,"linear_num_key_heads":2,"linear_key_head_dim":32,
    "linear_value_head_dim":16,"linear_conv_kernel_dim":4,"num_experts":4,"num_experts_per_tok":2,
    "decoder_sparse_step":1,"shared_expert_intermediate_size":64,"moe_intermediate_size":32,
    "rms_norm_eps":1e-6,"vocab_size":256,"num_key_value_heads":2)" +
         extra + "}";
}

// Goes through the type registry, so errors thrown while decoding or constructing reach the
// calling test. EXPECT is used because ASSERT needs a void function; a failed cast is recorded and
// a null pointer returned.
std::shared_ptr<Qwen3NextModel> build(const std::string& json) {
  auto model = LLMTypeRegistry::shared()->createModel(json, "qwen3_next");
  auto q = std::dynamic_pointer_cast<Qwen3NextModel>(model);
  EXPECT_TRUE(q);
  return q;
}

TEST(Qwen3NextConfiguration, RequiredKeysOnlyTakeTheDefaults) {
  auto c = Qwen3NextConfiguration::decode(readConfigurationJSON(config()));
  EXPECT_EQ(c.modelType, "qwen3_next");
  EXPECT_EQ(c.ropeTheta, 10000.0f);
  EXPECT_EQ(c.partialRotaryFactor, 0.25f);
  EXPECT_EQ(c.maxPositionEmbeddings, 32768);
  EXPECT_EQ(c.fullAttentionInterval, 4);
  EXPECT_FALSE(c.headDim.has_value());
  // Without head_dim the value is derived: 64 hidden / 4 heads = 16.
  EXPECT_EQ(c.attentionHeadDim(), 16);
  EXPECT_FALSE(c.normTopkProb || c.tieWordEmbeddings || c.attentionBias);
  EXPECT_TRUE(c.mlpOnlyLayers.empty());
  EXPECT_FALSE(c.ropeScaling.has_value());
  // Written back, the optional fields appear only when present.
  auto json = c.encode();
  EXPECT_FALSE(json.asObject().contains("head_dim"));
  EXPECT_FALSE(json.asObject().contains("rope_scaling"));
  EXPECT_EQ(Qwen3NextConfiguration::decode(json).hiddenLayers, 4);

  // Interval 2 turns layer 1 into an attention layer, since (1 + 1) % 2 == 0. The explicit
  // head_dim of 32 must win over the derived 16.
  auto model = build(config(R"(,"full_attention_interval":2,"head_dim":32)"));
  auto& attention = *model->model->layers[1]->selfAttn;
  EXPECT_EQ(attention.headDim, 32);
  // Twice heads times head dimension: 256 outputs, where 4 * 32 alone would give 128.
  EXPECT_EQ(attention.qProj->outputDims(), 2 * 4 * 32);
  EXPECT_TRUE(model->lmHead);
}

TEST(Qwen3NextConfiguration, PartialRotationAndTiedHead) {
  // max(1, ⌊factor · D⌋) of D dimensions rotate.
  struct Case {
    const char* extra;
    int dims;
  };
  // In order: 256 * 0.25 = 64; 16 * 0.01 = 0.16, which floors to 0 and is raised to 1; and the
  // defaults, 16 * 0.25 = 4.
  for (auto c : {Case{R"(,"head_dim":256,"partial_rotary_factor":0.25)", 64},
                 Case{R"(,"partial_rotary_factor":0.01)", 1}, Case{"", 4}}) {
    // One layer is enough here, but the interval must then be 1: the default of 4 exceeds the
    // layer count, which is refused as a configuration error.
    auto model = build(config(std::string(R"(,"full_attention_interval":1)") + c.extra, 1));
    auto* rope = dynamic_cast<RoPE*>(model->model->layers[0]->selfAttn->rope.get());
    ASSERT_TRUE(rope) << c.extra;
    EXPECT_EQ(rope->dims, c.dims) << c.extra;
    EXPECT_FALSE(rope->traditional);
    EXPECT_EQ(rope->base, 10000.0f);
  }
  auto tied = build(config(R"(,"tie_word_embeddings":true)"));
  // With tied embeddings no separate head is created, so the parameter map must not offer a key
  // that a checkpoint would be expected to fill.
  EXPECT_FALSE(tied->lmHead);
  EXPECT_FALSE(tied->parameterMap().count("lm_head.weight"));
}

TEST(Qwen3NextConfiguration, LayerTables) {
  // 48 layers, interval 4: attention at 3, 7, ..., 47; faIdx 3; one kvHeads entry per layer.
  auto model = build(config("", 48));
  const auto& layers = model->model->layers;
  ASSERT_EQ(layers.size(), 48u);
  int attention = 0;
  for (int i = 0; i < 48; ++i) {
    EXPECT_EQ(layers[i]->isLinear, i % 4 != 3) << i;
    // Exactly one of the two mixers exists per layer; the other pointer stays null, so code
    // walking the layers has to check isLinear first.
    EXPECT_EQ(layers[i]->selfAttn != nullptr, !layers[i]->isLinear) << i;
    EXPECT_EQ(layers[i]->linearAttn != nullptr, layers[i]->isLinear) << i;
    attention += layers[i]->isLinear ? 0 : 1;
  }
  EXPECT_EQ(attention, 12);
  // The first attention layer is 3 and the first linear one is 0.
  EXPECT_EQ(model->model->faIdx, 3);
  EXPECT_EQ(model->model->ssmIdx, 0);
  // Linear layers are counted too, each with the configured 2 key/value heads, which keeps the
  // vector indexable by layer number.
  EXPECT_EQ(model->kvHeads(), std::vector<int>(48, 2));
  auto caches = model->newCache(nullptr);
  ASSERT_EQ(caches.size(), 48u);
  EXPECT_TRUE(std::dynamic_pointer_cast<MambaCache>(caches[0]));
  EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(caches[3]));
  auto status = model->cacheStatus(nullptr);
  ASSERT_EQ(status.layers.size(), 48u);
  EXPECT_TRUE(status.isHybrid());
  auto plain = model->makeCache();
  // The end of the table follows the same rule: 46 % 4 = 2 is linear, 47 % 4 = 3 is attention.
  EXPECT_TRUE(std::dynamic_pointer_cast<MambaCache>(plain[46]));
  EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(plain[47]));

  // Layers hold their feed-forward part through a base pointer, so the dynamic type tells which
  // kind was built.
  auto isSparse = [](const Qwen3NextModel& m, int i) {
    return dynamic_cast<const Qwen3NextSparseMoeBlock*>(m.model->layers[i]->mlp.get()) != nullptr;
  };
  auto isDense = [](const Qwen3NextModel& m, int i) {
    return dynamic_cast<const Qwen3NextMLP*>(m.model->layers[i]->mlp.get()) != nullptr;
  };
  // Sparse step 1 would make all four layers sparse; the list overrides it for layer 1 and leaves
  // its neighbours alone.
  auto listed = build(config(R"(,"mlp_only_layers":[1])"));
  EXPECT_TRUE(isSparse(*listed, 0));
  EXPECT_TRUE(isDense(*listed, 1));
  EXPECT_TRUE(isSparse(*listed, 2));
  // A layer is sparse when (i + 1) is a multiple of the step: 1 % 2 = 1 is dense, 2 % 2 = 0 is
  // sparse.
  auto stepTwo = build(config(R"(,"decoder_sparse_step":2)"));
  EXPECT_TRUE(isDense(*stepTwo, 0));
  EXPECT_TRUE(isSparse(*stepTwo, 1));
  // A sparse step of 0 is accepted only because there are no experts; with 4 experts the same
  // value is a configuration error.
  auto noExperts = build(config(R"(,"num_experts":0,"decoder_sparse_step":0)"));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(isDense(*noExperts, i)) << i;

  EXPECT_EQ(model->toolCallFormat(), std::optional<std::string>("xml_function"));
  ASSERT_TRUE(model->reasoningConfig().has_value());
  EXPECT_EQ(model->loraLayers().size(), 48u);
}

TEST(Qwen3NextConfiguration, RopeScalingIsValidated) {
  try {
    build(config(R"(,"rope_scaling":{"type":"bogus"})"));
    FAIL() << "accepted";
  } catch (const ModelFactoryError& e) {
    EXPECT_EQ(e.caseName(), "invalidConfiguration");
    ASSERT_EQ(e.payload().size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(e.rendering().rfind("invalidConfiguration(\"Qwen3NextConfiguration.rope_scaling", 0),
              0u)
        << e.rendering();
    EXPECT_EQ(e.message(),
              "Invalid model configuration: Qwen3NextConfiguration.rope_scaling: unsupported type "
              "'bogus'");
  }
  EXPECT_TRUE(build(config(R"(,"rope_scaling":{"type":"linear","factor":2.0})")));
}

TEST(Qwen3NextConfiguration, SizesTheModelCannotUseAreConfigurationErrors) {
  struct Case {
    std::string extra;
    int layers;
    std::string key;
  };
  // The last field is the key the message must name, which may differ from the one changed: 3
  // value heads do not divide by 2 key heads, and the error names the key heads. Interval 5 over 4
  // layers would leave no attention layer, and 5 experts per token exceed the 4 available.
  for (const auto& c : std::vector<Case>{
           {R"(,"full_attention_interval":0)", 4, "full_attention_interval"},
           {R"(,"full_attention_interval":5)", 4, "full_attention_interval"},
           {R"(,"decoder_sparse_step":0)", 4, "decoder_sparse_step"},
           {R"(,"vocab_size":0)", 4, "vocab_size"},
           {R"(,"num_experts_per_tok":5)", 4, "num_experts_per_tok"},
           {R"(,"num_experts_per_tok":0)", 4, "num_experts_per_tok"},
           {R"(,"linear_num_value_heads":3)", 4, "linear_num_key_heads"},
           {R"(,"linear_conv_kernel_dim":1)", 4, "linear_conv_kernel_dim"},
           {R"(,"num_attention_heads":0)", 4, "num_attention_heads"},
           {R"(,"num_experts":-1)", 4, "num_experts"},
           {"", 0, "num_hidden_layers"},
       }) {
    SCOPED_TRACE(c.extra + " layers " + std::to_string(c.layers));
    try {
      createTextModel(config(c.extra, c.layers), "qwen3_next", "org/m", *LLMTypeRegistry::shared());
      // Unlike FAIL, this does not return, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const ModelFactoryError& e) {
      EXPECT_EQ(e.caseName(), "configurationDecodingError");
      // The quotes are part of the search: without them 'num_experts' would also be found inside
      // 'num_experts_per_tok'.
      EXPECT_TRUE(e.message().find("'" + c.key + "'") != std::string::npos) << e.message();
    }
  }
  // A missing required key is the decoder's own error.
  std::string noExperts = config();
  // The piece removed is exactly 16 characters including its trailing comma, so the JSON stays
  // well formed. The closing quote in the pattern keeps it off "num_experts_per_tok".
  noExperts.replace(noExperts.find(R"("num_experts":4,)"), 16, "");
  try {
    createTextModel(noExperts, "qwen3_next", "org/m", *LLMTypeRegistry::shared());
    ADD_FAILURE() << "accepted";
  } catch (const ModelFactoryError& e) {
    EXPECT_EQ(e.message(),
              "Failed to parse config.json for model 'org/m': Missing field 'num_experts'");
  }
}

}  // namespace
}  // namespace corlith
