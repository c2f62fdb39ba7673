// What the Gemma, Gemma 2 and Gemma 3 text families read from config.json and write back, the
// configurations they refuse, their type-table rows, layer kinds, embedding factors and chat
// conventions.
#include <gtest/gtest.h>
#include <mlx/ops.h>

#include <cmath>
#include <set>
#include <utility>

#include "input/fake_tokenizer.h"
#include "models/gemma/gemma.h"
#include "models/gemma/gemma2.h"
#include "models/gemma/gemma3_text.h"
#include "models/model_type_table.h"
#include "platform/json/json.h"
#include "runtime/loading/model_factory_error.h"
#include "runtime/nn/embedding.h"
#include "support/thrown_error.h"

namespace corlith {
namespace {

namespace mx = mlx::core;

// Builds small JSON configurations, changes a key or two at a time and checks what decoding,
// encoding, the model constructors and the type registry make of them. kGemma and kGemma2 are
// complete base objects; with() returns an edited copy as text, ready for parseJSON or create().
// keysOf() shows which keys were written back, and decodingError() hands over a thrown error so
// that its coding path can be checked. Models are built but not run: the tests read fields of the
// module tree, such as scale, rope and embedScale, to see that a decoded value reached the layer
// that uses it.
const char* const kGemma = R"({"model_type":"gemma","hidden_size":64,"num_hidden_layers":2,
  "intermediate_size":96,"num_attention_heads":4,"head_dim":16,"rms_norm_eps":1e-6,
  "vocab_size":32,"num_key_value_heads":1})";
// Has no "model_type", unlike kGemma, so the Gemma 2 tests also hold that its decoder does without
// one. The 2 key/value heads divide the 4 attention heads; the limits test below swaps in 3, which
// is refused.
const char* const kGemma2 = R"({"hidden_size":64,"num_hidden_layers":2,"intermediate_size":96,
  "num_attention_heads":4,"head_dim":16,"rms_norm_eps":1e-6,"vocab_size":32,
  "num_key_value_heads":2,"attn_logit_softcapping":50.0,"final_logit_softcapping":30.0,
  "query_pre_attn_scalar":144})";

// The object of `base` with `key` set to the JSON `value`, or removed when value is empty.
std::string with(const char* base, const std::string& key, const std::string& value) {
  JSONObject object = parseJSON(base).asObject();
  JSONObject out;
  // Skipping the key serves both uses: a removal is done after this loop, and a replacement is
  // added below it. A key that base lacks is simply added, as "rope_theta" is to kGemma.
  for (const auto& [k, v] : object)
    if (k != key) out.set(k, v);
  // The text is parsed as the single element of an array: "0" becomes [0], and element 0 is the
  // number. An empty string means removal, so a JSON null has to be passed as "null".
  if (!value.empty()) out.set(key, parseJSON("[" + value + "]")[0]);
  return writeJSON(JSONValue(out));
}

// The row is picked by `type`, not by the "model_type" inside the text. Decoding and building
// happen in this one call, so an error from either step reaches the caller.
std::shared_ptr<LanguageModel> create(const std::string& config, const std::string& type) {
  return LLMTypeRegistry::shared()->createModel(config, type);
}

template <class F>
DecodingError decodingError(F&& f) {
  return test_support::thrownError<DecodingError>(std::forward<F>(f),
                                                  DecodingError::dataCorrupted("", ""));
}

// A set drops the order, so tests compare which keys are written and not where they stand. The
// value must be a JSON object.
std::set<std::string> keysOf(const JSONValue& json) {
  std::set<std::string> keys;
  for (const auto& [k, v] : json.asObject()) keys.insert(k);
  return keys;
}

TEST(GemmaTypeTable, RowsBuildTheirFamilies) {
  // The cast gives null for a model of another family, so this checks the concrete class and not
  // just that something was built.
  EXPECT_TRUE(std::dynamic_pointer_cast<GemmaModel>(create(kGemma, "gemma")));
  EXPECT_TRUE(std::dynamic_pointer_cast<Gemma2Model>(create(kGemma2, "gemma2")));
  // Both type names get the same text, whose "model_type" is "gemma3", and both must lead to the
  // same class.
  for (const char* type : {"gemma3", "gemma3_text"})
    EXPECT_TRUE(std::dynamic_pointer_cast<Gemma3TextModel>(
        create(R"({"model_type":"gemma3","num_hidden_layers":6})", type)))
        << type;
}

