// Decoding and encoding of the Gemma 4 configurations, the wrapper's vocabulary rule, and the
// refusals at model creation.
#include <gtest/gtest.h>

#include "models/gemma/gemma4_text.h"
#include "models/model_type_table.h"
#include "platform/json/json.h"
#include "runtime/loading/configuration_layout.h"
#include "runtime/loading/model_factory_error.h"

namespace corlith {
namespace {

// Parses a JSON literal and decodes it without building a model, so the tests that use it see the
// decoding rules alone: defaults, derived values and DecodingError. Refusals at model creation go
// through refusal() instead.
Gemma4TextConfiguration text(const std::string& json) {
  return Gemma4TextConfiguration::decode(parseJSON(json));
}

// Returns the indices of the full-attention layers in ascending order, so a long derived list can
// be compared by where the pattern lands. Other strings are skipped without being checked, so the
// list's length has to be tested separately.
std::vector<int> fullLayers(const Gemma4TextConfiguration& c) {
  std::vector<int> out;
  for (size_t i = 0; i < c.layerTypes.size(); ++i)
    if (c.layerTypes[i] == "full_attention") out.push_back(static_cast<int>(i));
  return out;
}

TEST(Gemma4Configuration, EmptyObjectTakesDefaultsAndDerivesLayerTypes) {
  auto c = text("{}");
  EXPECT_EQ(c.modelType, "gemma4_text");
  EXPECT_EQ(c.hiddenSize, 1536);
  EXPECT_EQ(c.numKvSharedLayers, 20);
  EXPECT_EQ(c.vocabularySize, 262144);
  EXPECT_TRUE(c.tieWordEmbeddings);
  EXPECT_TRUE(c.useDoubleWideMlp);
  EXPECT_FALSE(c.attentionKeqV);
  // The expert count is optional, so this tests that it is absent, not that it is zero.
  EXPECT_FALSE(c.numExperts);
  ASSERT_EQ(c.layerTypes.size(), 35u);
  // With the default pattern of 5, layer i is full when i + 1 is a multiple of 5. Over 35 layers
  // that gives 4, 9 and so on up to 34, the last layer.
  EXPECT_EQ(fullLayers(c), (std::vector<int>{4, 9, 14, 19, 24, 29, 34}));
  EXPECT_EQ(c.slidingRopeTheta, 10000.0f);
  EXPECT_EQ(c.fullRopeTheta, 1000000.0f);
  EXPECT_EQ(c.fullPartialRotaryFactor, 1.0f);
}

TEST(Gemma4Configuration, LayerTypesFromThePattern) {
  const std::string s = "sliding_attention", f = "full_attention";
  // Each group of 3 ends in a full layer, so layers 2 and 5 are full. Layer 6 opens a group that
  // is never completed and stays sliding.
  EXPECT_EQ(text(R"({"sliding_window_pattern": 3, "num_hidden_layers": 7})").layerTypes,
            (std::vector<std::string>{s, s, f, s, s, f, s}));
  // With a pattern of 1 each layer closes its own group, so no sliding layer is left.
  EXPECT_EQ(text(R"({"sliding_window_pattern": 1, "num_hidden_layers": 4})").layerTypes,
            (std::vector<std::string>(4, f)));
  // Zero layers decode to an empty list and do not raise an error.
  EXPECT_TRUE(text(R"({"num_hidden_layers": 0})").layerTypes.empty());
  // An explicit list is kept as written, off the pattern and null keys counting as absent.
  auto explicitList = text(R"({"num_hidden_layers": 2, "sliding_window_pattern": null,
                               "layer_types": ["full_attention", "sliding_attention"]})");
  // The default pattern would make both of these layers sliding, so a full layer at index 0 shows
  // that the explicit list won.
  EXPECT_EQ(explicitList.layerTypes, (std::vector<std::string>{f, s}));
  EXPECT_EQ(explicitList.slidingWindowPattern, 5);
}

TEST(Gemma4Configuration, EncodingWritesTheDerivedListAndRoundTrips) {
  // num_experts is set while top_k_experts and num_global_key_value_heads are left out, so one
  // encoding covers both present and absent optional values.
  auto c = text(R"({"sliding_window_pattern": 3, "num_hidden_layers": 7, "num_experts": 4,
                    "rope_parameters": {"full_attention": {"rope_theta": 500000,
                                                           "rope_type": "proportional"}}})");
  auto json = c.encode();
  const auto& object = json.asObject();
  // A fatal assertion, because the next line dereferences the pointer and a missing key would
  // crash the test.
  ASSERT_NE(object.find("layer_types"), nullptr);
  EXPECT_EQ(object.find("layer_types")->size(), 7u);
  EXPECT_EQ(object.find("num_experts")->asInt(), 4);
  // Absent optional integers are left out of the object, unlike an absent final logit cap, which
  // is written as null.
  EXPECT_EQ(object.find("top_k_experts"), nullptr);
  EXPECT_EQ(object.find("num_global_key_value_heads"), nullptr);
  EXPECT_NE(object.find("rope_parameters"), nullptr);
  // The derived theta is not written as a key of its own. It is worked out again from
  // rope_parameters on decoding, so the round trip below depends on that object being kept.
  EXPECT_EQ(object.find("full_rope_theta"), nullptr);
  EXPECT_EQ(object.entries().size(), 25u);  // 28 keys less the three absent optional ints
  EXPECT_EQ(object.entries().front().first, "model_type");
  EXPECT_EQ(Gemma4TextConfiguration::decode(json), c);
  // Two fewer than the 25 above, since neither num_experts nor rope_parameters is stated here.
  EXPECT_EQ(text("{}").encode().asObject().entries().size(), 23u);
}

