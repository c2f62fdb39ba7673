/*
 * Decodes small model configurations and checks the fields that come out: the model type, the
 * global and per-layer quantization, and the end-of-sequence ids. Most tests go through one helper
 * that parses with the JSON5 options and decodes, while a second helper turns an expected decoding
 * error into a value whose case name and key path can be compared. Several tests also encode the
 * result again, which shows which keys survive a round trip and which are dropped.
 */
#include "runtime/loading/base_configuration.h"

#include <gtest/gtest.h>

namespace corlith::base_configuration_test {
using Q = BaseConfiguration::Quantization;

namespace {
BaseConfiguration read(const char* text) {
  return BaseConfiguration::decode(parseJSON(text, json5()));
}

// Hands back the error so that callers can compare its parts. If the read succeeds, it records a
// failure and returns a placeholder error, which lets a loop over cases carry on to the next one.
DecodingError readFailure(const char* text) {
  try {
    read(text);
  } catch (const DecodingError& e) {
    return e;
  }
  ADD_FAILURE() << "read succeeded: " << text;
  return DecodingError::dataCorrupted("", "");
}
}  // namespace

TEST(BaseConfiguration, PlainModelTypeOnly) {
  BaseConfiguration c = read(R"({"model_type": "llama", "hidden_size": 4096})");
  EXPECT_EQ(c.modelType, "llama");
  EXPECT_FALSE(c.quantization());
  EXPECT_FALSE(c.perLayerQuantization());
  EXPECT_TRUE(c.effectiveEOSTokenIds().empty());
  // An explicit null counts as an absent key. The missing hidden_size makes no difference to
  // equality, because that key is not kept, as the encoded text below shows.
  EXPECT_EQ(read(R"({"model_type": "llama", "quantization": null})"), c);
  EXPECT_EQ(writeJSON(c.encode()), R"({"model_type":"llama"})");
}

TEST(BaseConfiguration, GlobalQuantization) {
  BaseConfiguration c =
      read(R"({"model_type": "qwen3", "quantization": {"group_size": 64, "bits": 4}})");
  ASSERT_TRUE(c.quantization());
  EXPECT_EQ(*c.quantization(), Q(64, 4));
  // The stored mode stays empty when the file names none, and mode() supplies "affine" on reading.
  // Equality looks at the stored value, so a spelled-out "affine" differs from an absent one even
  // though both mean the same mode.
  EXPECT_FALSE(c.quantization()->storedMode);
  EXPECT_EQ(c.quantization()->mode(), "affine");
  EXPECT_NE(Q(64, 4), Q(64, 4, "affine"));
  EXPECT_TRUE(c.perLayerQuantization()->perLayerQuantization.empty());
  EXPECT_EQ(c.perLayerQuantization()->quantizationFor("model.layers.0.mlp.up_proj"), Q(64, 4));
}

TEST(BaseConfiguration, PerLayerOverridesSkipsAndUnknownKeys) {
  BaseConfiguration c = read(R"({"model_type": "gemma3", "quantization": {
      "group_size": 64, "bits": 4, "mode": "mxfp4", "lm_head": false,
      "model.embed_tokens": {"group_size": 32, "bits": 8},
      "quant_method": "mlx", "linear_class": 7, "quantization_mode": ["x"],
      "model.layers.0.mlp": true, "no.such.layer": false}})");
  auto perLayer = *c.perLayerQuantization();
  EXPECT_EQ(perLayer.quantizationFor("lm_head"), std::nullopt);
  auto embed = perLayer.quantizationFor("model.embed_tokens");
  ASSERT_TRUE(embed);
  // An override without a mode falls back to "affine" and does not inherit the global "mxfp4".
  EXPECT_EQ(embed->asTuple(), std::make_tuple(32, 8, std::string("affine")));
  EXPECT_EQ(perLayer.quantizationFor("model.layers.3.self_attn.q_proj")->asTuple(),
            std::make_tuple(64, 4, std::string("mxfp4")));
  // true records no entry, so the lookup falls through to the global settings just as it does for
  // a layer that is not listed.
  EXPECT_EQ(perLayer.quantizationFor("model.layers.0.mlp"), Q(64, 4, "mxfp4"));
  // Only the false and object entries are recorded; the global keys are passed over.
  std::vector<std::string> keys;
  for (const auto& [k, _] : perLayer.perLayerQuantization) keys.push_back(k);
  // linear_class is 7 and quantization_mode is a list, values that would be type mismatches under
  // a layer name. They pass because these keys are recognised as global before their values are
  // looked at.
  EXPECT_EQ(keys, (std::vector<std::string>{"lm_head", "model.embed_tokens", "no.such.layer"}));
  EXPECT_TRUE(perLayer.perLayerQuantization.at("no.such.layer").isSkip());

  // Writing back: the global settings, then the recorded entries only; it reads back equal.
  JSONValue written = c.encode();
  // The true entry and the three passed-over global keys are gone from the output, yet decoding it
  // gives an equal value because none of them was ever recorded.
  EXPECT_EQ(written["quantization"],
            parseJSON(R"({"group_size": 64, "bits": 4, "mode": "mxfp4", "lm_head": false,
                "model.embed_tokens": {"group_size": 32, "bits": 8}, "no.such.layer": false})"));
  EXPECT_EQ(BaseConfiguration::decode(written), c);
}