TEST(GemmaConfiguration, NineRequiredKeysAndRotaryKeysOnlyWhenPresent) {
  auto c = GemmaConfiguration::decode(parseJSON(kGemma));
  // kGemma has no rotary keys, so 10000 and false are the decoder's own defaults.
  EXPECT_EQ(c.ropeTheta, 10000.0f);
  EXPECT_FALSE(c.ropeTraditional());
  // These are the nine keys of kGemma and nothing more: a default that was not in the input must
  // not appear in the output.
  EXPECT_EQ(keysOf(c.encode()),
            (std::set<std::string>{"model_type", "hidden_size", "num_hidden_layers",
                                   "intermediate_size", "num_attention_heads", "head_dim",
                                   "rms_norm_eps", "vocab_size", "num_key_value_heads"}));
  GemmaModel model(c);
  // Follows the default from the configuration into the rotary layer, which is where a lost value
  // would change results.
  auto rope = std::dynamic_pointer_cast<RoPE>(model.model->layers[0]->selfAttn->rope);
  ASSERT_TRUE(rope);
  EXPECT_EQ(rope->base, 10000.0f);
  EXPECT_FALSE(rope->traditional);

  // The inner with() returns a temporary. Its c_str() stays valid until the full expression ends,
  // by which time the outer call has made its own copy.
  auto withRope = GemmaConfiguration::decode(
      parseJSON(with(with(kGemma, "rope_theta", "500.0").c_str(), "rope_traditional", "true")));
  EXPECT_EQ(withRope.ropeTheta, 500.0f);
  EXPECT_TRUE(withRope.ropeTraditional());
  EXPECT_EQ(withRope.encode()["rope_theta"].asDouble(), 500.0);
  EXPECT_TRUE(withRope.encode()["rope_traditional"].asBool());
  EXPECT_EQ(GemmaConfiguration::decode(withRope.encode()), withRope);
  // An untied head is not the default, so it is written back.
  auto untied = GemmaConfiguration::decode(parseJSON(with(kGemma, "tie_word_embeddings", "false")));
  EXPECT_FALSE(untied.encode()["tie_word_embeddings"].asBool());
  EXPECT_EQ(GemmaConfiguration::decode(untied.encode()), untied);

  // The keys just written are also the required ones, so each is removed in turn and must be
  // reported as missing. The path is the bare key because the object is not nested.
  for (const auto& key : keysOf(c.encode())) {
    auto e = decodingError([&] { GemmaConfiguration::decode(parseJSON(with(kGemma, key, ""))); });
    EXPECT_EQ(e.caseName(), "keyNotFound") << key;
    EXPECT_EQ(e.codingPath(), key);
  }
}

TEST(GemmaConfiguration, EmbeddingFactorIsTheSquareRootOfTheWidth) {
  // Without layers the model is little more than its embedding, and the factor depends on the
  // width alone: sqrt(2048) = 45.2548.
  auto c = GemmaConfiguration::decode(
      parseJSON(with(with(kGemma, "hidden_size", "2048").c_str(), "num_hidden_layers", "0")));
  EXPECT_NEAR(GemmaModel(c).model->embedScale, 45.2548f, 1e-4f);
}

TEST(Gemma2Configuration, SoftCapsDefaultWhenAbsentNullMeansNoneAndAllIsWrittenBack) {
  auto c = Gemma2Configuration::decode(parseJSON(kGemma2));
  // With hidden_activation, sliding_window and tie_word_embeddings.
  EXPECT_EQ(keysOf(c.encode()).size(), 16u);
  // The encoder writes defaults out for this family, so equality here shows that they decode to
  // the same values again.
  EXPECT_EQ(Gemma2Configuration::decode(c.encode()), c);
  EXPECT_EQ(Gemma2Configuration::decode(parseJSON(with(kGemma2, "query_pre_attn_scalar", "")))
                .queryPreAttnScalar,
            256.0f);  // absent: transformers' default
  // Absent: transformers' defaults; null: no cap.
  auto absent = Gemma2Configuration::decode(parseJSON(
      with(with(kGemma2, "attn_logit_softcapping", "").c_str(), "final_logit_softcapping", "")));
  EXPECT_EQ(absent.attnLogitSoftcapping, 50.0f);
  EXPECT_EQ(absent.finalLogitSoftcapping, 30.0f);
  auto none = Gemma2Configuration::decode(parseJSON(with(
      with(kGemma2, "attn_logit_softcapping", "null").c_str(), "final_logit_softcapping", "null")));
  // Tests that the optional is empty. A cap stored as a number, even 0, would count as true and
  // fail here.
  EXPECT_FALSE(none.attnLogitSoftcapping);
  EXPECT_FALSE(none.finalLogitSoftcapping);
  Gemma2Model uncapped(none);
  // There are two separate caps, one inside each attention layer and one on the final logits. A
  // null must reach both as "no cap".
  EXPECT_FALSE(uncapped.model->layers[0]->selfAttn->logitSoftCap);
  EXPECT_FALSE(uncapped.logitSoftCap);
  // A configuration filled in by code skips the decoder, so the member defaults have to agree with
  // the values decode() uses for absent keys.
  Gemma2Configuration inCode;
  EXPECT_EQ(inCode.attnLogitSoftcapping, 50.0f);
  EXPECT_EQ(inCode.finalLogitSoftcapping, 30.0f);
  EXPECT_EQ(inCode.queryPreAttnScalar, 256.0f);
  EXPECT_EQ(inCode.ropeTheta, 10000.0f);
  // An activation the family has no GELU for is refused by name.
  EXPECT_THROW(
      Gemma2Configuration::decode(parseJSON(with(kGemma2, "hidden_activation", R"("relu")"))),
      ModelFactoryError);
}

