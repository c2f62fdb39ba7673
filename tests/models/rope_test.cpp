// Rotary layers against independent NumPy tables (periods and rotated outputs), the factory's
// choice of layer, the offset forms, and the validator's texts.
#include "runtime/layers/rope.h"

#include <gtest/gtest.h>
#include <mlx/fast.h>
#include <mlx/ops.h>
#include <mlx/random.h>

#include <cmath>

#include "runtime/cache/kv_cache_simple.h"
#include "runtime/layers/rope_validation.h"
#include "runtime/loading/model_factory_error.h"
#include "runtime/loading/record_decoding.h"
#include "tiny_folders.h"

namespace corlith {
namespace {

namespace mx = mlx::core;

// Reads a flat JSON list into a float32 array of the given shape. The array is built from a raw
// pointer, so the list must hold at least as many numbers as the shape has elements.
mx::array floats(const JSONValue& list, const mx::Shape& shape) {
  std::vector<float> v;
  for (size_t i = 0; i < list.size(); ++i) v.push_back(static_cast<float>(list[i].asDouble()));
  return mx::array(v.data(), shape, mx::float32);
}

// Goes through the same record decoding as a real configuration, so numbers, strings, booleans and
// lists arrive in the form the factory and the validator see.
RoPEScalingConfig config(const std::string& json) {
  return decodeRecord<RoPEScalingConfig>(parseJSON(json));
}

// The largest error relative to b, so b must be the reference and hold no zeros. Periods span
// several orders of magnitude, and an absolute bound would hardly test the small ones.
float maxRelative(const mx::array& a, const mx::array& b) {
  return mx::max(mx::divide(mx::abs(mx::subtract(a, b)), mx::abs(b))).item<float>();
}

TEST(RoPETables, LayersMatchNumPy) {
  auto tables = readJSON5File(test_models::dataFolder() / "rope_tables.json");
  int offset = static_cast<int>(tables["offset"].asInt());
  const auto& cases = tables["cases"];
  // Pins the size of the table, so a shortened data file cannot pass by checking fewer layers.
  ASSERT_EQ(cases.size(), 9u);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    std::string name = c["name"].asString();
    SCOPED_TRACE(name);
    mx::Shape shape;
    for (size_t k = 0; k < c["shape"].size(); ++k)
      shape.push_back(static_cast<int>(c["shape"][k].asInt()));
    int dims = static_cast<int>(c["dims"].asInt());
    float base = static_cast<float>(c["base"].asDouble());
    bool traditional = c["traditional"].asBool();
    std::optional<RoPEScalingConfig> scaling;
    // A null config stays an absent optional, which is a different input to the factory from an
    // empty record.
    if (!c["config"].isNull()) scaling = decodeRecord<RoPEScalingConfig>(c["config"]);
    std::optional<int> maxPositions;
    if (c.asObject().contains("max_position_embeddings"))
      maxPositions = static_cast<int>(c["max_position_embeddings"].asInt());

    // The alpha variant is constructed directly, since initializeRope is given no alpha here. The
    // other cases go through the factory and so test its choice of layer as well.
    std::shared_ptr<RoPELayer> rope =
        name == "dynamic_ntk_alpha"
            ? std::make_shared<DynamicNTKAlphaRoPE>(
                  dims, base, static_cast<float>(c["alpha"].asDouble()), traditional)
            : initializeRope(dims, base, traditional, scaling, maxPositions);

    // Only some cases list periods. Where they do, the layer must expose its own, and these are
    // compared before any rotation so that a wrong table is told apart from a wrong rotation.
    if (c.asObject().contains("periods")) {
      auto expected = floats(c["periods"], {static_cast<int>(c["periods"].size())});
      ASSERT_TRUE(rope->periods().has_value());
      EXPECT_LT(maxRelative(*rope->periods(), expected), 1e-6f);
    }
    auto x = floats(c["x"], shape);
    auto y = floats(c["y"], shape);
    EXPECT_LT(test_models::maxAbsDifference((*rope)(x, offset), y), 2e-5f);
    // The cast is to a reference, so a layer of another type throws std::bad_cast and fails the
    // test; the check covers the layer's class as well as its value.
    if (c.asObject().contains("mscale")) {
      EXPECT_FLOAT_EQ(dynamic_cast<YarnRoPE&>(*rope).mscale,
                      static_cast<float>(c["mscale"].asDouble()));
    }
    if (c.asObject().contains("scale")) {
      EXPECT_FLOAT_EQ(dynamic_cast<SuScaledRoPE&>(*rope).scale,
                      static_cast<float>(c["scale"].asDouble()));
    }
  }
}

TEST(RoPEFactory, ChoosesLayerByType) {
  // Gives null when the layer is not a plain RoPE, so testing the pointer tests the factory's
  // choice.
  auto plain = [](const std::shared_ptr<RoPELayer>& r) {
    return std::dynamic_pointer_cast<RoPE>(r);
  };
  // "type" wins over "rope_type"; a numeric type is "default".
  auto r = plain(
      initializeRope(16, 10000, false, config(R"({"rope_type":"llama3","type":"default"})"), {}));
  ASSERT_TRUE(r);
  // The llama3 entry under "rope_type" is ignored here, so the layer is plain and its positions
  // are unscaled.
  EXPECT_EQ(r->scale, 1.0f);
  ASSERT_TRUE(plain(initializeRope(16, 10000, false, config(R"({"type":3})"), {})));
  ASSERT_TRUE(plain(initializeRope(16, 10000, false, RoPEScalingConfig{}, {})));
  // Linear scaling divides positions by the factor: 4 becomes a scale of 1/4 = 0.25. Without a
  // factor the scale stays 1, as the next check shows.
  EXPECT_EQ(
      plain(initializeRope(16, 10000, false, config(R"({"type":"linear","factor":4})"), {}))->scale,
      0.25f);
  EXPECT_EQ(plain(initializeRope(16, 10000, false, config(R"({"type":"linear"})"), {}))->scale,
            1.0f);
  // The three sections add up to 8, half of the 16 dimensions. The factory still returns the plain
  // layer for this type.
  EXPECT_TRUE(plain(
      initializeRope(16, 10000, false, config(R"({"type":"mrope","mrope_section":[2,3,3]})"), {})));
  EXPECT_TRUE(std::dynamic_pointer_cast<YarnRoPE>(
      initializeRope(16, 10000, false, config(R"({"type":"deepseek_yarn"})"), {})));
  EXPECT_TRUE(std::dynamic_pointer_cast<YarnRoPE>(
      initializeRope(16, 10000, false, config(R"({"type":"telechat3-yarn"})"), {})));
  auto llama3 = std::dynamic_pointer_cast<Llama3RoPE>(
      initializeRope(16, 10000, false, config(R"({"rope_type":"llama3","factor":8})"), {}));
  ASSERT_TRUE(llama3);
  // Neither the config nor the last argument gives a context length, so this is the layer's
  // fallback.
  EXPECT_EQ(llama3->maxPositionEmbeddings, 2048);
}

TEST(RoPEFactory, YarnReadsAWholeFloatOriginalLength) {
  // 8192.0 written as a float is 8192, not the 4096 default.
  RoPEScalingConfig asFloat{{"type", StringOrNumber::string("yarn")},
                            {"factor", StringOrNumber::float_(4.0f)},
                            {"original_max_position_embeddings", StringOrNumber::float_(8192.0f)}};
  // Three configs that differ only in the original length: 8192 as a float, 8192 as an integer,
  // and none at all.
  RoPEScalingConfig asInt = asFloat;
  asInt.insert_or_assign("original_max_position_embeddings", StringOrNumber::int_(8192));
  RoPEScalingConfig missing = asFloat;
  missing.erase("original_max_position_embeddings");
  auto periods = [](const RoPEScalingConfig& c) {
    return *initializeRope(64, 10000, false, c, {})->periods();
  };
  EXPECT_TRUE(mx::array_equal(periods(asFloat), periods(asInt)).item<bool>());
  // Without this check the equality above would also hold if the length were ignored in both
  // forms.
  EXPECT_FALSE(mx::array_equal(periods(asFloat), periods(missing)).item<bool>());
}

TEST(RoPEFactory, RefusesWhatNoLayerExistsFor) {
  struct Case {
    std::string json, message;
    // Last in the struct so that most cases can leave it out and get an absent value. The dynamic
    // cases with a bad factor set it to 4096, since otherwise the missing length could be the
    // error reported instead of the factor.
    std::optional<int> maxPositionEmbeddings;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"type":"wavy","factor":2})", "Unsupported RoPE type: wavy"},
           // Dynamic scaling grows past the context length, which must then be known.
           {R"({"type":"dynamic","factor":2})", "dynamic requires max_position_embeddings"},
           {R"({"type":"su"})", "Unsupported RoPE type: su"},
           {R"({"type":"longrope","short_factor":[1],"long_factor":[1]})",
            "longrope requires original_max_position_embeddings"},
           {R"({"type":"longrope","original_max_position_embeddings":8,"long_factor":[1]})",
            "longrope requires short_factor"},
           {R"({"type":"longrope","original_max_position_embeddings":8,"short_factor":[1]})",
            "longrope requires long_factor"},
           {R"({"type":"mrope","mrope_section":[2,3]})",
            "mrope_section must contain three positive integers"},
           {R"({"type":"yarn","original_max_position_embeddings":0})",
            "YarnRoPE correction range is not finite"},
           // Positions or frequencies are divided by the factor.
           {R"({"type":"linear","factor":0})",
            "rope_scaling factor 0 is not a positive number (rope type 'linear')"},
           {R"({"type":"linear","factor":-2})",
            "rope_scaling factor -2 is not a positive number (rope type 'linear')"},
           {R"({"type":"dynamic","factor":0})",
            "rope_scaling factor 0 is not a positive number (rope type 'dynamic')", 4096},
           {R"({"type":"dynamic","factor":-0.5})",
            "rope_scaling factor -0.5 is not a positive number (rope type 'dynamic')", 4096},
           {R"({"type":"yarn","factor":0})",
            "rope_scaling factor 0 is not a positive number (rope type 'yarn')"},
           {R"({"type":"deepseek_yarn","factor":-4})",
            "rope_scaling factor -4 is not a positive number (rope type 'yarn')"},
           {R"({"type":"llama3","factor":0})",
            "rope_scaling factor 0 is not a positive number (rope type 'llama3')"},
       }) {
    SCOPED_TRACE(c.json);
    try {
      initializeRope(16, 10000, false, config(c.json), c.maxPositionEmbeddings);
      // Reached only when the factory accepted the config. It records a failure without throwing,
      // so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const ModelFactoryError& e) {
      EXPECT_EQ(e.caseName(), "invalidConfiguration");
      // The whole text is compared, including the type name it quotes: a "deepseek_yarn" config is
      // reported as 'yarn'.
      EXPECT_EQ(e.message(), "Invalid model configuration: " + c.message);
    }
  }
}

