// LFM2 and LFM2 MoE: the feed-forward width rule, which layers attend, the rotary base, the
// configuration errors, the checkpoint rewrites and the sigmoid router.
#include <gtest/gtest.h>
#include <mlx/ops.h>

#include "models/hybrid/lfm2_moe.h"
#include "models/model_type_table.h"
#include "models/text_model_loading.h"
#include "runtime/cache/mamba_cache.h"
#include "runtime/loading/model_factory_error.h"

namespace corlith {
namespace {

namespace mx = mlx::core;

// `extra` goes in just before the closing brace, so it must be empty or start with a comma. Some
// cases repeat a key of the base text and depend on the reader keeping the last value.
std::string lfm2Config(const std::string& extra = "") {
  return R"({"hidden_size":64,"num_hidden_layers":4,"num_attention_heads":4,"num_key_value_heads":2,
    "norm_eps":1e-5,"vocab_size":256,"block_multiple_of":32)" +
         extra + "}";
}

// Takes `extra` under the same rule as lfm2Config. The base text has no layer_types, and its
// single dense layer means that layer 0 has a plain feed-forward while layer 1 onwards has
// experts.
std::string moeConfig(const std::string& extra = "") {
  return R"({"vocab_size":256,"hidden_size":64,"intermediate_size":96,"moe_intermediate_size":32,
    "num_hidden_layers":4,"num_experts":4,"num_experts_per_tok":2,"norm_topk_prob":true,
    "num_attention_heads":4,"num_key_value_heads":2,"max_position_embeddings":256,
    "use_expert_bias":false,"num_dense_layers":1,"norm_eps":1e-5,"conv_bias":false,"conv_L_cache":3)" +
         extra + "}";
}

// The cast holds for both types, so the tests can treat an "lfm2_moe" model as an Lfm2Model. The
// check is an EXPECT because gtest's ASSERT macros need a function that returns void.
std::shared_ptr<Lfm2Model> build(const std::string& json, const std::string& type) {
  auto model =
      std::dynamic_pointer_cast<Lfm2Model>(LLMTypeRegistry::shared()->createModel(json, type));
  EXPECT_TRUE(model);
  return model;
}

TEST(Lfm2Configuration, FeedForwardWidths) {
  struct Case {
    int f0;
    bool autoAdjust;
    float multiplier;
    int width;
  };
  // The widths fit two thirds of f0, truncated, times the multiplier, then rounded up to a
  // multiple of 256. 6656 gives 4437 and then 18 × 256 = 4608; 2048 gives 1365, with 1.5 becomes
  // 2047, and ends at 2048. Without autoAdjust 6656 stays as it is.
  for (const auto& c : std::vector<Case>{{12288, true, 1.0f, 8192},
                                         {6656, true, 1.0f, 4608},
                                         {10240, true, 1.0f, 6912},
                                         {2048, true, 1.5f, 2048},
                                         {6656, false, 1.0f, 6656}})
    EXPECT_EQ(lfm2::feedForwardWidth(c.f0, c.autoAdjust, c.multiplier, 256), c.width) << c.f0;
  // Built from config.json: block_ff_dim 144 → int(96) → 96 at multiple 32; block_dim sets E.
  auto model = build(lfm2Config(R"(,"block_ff_dim":144,"block_dim":64)"), "lfm2");
  // A cast to a reference throws std::bad_cast on a mismatch, so this line also checks the
  // feed-forward's type. Weight shapes read [outputs, inputs], hence 96 comes first for the gate
  // and second for the down projection.
  auto& mlp = dynamic_cast<GatedMLP&>(*model->model->layers[0]->feedForward);
  EXPECT_EQ(mlp.gateProj->weight.shape(), (mx::Shape{96, 64}));
  EXPECT_EQ(mlp.downProj->weight.shape(), (mx::Shape{64, 96}));
}