TEST(Gemma2Configuration, QueryScaleComesFromTheScalar) {
  // The scale is one over the square root of the scalar: 144 gives 1/12 and 256 gives 1/16. The
  // head width in kGemma2 is 16, which would give 1/4, so a scale taken from the wrong key fails.
  for (auto [scalar, scale] : {std::pair{"144", 1.0f / 12}, {"256", 1.0f / 16}}) {
    Gemma2Model model(
        Gemma2Configuration::decode(parseJSON(with(kGemma2, "query_pre_attn_scalar", scalar))));
    EXPECT_FLOAT_EQ(model.model->layers[0]->selfAttn->scale, scale) << scalar;
    // The caps differ, 50 for attention and 30 for the final logits, so swapping the two fields
    // would show.
    EXPECT_EQ(model.model->layers[0]->selfAttn->logitSoftCap, 50.0f);
    EXPECT_EQ(model.logitSoftCap, 30.0f);
  }
}

TEST(Gemma3TextConfiguration, DefaultsAndLayerKinds) {
  auto c = Gemma3TextConfiguration::decode(parseJSON(R"({"model_type":"gemma3"})"));
  EXPECT_EQ(c.hiddenLayers, 26);
  EXPECT_EQ(c.hiddenSize, 1152);
  EXPECT_EQ(c.attentionHeads, 4);
  EXPECT_EQ(c.kvHeads, 1);
  EXPECT_EQ(c.headDim, 256);
  EXPECT_EQ(c.slidingWindow, 512);
  EXPECT_EQ(c.slidingWindowPattern, 6);
  EXPECT_EQ(c.vocabularySize, 262144);
  // The module tree only: nothing is evaluated, so the default sizes cost nothing here.
  Gemma3TextModel model(c);
  ASSERT_EQ(model.model->layers.size(), 26u);
  // Collects the layers that isGlobalLayer() reports, while the loop checks that each layer's
  // rotary base agrees with that answer.
  std::set<int> global;
  for (int i = 0; i < 26; ++i) {
    auto rope = std::dynamic_pointer_cast<RoPE>(model.model->layers[i]->selfAttn->rope);
    ASSERT_TRUE(rope);
    // Global layers rotate with base 1000000 and sliding ones with 10000. One base for both kinds
    // would fail on one of them.
    EXPECT_EQ(rope->base, c.isGlobalLayer(i) ? 1000000.0f : 10000.0f) << i;
    if (c.isGlobalLayer(i)) global.insert(i);
  }
  // Every sixth layer counted from one is global: with a pattern of 6 that is index 5, 11, 17 and
  // 23. Layers 24 and 25 start a group that 26 layers do not finish, so they slide.
  EXPECT_EQ(global, (std::set<int>{5, 11, 17, 23}));
  // 1/16 is one over the square root of 256.
  EXPECT_FLOAT_EQ(model.model->layers[0]->selfAttn->scale, 1.0f / 16);
  EXPECT_TRUE(model.model->layers[0]->selfAttn->qNorm);
  EXPECT_FLOAT_EQ(model.model->embedScale, std::sqrt(1152.0f));
}

