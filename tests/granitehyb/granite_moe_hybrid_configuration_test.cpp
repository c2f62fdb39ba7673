// Granite MoE hybrid records: the layer kinds and their caches, the refusals of missing or
// unknown parts, the structural limits, the defaults (tying, rotary, mixer biases) and the
// mixer's time-step limits.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "models/dense_transformer.h"
#include "models/hybrid/granite_moe_hybrid.h"
#include "models/hybrid/granite_moe_hybrid_mixer.h"
#include "models/model_type_table.h"
#include "models/text_model_loading.h"
#include "platform/json/json.h"
#include "runtime/cache/kv_cache_simple.h"
#include "runtime/cache/mamba_cache.h"
#include "runtime/cache/rotating_kv_cache.h"
#include "runtime/generation/generate_parameters.h"
#include "runtime/loading/model_factory_error.h"
#include "runtime/loading/record_decoding.h"

namespace corlith {
namespace {

// Tests in this part start from one small record and change only the keys they name. The edited
// record goes one of two ways: decoded alone, where a bad value is refused with a DecodingError,
// or written back to text and built into a model through the type registry, where a part lacking
// its keys is refused with a ModelFactoryError. Tests of accepted records then read the decoded
// fields or the built layers. The baseline sizes fit together (hidden size 16 over 2 heads, 4
// Mamba heads of width 8, 2 groups), so an edit to one of them can break a limit tied to another.
const char* kRecord = R"({"model_type": "granitemoehybrid", "vocab_size": 32, "hidden_size": 16,
  "intermediate_size": 8, "num_hidden_layers": 3, "max_position_embeddings": 64,
  "num_attention_heads": 2, "num_key_value_heads": 1, "attention_bias": false,
  "embedding_multiplier": 2.0, "attention_multiplier": 0.25, "logits_scaling": 8.0,
  "residual_multiplier": 0.5, "layer_types": ["mamba", "attention", "mamba"],
  "rms_norm_eps": 1e-5, "rope_theta": 10000.0, "num_local_experts": 4,
  "num_experts_per_tok": 2, "shared_intermediate_size": 8, "mamba_n_heads": 4,
  "mamba_d_head": 8, "mamba_d_state": 8, "mamba_d_conv": 3, "mamba_n_groups": 2,
  "position_embedding_type": "rope"})";

using Edits = std::vector<std::pair<std::string, std::string>>;

// The record with keys replaced ("key": JSON5 text) or removed (empty text).
JSONValue edited(const Edits& edits) {
  // Parsing afresh on each call keeps one case's edits out of the next.
  JSONObject object = parseJSON(kRecord).asObject();
  for (const auto& [key, value] : edits) {
    // A replacement is parsed inside brackets and taken back as the first element, so a bare 7
    // works as well as a list. JSON5 is what admits Infinity. A string has to bring its own
    // quotes, as "nope" does below.
    if (value.empty())
      object.erase(key);
    else
      object.set(key, parseJSON("[" + value + "]", json5()).asArray()[0]);
  }
  return JSONValue(object);
}

// No layer is built here, so a refusal comes from the record's values alone.
GraniteMoeHybridConfiguration decode(const Edits& edits = {}) {
  return GraniteMoeHybridConfiguration::decode(edited(edits));
}

// The registry returns the base LanguageModel, so callers cast it to reach the hybrid layers.
std::shared_ptr<LanguageModel> create(const Edits& edits) {
  return createTextModel(writeJSON(edited(edits)), "granitemoehybrid", "test",
                         *LLMTypeRegistry::shared());
}