TEST(Lfm2Configuration, AttentionLayerSelection) {
  struct Case {
    std::string extra, type;
    std::vector<int> kvHeads;
  };
  // An entry of 0 marks a layer without attention, and 2 is num_key_value_heads from the base
  // text. With no layer list the two types differ: "lfm2" attends in all four layers, "lfm2_moe"
  // in none.
  for (const auto& c : std::vector<Case>{
           {R"(,"layer_types":["conv","conv","full_attention","conv"])", "lfm2", {0, 0, 2, 0}},
           // Both present and disagreeing: the list wins, as the checkpoints' framework reads it.
           {R"(,"full_attn_idxs":[3,1],"layer_types":["full_attention","conv","conv","conv"])",
            "lfm2",
            {2, 0, 0, 0}},
           {"", "lfm2", {2, 2, 2, 2}},
           {"", "lfm2_moe", {0, 0, 0, 0}},
           {R"(,"layer_types":["conv","full_attention","conv","conv"])", "lfm2_moe", {0, 2, 0, 0}},
       }) {
    SCOPED_TRACE(c.type + c.extra);
    auto model = build(c.type == "lfm2" ? lfm2Config(c.extra) : moeConfig(c.extra), c.type);
    EXPECT_EQ(model->kvHeads(), c.kvHeads);
    auto caches = model->newCache(nullptr);
    // The cache kind must follow kvHeads layer by layer: a MambaCache exactly where the entry is
    // 0. For {0, 0, 2, 0} that means layers 0, 1 and 3.
    for (size_t i = 0; i < caches.size(); ++i)
      EXPECT_EQ(dynamic_cast<MambaCache*>(caches[i].get()) != nullptr, c.kvHeads[i] == 0) << i;
  }
  EXPECT_EQ(build(lfm2Config(), "lfm2")->toolCallFormat(), "lfm2");
  EXPECT_EQ(build(moeConfig(), "lfm2_moe")->toolCallFormat(), "lfm2");
  // The index list comes back as written, with neither sorting nor removal of the repeated 3.
  auto c =
      Lfm2Configuration::decode(readConfigurationJSON(lfm2Config(R"(,"full_attn_idxs":[3,1,3])")));
  EXPECT_EQ(c.fullAttnIdxs(), (std::vector<int>{3, 1, 3}));
  // A model without attention layers runs its whole prompt with and without caches alike.
  auto none = build(moeConfig(), "lfm2_moe");
  // One batch of five tokens. The first run gets an empty cache list and the second gets fresh
  // caches, so the convolution state must start out equivalent to having no history.
  auto tokens = mx::array({1, 2, 3, 4, 5}, {1, 5});
  auto cache = none->newCache(nullptr);
  EXPECT_TRUE(mx::allclose(none->callAsFunction(tokens, {}), none->callAsFunction(tokens, cache),
                           1e-5, 1e-5)
                  .item<bool>());
}

TEST(Lfm2Configuration, RotaryBaseFromNumericRopeParametersOnly) {
  auto base = [](const std::string& extra) {
    return Lfm2Configuration::decode(readConfigurationJSON(lfm2Config(extra))).ropeTheta;
  };
  // With neither key present the base falls back to one million.
  EXPECT_EQ(base(""), 1000000.0f);
  EXPECT_EQ(base(R"(,"rope_theta":20000)"), 20000.0f);
  // A number inside rope_parameters beats the top-level rope_theta. In the next case the nested
  // value is a string, so it is passed over and the top-level 20000 stands, without an error.
  EXPECT_EQ(base(R"(,"rope_theta":20000,"rope_parameters":{"rope_theta":5000})"), 5000.0f);
  EXPECT_EQ(base(R"(,"rope_theta":20000,"rope_parameters":{"rope_theta":"5000"})"), 20000.0f);
  // The MoE decoder also accepts the base as a one-element array and reads its number.
  auto moe = Lfm2MoeConfiguration::decode(
      readConfigurationJSON(moeConfig(R"(,"rope_parameters":{"rope_theta":[7000]})")));
  EXPECT_EQ(moe.ropeTheta, 7000.0f);
  // moeConfig does not set routed_scaling_factor, so this is the default, which leaves the
  // router's weights unscaled.
  EXPECT_EQ(moe.routedScalingFactor, 1.0f);
}

TEST(Lfm2Configuration, TieEmbeddingWinsOverTieWordEmbeddings) {
  struct Case {
    std::string extra;
    bool tied;
  };
  // The last two rows set the keys against each other in both directions, so neither "false wins"
  // nor "true wins" could pass for the precedence of tie_embedding. Without either key the head is
  // tied.
  for (const auto& c :
       std::vector<Case>{{"", true},
                         {R"(,"tie_word_embeddings":false)", false},
                         {R"(,"tie_embedding":false,"tie_word_embeddings":true)", false},
                         {R"(,"tie_embedding":true,"tie_word_embeddings":false)", true}}) {
    SCOPED_TRACE(c.extra);
    EXPECT_EQ(
        Lfm2Configuration::decode(readConfigurationJSON(lfm2Config(c.extra))).tieWordEmbeddings,
        c.tied);
    EXPECT_EQ(
        Lfm2MoeConfiguration::decode(readConfigurationJSON(moeConfig(c.extra))).tieWordEmbeddings,
        c.tied);
  }
}