TEST(Gemma3TextConfiguration, NestedConfigurationIsReadWholeAndEncodedFlat) {
  auto nested = Gemma3TextConfiguration::decode(parseJSON(
      R"({"model_type":"gemma3","vocab_size":999,"sliding_window":7,
          "text_config":{"model_type":"gemma3_text","hidden_size":256,"num_hidden_layers":6,
                         "rope_scaling":{"rope_type":"linear","factor":8.0}}})"));
  EXPECT_EQ(nested.modelType, "gemma3_text");
  EXPECT_EQ(nested.vocabularySize, 262144);  // the top-level 999 is not merged in
  // The outer 7 is ignored as well, so the nested object falls back to the default of 512.
  EXPECT_EQ(nested.slidingWindow, 512);
  EXPECT_EQ(nested.hiddenSize, 256);
  auto encoded = nested.encode();
  // Seventeen keys while rope scaling is set. Clearing it below leaves sixteen, because an unset
  // optional is left out and not written as null.
  EXPECT_EQ(keysOf(encoded).size(), 17u);
  EXPECT_FALSE(encoded.asObject().find("text_config"));
  // The flat form has no "text_config", yet decodes to an equal value, so both layouts can be
  // read.
  EXPECT_EQ(Gemma3TextConfiguration::decode(encoded), nested);
  nested.ropeScaling.reset();
  EXPECT_EQ(keysOf(nested.encode()).size(), 16u);

  // Once "text_config" is present its own "model_type" is required: the outer one does not stand
  // in for it, and the path names the nested key.
  auto e = decodingError([] {
    Gemma3TextConfiguration::decode(
        parseJSON(R"({"model_type":"gemma3","text_config":{"hidden_size":256}})"));
  });
  EXPECT_EQ(e.caseName(), "keyNotFound");
  EXPECT_EQ(e.codingPath(), "text_config.model_type");
}

// The factor rounds to the table's precision: bfloat16 tables get the published 34.0 for 1152,
// float32 ones the root itself.
TEST(GemmaEmbeddingFactor, RoundedToTheTablesPrecision) {
  struct Case {
    int hidden;
    mx::Dtype type;
    float factor;
  };
  // bfloat16 keeps 8 significant bits, so between 32 and 64 its steps are 0.25 wide: sqrt(1152) =
  // 33.941 becomes 34.0 and sqrt(2560) = 50.596 becomes 50.5. From 64 to 128 the step is 0.5, so
  // 73.32 becomes 73.5. float16 keeps 11 bits, a step of 1/32 here, which gives 33.9375. The root
  // of 64 is exact in each type.
  for (const auto& c : std::vector<Case>{{1152, mx::bfloat16, 34.0f},
                                         {2560, mx::bfloat16, 50.5f},
                                         {5376, mx::bfloat16, 73.5f},
                                         {1152, mx::float16, 33.9375f},
                                         {48, mx::float16, 6.9296875f},
                                         {1152, mx::float32, std::sqrt(1152.0f)},
                                         {64, mx::bfloat16, 8.0f}}) {
    nn::Embedding table(mx::zeros({2, 4}, c.type));
    auto factor = gemma::embeddingFactor(std::sqrt(static_cast<float>(c.hidden)), table);
    // The factor must have the table's type: multiplying bfloat16 embeddings by a float32 array
    // would promote the result to float32.
    EXPECT_EQ(factor.dtype(), c.type);
    // Widening to float32 loses nothing, so the comparison can be exact.
    EXPECT_EQ(mx::astype(factor, mx::float32).item<float>(), c.factor) << c.hidden;
  }
}