TEST(Gemma4Configuration, RopeParametersSetTheDerivedValues) {
  auto full = text(R"({"rope_parameters": {"full_attention":
                        {"rope_theta": 500000, "partial_rotary_factor": 0.25}}})");
  EXPECT_EQ(full.fullRopeTheta, 500000.0f);
  EXPECT_EQ(full.fullPartialRotaryFactor, 0.25f);
  // Each layer kind reads its own entry, so settings for the full layers leave the sliding theta
  // at its default.
  EXPECT_EQ(full.slidingRopeTheta, 10000.0f);
  // Values inside rope_parameters are read leniently: a string theta falls back to the default,
  // whereas a string for hidden_size fails decoding.
  auto sliding = text(R"({"rope_parameters": {"sliding_attention": {"rope_theta": 20000.5,
                                                                     "rope_type": "default"},
                                              "full_attention": {"rope_theta": "big"}}})");
  // 20000.5 is exactly representable as a float, so exact equality is sound here.
  EXPECT_EQ(sliding.slidingRopeTheta, 20000.5f);
  EXPECT_EQ(sliding.fullRopeTheta, 1000000.0f);  // a string keeps the default
  EXPECT_EQ(sliding.fullPartialRotaryFactor, 1.0f);
  EXPECT_EQ(text(R"({"rope_parameters": {}})").fullRopeTheta, 1000000.0f);
}

// A file stating no rotary settings rotates as the text configuration's defaults say (a quarter
// of the full layers' head, "proportional"), whether its text keys are nested or flat; the
// wrapper's own level gets none.
TEST(Gemma4Configuration, FlatFileTakesTheNestedRotaryDefaults) {
  // Neither these shared keys nor the cases mention rotary settings, so the values checked below
  // can only come from defaults.
  const std::string keys = R"("hidden_size": 64, "num_hidden_layers": 2)";
  struct Case {
    std::string config;
    const char* layout;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"model_type": "gemma4", )" + keys + "}", "flat"},
           {R"({"model_type": "gemma4_unified", )" + keys + "}", "flat unified"},
           {R"({"model_type": "gemma4", "text_config": {"model_type": "gemma4_text", )" + keys +
                "}}",
            "nested"},
           {R"({"model_type": "gemma4", "text_config": {)" + keys + "}}", "nested, untyped"},
       }) {
    // Decoding an empty text object directly gives a partial rotary factor of 1.0, as the defaults
    // test shows. The quarter expected here therefore relies on the configuration being normalised
    // before it is decoded.
    auto normalized = normalizedConfiguration(parseJSON(c.config));
    // This local hides the text() helper for the rest of the loop body.
    auto text = Gemma4Configuration::decode(normalized).textConfig;
    EXPECT_EQ(text.fullPartialRotaryFactor, 0.25f) << c.layout;
    EXPECT_EQ(text.fullRopeTheta, 1000000.0f) << c.layout;
    EXPECT_EQ(text.slidingRopeTheta, 10000.0f) << c.layout;
    // Without a text_config the top level is itself the text record and may hold rotary settings,
    // so the check applies to the nested form only.
    if (normalized.asObject().contains("text_config")) {
      EXPECT_FALSE(normalized.asObject().contains("rope_parameters")) << c.layout;
    }
  }
}