TEST(Lfm2Configuration, RefusedConfigurationsNameTheKey) {
  struct Case {
    std::string json, type, key;
  };
  std::string noEps = lfm2Config();
  // The 16 characters are the key, its value and the trailing comma, so the rest stays valid JSON
  // and the missing key is the sole error. The same goes for the 24 characters removed below.
  noEps.replace(noEps.find(R"("norm_eps":1e-5,)"), 16, "");
  std::string noBias = moeConfig();
  noBias.replace(noBias.find(R"("use_expert_bias":false,)"), 24, "");
  // Rows that append a key already in the base text override it. Five experts per token exceed the
  // four that exist, and zero would choose none. In the block_ff_dim row a valid intermediate_size
  // is present too, so the message must name the key that holds the zero.
  for (const auto& c : std::vector<Case>{
           {noEps, "lfm2", "norm_eps"},
           {noBias, "lfm2_moe", "use_expert_bias"},
           {lfm2Config(R"(,"num_attention_heads":0)"), "lfm2", "num_attention_heads"},
           {lfm2Config(R"(,"vocab_size":0)"), "lfm2", "vocab_size"},
           {lfm2Config(R"(,"num_hidden_layers":-1)"), "lfm2", "num_hidden_layers"},
           {lfm2Config(R"(,"conv_L_cache":0)"), "lfm2", "conv_L_cache"},
           {lfm2Config(R"(,"block_multiple_of":0)"), "lfm2", "block_multiple_of"},
           {lfm2Config(R"(,"intermediate_size":0)"), "lfm2", "'intermediate_size'"},
           {lfm2Config(R"(,"block_ff_dim":0,"intermediate_size":96)"), "lfm2", "'block_ff_dim'"},
           {moeConfig(R"(,"num_experts_per_tok":5)"), "lfm2_moe", "num_experts_per_tok"},
           {moeConfig(R"(,"num_experts_per_tok":0)"), "lfm2_moe", "num_experts_per_tok"},
       }) {
    SCOPED_TRACE(c.json);
    try {
      // Going through createTextModel checks the error as a caller of that function sees it: a
      // ModelFactoryError of the decoding case, whose message still contains the key.
      createTextModel(c.json, c.type, "org/m", *LLMTypeRegistry::shared());
      ADD_FAILURE() << "accepted";
    } catch (const ModelFactoryError& e) {
      EXPECT_EQ(e.caseName(), "configurationDecodingError");
      EXPECT_NE(e.message().find(c.key), std::string::npos) << e.message();
    }
  }
}

TEST(Lfm2Sanitize, ConvolutionWeightsMoveToChannelsLast) {
  auto model = build(lfm2Config(), "lfm2");
  WeightMap weights;
  // Layer 0 has the order [channels, 1, kernel] and must become [channels, kernel, 1], the layout
  // MLX convolutions use. Layer 1 is already in that order, and swapping it again would break it.
  weights.insert_or_assign("model.layers.0.conv.conv.weight", mx::zeros({64, 1, 3}));
  weights.insert_or_assign("model.layers.1.conv.conv.weight", mx::zeros({64, 3, 1}));
  // This name also contains "conv", but the tensor is a two-dimensional projection (192 = 3 × 64)
  // and must keep its shape.
  weights.insert_or_assign("model.layers.0.conv.in_proj.weight", mx::zeros({192, 64}));
  auto out = model->sanitize(weights);
  EXPECT_EQ(out.size(), 3u);
  EXPECT_EQ(out.at("model.layers.0.conv.conv.weight").shape(), (mx::Shape{64, 3, 1}));
  EXPECT_EQ(out.at("model.layers.1.conv.conv.weight").shape(), (mx::Shape{64, 3, 1}));
  EXPECT_EQ(out.at("model.layers.0.conv.in_proj.weight").shape(), (mx::Shape{192, 64}));
}