// With a factor of 0 no feature turns, so the output must equal the input bit for bit even at
// offset 5, where a real rotation would change it.
TEST(RoPEFactory, ProportionalWithoutRotationReturnsInput) {
  auto rope = initializeRope(16, 10000, false,
                             config(R"({"type":"proportional","partial_rotary_factor":0})"), {});
  auto x = mx::random::normal({1, 1, 3, 16});
  EXPECT_TRUE(mx::array_equal((*rope)(x, 5), x).item<bool>());
  auto quarter = std::dynamic_pointer_cast<ProportionalRoPE>(initializeRope(
      256, 10000, false, config(R"({"type":"proportional","partial_rotary_factor":0.25})"), {}));
  // 256 dimensions times 0.25 gives 64 rotated ones.
  EXPECT_EQ(quarter->rotatedDims, 64);  // 32 features of each 128-wide half
}

TEST(RoPEFactory, SuScaledMultipliesTheRotatedFeaturesByItsScale) {
  // A multiply by 1.0 cannot be seen, so the scale-one case only shows the plain rotation; the
  // others show that the first `dimensions` features are scaled before they turn and the rest
  // pass unchanged.
  auto x = mx::random::normal({1, 1, 2, 12});
  // The layer is built for 8 dimensions but the input has 12 features, so the head is the part
  // that turns and the tail is the part it must leave alone.
  auto head = mx::slice(x, {0, 0, 0, 0}, {1, 1, 2, 8});
  auto tail = mx::slice(x, {0, 0, 0, 8}, {1, 1, 2, 12});
  struct Case {
    int maxPositions, originalPositions;
    std::optional<float> longMScale;
    float expectedScale;
  };
  // The first case shortens the context (512 from 1024), so the scale is 1. The second stretches
  // it 32 times: sqrt(1 + ln 32 / ln 4096) = sqrt(1 + 5/12), about 1.1902381. The third has the
  // lengths of the first but an explicit scale of 2, which replaces the computed one.
  for (const Case& c :
       {Case{512, 1024, std::nullopt, 1.0f}, Case{131072, 4096, std::nullopt, 1.1902381f},
        Case{512, 1024, 2.0f, 2.0f}}) {
    SCOPED_TRACE(c.maxPositions);
    // Eight dimensions turn as four pairs, hence four factors per list. With all of them 1 the
    // periods are not stretched, and only the scale differs between the cases.
    SuScaledRoPE rope(8, 10000, c.maxPositions, c.originalPositions, {1, 1, 1, 1}, {1, 1, 1, 1},
                      c.longMScale, c.longMScale);
    EXPECT_NEAR(rope.scale, c.expectedScale, 1e-6f);
    // The expected result is built by hand: scale the head first, then rotate at offset 3. The
    // base is absent because MLX takes either a base or explicit frequencies, and the layer's own
    // periods are passed.
    auto turned = mx::fast::rope(mx::multiply(head, mx::array(c.expectedScale)), 8, false,
                                 std::nullopt, 1.0f, 3, *rope.periods());
    auto out = rope(x, 3);
    EXPECT_LT(test_models::maxAbsDifference(mx::slice(out, {0, 0, 0, 0}, {1, 1, 2, 8}), turned),
              1e-5f);
    // Exact equality, because the tail should be copied through with no arithmetic done on it.
    EXPECT_TRUE(mx::array_equal(mx::slice(out, {0, 0, 0, 8}, {1, 1, 2, 12}), tail).item<bool>());
  }
}