TEST(Gemma4Configuration, WrongTypesFailDecoding) {
  // A value of the wrong type is an error and is not replaced by the default, while a null key
  // counts as absent.
  EXPECT_THROW(text(R"({"hidden_size": "wide"})"), DecodingError);
  EXPECT_THROW(text(R"({"layer_types": "sliding_attention"})"), DecodingError);
  EXPECT_THROW(Gemma4Configuration::decode(parseJSON(R"({"text_config": 3})")), DecodingError);
}

TEST(Gemma4Configuration, WrapperVocabularyReplacesTheNestedOneOnlyWhenGiven) {
  auto nested = Gemma4Configuration::decode(parseJSON(R"({"text_config": {"vocab_size": 1000}})"));
  EXPECT_EQ(nested.modelType, "gemma4");
  // The wrapper's own field still reports the default. Decoding must tell a stated size from this
  // default, or 262144 would overwrite the nested 1000.
  EXPECT_EQ(nested.vocabSize, 262144);
  EXPECT_EQ(nested.textConfig.vocabularySize, 1000);  // the checkpoint's embedding has 1000 rows
  auto both = Gemma4Configuration::decode(
      parseJSON(R"({"vocab_size": 1000, "text_config": {"vocab_size": 5}})"));
  EXPECT_EQ(both.vocabSize, 1000);
  EXPECT_EQ(both.textConfig.vocabularySize, 1000);
  auto top = Gemma4Configuration::decode(parseJSON(R"({"vocab_size": 1000, "text_config": {}})"));
  EXPECT_EQ(top.textConfig.vocabularySize, 1000);

  auto flat = Gemma4Configuration::decode(
      parseJSON(R"({"model_type": "gemma4", "vocab_size": 300, "hidden_size": 64})"));
  // With no text_config the same object is read as wrapper and as text record, so the text record
  // takes the wrapper's type, not the "gemma4_text" default.
  EXPECT_EQ(flat.textConfig.modelType, "gemma4");
  EXPECT_EQ(flat.textConfig.hiddenSize, 64);
  EXPECT_EQ(flat.textConfig.vocabularySize, 300);
  // Flat and nested layouts build the same text record, the vocabulary rule aside.
  auto nestedSame = Gemma4Configuration::decode(parseJSON(
      R"({"model_type": "gemma4", "vocab_size": 300,
          "text_config": {"model_type": "gemma4", "hidden_size": 64}})"));
  EXPECT_EQ(nestedSame.textConfig, flat.textConfig);
  auto encoded = flat.encode();
  // A flat input is written back with three top-level entries, far fewer than the 23 of a default
  // text record, and this shorter form must still decode to an equal configuration.
  EXPECT_EQ(encoded.asObject().entries().size(), 3u);
  EXPECT_EQ(Gemma4Configuration::decode(encoded), flat);
}

// A small buildable text configuration with `extra` keys merged in.
std::string small(const std::string& extra) {
  // Four layers with pattern 2 derive sliding, full, sliding, full. With two layers shared, layers
  // 0 and 1 are the sources and offer one of each kind, so both shared layers find a match.
  std::string base = R"("model_type": "gemma4_text", "hidden_size": 16, "num_hidden_layers": 4,
    "intermediate_size": 16, "num_attention_heads": 2, "head_dim": 8, "global_head_dim": 8,
    "vocab_size": 32, "vocab_size_per_layer_input": 32, "hidden_size_per_layer_input": 4,
    "num_kv_shared_layers": 2, "sliding_window_pattern": 2)";
  // `extra` comes after the base keys, so an override such as num_kv_shared_layers appears twice
  // in the text. The refusal cases rely on the later value taking effect.
  return "{" + base + (extra.empty() ? "" : ", " + extra) + "}";
}

// Returns the refusal's message, or an empty string when the model is built. The "decoding: "
// prefix keeps the two error types apart, and an exception of another type escapes and fails the
// calling test.
std::string refusal(const std::string& json) {
  try {
    LLMTypeRegistry::shared()->createModel(json, "gemma4_text");
  } catch (const ModelFactoryError& e) {
    return e.what();
  } catch (const DecodingError& e) {
    return "decoding: " + e.message();
  }
  return "";
}

