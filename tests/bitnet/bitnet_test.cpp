// The Bitnet family: its record (fallbacks, what is written back, the widths the ternary layers
// need), module tree, MLP gate, weight filter and adapter defaults; and the tiny folders of
// tests/bitnet/data/ (scripts/oracle/tiny_bitnet.py) against their NumPy logits and greedy
// continuation, one call against prefill then decode.
#include "models/dense/bitnet.h"

#include <gtest/gtest.h>
#include <mlx/io.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <cmath>

#include "../models/tiny_folders.h"
#include "models/model_type_table.h"
#include "models/text_model_loading.h"
#include "platform/json/json.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/generation/token_iterator.h"
#include "runtime/loading/model_factory_error.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/nn/embedding.h"
#include "support/model_folder.h"
#include "support/module_testing.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using bitnet::BitnetConfiguration;
using bitnet::BitnetModel;

// Leaves out members such as model_type, num_key_value_heads and head_dim, so their fallbacks show
// unless a test sets them. The widths 64 and 96 and the head width 64 / 4 = 16 are multiples of 4,
// as the ternary layers need.
const std::string kBase = R"({"hidden_size":64,"num_hidden_layers":1,"intermediate_size":96,
  "num_attention_heads":4,"rms_norm_eps":1e-5,"vocab_size":32})";

// The base record with the members of `changes` set (a null stands for absent).
std::string with(const std::string& changes) {
  JSONObject out = parseJSON(kBase).asObject();
  auto extra = parseJSON(changes);
  // The merge is shallow: a member of `changes` replaces the base member whole, nested objects
  // included.
  for (const auto& [k, v] : extra.asObject()) out.set(k, v);
  return writeJSON(out);
}

BitnetConfiguration decode(const std::string& changes = "{}") {
  return BitnetConfiguration::decode(parseJSON(with(changes)));
}

TEST(BitnetConfiguration, FallbacksAndWhatIsWrittenBack) {
  auto c = decode();
  EXPECT_EQ(c.modelType, "bitnet");
  // The base record has no num_key_value_heads, so the count falls back to the 4 attention heads.
  EXPECT_EQ(c.kvHeads, 4);
  EXPECT_EQ(c.headDim(), 16);
  EXPECT_TRUE(c.tieWordEmbeddings);
  EXPECT_FALSE(c.attentionBias);
  EXPECT_FALSE(c.mlpBias);
  EXPECT_EQ(c.ropeTheta, 500000.0f);
  EXPECT_FALSE(c.ropeTraditional);
  EXPECT_EQ(decode(R"({"model_type":null})").modelType, "bitnet");

  // No head_dim: hidden / heads (2560 / 20 = 128); a head_dim given overrides the division.
  auto big = decode(R"({"hidden_size":2560,"num_attention_heads":20,"intermediate_size":6912,
                        "num_key_value_heads":5})");
  EXPECT_EQ(big.headDim(), 128);
  // Two heads of width 32 keep the product at the hidden width of 64; with the base record's 4
  // heads the same head_dim would be refused.
  EXPECT_EQ(decode(R"({"head_dim":32,"num_attention_heads":2,"num_key_value_heads":1})").headDim(),
            32);

  auto round = decode(R"({"max_position_embeddings":128,"rope_scaling":{"type":"linear",
                          "factor":2.0},"num_key_value_heads":2})");
  auto json = round.encode();
  EXPECT_EQ(json["model_type"].asString(), "bitnet");
  EXPECT_EQ(json["num_key_value_heads"].asInt(), 2);
  // An unset head_dim is left out, not written as the derived 16, so decoding the result derives
  // it again and the two records compare equal.
  EXPECT_EQ(json.asObject().find("head_dim"), nullptr);
  EXPECT_EQ(BitnetConfiguration::decode(json), round);
  // The count catches a key that encode() gains or loses even when the round trip above still
  // compares equal.
  EXPECT_EQ(json.asObject().size(), 15u);  // 16 keys, "head_dim" unset
}