TEST(BaseConfiguration, MalformedQuantizationFailsTheRead) {
  // The path is the nested keys joined by dots. A layer name that holds dots is still one key, so
  // "a.b" missing its group size gives quantization.a.b.group_size.
  struct Case {
    const char* json;
    const char* caseName;
    const char* path;
  } cases[] = {
      {R"({"model_type": "x", "quantization": {"group_size": 64, "bits": 4, "lm_head": [128, 128]}})",
       "typeMismatch", "quantization.lm_head"},
      {R"({"model_type": "x", "quantization": {"group_size": 64, "bits": 4, "a.b": {"bits": 4}}})",
       "keyNotFound", "quantization.a.b.group_size"},
      {R"({"model_type": "x", "quantization": {"group_size": 64, "bits": 4, "a": 3}})",
       "typeMismatch", "quantization.a"},
      {R"({"model_type": "x", "quantization": {"bits": 4}})", "keyNotFound",
       "quantization.group_size"},
      {R"({"model_type": "x", "quantization": {"group_size": 64, "bits": 4, "mode": "fp3"}})",
       "dataCorrupted", "quantization.mode"},
      {R"({"model_type": "x", "quantization": {"group_size": "64", "bits": 4}})", "typeMismatch",
       "quantization.group_size"},
      {R"({"model_type": "x", "quantization": 4})", "typeMismatch", "quantization"},
      {R"({"hidden_size": 1})", "keyNotFound", "model_type"},
      {R"({"model_type": 3})", "typeMismatch", "model_type"},
      {R"({"model_type": "x", "eos_token_id": "2"})", "typeMismatch", "eos_token_id"},
      {R"({"model_type": "x", "text_config": {"eos_token_id": [true]}})", "typeMismatch",
       "text_config.eos_token_id"},
  };
  for (const auto& c : cases) {
    DecodingError e = readFailure(c.json);
    EXPECT_EQ(e.caseName(), c.caseName) << c.json;
    EXPECT_EQ(e.codingPath(), c.path) << c.json;
  }
  EXPECT_EQ(readFailure(R"({"model_type": "x", "eos_token_id": "2"})").description(),
            "Expected Int or [Int]");
}

TEST(BaseConfiguration, EndOfSequenceIds) {
  using S = std::set<int64_t>;
  // An empty list at the top level still counts as set and hides the id 2 in text_config. Null in
  // the next case does not count, so there the lookup falls through to text_config and finds 2.
  EXPECT_EQ(read(R"({"model_type": "x", "eos_token_id": [], "text_config": {"eos_token_id": 2}})")
                .effectiveEOSTokenIds(),
            S{});
  EXPECT_EQ(read(R"({"model_type": "x", "eos_token_id": null, "text_config": {"eos_token_id": 2}})")
                .effectiveEOSTokenIds(),
            S{2});
  EXPECT_EQ(read(R"({"model_type": "x", "eos_token_id": [1, 1, 2]})").effectiveEOSTokenIds(),
            (S{1, 2}));
  EXPECT_EQ(read(R"({"model_type": "x", "eos_token_id": 7})").effectiveEOSTokenIds(), S{7});
  BaseConfiguration c =
      read(R"({"model_type": "x", "text_config": {"eos_token_id": [3, 4], "vocab_size": 9}})");
  EXPECT_EQ(writeJSON(c.encode()), R"({"model_type":"x","text_config":{"eos_token_id":[3,4]}})");
}

TEST(BaseConfiguration, JSON5FileDecodesLikeItsStrictTwin) {
  const char* strict = R"({"model_type": "qwen2", "eos_token_id": [151643, 151645],
      "quantization": {"group_size": 64, "bits": 4, "lm_head": false}, "rope_theta": 1000000.0})";
  // The same settings with a comment, bare and single-quoted keys, trailing commas and a
  // hexadecimal id: 0x2505B is 131072 + 20571 = 151643, the first id of the strict text.
  const char* loose = R"(// converted by hand
      {model_type: 'qwen2', eos_token_id: [0x2505B, 151645,],
       quantization: {group_size: 64, bits: 4, /* keep head */ 'lm_head': false,},
       rope_theta: 1e6,})";
  BaseConfiguration a = BaseConfiguration::decode(parseJSON(strict));
  BaseConfiguration b = BaseConfiguration::decode(parseJSON(loose, json5()));
  EXPECT_EQ(writeJSON(a.encode()), writeJSON(b.encode()));
  EXPECT_EQ(a, b);
  // The strict file reads the same under the JSON5 reader.
  EXPECT_EQ(BaseConfiguration::decode(parseJSON(strict, json5())), a);
}

}  // namespace corlith::base_configuration_test
