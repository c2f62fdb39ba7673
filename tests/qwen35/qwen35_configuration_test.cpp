// Qwen35TextConfiguration and Qwen35Configuration: defaults, the two rotary forms, the head
// size, writing back, the nested and flat wrapper forms and the structural limits.
#include "models/hybrid/qwen35_configuration.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "runtime/loading/record_decoding.h"

namespace corlith {
namespace {

// Parses with the json5() options. Wrong types and broken limits surface as DecodingError, which
// the limit test relies on.
Qwen35TextConfiguration decodeText(const std::string& text) {
  return Qwen35TextConfiguration::decode(parseJSON(text, json5()));
}

// The key has to be present and numeric: at() throws for an absent key, and the result of
// asFloat() is dereferenced unchecked.
float number(const RoPEScalingConfig& map, const std::string& key) {
  return *map.at(key).asFloat();
}
// Same precondition as number(), for a string value.
std::string text(const RoPEScalingConfig& map, const std::string& key) {
  return *map.at(key).get<std::string>();
}

// Pins each default, because a configuration that omits a key silently gets these values.
TEST(Qwen35TextConfiguration, EmptyObjectGivesTheDefaults) {
  auto c = decodeText("{}");
  // The model type is optional at this level, unlike in the wrapper, where its absence is an
  // error.
  EXPECT_EQ(c.modelType, "");
  EXPECT_EQ(c.hiddenSize, 4096);
  EXPECT_EQ(c.hiddenLayers, 32);
  EXPECT_EQ(c.intermediateSize, 14336);
  EXPECT_EQ(c.attentionHeads, 32);
  EXPECT_EQ(c.kvHeads, 8);
  // These two belong together: the value heads must be a multiple of the key heads, here 64 = 4 *
  // 16.
  EXPECT_EQ(c.linearNumValueHeads, 64);
  EXPECT_EQ(c.linearNumKeyHeads, 16);
  EXPECT_EQ(c.linearKeyHeadDim, 192);
  EXPECT_EQ(c.linearValueHeadDim, 128);
  EXPECT_EQ(c.linearConvKernelDim, 4);
  EXPECT_FLOAT_EQ(c.rmsNormEps, 1e-6f);
  EXPECT_EQ(c.vocabularySize, 151936);
  EXPECT_FLOAT_EQ(c.ropeTheta, 10000.0f);
  EXPECT_FLOAT_EQ(c.partialRotaryFactor, 0.25f);
  EXPECT_EQ(c.maxPositionEmbeddings, 131072);
  EXPECT_FALSE(c.tieWordEmbeddings);
  EXPECT_FALSE(c.attentionBias);
  // Derived rather than fixed: 4096 / 32 = 128.
  EXPECT_EQ(c.headDim, 128);
  EXPECT_EQ(c.fullAttentionInterval, 4);
  EXPECT_EQ(c.mtpNumHiddenLayers, 0);
  EXPECT_FALSE(c.mtpUseDedicatedEmbeddings);
  EXPECT_EQ(c.numExperts, 0);
  EXPECT_EQ(c.numExpertsPerTok, 0);
  EXPECT_EQ(c.decoderSparseStep, 1);
  EXPECT_EQ(c.sharedExpertIntermediateSize, 0);
  EXPECT_EQ(c.moeIntermediateSize, 0);
  EXPECT_TRUE(c.normTopkProb);
  // Fatal, because the lines below dereference the optional.
  ASSERT_TRUE(c.ropeScaling);
  EXPECT_EQ(*c.ropeScaling, Qwen35TextConfiguration::defaultRopeScaling());
  EXPECT_EQ(text(*c.ropeScaling, "type"), "default");
  EXPECT_EQ(*c.ropeScaling->at("mrope_section").asInts(), (std::vector<int64_t>{11, 11, 10}));
  // The default map carries its own theta and fraction beside the flat fields. They agree here but
  // can drift apart once a flat key is given.
  EXPECT_FLOAT_EQ(number(*c.ropeScaling, "rope_theta"), 10000.0f);
  EXPECT_FLOAT_EQ(number(*c.ropeScaling, "partial_rotary_factor"), 0.25f);
  EXPECT_TRUE(c.isLinearLayer(0));
  // With an interval of 4, layer 3 is the first with full attention.
  EXPECT_FALSE(c.isLinearLayer(3));
}

// The input uses the nested rotary form on purpose, to show that writing turns it into the flat
// one.
TEST(Qwen35TextConfiguration, EncodingWritesTheTwentyNineKeysFlat) {
  auto c = decodeText(R"({"rope_parameters": {"rope_type": "default", "rope_theta": 10000000}})");
  auto json = c.encode();
  ASSERT_TRUE(json.isObject());
  EXPECT_EQ(json.asObject().size(), 29u);
  EXPECT_EQ(json["model_type"].asString(), "");
  EXPECT_EQ(json["head_dim"].asInt(), 128);
  // The map is written under "rope_scaling" instead. Were both forms written, the nested one would
  // take precedence on reading.
  EXPECT_FALSE(json.asObject().contains("rope_parameters"));
  // 10000000 is below 2^24, so it passes through a float exactly and can be compared as a double.
  EXPECT_DOUBLE_EQ(json["rope_theta"].asDouble(), 10000000.0);
  EXPECT_EQ(json["rope_scaling"]["type"].asString(), "default");
  // Read back, the flat form is the same record.
  auto again = Qwen35TextConfiguration::decode(json);
  // The "type" entry added while reading the nested form is written out too, so the maps are equal
  // entry by entry.
  EXPECT_EQ(again.ropeScaling, c.ropeScaling);
  EXPECT_FLOAT_EQ(again.ropeTheta, c.ropeTheta);
  EXPECT_EQ(again.headDim, c.headDim);
}

TEST(Qwen35TextConfiguration, RotarySettings) {
  // The nested form: theta and fraction from the map, "type" added beside "rope_type", the flat
  // keys beside it ignored (even of the wrong type).
  auto nested = decodeText(R"({"rope_theta": "not read", "partial_rotary_factor": 1.0,
      "rope_parameters": {"rope_type": "default", "rope_theta": 10000000, "partial_rotary_factor": 0.5,
                          "mrope_section": [11, 11, 10]}})");
  // Reading "rope_theta" at the top level would fail here, as it is a string. The fraction 0.5
  // likewise comes from the map and not from the flat 1.0.
  EXPECT_FLOAT_EQ(nested.ropeTheta, 10000000.0f);
  EXPECT_FLOAT_EQ(nested.partialRotaryFactor, 0.5f);
  EXPECT_EQ(text(*nested.ropeScaling, "type"), "default");
  // The original key is kept, so code that looks for either name finds it.
  EXPECT_EQ(text(*nested.ropeScaling, "rope_type"), "default");

