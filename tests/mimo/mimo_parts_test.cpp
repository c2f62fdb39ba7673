// MiMo-V2-Flash pieces by themselves: the record and its refusals, the layer kinds and mask
// sources, rotary widths, the router, sanitizing (block-scaled 8-bit weights, expert stacking,
// the dropped "model.mtp" module) and which missing parameters a load accepts.
#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/random.h>

#include <map>

#include "models/model_type_table.h"
#include "models/moe/mimo_v2_flash.h"
#include "platform/json/json.h"
#include "runtime/cache/kv_cache_simple.h"
#include "runtime/cache/rotating_kv_cache.h"
#include "runtime/loading/model_factory_error.h"
#include "runtime/loading/model_type_registry.h"
#include "runtime/nn/float8.h"

namespace corlith::mimov2 {
namespace {

namespace mx = mlx::core;

// Both sides are cast to float32 first, so a float16 or bfloat16 result can be compared with a
// float32 reference. The subtraction broadcasts instead of refusing unequal shapes, so a caller
// that cares about the shape has to assert it separately. Reading the item is what makes MLX
// evaluate the lazy graph.
float maxDiff(const mx::array& a, const mx::array& b) {
  return mx::max(mx::abs(mx::subtract(mx::astype(a, mx::float32), mx::astype(b, mx::float32))))
      .item<float>();
}

// A small record; each override replaces a key's JSON text, an empty one removes the key.
std::string configText(const std::map<std::string, std::string>& overrides = {}) {
  // The two kinds get different numbers on purpose, so a width read from the wrong kind shows up
  // in a shape. Layers 0 and 3 are full, 1 and 2 sliding; layers 1 and 3 hold experts. Full
  // attention has 4 heads of 16 over a hidden width of 32, so heads times head width need not
  // equal the hidden size.
  std::map<std::string, std::string> keys = {{"model_type", R"("mimo_v2_flash")"},
                                             {"num_experts_per_tok", "2"},
                                             {"hybrid_layer_pattern", "[0, 1, 1, 0]"},
                                             {"moe_layer_freq", "[0, 1, 0, 1]"},
                                             {"add_swa_attention_sink_bias", "true"},
                                             {"add_full_attention_sink_bias", "false"},
                                             {"sliding_window_size", "3"},
                                             {"vocab_size", "32"},
                                             {"hidden_size", "32"},
                                             {"intermediate_size", "48"},
                                             {"moe_intermediate_size", "16"},
                                             {"num_hidden_layers", "4"},
                                             {"num_attention_heads", "4"},
                                             {"num_key_value_heads", "1"},
                                             {"n_routed_experts", "4"},
                                             {"routed_scaling_factor", "null"},
                                             {"topk_method", R"("noaux_tc")"},
                                             {"scoring_func", R"("sigmoid")"},
                                             {"norm_topk_prob", "true"},
                                             {"n_group", "1"},
                                             {"topk_group", "1"},
                                             {"max_position_embeddings", "64"},
                                             {"layernorm_epsilon", "1e-5"},
                                             {"rope_theta", "50000"},
                                             {"swa_rope_theta", "10000"},
                                             {"swa_num_attention_heads", "2"},
                                             {"swa_num_key_value_heads", "2"},
                                             {"head_dim", "16"},
                                             {"v_head_dim", "8"},
                                             {"swa_head_dim", "8"},
                                             {"swa_v_head_dim", "12"},
                                             {"partial_rotary_factor", "0.5"}};
  // A removed key and a key set to "null" are different inputs: the first tests absence, the
  // second an explicit null. A key outside the defaults, such as n_shared_experts, is simply
  // added.
  for (const auto& [k, v] : overrides) {
    if (v.empty())
      keys.erase(k);
    else
      keys[k] = v;
  }
  std::string text = "{";
  // A length above 1 means something already follows the opening brace, so a separator is due. The
  // first key gives {"add_full_attention_sink_bias": false and the next one starts with a comma.
  // Values go in as raw JSON, so string values must carry their own quotes.
  for (const auto& [k, v] : keys) text += (text.size() > 1 ? ", \"" : "\"") + k + "\": " + v;
  return text + "}";
}

// Decoding alone checks the record and builds no model, so a DecodingError from here is about the
// keys themselves.
MiMoV2FlashConfiguration decodeText(const std::string& text) {
  return MiMoV2FlashConfiguration::decode(parseJSON5(text));
}

// An explicit null (routed_scaling_factor) and a missing key (n_shared_experts) both decode to an
// empty optional. Encoding then leaves the key out instead of writing null, and decoding the
// result must give an equal record.
TEST(MiMoV2FlashConfiguration, OptionalKeysAndRoundTrip) {
  auto c = decodeText(configText());
  EXPECT_FALSE(c.routedScalingFactor);
  EXPECT_FALSE(c.nSharedExperts);
  auto encoded = c.encode();
  EXPECT_EQ(encoded.asObject().find("routed_scaling_factor"), nullptr);
  EXPECT_EQ(encoded.asObject().find("n_shared_experts"), nullptr);
  EXPECT_EQ(MiMoV2FlashConfiguration::decode(encoded), c);
  // With both optionals set, the second round trip covers the values as well as their absence. 2.5
  // is exact in binary, so plain equality is enough.
  auto d = decodeText(configText({{"routed_scaling_factor", "2.5"}, {"n_shared_experts", "2"}}));
  EXPECT_EQ(d.routedScalingFactor, 2.5f);
  EXPECT_EQ(MiMoV2FlashConfiguration::decode(d.encode()), d);
}

// Each case spoils one key of a record that is otherwise valid, so the key named in the error can
// only come from that change.
TEST(MiMoV2FlashConfiguration, RefusesWhatNoModelCanBeBuiltFrom) {
  struct Case {
    std::map<std::string, std::string> overrides;
    std::string key;  // named by the error
  };
  // Reasons by number: a list of 3 or 1 entries is too short for 4 layers; 2 sliding heads cannot
  // be shared evenly among 3 key/value heads; 0.01 x 16 = 0.16 truncates to a rotary width of 0; 5
  // experts cannot be picked out of 4; and 4 experts do not split into 3 equal groups. The last
  // two cases remove a required key.
  const std::vector<Case> cases = {
      {{{"hybrid_layer_pattern", "[0, 1, 1]"}}, "hybrid_layer_pattern"},
      {{{"moe_layer_freq", "[0]"}}, "moe_layer_freq"},
      {{{"hybrid_layer_pattern", "1"}}, "hybrid_layer_pattern"},
      {{{"swa_num_key_value_heads", "3"}}, "swa_num_key_value_heads"},
      {{{"num_key_value_heads", "0"}}, "num_key_value_heads"},
      {{{"swa_v_head_dim", "0"}}, "swa_v_head_dim"},
      {{{"partial_rotary_factor", "0.01"}}, "partial_rotary_factor"},
      {{{"num_experts_per_tok", "5"}}, "num_experts_per_tok"},
      {{{"n_group", "3"}}, "n_group"},
      {{{"swa_head_dim", ""}}, "swa_head_dim"},
      {{{"add_full_attention_sink_bias", ""}}, "add_full_attention_sink_bias"},
  };
  for (const auto& c : cases) {
    try {
      decodeText(configText(c.overrides));
      // ADD_FAILURE records the miss and lets the loop go on to the remaining cases, where FAIL
      // would leave the test at the first one.
      ADD_FAILURE() << "accepted a record without a valid " << c.key;
    } catch (const DecodingError& e) {
      EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
    }
  }
  // Longer lists are fine; only the first num_hidden_layers entries count.
  EXPECT_NO_THROW(decodeText(configText({{"hybrid_layer_pattern", "[0, 1, 1, 0, 1, 1]"}})));
}

// These two conditions depend on whether some layer really uses experts, so decoding lets them
// through. They surface when the model is built, as a ModelFactoryError from the registry and not
// as a DecodingError.
TEST(MiMoV2FlashConfiguration, ExpertLayersNeedRoutedExpertsAndNoauxTc) {
  struct Case {
    std::map<std::string, std::string> overrides;
    std::string refusal;  // empty: builds
  };
  // The frequency list of the last case holds a 2 and no 1. It still builds without
  // n_routed_experts, so only the value 1 makes an expert layer.
  const std::vector<Case> cases = {
      {{{"n_routed_experts", ""}}, "MiMoV2FlashMoE requires nRoutedExperts."},
      {{{"topk_method", R"("greedy")"}}, "topk_method \"noaux_tc\"; received \"greedy\""},
      // Without an expert layer neither matters.
      {{{"n_routed_experts", ""},
        {"topk_method", R"("greedy")"},
        {"moe_layer_freq", "[0, 2, 0, 0]"}},
       ""},
  };
  for (const auto& c : cases) {
    auto text = configText(c.overrides);
    if (c.refusal.empty()) {
      // Going through the registry checks the "mimo_v2_flash" entry along with the constructor;
      // the cast then confirms which class that entry creates.
      auto model = LLMTypeRegistry::shared()->createModel(text, "mimo_v2_flash");
      EXPECT_TRUE(std::dynamic_pointer_cast<MiMoV2FlashModel>(model));
      continue;
    }
    try {
      LLMTypeRegistry::shared()->createModel(text, "mimo_v2_flash");
      ADD_FAILURE() << "built " << text;
    } catch (const ModelFactoryError& e) {
      // Only a part of the message is compared, so the factory may wrap the refusal in text of its
      // own.
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
    }
  }
}

// The full mask and the sliding mask are each made from the cache of one representative layer.
// gaIdx is the first layer whose pattern value is not 1, swaIdx the first whose value is 1, and
// either falls back to 0 when its kind is missing. For [1, 2, 0] that gives gaIdx 1 and swaIdx 0.
TEST(MiMoV2FlashLayers, KindsAndMaskSources) {
  struct Case {
    std::string pattern;
    int layers, gaIdx, swaIdx;
  };
  const std::vector<Case> cases = {
      {"[0, 1, 1, 1, 1, 1, 0]", 7, 0, 1},
      {"[1, 1, 1]", 3, 0, 0},  // no full layer
      {"[0, 0]", 2, 0, 0},     // no sliding layer
      // A value other than 0 and 1 is full: the full mask comes from that layer's own cache,
      // not from layer 0's rotating one.
      {"[1, 2, 0]", 3, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    // moe_layer_freq must cover the layers just as the pattern does, so it is built to the same
    // length: 3 layers give "[0, 0, 0]". Zeros keep experts out of the model, leaving only the
    // attention kinds to vary.
    std::string zeros = "[0";
    for (int i = 1; i < c.layers; ++i) zeros += ", 0";
    zeros += "]";
    MiMoV2FlashModel model(
        decodeText(configText({{"hybrid_layer_pattern", c.pattern},
                               {"moe_layer_freq", zeros},
                               {"num_hidden_layers", std::to_string(c.layers)}})));
    EXPECT_EQ(model.model->gaIdx, c.gaIdx);
    EXPECT_EQ(model.model->swaIdx, c.swaIdx);
    auto pattern = model.configuration.hybridLayerPattern;
    auto caches = model.newCache(nullptr);
    // An assertion that stops the test, because the loop below indexes the caches by layer.
    ASSERT_EQ(caches.size(), static_cast<size_t>(c.layers));
    // One entry per layer, each equal to num_key_value_heads (1). Sliding layers report the same
    // number although they are built with 2 key/value heads.
    EXPECT_EQ(model.kvHeads(), std::vector<int>(c.layers, 1));
    for (int i = 0; i < c.layers; ++i) {
      // The cast to a reference throws if a layer holds some other attention class, so a wrong
      // type cannot slip past the checks below.
      auto& attention = dynamic_cast<MiMoV2FlashAttention&>(*model.model->layers[i]->selfAttn);
      EXPECT_EQ(attention.isSlidingWindow, pattern[i] == 1) << i;
      // The pointer cast gives null for another cache class. That turns "is rotating" into a value
      // that must agree with the layer kind in both directions: sliding layers rotate, the others
      // do not.
      auto* rotating = dynamic_cast<RotatingKVCache*>(caches[i].get());
      EXPECT_EQ(rotating != nullptr, pattern[i] == 1) << i;
      // "sliding_window_size" 3: three earlier positions and the query.
      if (rotating) {
        EXPECT_EQ(rotating->maxSize(), 4);
      }
    }
  }
}

// The shapes, rotary bases and scales below come from two different sets of keys. The test then
// shows that layers of unlike widths still work together when decoding with caches, and ends with
// the lower limit of the window.
TEST(MiMoV2FlashLayers, PerKindShapesDecodeAndAWindowBelowOneIsRefused) {
  auto c = decodeText(configText());
  // Fixes MLX's global random state before the model is built, so weights drawn from it are the
  // same on each run.
  mx::random::seed(4);
  MiMoV2FlashModel model(c);
  auto& full = dynamic_cast<MiMoV2FlashAttention&>(*model.model->layers[0]->selfAttn);
  auto& sliding = dynamic_cast<MiMoV2FlashAttention&>(*model.model->layers[1]->selfAttn);
  auto weights = model.parameterMap();
  // Full: 4 heads of 16 (values 8) over 1 kv head; sliding: 2 heads of 8 (values 12) over 2.
  EXPECT_EQ(weights.at("model.layers.0.self_attn.k_proj.weight").shape(), (mx::Shape{16, 32}));
  // Linear weights are stored as output by input. The output projection reads 4 heads of 8 value
  // features, 32 in total, which differs from the 64 that the head width of 16 would give.
  EXPECT_EQ(weights.at("model.layers.0.self_attn.o_proj.weight").shape(), (mx::Shape{32, 32}));
  // 2 key/value heads of 12 value features make 24 rows; the key width of 8 would have given 16.
  EXPECT_EQ(weights.at("model.layers.1.self_attn.v_proj.weight").shape(), (mx::Shape{24, 32}));
  // One bias per attention head, hence 2 here. The full layers, with 4 heads, hold 4.
  EXPECT_EQ(weights.at("model.layers.1.self_attn.attention_sink_bias").shape(), (mx::Shape{2}));
  EXPECT_EQ(full.rope->base, 50000.0f);
  EXPECT_EQ(sliding.rope->base, 10000.0f);
  // The scale is one over the square root of the head width: 1 / sqrt(16) = 0.25, which is exact
  // in float32.
  EXPECT_EQ(full.scale, 0.25f);
  EXPECT_FALSE(full.hasSinks);
  EXPECT_TRUE(sliding.hasSinks);
  // Kinds of different widths decode one token a step past the window of 3 as the full forward.
  auto tokens = mx::reshape(mx::astype(mx::arange(0, 7), mx::int32), {1, 7});
  // The empty cache list makes this a plain forward over the whole prompt, which serves as the
  // reference for the cached steps.
  auto whole = model.callAsFunction(tokens, {});
  ASSERT_EQ(whole.shape(), (mx::Shape{1, 7, 32}));
  // The rotating caches hold 4 positions and 7 tokens are fed. From t = 4 on the oldest entry has
  // to be overwritten, so the last three steps test the wrapped cache and its mask.
  auto caches = model.newCache(nullptr);
  for (int t = 0; t < 7; ++t) {
    auto step = model.callAsFunction(mx::slice(tokens, {0, t}, {1, t + 1}), caches);
    EXPECT_LT(maxDiff(step, mx::slice(whole, {0, t, 0}, {1, t + 1, 32})), 1e-5f) << t;
  }

  // Size 0 is the query alone; below that no position is left.
  MiMoV2FlashModel zero(decodeText(configText({{"sliding_window_size", "-1"}})));
  try {
    zero.newCache(nullptr);
    FAIL() << "caches made for window 0";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Model sliding-window size must be positive; received 0.");
  }
}

// The product is cut down to an integer, not rounded to a multiple or upwards: 0.334 x 192 =
// 64.128 gives 64. Both kinds get the same head width here, so both must arrive at the same rotary
// width.
TEST(MiMoV2FlashLayers, RotaryWidthIsTheTruncatedFactorTimesTheKindsWidth) {
  struct Case {
    const char* factor;
    int headDim, dims;
  };
  for (const auto& c : std::vector<Case>{{"0.334", 192, 64}, {"0.5", 16, 8}, {"1.0", 16, 16}}) {
    auto config = decodeText(configText({{"partial_rotary_factor", c.factor},
                                         {"head_dim", std::to_string(c.headDim)},
                                         {"swa_head_dim", std::to_string(c.headDim)}}));
    EXPECT_EQ(config.attentionKind(false).ropeDims, c.dims) << c.factor;
    EXPECT_EQ(config.attentionKind(true).ropeDims, c.dims) << c.factor;
  }
  auto config = decodeText(configText({{"partial_rotary_factor", "0.334"}, {"head_dim", "192"}}));
  // Passing false picks the full kind, so the module uses head_dim 192 and rotates 64 features,
  // whatever the sliding keys say.
  MiMoV2FlashAttention attention(config, false);
  auto x = mx::random::normal({1, 1, 3, 192});
  // The offset of 5 matters: at position 0 the rotation angle is zero and the first row would come
  // back unchanged.
  auto rotated = (*attention.rope)(x, 5);
  // Features 64 to 191 lie outside the rotary width and must pass through bit for bit, so the
  // allowed difference is exactly 0.
  EXPECT_EQ(maxDiff(mx::slice(rotated, {0, 0, 0, 64}, {1, 1, 3, 192}),
                    mx::slice(x, {0, 0, 0, 64}, {1, 1, 3, 192})),
            0.0f);
  // The check on the first 64 features keeps the previous one honest: a rotary step that did
  // nothing would pass that one too.
  EXPECT_GT(maxDiff(mx::slice(rotated, {0, 0, 0, 0}, {1, 1, 3, 64}),
                    mx::slice(x, {0, 0, 0, 0}, {1, 1, 3, 64})),
            1e-3f);
}

// The correction bias takes part in the choice of experts but not in their weights. A weight
// starts from the expert's own sigmoid, is divided by the sum over the chosen ones when
// norm_topk_prob is set, and is then multiplied by the scaling factor.
TEST(MiMoV2FlashRouter, WeightsAreTheUnbiasedScoresNormalisedAndScaled) {
  // Four experts; logits fixed through the gate weight on a one-hot input.
  const std::vector<float> logits = {2.0f, -1.0f, 0.5f, 0.0f};
  // Computed apart from MLX, so the expected numbers do not rest on the code under test.
  auto sigmoid = [](float v) { return 1.0f / (1.0f + std::exp(-v)); };
  struct Case {
    std::string k, norm, factor;
    std::vector<float> bias;
    std::vector<int> experts;
    float expectedScale;  // on each chosen expert's sigmoid; 0: normalised over the chosen
  };
  // Worked example for the first row: sigmoid(2.0) = 0.8808 and sigmoid(0.5) = 0.6225 are the two
  // highest scores and sum to 1.5033, so experts 0 and 2 weigh 0.5859 and 0.4141. In the third row
  // they weigh 1.3212 and 0.9337, since nothing is normalised and the factor is 1.5.
  const std::vector<Case> cases = {
      {"2", "true", "null", {0, 0, 0, 0}, {0, 2}, 0.0f},  // absent factor: x 1.0
      {"2", "false", "null", {0, 0, 0, 0}, {0, 2}, 1.0f},
      {"2", "false", "1.5", {0, 0, 0, 0}, {0, 2}, 1.5f},
      {"1", "true", "null", {0, 0, 0, 0}, {0}, 0.0f},  // k = 1: over itself, so 1
      {"1", "false", "1.5", {0, 0, 0, 0}, {0}, 1.5f},
      // A large bias wins expert 1 the choice; its weight stays its own sigmoid.
      {"1", "false", "null", {0, 5, 0, 0}, {1}, 1.0f},
      {"1", "true", "null", {0, 5, 0, 0}, {1}, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.k + " " + c.norm + " " + c.factor);
    auto config = decodeText(configText({{"num_experts_per_tok", c.k},
                                         {"norm_topk_prob", c.norm},
                                         {"routed_scaling_factor", c.factor}}));
    auto moe = makeMiMoV2FlashMoE(config);
    auto weight = mx::zeros({4, 32});
    // Only column 0 of the 4 x 32 gate weight is filled, one logit per expert. An input that is 1
    // in feature 0 and 0 elsewhere then yields exactly those logits.
    weight = mx::slice_update(weight, mx::reshape(mx::array(logits.data(), {4}), {4, 1}),
                              mx::Shape{0, 0}, mx::Shape{4, 1});
    moe->gate->weight = weight;
    // The shape decides how many floats are read from the vector, so each case must list four
    // biases.
    moe->gate->eScoreCorrectionBias = mx::array(c.bias.data(), {4});
    auto x = mx::slice_update(mx::zeros({1, 1, 32}), mx::ones({1, 1, 1}), mx::Shape{0, 0, 0},
                              mx::Shape{1, 1, 1});
    auto routed = (*moe->gate)(x);
    auto indices = mx::reshape(mx::astype(routed.indices, mx::int32), {-1});
    auto weights = mx::reshape(routed.weights, {-1});
    // Stops the test before the reads below could index past the number of experts returned.
    ASSERT_EQ(indices.size(), c.experts.size());
    float sum = 0;
    for (int e : c.experts) sum += sigmoid(logits[e]);
    // Keyed by expert, because the order in which the chosen experts come back is not part of what
    // is tested.
    std::map<int, float> got;
    for (size_t i = 0; i < c.experts.size(); ++i)
      got[mx::take(indices, static_cast<int>(i)).item<int>()] =
          mx::take(weights, static_cast<int>(i)).item<float>();
    for (int e : c.experts) {
      ASSERT_TRUE(got.count(e)) << e;
      float expected =
          c.expectedScale == 0 ? sigmoid(logits[e]) / sum : sigmoid(logits[e]) * c.expectedScale;
      EXPECT_NEAR(got[e], expected, 1e-6f) << e;
    }
  }
}

// Each weight_scale_inv tensor holds one factor per 128 x 128 block of the weight beside it.
// Sanitizing has to apply the factors, drop the scale tensor and keep the weight's shape even
// where the last blocks are only partly filled.
TEST(MiMoV2FlashSanitize, BlockScaledWeightsBecomeTheirFloatValues) {
  MiMoV2FlashModel model(decodeText(configText()));
  // 300 x 200 in 3 x 2 blocks of 128: padded to 384 x 256, scaled, cropped back.
  mx::random::seed(8);
  // The upper bound is exclusive, so codes run from 0 to 0x7D. That keeps out the NaN code 0x7F,
  // which would make the comparison below meaningless.
  auto codes = mx::astype(mx::random::randint(0, 0x7e, {300, 200}), mx::uint8);
  auto decoded = nn::decodeFloat8E4M3(codes);
  // One factor per block, counting partial ones: 300 rows need 3 blocks and 200 columns need 2.
  auto scales = mx::array({0.5f, 2.0f, 0.25f, 4.0f, 1.0f, 8.0f}, {3, 2});
  // The "x" in the name belongs to no module of the model: the scaling goes by tensor names. The
  // last two entries check that the mtp tensor goes and an ordinary one stays.
  WeightMap weights = {{"model.layers.0.x.weight", decoded},
                       {"model.layers.0.x.weight_scale_inv", scales},
                       {"model.mtp.layers.0.eh_proj.weight", mx::ones({2, 2})},
                       {"model.norm.weight", mx::ones({32})}};
  auto out = model.sanitize(weights);
  EXPECT_EQ(out.count("model.layers.0.x.weight_scale_inv"), 0u);
  EXPECT_EQ(out.count("model.mtp.layers.0.eh_proj.weight"), 0u);
  EXPECT_EQ(out.count("model.norm.weight"), 1u);
  const auto& w = out.at("model.layers.0.x.weight");
  EXPECT_EQ(w.shape(), (mx::Shape{300, 200}));
  EXPECT_TRUE(mx::issubdtype(w.dtype(), mx::floating));
  // Builds the expected factor for each element without padding. Element (130, 199) lies in row
  // block 1 and column block 1, so it takes flat index 1 x 2 + 1 = 3, the factor 4.0.
  auto rowBlock = mx::floor_divide(mx::arange(0, 300), mx::array(128));
  auto colBlock = mx::floor_divide(mx::arange(0, 200), mx::array(128));
  auto perElement = mx::take(mx::reshape(scales, {-1}),
                             mx::add(mx::multiply(mx::reshape(rowBlock, {300, 1}), mx::array(2)),
                                     mx::reshape(colBlock, {1, 200})));
  // The factors are powers of two, so the products are exact and the difference can be required to
  // be 0.
  EXPECT_EQ(maxDiff(w, mx::multiply(mx::astype(decoded, mx::float32), perElement)), 0.0f);
  // Raw byte codes are never multiplied into garbage.
  WeightMap raw = {{"model.layers.0.x.weight", codes},
                   {"model.layers.0.x.weight_scale_inv", scales}};
  EXPECT_THROW(model.sanitize(raw), nn::ModuleError);
}

// The number of experts to stack comes from n_routed_experts and falls back to 1 when the key is
// absent. The second case also turns the expert layers off, since a model with them refuses to
// build without that key.
TEST(MiMoV2FlashSanitize, ExpertsStackedByTheRoutedCountOrOne) {
  struct Case {
    std::map<std::string, std::string> overrides;
    int experts;
  };
  for (const auto& c : std::vector<Case>{
           {{}, 4}, {{{"n_routed_experts", ""}, {"moe_layer_freq", "[0, 0, 0, 0]"}}, 1}}) {
    MiMoV2FlashModel model(decodeText(configText(c.overrides)));
    WeightMap weights;
    // Each expert's matrices are filled with its own number, so the stacked tensor shows which
    // expert ended up where.
    for (int e = 0; e < c.experts; ++e)
      for (const char* name : {"gate_proj", "up_proj", "down_proj"})
        weights.insert_or_assign(
            "model.layers.1.mlp.experts." + std::to_string(e) + "." + name + ".weight",
            mx::full({2, 3}, static_cast<float>(e)));
    auto out = model.sanitize(weights);
    // One tensor per projection remains, so the names of the single experts must be gone.
    ASSERT_EQ(out.size(), 3u);
    const auto& stacked = out.at("model.layers.1.mlp.switch_mlp.up_proj.weight");
    EXPECT_EQ(stacked.shape(), (mx::Shape{c.experts, 2, 3}));
    // The last element belongs to the last expert. With 4 experts of 6 values it is flat index 23
    // and must read 3; with 1 expert it is index 5 and must read 0.
    EXPECT_EQ(mx::take(mx::reshape(stacked, {-1}), 6 * c.experts - 1).item<float>(),
              c.experts - 1.0f);
    // Already stacked: unchanged.
    auto again = model.sanitize(out);
    EXPECT_TRUE(mx::array_equal(again.at("model.layers.1.mlp.switch_mlp.up_proj.weight"), stacked)
                    .item<bool>());
  }
  MiMoV2FlashModel model(decodeText(configText()));
  // Only expert 0 of the 4 is given. The stack cannot be completed, and sanitizing must refuse it
  // instead of stacking fewer.
  WeightMap missing = {{"model.layers.1.mlp.experts.0.up_proj.weight", mx::ones({2, 3})}};
  EXPECT_THROW(model.sanitize(missing), nn::ModuleError);
}

// A checkpoint may leave out the sink bias of a kind whose sinks are switched off, as that
// parameter is then not read. The strict check still has to reject a missing bias that is used and
// any other missing weight tried here.
TEST(MiMoV2FlashLoading, MissingSinkBiasLoadsOnlyWhereSinksAreNotRead) {
  // Layer 0 full (no sinks), layer 1 sliding (sinks).
  struct Case {
    std::string dropped;
    bool loads;
  };
  const std::vector<Case> cases = {
      {"model.layers.0.self_attn.attention_sink_bias", true},
      {"model.layers.1.self_attn.attention_sink_bias", false},
      {"model.layers.0.self_attn.q_proj.weight", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dropped);
    MiMoV2FlashModel model(decodeText(configText()));
    auto weights = model.parameterMap();
    // 0.25 differs from the initial sink bias of 1, so a loaded parameter can be told from one
    // that kept its starting value. Shape and type are preserved so that only the missing name can
    // cause a refusal.
    for (auto& [name, a] : weights) a = mx::full(a.shape(), 0.25f, a.dtype());
    weights.erase(c.dropped);
    if (c.loads) {
      model.update(weights, nn::UpdateVerification::all());
      auto kept = model.parameterMap();
      // The parameter that was left out keeps its initial ones, one for each of the 4 full heads.
      // The check after it shows that the rest of the update did take place.
      EXPECT_EQ(maxDiff(kept.at(c.dropped), mx::ones({4})), 0.0f);
      EXPECT_EQ(
          maxDiff(kept.at("model.layers.1.self_attn.attention_sink_bias"), mx::full({2}, 0.25f)),
          0.0f);
      continue;
    }
    try {
      model.update(weights, nn::UpdateVerification::all());
      ADD_FAILURE() << "loaded without " << c.dropped;
    } catch (const nn::ModuleError& e) {
      // The message must name the exact parameter, which a user needs to find the gap in a
      // checkpoint.
      EXPECT_NE(std::string(e.what()).find(c.dropped), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace corlith::mimov2