TEST(Gemma4Configuration, UnbuildableConfigurationsAreRefusedWithTheirTexts) {
  struct Case {
    std::string extra, text;
  };
  // Cases change only what their rule needs. The chunked_attention list also sets sharing to 0,
  // because with two shared layers the full layer 3 would have no source among layers 0 and 1. In
  // the later KV-shared case those two are both sliding, so layer 2 finds a source and layer 3
  // does not. The last two cases, 3 key-value heads for 2 attention heads and the top 3 of 2
  // experts, are reported as decoding errors.
  const Case cases[] = {
      {R"("rms_norm_eps": 1e-5)", "Gemma4 requires rms_norm_eps 1e-6"},
      {R"("enable_moe_block": true, "num_experts": 4, "moe_intermediate_size": 8)",
       "Gemma4 MoE router requires numExperts and topKExperts in config"},
      {R"("enable_moe_block": true, "top_k_experts": 1, "moe_intermediate_size": 8)",
       "Gemma4 MoE router requires numExperts and topKExperts in config"},
      {R"("enable_moe_block": true, "num_experts": 4, "top_k_experts": 1)",
       "Gemma4 MoE experts require numExperts and moeIntermediateSize in config"},
      {R"("layer_types": ["sliding_attention", "full_attention", "sliding_attention"])",
       "Gemma4 layer_types has 3 entries for 4 layers"},
      {R"("layer_types": ["sliding_attention", "chunked_attention", "sliding_attention",
                          "full_attention"], "num_kv_shared_layers": 0)",
       "Gemma4 layer 1 has layer type 'chunked_attention'; expected sliding_attention or "
       "full_attention"},
      {R"("num_kv_shared_layers": 5)", "Gemma4 num_kv_shared_layers must be between 0 and"},
      {R"("num_kv_shared_layers": -1)", "Gemma4 num_kv_shared_layers must be between 0 and"},
      {R"("sliding_window_pattern": 0)", "Gemma4 sliding_window_pattern must be at least 1"},
      {R"("layer_types": ["sliding_attention", "sliding_attention", "sliding_attention",
                          "full_attention"])",
       "Gemma4 KV-shared layer 3 has layer type 'full_attention', which no layer below 2 has"},
      {R"("hidden_activation": "silu")", "Unsupported hidden_activation: silu"},
      {R"("use_bidirectional_attention": "all")",
       "Gemma4 use_bidirectional_attention 'all' is not supported"},
      {R"("rope_theta": 50000.0)", "Gemma4 rope_theta is not read"},
      {R"("rope_scaling": {"rope_type": "linear", "factor": 2.0})",
       "Gemma4 rope_scaling is not read"},
      {R"("num_key_value_heads": 3)", "decoding: "},
      {R"("enable_moe_block": true, "num_experts": 2, "top_k_experts": 3,
          "moe_intermediate_size": 8)",
       "decoding: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    auto message = refusal(small(c.extra));
    // A substring match, so an expected text may stop before the variable end of a message, as the
    // num_kv_shared_layers ones do.
    EXPECT_TRUE(message.find(c.text) != std::string::npos) << message;
  }
  // The unmodified base must build, otherwise the refusals above could stem from it and not from
  // the added keys.
  EXPECT_EQ(refusal(small("")), "");
  // The GELUs the reference names, and image tokens opened to each other (causal for text).
  for (const char* accepted :
       {R"("hidden_activation": "gelu")", R"("hidden_activation": "gelu_pytorch_tanh")",
        R"("hidden_activation": null)", R"("use_bidirectional_attention": "vision")",
        R"("use_bidirectional_attention": null)"})
    EXPECT_EQ(refusal(small(accepted)), "") << accepted;
  // Every layer shared: no layer has a source, so nothing is refused and none shares.
  EXPECT_EQ(refusal(small(R"("num_kv_shared_layers": 4)")), "");
}

TEST(Gemma4Configuration, AbsentOrNullCapTurnsCappingOff) {
  EXPECT_FALSE(text("{}").finalLogitSoftcapping);
  EXPECT_EQ(text(R"({"final_logit_softcapping": 12.5})").finalLogitSoftcapping, 12.5f);
  auto uncapped = text(R"({"final_logit_softcapping": null})");
  EXPECT_FALSE(uncapped.finalLogitSoftcapping);
  // Written back as null, which reads back as no cap.
  auto json = uncapped.encode();
  ASSERT_NE(json.asObject().find("final_logit_softcapping"), nullptr);
  EXPECT_TRUE(json.asObject().find("final_logit_softcapping")->isNull());
  EXPECT_EQ(Gemma4TextConfiguration::decode(json), uncapped);
}