TEST(BitnetConfiguration, WidthsTheTernaryLayersCannotTakeAreConfigurationErrors) {
  struct Case {
    std::string changes, key, text;
  };
  // Some records break several rules, so the table also fixes the order of the checks: 3 x 18 = 54
  // is neither a multiple of 4 nor equal to 64, and the multiple is reported. Without a head_dim,
  // 88 / 6 truncates to 14 and 6 x 14 = 84 misses 88, so the error names num_attention_heads
  // instead of head_dim. Zero heads have to be caught before the hidden width is divided by them.
  const Case cases[] = {
      {R"({"intermediate_size":94})", "intermediate_size", "must be a multiple of 4"},
      {R"({"hidden_size":66,"num_attention_heads":3,"head_dim":22})", "hidden_size",
       "multiple of 4"},
      {R"({"head_dim":18,"num_attention_heads":3})", "head_dim",
       "num_attention_heads x head_dim must be a multiple of 4"},
      {R"({"num_attention_heads":32,"num_key_value_heads":1,"head_dim":2})", "num_key_value_heads",
       "num_key_value_heads x head_dim must be a multiple of 4"},
      // H·D ≠ E: the sub-norm over the attention output has the hidden width.
      {R"({"head_dim":32})", "head_dim", "must equal hidden_size"},
      {R"({"hidden_size":88,"num_attention_heads":6})", "num_attention_heads",
       "must equal hidden_size"},
      {R"({"vocab_size":0})", "vocab_size", "must be positive"},
      {R"({"num_hidden_layers":-1})", "num_hidden_layers", "must not be negative"},
      {R"({"num_attention_heads":0})", "num_attention_heads", "must be positive"},
  };
  for (const auto& c : cases) {
    auto e = test_support::decodingError([&] { decode(c.changes); });
    EXPECT_EQ(e.codingPath(), c.key) << c.changes;
    EXPECT_NE(e.description().find(c.text), std::string::npos) << e.description();
  }
  // Through the type table: refused before any module is built.
  EXPECT_THROW(LLMTypeRegistry::shared()->createModel(with(R"({"head_dim":32})"), "bitnet"),
               DecodingError);
  // Rope settings go unchanged to the rotary factory, which refuses what it has no layer for.
  EXPECT_THROW(LLMTypeRegistry::shared()->createModel(
                   with(R"({"rope_scaling":{"type":"su","factor":2.0}})"), "bitnet"),
               ModelFactoryError);
  // A number written as a string is refused, not converted, and a record without the required
  // members fails with the same error type.
  EXPECT_THROW(decode(R"({"hidden_size":"64"})"), DecodingError);
  EXPECT_THROW(BitnetConfiguration::decode(parseJSON(R"({"hidden_size":64})")), DecodingError);
}

// Creates the model through the type table, so the JSON text is decoded and the class chosen by
// the name "bitnet"; the cast fails the test if another class comes back.
std::shared_ptr<BitnetModel> build(const std::string& changes = "{}") {
  auto m = std::dynamic_pointer_cast<BitnetModel>(
      LLMTypeRegistry::shared()->createModel(with(changes), "bitnet"));
  EXPECT_TRUE(m);
  return m;
}