// Sizes the module tree cannot be built with are decoding errors naming the key, never a stop.
TEST(GemmaConfigurationLimits, RefusedAtCreationNamingTheKey) {
  // Two layers with a pattern of 2 make layer 0 slide and layer 1 global, so both kinds are built
  // from this base.
  const std::string gemma3 = R"({"model_type":"gemma3","hidden_size":64,"intermediate_size":64,
    "num_attention_heads":2,"head_dim":32,"vocab_size":32,"num_hidden_layers":2,
    "sliding_window_pattern":2})";
  struct Case {
    std::string config, type, key;
  };
  // Each row changes one key of a configuration that otherwise builds. Besides zero and negative
  // sizes, 3 key/value heads are refused because they do not divide the 4 attention heads.
  for (const auto& c : std::vector<Case>{
           {with(kGemma, "vocab_size", "0"), "gemma", "vocab_size"},
           {with(kGemma, "vocab_size", "-3"), "gemma", "vocab_size"},
           {with(kGemma, "num_hidden_layers", "-1"), "gemma", "num_hidden_layers"},
           {with(kGemma, "num_key_value_heads", "0"), "gemma", "num_key_value_heads"},
           {with(kGemma2, "num_key_value_heads", "0"), "gemma2", "num_key_value_heads"},
           {with(kGemma2, "num_key_value_heads", "3"), "gemma2", "num_key_value_heads"},
           {with(kGemma2, "vocab_size", "0"), "gemma2", "vocab_size"},
           {with(kGemma2, "num_hidden_layers", "-2"), "gemma2", "num_hidden_layers"},
           {with(gemma3.c_str(), "sliding_window_pattern", "0"), "gemma3",
            "sliding_window_pattern"},
           {with(gemma3.c_str(), "num_key_value_heads", "0"), "gemma3", "num_key_value_heads"},
           {with(gemma3.c_str(), "vocab_size", "0"), "gemma3", "vocab_size"},
       }) {
    SCOPED_TRACE(c.config);
    auto e = decodingError([&] { create(c.config, c.type); });
    EXPECT_EQ(e.codingPath(), c.key);
  }
  // The unedited base builds, so the Gemma 3 refusals above come from the edited key alone.
  EXPECT_NO_THROW(create(gemma3, "gemma3"));
  // Fewer layers than the pattern: every layer slides, as the reference derives the kinds.
  auto allSliding = Gemma3TextConfiguration::decode(
      parseJSON(with(gemma3.c_str(), "sliding_window_pattern", "3")));
  // With a pattern of 3 the first global layer would be index 2, but there are only layers 0 and
  // 1. firstLayer(true) answers -1 for a kind that does not occur, so its result must be checked
  // before it is used as an index.
  EXPECT_FALSE(allSliding.isGlobalLayer(0));
  EXPECT_FALSE(allSliding.isGlobalLayer(1));
  EXPECT_EQ(allSliding.firstLayer(true), -1);
  EXPECT_NO_THROW(create(with(gemma3.c_str(), "sliding_window_pattern", "3"), "gemma3"));
  // Rope settings apply to the global layers, whose rotary layer refuses an unknown type.
  try {
    // Layer 1 is global in this base, so the bad rope type is sure to be met while the model is
    // built. The error is a ModelFactoryError and not a DecodingError.
    create(with(gemma3.c_str(), "rope_scaling", R"({"rope_type":"bogus","factor":2.0})"), "gemma3");
    ADD_FAILURE() << "an unknown rope type was accepted";
  } catch (const ModelFactoryError& e) {
    EXPECT_EQ(e.message(), "Invalid model configuration: Unsupported RoPE type: bogus");
  }
  // Zero layers are allowed, while -1 is refused above.
  EXPECT_NO_THROW(create(with(kGemma, "num_hidden_layers", "0"), "gemma"));
}

TEST(GemmaChatConventions, ToolFormatAndMessageGenerators) {
  testing::FakeTokenizer tokenizer({});
  auto gemma = create(kGemma, "gemma");
  auto gemma2 = create(kGemma2, "gemma2");
  auto gemma3 = create(R"({"model_type":"gemma3","num_hidden_layers":6})", "gemma3");
  // A cast to a reference throws if the model is not an LLMModel. The references stay valid
  // because the shared pointers above own the models for the whole test.
  auto& g1 = dynamic_cast<LLMModel&>(*gemma);
  auto& g2 = dynamic_cast<LLMModel&>(*gemma2);
  auto& g3 = dynamic_cast<LLMModel&>(*gemma3);
  EXPECT_EQ(g1.toolCallFormat(), std::optional<ToolCallFormatName>("gemma"));
  EXPECT_FALSE(g2.toolCallFormat());
  EXPECT_FALSE(g3.toolCallFormat());
  for (auto* m : {&g1, &g2, &g3}) EXPECT_FALSE(m->reasoningConfig());

  UserInput chat =
      UserInput::fromChat({Chat::Message::system("be brief"), Chat::Message::user("hi")});
  // These two families get no system turn of their own: the system and user messages end up as a
  // single user message. Gemma 3 below keeps two messages for the same chat.
  for (auto* m : {&g1, &g2}) {
    auto messages = m->messageGenerator(tokenizer)->generate(chat);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].find("role")->asString(), "user");
  }
  EXPECT_EQ(g3.messageGenerator(tokenizer)->generate(chat).size(), 2u);
  // One entry per decoder layer: 2 in kGemma and 6 in the Gemma 3 text above.
  EXPECT_EQ(g1.loraLayers().size(), 2u);
  EXPECT_EQ(g3.loraLayers().size(), 6u);
}

}  // namespace
}  // namespace corlith