TEST(Gemma4Configuration, UnifiedModelsHaveNoPerLayerInputsNorExperts) {
  // Both values are the opposite of what a unified model ends up with, so the zero and false below
  // show that the type overrides stated keys.
  const std::string stated = R"("hidden_size_per_layer_input": 8, "enable_moe_block": true)";
  auto unifiedText = text("{\"model_type\": \"gemma4_unified_text\", " + stated + "}");
  EXPECT_EQ(unifiedText.hiddenSizePerLayerInput, 0);
  EXPECT_FALSE(unifiedText.enableMoEBlock);
  EXPECT_EQ(Gemma4TextConfiguration::decode(unifiedText.encode()), unifiedText);
  // The wrapper's type decides for a nested text configuration without one; a flat unified
  // file is read the same way.
  auto nested = Gemma4Configuration::decode(
      parseJSON("{\"model_type\": \"gemma4_unified\", \"text_config\": {" + stated + "}}"));
  EXPECT_EQ(nested.textConfig.hiddenSizePerLayerInput, 0);
  EXPECT_FALSE(nested.textConfig.enableMoEBlock);
  auto flat = Gemma4Configuration::decode(
      parseJSON("{\"model_type\": \"gemma4_unified\", " + stated + "}"));
  EXPECT_EQ(flat.textConfig.hiddenSizePerLayerInput, 0);
  // The other Gemma 4 types keep what the file says.
  auto plain = Gemma4Configuration::decode(
      parseJSON("{\"model_type\": \"gemma4\", \"text_config\": {" + stated + "}}"));
  EXPECT_EQ(plain.textConfig.hiddenSizePerLayerInput, 8);
  EXPECT_TRUE(plain.textConfig.enableMoEBlock);

  // So the unified text model has no per-layer modules and expects no such weights.
  auto json = small(R"("final_logit_softcapping": null)");
  // Swaps the first occurrence of the 11-character type name, which is the model_type value
  // because small() writes that key first. The base still states a per-layer input size of 4, so
  // it is the type that removes the modules.
  json.replace(json.find("gemma4_text"), 11, "gemma4_unified_text");
  auto model = std::dynamic_pointer_cast<Gemma4TextModel>(
      LLMTypeRegistry::shared()->createModel(json, "gemma4_unified_text"));
  ASSERT_TRUE(model);
  EXPECT_FALSE(model->model->embedTokensPerLayer);
  EXPECT_FALSE(model->model->perLayerModelProjection);
  for (const auto& [key, value] : model->parameterMap())
    EXPECT_EQ(key.find("per_layer"), std::string::npos) << key;
}

TEST(Gemma4Configuration, TypeTableRowsBuildTheirClasses) {
  auto registry = LLMTypeRegistry::shared();
  auto wrapped = "{\"model_type\": \"gemma4\", \"text_config\": " + small("") + "}";
  EXPECT_NE(dynamic_cast<Gemma4Model*>(registry->createModel(wrapped, "gemma4").get()), nullptr);
  // The JSON still says "gemma4" here: the name passed to the registry is what selects the row,
  // and both names lead to the same class.
  EXPECT_NE(dynamic_cast<Gemma4Model*>(registry->createModel(wrapped, "gemma4_unified").get()),
            nullptr);
  EXPECT_NE(dynamic_cast<Gemma4TextModel*>(registry->createModel(small(""), "gemma4_text").get()),
            nullptr);
  // The wrapper refuses through its text configuration, prefixed keys included.
  auto bad =
      "{\"model_type\": \"gemma4\", \"text_config\": " + small(R"("num_key_value_heads": 3)") + "}";
  // A plain try block is used because the message has to be inspected as well as the type.
  // ADD_FAILURE covers the path where nothing is thrown. The 3 key-value heads do not fit the
  // base's 2 attention heads, and the prefix in the message tells the reader at which level the
  // bad key sits.
  try {
    registry->createModel(bad, "gemma4");
    ADD_FAILURE() << "not refused";
  } catch (const DecodingError& e) {
    EXPECT_NE(e.message().find("text_config.num_key_value_heads"), std::string::npos)
        << e.message();
  }
}

}  // namespace
}  // namespace corlith