  // A theta that is no number counts as absent.
  EXPECT_FLOAT_EQ(
      decodeText(R"({"rope_parameters": {"rope_type": "default", "rope_theta": "1e6"}})").ropeTheta,
      10000.0f);
  // An empty map stays empty.
  auto empty = decodeText(R"({"rope_parameters": {}})");
  // A map that is present but empty is not replaced by the default one, and no "type" is added to
  // it.
  EXPECT_TRUE(empty.ropeScaling && empty.ropeScaling->empty());
  // Theta and fraction still need values, so each falls back to its own default.
  EXPECT_FLOAT_EQ(empty.ropeTheta, 10000.0f);
  EXPECT_FLOAT_EQ(empty.partialRotaryFactor, 0.25f);

  // The flat form sets theta; the default map keeps its own.
  auto flat = decodeText(R"({"rope_theta": 5000000})");
  EXPECT_FLOAT_EQ(flat.ropeTheta, 5000000.0f);
  // The flat value is not copied into the default map. After this input ropeTheta is 5000000 while
  // the map still says 10000, so a reader has to choose the right one.
  EXPECT_FLOAT_EQ(number(*flat.ropeScaling, "rope_theta"), 10000.0f);
  auto scaled = decodeText(R"({"rope_scaling": {"type": "linear", "factor": 2.0}})");
  EXPECT_EQ(text(*scaled.ropeScaling, "type"), "linear");
  // A given map replaces the default as a whole; entries it lacks are not filled in.
  EXPECT_FALSE(scaled.ropeScaling->count("mrope_section"));
}

// In the first input 512 experts * 1024 * 4096 is 2^31 elements, one more than a signed 32-bit
// integer can hold, so a size check done in 32 bits would wrongly refuse it.
TEST(Qwen35TextConfiguration, HeadSizeAndExpertFlags) {
  // A published expert shape whose stack passes 2^31 elements.
  EXPECT_NO_THROW(decodeText(R"({"hidden_size": 4096, "num_experts": 512, "num_experts_per_tok": 10,
      "moe_intermediate_size": 1024, "shared_expert_intermediate_size": 1024})"));
  EXPECT_EQ(
      decodeText(R"({"head_dim": 256, "hidden_size": 2048, "num_attention_heads": 8})").headDim,
      256);
  // Without "head_dim" the size is 2048 / 8 = 256.
  EXPECT_EQ(decodeText(R"({"hidden_size": 2048, "num_attention_heads": 8})").headDim, 256);
  auto moe = decodeText(R"({"num_experts": 64, "num_experts_per_tok": 8, "decoder_sparse_step": 2,
      "moe_intermediate_size": 512, "shared_expert_intermediate_size": 512, "norm_topk_prob": false})");
  // Expert layers are switched on by a nonzero expert count; the default of 0 leaves them off.
  EXPECT_TRUE(moe.hasExperts());
  EXPECT_FALSE(moe.normTopkProb);
  EXPECT_EQ(moe.decoderSparseStep, 2);
  EXPECT_EQ(moe.encode()["decoder_sparse_step"].asInt(), 2);
}