TEST(GraniteMoeHybridLayers, KindsHeadsAndCaches) {
  auto model =
      std::dynamic_pointer_cast<GraniteMoeHybridModel>(create({{"num_hidden_layers", "7"}}));
  // The fatal check stops the test before a failed cast is dereferenced; the size check after it
  // protects the indexing in the same way.
  ASSERT_TRUE(model);
  ASSERT_EQ(model->model->layers.size(), 3u);  // "layer_types" alone sets the count
  // Mamba layers report 0 key/value heads, and the attention layer reports the record's
  // num_key_value_heads, 1.
  EXPECT_EQ(model->kvHeads(), (std::vector<int>{0, 1, 0}));
  EXPECT_TRUE(model->model->layers[0]->mamba && !model->model->layers[0]->selfAttention);
  EXPECT_TRUE(model->model->layers[1]->selfAttention && !model->model->layers[1]->mamba);
  EXPECT_EQ(model->model->firstAttentionIndex, 1);
  EXPECT_EQ(model->model->firstMambaIndex, 0);
  // With num_local_experts at 4, each layer has the expert block and the shared MLP side by side,
  // whichever mixer it uses.
  for (const auto& layer : model->model->layers)
    EXPECT_TRUE(layer->blockSparseMoE && layer->sharedMLP && !layer->mlp);

  // Null parameters mean no size bound, so the attention layer gets the simple cache. Caches line
  // up with layers by index.
  auto caches = model->newCache(nullptr);
  ASSERT_EQ(caches.size(), 3u);
  EXPECT_TRUE(dynamic_cast<MambaCache*>(caches[0].get()));
  EXPECT_TRUE(dynamic_cast<KVCacheSimple*>(caches[1].get()));
  EXPECT_TRUE(dynamic_cast<MambaCache*>(caches[2].get()));

  GenerateParameters bounded;
  // A bound changes the attention layer's cache kind only; the Mamba layer keeps its own.
  bounded.maxKVSize = 32;
  auto rotating = model->newCache(&bounded);
  EXPECT_TRUE(dynamic_cast<RotatingKVCache*>(rotating[1].get()));
  EXPECT_TRUE(dynamic_cast<MambaCache*>(rotating[2].get()));

  // Zero experts selects the plain MLP even though num_experts_per_tok and
  // shared_intermediate_size are still in the record.
  auto dense =
      std::dynamic_pointer_cast<GraniteMoeHybridModel>(create({{"num_local_experts", "0"}}));
  for (const auto& layer : dense->model->layers)
    EXPECT_TRUE(layer->mlp && !layer->blockSparseMoE && !layer->sharedMLP);
}

// Mamba keys are optional to the decoder and are missed only when a Mamba layer is built. Here all
// five are gone and the model still builds, while the refusals below drop just one from a record
// with Mamba layers.
TEST(GraniteMoeHybridLayers, AttentionOnlyNeedsNoMambaKeys) {
  auto model = std::dynamic_pointer_cast<GraniteMoeHybridModel>(
      create({{"layer_types", R"(["attention", "attention"])"},
              {"mamba_n_heads", ""},
              {"mamba_d_head", ""},
              {"mamba_d_state", ""},
              {"mamba_d_conv", ""},
              {"mamba_n_groups", ""}}));
  ASSERT_TRUE(model);
  EXPECT_EQ(model->kvHeads(), (std::vector<int>{1, 1}));
  // Tests for an empty optional: an index of 0 would still count as present.
  EXPECT_FALSE(model->model->firstMambaIndex);
}

TEST(GraniteMoeHybridLayers, Refusals) {
  const std::vector<std::pair<Edits, std::string>> cases = {
      {{{"layer_types", R"(["mamba", "linear"])"}}, "Unknown layer type: linear"},
      {{{"mamba_d_state", ""}},
       "GraniteMoeHybridMamba2Mixer requires Mamba parameters in the configuration"},
      {{{"mamba_n_groups", ""}},
       "GraniteMoeHybridMamba2Mixer requires Mamba parameters in the configuration"},
      {{{"num_experts_per_tok", ""}},
       "GraniteMoeHybridMoE requires MoE parameters in the configuration"},
      {{{"shared_intermediate_size", ""}},
       "GraniteMoeHybridSharedMLP requires shared_intermediate_size when MoE is enabled"},
  };
  for (const auto& [edits, message] : cases) {
    // Reaching the line after create means nothing was thrown, which is a failure. Another
    // exception type isn't caught here and fails the whole test.
    try {
      create(edits);
      ADD_FAILURE() << message << ": built";
    } catch (const ModelFactoryError& e) {
      EXPECT_NE(e.message().find(message), std::string::npos) << e.message();
    }
  }
}

// Several edits are wrong only against another key: 3 key/value heads against 2 attention heads, 5
// experts per token against 4 experts, 3 groups against 4 Mamba heads. Hidden size 14 over 2 heads
// gives the odd width 7, which rotation can't split into pairs. The rows with zero experts show
// that both MLP sizes are still checked when the layers are dense.
TEST(GraniteMoeHybridRecord, RequiredKeysAndLimits) {
  // key whose value is named by the refusal, and the edit that breaks it
  const std::vector<std::pair<std::string, Edits>> cases = {
      {"vocab_size", {{"vocab_size", "0"}}},
      {"num_key_value_heads", {{"num_key_value_heads", "3"}}},
      {"hidden_size", {{"hidden_size", "14"}}},  // a rotated head width of 7
      {"mamba_n_groups", {{"mamba_n_groups", "3"}}},
      {"mamba_d_conv", {{"mamba_d_conv", "0"}}},
      {"num_experts_per_tok", {{"num_experts_per_tok", "5"}}},
      {"shared_intermediate_size", {{"shared_intermediate_size", "0"}}},
      {"intermediate_size", {{"num_local_experts", "0"}, {"intermediate_size", "-1"}}},
      {"shared_intermediate_size", {{"num_local_experts", "0"}, {"shared_intermediate_size", "0"}}},
      {"layer_types", {{"layer_types", ""}}},
  };
  for (const auto& [key, edits] : cases) {
    try {
      decode(edits);
      ADD_FAILURE() << key << ": accepted";
    } catch (const DecodingError& e) {
      EXPECT_NE(e.message().find(key), std::string::npos) << key << ": " << e.message();
    }
  }
  // Without rotation an odd head width is fine.
  EXPECT_NO_THROW(decode({{"hidden_size", "14"}, {"position_embedding_type", R"("nope")"}}));
}