TEST(ApplyRotaryPosition, OffsetsFromCacheOrBatch) {
  RoPE rope(8, false, 10000, 1.0f);
  auto x = mx::random::normal({2, 1, 3, 8});
  // No cache: position 0.
  EXPECT_TRUE(mx::array_equal(applyRotaryPosition(rope, x, static_cast<const KVCache*>(nullptr)),
                              rope(x, 0))
                  .item<bool>());
  // A cache at offset 4.
  KVCacheSimple cache;
  // The third axis is the sequence, so four stored positions put the cache at offset 4.
  cache.update(mx::zeros({2, 1, 4, 8}), mx::zeros({2, 1, 4, 8}));
  EXPECT_TRUE(mx::array_equal(applyRotaryPosition(rope, x, &cache), rope(x, 4)).item<bool>());
  // One start per row.
  auto batched = applyRotaryPosition(rope, x, RoPEOffset::batch(mx::array({1, 6})));
  // Indexing with a one-element array keeps the batch axis, so a row comes out as {1, 1, 3, 8} and
  // can be given to the layer on its own.
  auto row = [&](int b) { return mx::take(x, mx::array({b}), 0); };
  EXPECT_LT(test_models::maxAbsDifference(mx::take(batched, mx::array({0}), 0), rope(row(0), 1)),
            1e-6f);
  // The second row starts at 6 while the first starts at 1. Rotating each row alone at its own
  // start is the reference for the batched call.
  EXPECT_LT(test_models::maxAbsDifference(mx::take(batched, mx::array({1}), 0), rope(row(1), 6)),
            1e-6f);
  // An absent offset behaves like a missing cache and starts at position 0.
  EXPECT_TRUE(mx::array_equal(applyRotaryPosition(rope, x, std::optional<RoPEOffset>()), rope(x, 0))
                  .item<bool>());
}