TEST(Qwen35TextConfiguration, WrongTypesAndStructuralLimitsFailNamingTheKey) {
  // Several rows break a limit against a default. Three key heads do not divide the default 64
  // value heads, two layers are fewer than the default interval of 4, and experts without
  // "moe_intermediate_size" get its default of 0.
  struct Case {
    const char* json;
    // The key the message has to name. It can differ from the one the input sets:
    // "linear_num_key_heads": 3 is reported under "linear_num_value_heads".
    const char* key;
  } cases[] = {
      {R"({"hidden_size": "64"})", "hidden_size"},
      {R"({"rope_parameters": 3})", "rope_parameters"},
      {R"({"num_attention_heads": 0})", "num_attention_heads"},
      {R"({"linear_num_key_heads": 3})", "linear_num_value_heads"},
      {R"({"linear_conv_kernel_dim": 1})", "linear_conv_kernel_dim"},
      {R"({"full_attention_interval": 0})", "full_attention_interval"},
      {R"({"num_hidden_layers": 2})", "full_attention_interval"},
      {R"({"vocab_size": 0})", "vocab_size"},
      {R"({"num_experts": 4, "num_experts_per_tok": 5, "moe_intermediate_size": 8,
           "shared_expert_intermediate_size": 8})",
       "num_experts_per_tok"},
      {R"({"num_experts": 4, "num_experts_per_tok": 2, "shared_expert_intermediate_size": 8})",
       "moe_intermediate_size"},
      {R"({"hidden_size": 100000, "num_attention_heads": 1, "num_key_value_heads": 1, "head_dim": 8,
           "vocab_size": 256, "intermediate_size": 16})",
       "hidden_size"},
  };
  for (const auto& c : cases) {
    // Adds the input to any failure below, including one raised in the catch block.
    SCOPED_TRACE(c.json);
    try {
      decodeText(c.json);
      // Reached only when decoding accepted the input. Exceptions of other types are not caught
      // and fail the test as well.
      ADD_FAILURE() << "decoded";
    } catch (const DecodingError& e) {
      EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
    }
  }
}

TEST(Qwen35Configuration, NestedAndFlatFormsGiveTheSameTextSettings) {
  // Shared by both forms so they cannot differ by accident. "head_dim" is 32 although 64 / 4 is
  // 16, so the comparison covers an explicit value and not a derived one.
  const std::string settings =
      R"("hidden_size": 64, "num_hidden_layers": 4, "num_attention_heads": 4,
      "num_key_value_heads": 2, "head_dim": 32, "full_attention_interval": 2, "vocab_size": 256)";
  auto nested = Qwen35Configuration::decode(
      parseJSON(R"({"model_type": "qwen3_5", "text_config": {"model_type": "qwen3_5_text", )" +
                    settings + "}}",
                json5()));
  auto flat = Qwen35Configuration::decode(
      parseJSON(R"({"model_type": "qwen3_5", )" + settings + "}", json5()));
  EXPECT_EQ(nested.modelType, "qwen3_5");
  EXPECT_EQ(nested.textConfig.modelType, "qwen3_5_text");
  // In the flat form one object serves both levels, so the text settings take the wrapper's model
  // type.
  EXPECT_EQ(flat.textConfig.modelType, "qwen3_5");
  EXPECT_EQ(nested.textConfig.hiddenSize, 64);
  EXPECT_EQ(flat.textConfig.hiddenSize, 64);
  EXPECT_EQ(nested.textConfig.headDim, flat.textConfig.headDim);
  EXPECT_EQ(nested.textConfig.fullAttentionInterval, flat.textConfig.fullAttentionInterval);
  // Written back nested, whichever form was read.
  auto json = flat.encode();
  // encode() gives the nested layout even though `flat` was read from the flat one, so the form of
  // the input is not preserved.
  EXPECT_EQ(json["model_type"].asString(), "qwen3_5");
  EXPECT_EQ(json["text_config"]["hidden_size"].asInt(), 64);

  // The wrapper requires "model_type"; an empty "text_config" by itself would be fine, as all its
  // keys have defaults.
  EXPECT_THROW(Qwen35Configuration::decode(parseJSON(R"({"text_config": {}})", json5())),
               DecodingError);
  try {
    Qwen35Configuration::decode(
        parseJSON(R"({"model_type": "qwen3_5", "text_config": {"vocab_size": "x"}})", json5()));
    ADD_FAILURE() << "decoded";
  } catch (const DecodingError& e) {
    // The path includes the enclosing key, so the error points at the nested object and not at a
    // top-level "vocab_size".
    EXPECT_EQ(e.codingPath(), "text_config.vocab_size");
  }
}

}  // namespace
}  // namespace corlith