TEST(BitnetModel, ModuleTreeWeightFilterAndAdapterDefaults) {
  auto tied = build(R"({"num_key_value_heads":2})");
  auto params = tied->parameterMap();
  const std::string p = "model.layers.0.";
  // A packed weight has shape {outputs / 4, inputs}, four outputs to a byte. q_proj has 4 x 16 =
  // 64 outputs and so 16 rows, k_proj and v_proj have 2 x 16 = 32 and so 8, and gate_proj has 96 /
  // 4 = 24. The sub-norms follow the width they normalise: 64 after attention, 96 inside the MLP.
  const std::pair<std::string, mx::Shape> expected[] = {
      {"self_attn.q_proj.weight", {16, 64}}, {"self_attn.k_proj.weight", {8, 64}},
      {"self_attn.v_proj.weight", {8, 64}},  {"self_attn.o_proj.weight", {16, 64}},
      {"mlp.gate_proj.weight", {24, 64}},    {"mlp.up_proj.weight", {24, 64}},
      {"mlp.down_proj.weight", {16, 96}},    {"self_attn.attn_sub_norm.weight", {64}},
      {"mlp.ffn_sub_norm.weight", {96}},     {"self_attn.q_proj.weight_scale", {1}},
  };
  for (const auto& [name, shape] : expected) {
    ASSERT_TRUE(params.count(p + name)) << name;
    EXPECT_EQ(params.at(p + name).shape(), shape) << name;
  }
  EXPECT_EQ(params.at(p + "mlp.down_proj.weight").dtype(), mx::uint8);
  EXPECT_EQ(params.count("lm_head.weight"), 0u);
  EXPECT_EQ(params.count(p + "self_attn.q_proj.bias"), 0u);
  // The exact total catches parameters the table above does not name, such as a stray bias or a
  // second head.
  EXPECT_EQ(params.size(), 2u + 4u + 7u * 2u);  // embed, norm; 4 norms; 7 x (weight, scale)
  EXPECT_EQ(tied->kvHeads(), std::vector<int>{2});

  auto biased = build(R"({"attention_bias":true,"mlp_bias":true,"tie_word_embeddings":false})");
  params = biased->parameterMap();
  for (const auto* name : {"self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj",
                           "self_attn.o_proj", "mlp.gate_proj", "mlp.up_proj", "mlp.down_proj"})
    EXPECT_TRUE(params.count(p + name + ".bias")) << name;
  // The untied head is an ordinary {vocabulary, hidden} matrix, not packed like the projections,
  // which would give 8 rows here.
  EXPECT_EQ(params.at("lm_head.weight").shape(), (mx::Shape{32, 64}));

  const std::string invFreq = "model.layers.0.self_attn.rotary_emb.inv_freq";
  // Stored rotary frequencies are dropped in both models. A stored head is dropped when the
  // embedding is tied, because that model has no parameter to receive it.
  test_support::expectFilter(
      *tied, {{"model.norm.weight", true}, {invFreq, false}, {"lm_head.weight", false}}, "tied");
  test_support::expectFilter(
      *biased, {{"model.norm.weight", true}, {invFreq, false}, {"lm_head.weight", true}}, "untied");

  // Adapters look for linear layers: the ternary projections are none, the blocks are the
  // adapter layers.
  EXPECT_TRUE(tied->loraDefaultKeys().empty());
  // This model has a separate lm_head, and that is not offered as an adapter target either.
  EXPECT_TRUE(biased->loraDefaultKeys().empty());
  EXPECT_EQ(tied->loraLayers().size(), 1u);
}

// Meant to be merged into the base record by with(). linear_class and use_rms_norm hold accepted
// values here; the test below changes each of them to get a refusal.
const char* kReferenceQuantization =
    R"({"quantization_config":{"quant_method":"bitnet","linear_class":"bitlinear",
        "quantization_mode":"offline","use_rms_norm":false,"modules_to_not_convert":null}})";

std::shared_ptr<nn::BitLinear> firstProjection(const BitnetModel& m) {
  // The result is null for a block built with plain linear layers, whose qProjLayer is empty, so
  // callers assert it before reading its flags.
  return std::dynamic_pointer_cast<nn::BitLinear>(m.model->layers[0]->selfAttn->qProjLayer);
}

