// Decoding and encoding the Gemma 3n text configuration, the structural limits refused when a
// model is created, and the layer-type refusals of the model and its caches.
#include <gtest/gtest.h>

#include "gemma3n_test_configuration.h"
#include "models/gemma/gemma3n_text.h"
#include "models/model_type_table.h"
#include "runtime/loading/model_factory_error.h"

namespace corlith {
namespace {

using gemma3n_test::decoded;
using gemma3n_test::layerTypes;
using gemma3n_test::tinyText;

TEST(Gemma3nConfiguration, NestedTextConfigIsReadWholeAndEncodedFlat) {
  auto text = tinyText();
  text.set("intermediate_size", JSONArray{JSONValue(int64_t{48})});
  text.set("rope_scaling", parseJSON(R"({"rope_type": "default"})"));
  JSONObject outer;
  outer.set("model_type", std::string("gemma3n"));
  outer.set("hidden_size", int64_t{999});  // ignored: "text_config" holds everything
  outer.set("text_config", text);
  auto c = Gemma3nTextConfiguration::decode(JSONValue(outer));
  EXPECT_EQ(c.modelType, "gemma3n_text");
  EXPECT_EQ(c.hiddenSize, 32);
  EXPECT_EQ(c.intermediateSize[3], 48);  // one entry answers every layer
  EXPECT_EQ(c.keyPrefix, "text_config.");
  EXPECT_FALSE(c.activationSparsityPattern);
  EXPECT_FALSE(c.queryPreAttnScalar);

  auto encoded = c.encode();
  EXPECT_FALSE(encoded.asObject().contains("text_config"));
  // 21 required keys, then the optional ones that are set: layer types, clip, rope scaling.
  EXPECT_EQ(encoded.asObject().size(), 24u);
  EXPECT_TRUE(encoded.asObject().contains("rope_scaling"));
  EXPECT_FALSE(encoded.asObject().contains("sliding_window_pattern"));
  auto again = Gemma3nTextConfiguration::decode(encoded);
  EXPECT_EQ(again.keyPrefix, "");
  EXPECT_EQ(again, c);
  again.laurelRank = 5;
  EXPECT_NE(again, c);
}

// Without layer types (absent, as an older writer leaves them, or null) every fifth layer is
// full and the others slide.
TEST(Gemma3nConfiguration, LayerTypesAbsentOrNullMakeEveryFifthLayerFull) {
  const std::string S = "sliding_attention", F = "full_attention";
  for (bool null : {false, true}) {
    auto text = tinyText();
    text.set("num_hidden_layers", int64_t{7});
    text.set("activation_sparsity_pattern", JSONValue());
    if (null)
      text.set("layer_types", JSONValue());
    else
      text.erase("layer_types");
    auto c = decoded(text);
    EXPECT_EQ(c.resolvedLayerTypes(), (std::vector<std::string>{S, S, S, S, F, S, S})) << null;
    EXPECT_EQ(decoded(c.encode().asObject()), c);
  }
  for (const char* key : {"max_position_embeddings", "altup_correct_scale", "laurel_rank"}) {
    auto missing = tinyText();
    missing.erase(key);
    EXPECT_THROW(decoded(missing), DecodingError) << key;
  }
  auto wrong = tinyText();
  wrong.set("intermediate_size", std::string("wide"));
  EXPECT_THROW(decoded(wrong), DecodingError);
}

// Created through the type table, as the factory does: every refusal is a thrown error.
std::shared_ptr<LanguageModel> create(const JSONObject& text) {
  return textModelTypeTable().at("gemma3n")(writeJSON(JSONValue(text)));
}

TEST(Gemma3nConfiguration, StructuralLimitsAreRefusedAtCreationNamingTheKey) {
  struct Case {
    const char* key;
    JSONValue value;
  };
  std::vector<Case> cases = {
      {"layer_types", layerTypes({"sliding_attention", "full_attention"})},
      {"activation_sparsity_pattern", JSONArray{JSONValue(0.5), JSONValue(0.0)}},
      {"intermediate_size", JSONArray{JSONValue(int64_t{48}), JSONValue(int64_t{48})}},
      {"intermediate_size", JSONArray{}},
      {"intermediate_size", int64_t{0}},
      {"num_kv_shared_layers", int64_t{-1}},
      {"num_kv_shared_layers", int64_t{5}},
      {"altup_num_inputs", int64_t{0}},
      {"altup_active_idx", int64_t{2}},
      {"altup_active_idx", int64_t{-1}},
      {"num_key_value_heads", int64_t{0}},
      {"hidden_size_per_layer_input", int64_t{0}},
      {"vocab_size_per_layer_input", int64_t{3000000000}},
      {"tie_word_embeddings", false},  // the head is always the embedding
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + writeJSON(c.value));
    auto text = tinyText();
    text.set(c.key, c.value);
    try {
      create(text);
      ADD_FAILURE() << "accepted";
    } catch (const DecodingError& e) {
      EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
    }
  }
  EXPECT_NO_THROW(create(tinyText()));
}

std::string refusal(const std::function<void()>& body) {
  try {
    body();
  } catch (const ModelFactoryError& e) {
    return e.what();
  }
  return "accepted";
}

TEST(Gemma3nConfiguration, LayerTypeRefusalsOfTheModelAndItsCaches) {
  // One kind alone builds (four layers without a list all slide: the first full one would be
  // the fifth), but a shared layer needs a layer of its kind below the shared ones.
  auto text = tinyText();
  text.set("num_kv_shared_layers", int64_t{2});
  for (const auto& types :
       {layerTypes({"full_attention", "full_attention", "full_attention", "full_attention"}),
        JSONValue()}) {
    text.set("layer_types", types);
    EXPECT_EQ(create(text)->newCache(nullptr).size(), 2u) << writeJSON(types);
  }
  text.set("layer_types", layerTypes({"sliding_attention", "sliding_attention", "sliding_attention",
                                      "full_attention"}));
  EXPECT_NE(
      refusal([&] {
        create(text);
      }).find("KV-shared layer 3 has layer type 'full_attention', which no layer below 2 has"),
      std::string::npos);

  // A shared slot must be one of the two kinds a cache can be borrowed from.
  text.set("layer_types", layerTypes({"sliding_attention", "full_attention", "sliding_attention",
                                      "global_attention"}));
  text.set("num_kv_shared_layers", int64_t{1});
  EXPECT_NE(refusal([&] { create(text); }).find("Unknown layer type: global_attention"),
            std::string::npos);

  // A non-shared slot of an unknown kind builds, but gets no cache.
  text.set("layer_types", layerTypes({"sliding_attention", "full_attention", "chunked_attention",
                                      "sliding_attention"}));
  text.set("num_kv_shared_layers", int64_t{0});
  auto model = create(text);
  EXPECT_NE(refusal([&] {
              model->newCache(nullptr);
            }).find("Unknown layer type: chunked_attention for layer 2"),
            std::string::npos);
}

}  // namespace
}  // namespace corlith