TEST(Lfm2MoeSanitize, ExpertsAreRenamedAndStacked) {
  auto model = build(moeConfig(), "lfm2_moe");
  WeightMap weights;
  // Each expert's tensors are filled with its own number, so the stacking order can be read back
  // from the values. w2 has the transposed shape because it maps the expert width 32 back to 64.
  for (int e = 0; e < 4; ++e)
    for (const char* w : {"w1", "w2", "w3"})
      weights.insert_or_assign(
          "model.layers.1.feed_forward.experts." + std::to_string(e) + "." + w + ".weight",
          mx::full(std::string(w) == "w2" ? mx::Shape{64, 32} : mx::Shape{32, 64},
                   static_cast<float>(e)));
  // Layer 0 is the dense layer, so its w1 is renamed to gate_proj without being stacked.
  weights.insert_or_assign("model.layers.0.feed_forward.w1.weight", mx::zeros({96, 64}));
  auto out = model->sanitize(weights);
  EXPECT_TRUE(out.count("model.layers.0.feed_forward.gate_proj.weight"));
  auto down = out.at("model.layers.1.feed_forward.switch_mlp.down_proj.weight");
  EXPECT_EQ(down.shape(), (mx::Shape{4, 64, 32}));
  // Slice 3 of the stack, flattened to its first element, must be 3: expert e has to sit at index
  // e.
  EXPECT_EQ(mx::take(mx::reshape(mx::take(down, 3, 0), {-1}), 0).item<float>(), 3.0f);
  // Twelve expert tensors become three stacks, and the dense weight makes four.
  EXPECT_EQ(out.size(), 4u);
  // Already stacked: unchanged.
  EXPECT_EQ(model->sanitize(out).size(), 4u);
  // A missing expert names its key.
  weights.erase("model.layers.1.feed_forward.experts.2.w3.weight");
  // The erased entry was called w3, but the error has to name up_proj: renaming comes before
  // stacking, so the lookup that fails uses the new name.
  try {
    model->sanitize(weights);
    ADD_FAILURE() << "accepted";
  } catch (const nn::ModuleError& e) {
    EXPECT_NE(std::string(e.what()).find("model.layers.1.feed_forward.experts.2.up_proj.weight"),
              std::string::npos)
        << e.what();
  }
}

// Router logits a_e = (-2, 1, 0.5, 3) for every token: gate rows constant, x all ones / 64.
struct RouterCase {
  std::string extra;
  std::vector<int> experts;    // the chosen ones, ascending
  std::vector<float> weights;  // their weights, in the same order
};

TEST(Lfm2MoeRouter, SigmoidScoresChoiceAndScaling) {
  const std::vector<float> logits = {-2.0f, 1.0f, 0.5f, 3.0f};
  auto sigmoid = [](float v) { return 1.0f / (1.0f + std::exp(-v)); };
  const float s1 = sigmoid(1.0f), s3 = sigmoid(3.0f), s0 = sigmoid(-2.0f);
  // Experts 1 and 3 have the highest scores, about 0.731 and 0.953. Normalized they weigh about
  // 0.434 and 0.566; unnormalized with a factor of 2 they weigh about 1.462 and 1.905. In the last
  // row the bias brings in expert 0, yet its weight stays sigmoid(-2), about 0.119: the bias
  // affects the choice and not the weight.
  for (const auto& c : std::vector<RouterCase>{
           {"", {1, 3}, {s1 / (s1 + s3 + 1e-6f), s3 / (s1 + s3 + 1e-6f)}},
           {R"(,"norm_topk_prob":false,"routed_scaling_factor":2.0)", {1, 3}, {2 * s1, 2 * s3}},
           {R"(,"norm_topk_prob":false,"use_expert_bias":true)", {0, 3}, {s0, s3}},
       }) {
    SCOPED_TRACE(c.extra);
    auto config = Lfm2MoeConfiguration::decode(readConfigurationJSON(moeConfig(c.extra)));
    Lfm2MoeSparseMoeBlock block(config);
    // The four logits become a column that is repeated 64 times, giving a [4, 64] weight. An input
    // of 64 entries of 1/64 then sums row e back to exactly its logit.
    block.gate->weight = mx::repeat(mx::reshape(mx::array(logits.data(), {4}), {4, 1}), 64, 1);
    // The bias exists just when the configuration asks for it. 100 outweighs any sigmoid score, so
    // expert 0 is certain to be chosen.
    if (block.expertBias) block.expertBias = mx::array({100.0f, 0.0f, 0.0f, 0.0f});
    auto [indices, weights] = block.route(mx::full({1, 2, 64}, 1.0f / 64.0f));
    EXPECT_EQ(weights.dtype(), mx::float32);
    // The test does not depend on the order in which route returns the chosen experts. Sorting by
    // index and applying the same order to the weights keeps each weight with its expert.
    auto order = mx::argsort(indices, -1);
    auto sortedIndices = mx::take_along_axis(indices, order, -1);
    auto sortedWeights = mx::take_along_axis(weights, order, -1);
    // Both tokens of the batch have the same input, so both must give the same choice and weights.
    for (int t = 0; t < 2; ++t)
      for (int j = 0; j < 2; ++j) {
        EXPECT_EQ(mx::slice(sortedIndices, {0, t, j}, {1, t + 1, j + 1}).item<uint32_t>(),
                  c.experts[j]);
        EXPECT_NEAR(mx::slice(sortedWeights, {0, t, j}, {1, t + 1, j + 1}).item<float>(),
                    c.weights[j], 1e-6f);
      }
  }
}

}  // namespace
}  // namespace corlith