// transformers' "quantization_config" names its BitLinear: int8 activations and a dividing
// scale. Without it (this runtime's folders) or with a converter's own object the scale
// multiplies as before.
TEST(BitnetConfiguration, TheReferenceQuantizationChoosesItsLayers) {
  auto reference = decode(kReferenceQuantization);
  ASSERT_TRUE(reference.quantization);
  EXPECT_EQ(reference.projections(), bitnet::BitnetProjections::ternaryReference);
  auto json = reference.encode();
  EXPECT_EQ(json["quantization_config"]["quant_method"].asString(), "bitnet");
  EXPECT_EQ(BitnetConfiguration::decode(json), reference);
  EXPECT_EQ(decode().projections(), bitnet::BitnetProjections::ternary);
  auto converted = decode(R"({"quantization_config":{"bits":4,"group_size":64,"mode":"affine"}})");
  // An object with bits and group_size but no quant_method is treated as absent, not refused, and
  // the projections stay the multiplying kind.
  EXPECT_FALSE(converted.quantization);
  EXPECT_EQ(converted.projections(), bitnet::BitnetProjections::ternary);

  // The model is a temporary that dies at the end of this statement; the returned shared pointer
  // keeps the layer alive for the checks.
  auto divides = firstProjection(*build(kReferenceQuantization));
  ASSERT_TRUE(divides);
  EXPECT_TRUE(divides->invertWeightScales);
  EXPECT_TRUE(divides->quantizeActivations);
  auto multiplies = firstProjection(*build());
  ASSERT_TRUE(multiplies);
  EXPECT_FALSE(multiplies->invertWeightScales);
  EXPECT_FALSE(multiplies->quantizeActivations);
  auto down = std::dynamic_pointer_cast<bitnet::BitnetMLP>(
      build(kReferenceQuantization)->model->layers[0]->mlp);
  ASSERT_TRUE(down && down->downProj);
  EXPECT_TRUE(down->downProj->quantizeActivations);

  // Layers transformers builds otherwise are refused by name.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"quantization_config":{"quant_method":"bitnet","linear_class":"autobitlinear"}})",
       "linear_class"},
      {R"({"quantization_config":{"quant_method":"bitnet","use_rms_norm":true}})", "use_rms_norm"},
  };
  // These records are refused with a ModelFactoryError when the model is created, not with a
  // DecodingError, and the message has to name the offending key.
  for (const auto& [changes, key] : refused) {
    try {
      LLMTypeRegistry::shared()->createModel(with(changes), "bitnet");
      ADD_FAILURE() << changes;
    } catch (const ModelFactoryError& e) {
      EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
    }
  }
}

// transformers' unquantized BitNet computes with plain linear layers: float projection weights
// rebuild the blocks with them, and adapters find them. A folder naming the BitNet quantization
// must hold packed codes.
TEST(BitnetModel, FloatProjectionsBecomeLinearLayers) {
  auto model = build();
  WeightMap weights;
  // Float weights have the full {outputs, inputs} shape: 64 rows where the packed form has 16. Two
  // of the layer's seven projections are enough to switch the model.
  weights.insert_or_assign("model.layers.0.self_attn.q_proj.weight", mx::zeros({64, 64}));
  weights.insert_or_assign("model.layers.0.mlp.down_proj.weight", mx::zeros({64, 96}));
  // sanitize() rebuilds the blocks, so `block` is fetched after this call; a reference taken
  // earlier would point into a replaced block.
  model->sanitize(weights);
  EXPECT_EQ(model->projections(), bitnet::BitnetProjections::dense);
  const auto& block = *model->model->layers[0];
  EXPECT_TRUE(block.selfAttn->qProj);
  EXPECT_FALSE(block.selfAttn->qProjLayer);
  auto mlp = std::dynamic_pointer_cast<bitnet::BitnetMLP>(block.mlp);
  ASSERT_TRUE(mlp);
  EXPECT_TRUE(mlp->downLinear && !mlp->downProj);
  auto params = model->parameterMap();
  EXPECT_EQ(params.at("model.layers.0.mlp.down_proj.weight").shape(), (mx::Shape{64, 96}));
  EXPECT_EQ(params.count("model.layers.0.mlp.down_proj.weight_scale"), 0u);
  EXPECT_FALSE(model->loraDefaultKeys().empty());

  auto named = build(kReferenceQuantization);
  // The same float weights that the plain model accepts are an error here, because the record
  // promises packed codes.
  EXPECT_THROW(named->sanitize(weights), ModelFactoryError);
  // Packed codes keep the ternary layers.
  auto packed = build();
  WeightMap codes;
  // Both signs of packing are present: uint8 values and a quarter of the rows, 64 / 4 = 16.
  codes.insert_or_assign("model.layers.0.self_attn.q_proj.weight", mx::zeros({16, 64}, mx::uint8));
  packed->sanitize(codes);
  EXPECT_EQ(packed->projections(), bitnet::BitnetProjections::ternary);
  EXPECT_TRUE(firstProjection(*packed));
}

// Identity ternary weights for 4 inputs and outputs: code 2 on the diagonal, 1 elsewhere.
mx::array identity4() {
  std::vector<uint8_t> row(4);
  // Byte i belongs to input i and its bit pair k to output k. For i = 0 the pairs 2, 1, 1, 1 give
  // 2 + 4 + 16 + 64 = 0x56; for i = 3 the pairs 1, 1, 1, 2 give 1 + 4 + 16 + 128 = 0x95. The bits
  // are ORed in, so the row has to start as zeros.
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) row[i] |= static_cast<uint8_t>((k == i ? 2 : 1) << (2 * k));
  return mx::array(row.data(), {1, 4}, mx::uint8);
}