TEST(RoPEValidation, Texts) {
  struct Case {
    std::string json;
    std::optional<std::string> reason;  // absent: valid
  };
  // The validator is stricter than the factory in places: a numeric type is an error here, while
  // the factory takes it as "default". For the llama3 fields a boolean or a one-element list
  // passes as a number, but [1,2] and the string "2" do not. For longrope an original length of
  // 8192.5 counts as missing because it is not whole, and factor lists of different lengths are
  // accepted.
  const std::vector<Case> cases = {
      {R"({"type":3})", "type must be a string"},
      {R"({"rope_type":"dynamic"})", std::nullopt},
      {R"({"rope_type":"wavy"})", "unsupported type 'wavy'"},
      {R"({"type":"yarn","factor":"x"})", "factor must be numeric"},
      {R"({"factor":"x"})", "factor must be numeric"},
      {R"({"factor":2})", std::nullopt},
      {R"({"type":"llama3","factor":8,"low_freq_factor":true})", std::nullopt},
      {R"({"type":"llama3","factor":8,"low_freq_factor":[2]})", std::nullopt},
      {R"({"type":"llama3","factor":8,"low_freq_factor":"2"})", "low_freq_factor must be numeric"},
      {R"({"type":"llama3","factor":8,"low_freq_factor":[1,2]})",
       "low_freq_factor must be numeric"},
      {R"({"type":"llama3","high_freq_factor":[1.5,2]})", "high_freq_factor must be numeric"},
      {R"({"type":"llama3","original_max_position_embeddings":"8192"})",
       "original_max_position_embeddings must be numeric"},
      {R"({"type":"longrope","original_max_position_embeddings":8192.5,"short_factor":[1],"long_factor":[1]})",
       "longrope requires original_max_position_embeddings"},
      {R"({"type":"longrope","original_max_position_embeddings":8192,"long_factor":[1]})",
       "longrope requires numeric short_factor"},
      {R"({"type":"longrope","original_max_position_embeddings":8192,"short_factor":"a","long_factor":[1]})",
       "longrope requires numeric short_factor"},
      {R"({"type":"longrope","original_max_position_embeddings":8192,"short_factor":[1]})",
       "longrope requires numeric long_factor"},
      {R"({"type":"longrope","original_max_position_embeddings":8192,"short_factor":[1],"long_factor":[2,3]})",
       std::nullopt},
      {R"({"type":"mrope","mrope_section":[16,24,24]})", std::nullopt},
      {R"({"type":"mrope","mrope_section":[16,24]})",
       "mrope_section must contain three positive integers"},
      {R"({"type":"mrope","mrope_section":[0,24,24]})",
       "mrope_section must contain three positive integers"},
      {R"({"type":"mrope","mrope_section":16})",
       "mrope_section must contain three positive integers"},
      {R"({"type":"mrope","mrope_section":"x"})", "mrope_section must be an array of integers"},
      {R"({"type":"mrope"})", "mrope_section must be an array of integers"},
      {R"({"type":"yarn"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    try {
      validateRoPEConfiguration(config(c.json), "Qwen3Configuration.rope_scaling");
      // Getting here means the config was accepted, which is right only for cases without a
      // reason.
      EXPECT_FALSE(c.reason.has_value()) << "accepted";
    } catch (const ModelFactoryError& e) {
      // Stops before the reason is dereferenced below when a config meant to be valid was refused,
      // and prints the unexpected text.
      ASSERT_TRUE(c.reason.has_value()) << e.message();
      EXPECT_EQ(e.caseName(), "invalidConfiguration");
      EXPECT_EQ(e.message(),
                "Invalid model configuration: Qwen3Configuration.rope_scaling: " + *c.reason);
    }
  }
  // A model without any scaling config is valid.
  EXPECT_NO_THROW(validateRoPEConfiguration(std::nullopt, "X"));
  // A narrower type set.
  EXPECT_THROW(validateRoPEConfiguration(config(R"({"type":"yarn"})"), "X",
                                         std::set<std::string>{"default"}),
               ModelFactoryError);
  // The set of names the validator accepts by default. Adding a type means updating this count,
  // and a new yarn spelling also has to join the set below.
  EXPECT_EQ(supportedRoPETypes().size(), 10u);
  EXPECT_EQ(yarnTypes(), (std::set<std::string>{"yarn", "deepseek_yarn", "telechat3-yarn"}));
}

}  // namespace
}  // namespace corlith