TEST(GraniteMoeHybridRecord, Defaults) {
  auto c = decode();
  // The baseline has no tie_word_embeddings key, so this is the decoder's default; it is also why
  // the model built below has no lmHead.
  EXPECT_TRUE(c.tieWordEmbeddings);
  EXPECT_EQ(c.positionEmbeddingType, "rope");
  // Absent, as null: no rotation, as transformers reads it.
  EXPECT_EQ(decode({{"position_embedding_type", ""}}).positionEmbeddingType, "nope");
  // Absent multipliers are transformers' 1.
  auto plain = decode({{"embedding_multiplier", ""},
                       {"attention_multiplier", ""},
                       {"logits_scaling", ""},
                       {"residual_multiplier", ""}});
  // 1 is neutral for all four, logits_scaling included, since that one divides. It is exact in
  // float, so plain equality holds.
  EXPECT_EQ(std::vector<float>({plain.embeddingMultiplier, plain.attentionMultiplier,
                                plain.logitsScaling, plain.residualMultiplier}),
            std::vector<float>(4, 1.0f));
  EXPECT_FALSE(c.mlpBias);
  GraniteMoeHybridModel model(c);
  EXPECT_FALSE(model.lmHead);
  const auto& layers = model.model->layers;
  // Layer 1 is the attention layer and layer 0 a Mamba one, so each cast or dereference here
  // depends on the baseline's layer order.
  EXPECT_FALSE(dynamic_cast<const NoPE*>(layers[1]->selfAttention->rope.get()));
  const auto& mixer = *layers[0]->mamba;
  EXPECT_FALSE(mixer.conv1d->bias);
  EXPECT_FALSE(mixer.inProj->bias);
  EXPECT_FALSE(mixer.outProj->bias);
  EXPECT_EQ(mixer.typeName(), "GraniteMoeHybridMamba2Mixer");
  // Two groups share B and C; the gated norm normalises each group's 16 of the 32 inner
  // channels, as the checkpoints' framework does
  // (tests/hub_folders/data/granitemoehybrid_layer_list).
  EXPECT_EQ(mixer.numGroups, 2);
  // The 32 channels equal 4 Mamba heads times width 8; 32 / 2 groups = 16.
  EXPECT_EQ(mixer.norm->groupSize, 16);

  // The opposite of each default. The single key mamba_proj_bias governs both the input and the
  // output projection.
  GraniteMoeHybridModel other(decode({{"tie_word_embeddings", "false"},
                                      {"position_embedding_type", R"("nope")"},
                                      {"mamba_conv_bias", "true"},
                                      {"mamba_proj_bias", "true"}}));
  EXPECT_TRUE(other.lmHead);
  EXPECT_TRUE(dynamic_cast<const NoPE*>(other.model->layers[1]->selfAttention->rope.get()));
  EXPECT_TRUE(other.model->layers[0]->mamba->conv1d->bias);
  EXPECT_TRUE(other.model->layers[0]->mamba->inProj->bias &&
              other.model->layers[0]->mamba->outProj->bias);
}

TEST(GraniteMoeHybridRecord, TimeStepLimits) {
  // The limits are the list's first and last entries, unsorted: [0.0, 50.0, 7.0] gives 0 and 7,
  // and [0.5] gives 0.5 twice. A missing key and an empty list both fall back to 0.001 and 100.
  const std::vector<std::pair<std::string, std::pair<float, float>>> cases = {
      {"", {0.001f, 100.0f}},
      {"[]", {0.001f, 100.0f}},
      {"[0.5]", {0.5f, 0.5f}},
      {"[0.0, 4.0]", {0.0f, 4.0f}},
      {"[0.0, 50.0, 7.0]", {0.0f, 7.0f}},
      {"[0.0, Infinity]", {0.0f, std::numeric_limits<float>::infinity()}},  // as Python writes it
  };
  for (const auto& [limit, expected] : cases) {
    // The limit is read from the built mixer, which shows that it gets past decoding; layer 0 has
    // to be a Mamba layer for this.
    GraniteMoeHybridModel model(decode({{"time_step_limit", limit}}));
    EXPECT_EQ(model.model->layers[0]->mamba->timeStepLimit, expected) << limit;
  }
}

}  // namespace
}  // namespace corlith