TEST(BitnetMLP, SquaredReluGate) {
  // Scales start at 1 and biases at 0, so with identity weights the gate and down projections pass
  // their input through unchanged, and the expected values can be worked by hand.
  bitnet::BitnetMLP mlp(4, 4, true, 1e-6f);
  mlp.gateProj->weight = identity4();
  mlp.downProj->weight = identity4();
  mlp.upProj->weight = mx::full({1, 4}, 0x55, mx::uint8);  // all weights 0: up is its bias
  mlp.upProj->bias = mx::array({1.0f, 5.0f, 2.0f, 2.0f});
  auto y = mlp(mx::array({3.0f, -1.0f, 0.0f, 3.0f}, {1, 1, 4}));
  // gate 3 gives 9 x up, -1 and 0 give nothing: [9, 0, 0, 18] through the sub-norm.
  const float product[] = {9, 0, 0, 18};
  // The mean of the squares is 405 / 4 = 101.25 and its root about 10.06, so the outputs are about
  // 0.894 and 1.789 at the ends and 0 between. Epsilon is added inside the root.
  const float rms = std::sqrt((81.0f + 324.0f) / 4.0f + 1e-6f);
  // MLX arrays are lazy, and data() below reads the buffer directly, so the result must be
  // evaluated first.
  mx::eval(y);
  ASSERT_EQ(y.shape(), (mx::Shape{1, 1, 4}));
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(y.data<float>()[i], product[i] / rms, 1e-5f) << i;
}

// ---- the tiny folders -----------------------------------------------------------------------

std::filesystem::path dataFolder() {
  return std::filesystem::path(CORLITH_SOURCE_DIR) / "tests/bitnet/data";
}

struct Reference {
  std::vector<int> prompt, greedy;
  // A placeholder scalar until reference() puts the table of logits here.
  mx::array logits = mx::array(0.0f);
};

Reference reference(const std::string& name) {
  auto json = readJSON5File(dataFolder() / name / "reference.json");
  Reference r;
  for (size_t i = 0; i < json["prompt"].size(); ++i) r.prompt.push_back(json["prompt"][i].asInt());
  for (size_t i = 0; i < json["greedy"].size(); ++i) r.greedy.push_back(json["greedy"][i].asInt());
  std::vector<float> v;
  const auto& rows = json["logits"];
  for (size_t i = 0; i < rows.size(); ++i)
    for (size_t j = 0; j < rows[i].size(); ++j) v.push_back(rows[i][j].asDouble());
  // The rows were flattened one after another and the width is taken from the first, so they must
  // all be equally long. The shape is {positions, vocabulary}, which the logits test matches by
  // dropping its batch axis.
  r.logits = mx::array(v.data(), {static_cast<int>(rows.size()), static_cast<int>(rows[0].size())});
  return r;
}

// Makes a batch of one from the first `count` ids. The array is read through a bare pointer, so
// `count` must not exceed the number of ids.
mx::array tokens(const std::vector<int>& ids, int count) {
  return mx::array(ids.data(), {1, count}, mx::int32);
}

// The parameter is the name of a folder under dataFolder(), holding the weights, config.json and
// reference.json.
class BitnetFolder : public ::testing::TestWithParam<std::string> {};

TEST_P(BitnetFolder, LogitsMatchTheNumPyReference) {
  auto ref = reference(GetParam());
  auto loaded = loadTextModel(dataFolder() / GetParam());
  ASSERT_EQ(loaded.model->typeName(), "BitnetModel");
  auto logits = loaded.model->callAsFunction(tokens(ref.prompt, 16), {});
  ASSERT_EQ(logits.shape(), (mx::Shape{1, 16, 256}));
  EXPECT_EQ(logits.dtype(), mx::float32);
  EXPECT_LT(test_support::maxDiff(mx::squeeze(logits, 0), ref.logits), 1e-4f);
}

TEST_P(BitnetFolder, PrefillThenDecodeEqualsOneCall) {
  auto ref = reference(GetParam());
  auto loaded = loadTextModel(dataFolder() / GetParam());
  // The cast to a reference throws if the loaded model is no LLMModel, which fails the test
  // instead of passing on a null.
  test_models::expectPrefillThenDecodeEqualsFullForward(dynamic_cast<LLMModel&>(*loaded.model),
                                                        ref.prompt);
}

// A 4-bit embedding and head beside the ternary projections: the loader quantizes only the
// layers the folder has scales for, and the ternary layers are not quantizable at all.
TEST_P(BitnetFolder, QuantizedEmbeddingBesideTernaryProjections) {
  test_support::ScratchFolder scratch;
  auto quantized = scratch / "quantized", twin = scratch / "float";
  std::filesystem::create_directories(quantized);
  auto [weights, metadata] =
      mx::load_safetensors((dataFolder() / GetParam() / "model.safetensors").string());
  for (const std::string name : {"model.embed_tokens", "lm_head"}) {
    auto it = weights.find(name + ".weight");
    // The tied model keeps no head of its own, so a head tensor in that folder is left alone;
    // scales and biases for it would belong to no layer.
    if (it == weights.end() || (name == "lm_head" && GetParam() == "bitnet_tied")) continue;
    // Groups of 32 at 4 bits; the result holds the packed weights, the scales and the biases in
    // that order.
    auto q = mx::quantize(it->second, 32, 4);
    weights.insert_or_assign(name + ".weight", q[0]);
    weights.insert_or_assign(name + ".scales", q[1]);
    weights.insert_or_assign(name + ".biases", q[2]);
  }
  mx::save_safetensors((quantized / "model.safetensors").string(), weights);
  auto config = readJSON5File(dataFolder() / GetParam() / "config.json");
  // These must be the values given to mx::quantize above, since packed weights can be read back
  // only with the group size and bits they were made with.
  config.mutableObject().set("quantization", parseJSON(R"({"group_size":32,"bits":4})"));
  test_support::writeText(quantized / "config.json", writeJSON(config));
  // The twin is made from the quantized folder, not from the original one, so the comparison below
  // does not measure what rounding to 4 bits loses.
  test_models::writeFloatTwin(quantized, twin);

  // Just the prompt is used here; the stored logits belong to the unrounded embedding and head.
  auto ref = reference(GetParam());
  auto q = loadTextModel(quantized);
  auto& model = dynamic_cast<BitnetModel&>(*q.model);
  EXPECT_TRUE(std::dynamic_pointer_cast<nn::QuantizedEmbedding>(model.model->embedTokens));
  EXPECT_TRUE(
      std::dynamic_pointer_cast<nn::BitLinear>(model.model->layers[0]->selfAttn->qProjLayer));
  auto f = loadTextModel(twin);
  EXPECT_LT(test_models::maxAbsDifference(q.model->callAsFunction(tokens(ref.prompt, 16), {}),
                                          f.model->callAsFunction(tokens(ref.prompt, 16), {})),
            1e-4f);
}

TEST_P(BitnetFolder, GreedyGenerationFollowsTheReference) {
  auto ref = reference(GetParam());
  auto loaded = loadTextModel(dataFolder() / GetParam());
  GenerateParameters greedy;
  // Temperature 0 takes the most likely token at each step, so the run is repeatable. The whole
  // vectors are compared below, so the limit of 3 has to match the length of the stored
  // continuation.
  greedy.temperature = 0;
  greedy.maxTokens = 3;
  // The prompt is one-dimensional here, without the batch axis that tokens() adds for direct model
  // calls.
  TokenIterator iterator(LMInput(mx::array(ref.prompt.data(), {16}, mx::int32)), loaded.model,
                         std::nullopt, std::nullopt, greedy, GenerationComponents{});
  std::vector<int> got;
  while (auto t = iterator.next()) got.push_back(*t);
  EXPECT_EQ(got, ref.greedy);
  // Waits for work still queued on the default stream before the iterator and the model are
  // destroyed.
  mx::synchronize();
}

// The folder name doubles as the test-name suffix, where GoogleTest accepts only letters, digits
// and underscores; a folder with a dash or dot would need another name function.
INSTANTIATE_TEST_SUITE_P(Folders, BitnetFolder,
                         ::testing::Values("bitnet_tied", "bitnet_untied_bias"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace corlith
