// The "falcon_h1" record: every key optional, rope_scaling only as a number, and the records the
// layers cannot run with refused by the model-type table with the offending key.
#include <gtest/gtest.h>
#include <mlx/ops.h>

#include <limits>
#include <vector>

#include "falcon_h1_fixture.h"
#include "models/hybrid/falcon_h1.h"
#include "models/model_type_table.h"
#include "runtime/layers/rope.h"
#include "runtime/loading/configuration_layout.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using falconh1_test::tinyConfiguration;
using falconh1_test::tinyJSON;

// Goes through the shared model-type table and not through decode alone, so a record must also
// pass the checks made on the way to a built model.
std::shared_ptr<LanguageModel> create(const std::string& json) {
  return LLMTypeRegistry::shared()->createModel(json, "falcon_h1");
}

TEST(FalconH1Configuration, EmptyRecordTakesTransformersDefaults) {
  auto c = FalconH1Configuration::decode(parseJSON("{}"));
  // The flag tells a width that was written in the record from one that was filled in. The width
  // itself is usable either way.
  EXPECT_FALSE(c.intermediateSizeStated);
  EXPECT_EQ(c.feedForwardWidth(), 14336);
  EXPECT_FALSE(c.ropeScaling);
  EXPECT_EQ(c.hiddenSize, 4096);
  EXPECT_EQ(c.vocabularySize, 128000);
  EXPECT_EQ(c.kvHeads, 8);
  EXPECT_EQ(c.mambaDSSM, 1024);
  EXPECT_EQ(c.mambaDHead, 8);  // "auto": 1024 / 128 heads
  EXPECT_EQ(c.numLogitsToKeep, 1);
  // Multipliers of 1 leave values as they are. The lengths five and two are also the smallest that
  // the refusal cases below allow.
  EXPECT_EQ(c.ssmMultipliers, std::vector<float>(5, 1.0f));
  EXPECT_EQ(c.mlpMultipliers, std::vector<float>(2, 1.0f));
  EXPECT_TRUE(c.mambaConvBias);
  EXPECT_TRUE(c.mambaNormBeforeGate);
  EXPECT_FALSE(c.mambaRMSNorm);
  EXPECT_FLOAT_EQ(c.ropeTheta, 10000.0f);
  // The defaults must also fit together: 128 heads × 8 gives the mixer width of 1024.
  EXPECT_NO_THROW(c.validateModelConfiguration());
}

// Null heads of keys and values are the attention heads, a null mixer width is mamba_expand ×
// hidden_size and "auto" heads follow it; a null head size and a width the heads do not make
// are refused by the key.
TEST(FalconH1Configuration, DerivedSizesAndMismatchedMixerWidth) {
  // Worked through: mamba_expand 2 × hidden_size 64 gives a mixer width of 128, and 128 over 8
  // heads gives a head size of 16.
  auto c = FalconH1Configuration::decode(parseJSON(
      R"({"num_key_value_heads": null, "num_attention_heads": 4, "hidden_size": 64,
          "mamba_d_ssm": null, "mamba_expand": 2, "mamba_n_heads": 8, "mamba_d_head": "auto"})"));
  EXPECT_EQ(c.kvHeads, 4);
  EXPECT_EQ(c.mambaDSSM, 128);
  EXPECT_EQ(c.mambaDHead, 16);
  try {
    // This refusal already comes from decoding, so no model needs to be created to see it.
    FalconH1Configuration::decode(parseJSON(R"({"mamba_d_head": null})"));
    FAIL() << "a null head size was read";
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.codingPath(), "mamba_d_head");
  }
  try {
    // The record leaves out mamba_n_heads, so the default of 128 applies. 128 × 64 is 8192, which
    // does not match the stated 1536.
    create(R"({"model_type": "falcon_h1", "mamba_d_ssm": 1536, "mamba_d_head": 64})");
    FAIL() << "a mixer width the heads do not make cannot run";
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.codingPath(), "mamba_d_ssm");
    EXPECT_EQ(e.description(),
              "mamba_d_ssm must equal mamba_n_heads × mamba_d_head; received 1536 for 128 × 64");
  }
}

// A number in "rope_scaling" is a linear factor; an object is a scaling as other families read
// it (the layer itself is checked against transformers by the keys sweep).
TEST(FalconH1Configuration, RopeScalingIsALinearFactorOrAScalingObject) {
  auto c = tinyConfiguration(R"({"rope_scaling": 4.0})");
  // Asserted first because the next line dereferences the optional.
  ASSERT_TRUE(c.ropeScalingFactor());
  EXPECT_FLOAT_EQ(*c.ropeScalingFactor(), 4.0f);
  // The rotary layer rotates position p by p / 4: position 4 of the scaled layer is position 1
  // of the plain one.
  FalconH1Attention scaled(c), plain(tinyConfiguration());
  // The last axis is the tiny record's head size of 8, and the axis before it holds a single
  // position. The offset passed to the layer is therefore the position being rotated.
  auto x = mx::reshape(mx::arange(8, mx::float32), {1, 1, 1, 8});
  auto a = (*scaled.rope)(x, 4);
  auto b = (*plain.rope)(x, 1);
  // Guards the comparison that follows: if positions 4 and 1 looked alike in the plain layer,
  // agreement with the scaled one would prove nothing.
  EXPECT_FALSE(mx::allclose((*plain.rope)(x, 4), b, 1e-5, 1e-5).item<bool>());
  EXPECT_TRUE(mx::allclose(a, b, 1e-5, 1e-5).item<bool>());
  auto object = tinyConfiguration(R"({"rope_scaling": {"type": "linear", "factor": 4.0}})");
  // The object form leaves the plain factor empty, yet its layer must rotate exactly as the
  // numeric form does.
  EXPECT_FALSE(object.ropeScalingFactor());
  EXPECT_TRUE(mx::allclose((*FalconH1Attention(object).rope)(x, 4), b, 1e-5, 1e-5).item<bool>());
  EXPECT_TRUE(object.encode()["rope_scaling"].isObject());
  // A bare string is neither a number nor an object, so it is refused even though it names a known
  // kind of scaling.
  EXPECT_THROW(tinyConfiguration(R"({"rope_scaling": "linear"})"), DecodingError);
}

TEST(FalconH1Configuration, EncodesEveryKeyAndReadsBack) {
  auto c = tinyConfiguration(R"({"rope_scaling": 2.0, "ssm_multipliers": [1, 2, 3, 4, 5]})");
  auto json = c.encode();
  // The number of keys depends on what the record states: 49 here, 47 for the empty record below.
  // A change to the set of encoded keys has to be followed in these counts.
  EXPECT_EQ(json.asObject().size(), 49u);
  auto back = FalconH1Configuration::decode(json);
  // The second encoding is compared as text with the first, so a value lost or altered on the way
  // through decode shows up here.
  EXPECT_EQ(writeJSON(back.encode()), writeJSON(json));
  EXPECT_EQ(FalconH1Configuration::decode(parseJSON("{}")).encode().asObject().size(), 47u);
}

TEST(FalconH1Configuration, ReadsTheTimeStepLimit) {
  const float inf = std::numeric_limits<float>::infinity();
  // A missing key and an explicit null must both end in the range from 0 to infinity, the same as
  // the marker form states outright.
  struct Case {
    const char* text;
    std::vector<float> limit;
  } cases[] = {{"{}", {0.0f, inf}},
               {R"({"time_step_limit": [0.05, 0.3]})", {0.05f, 0.3f}},
               {R"({"time_step_limit": [0.0, {"__float__": "Infinity"}]})", {0.0f, inf}},
               {R"({"time_step_limit": null})", {0.0f, inf}}};
  for (const auto& k : cases) {
    // JSON has no literal for infinity, so the record carries a marker object in its place. The
    // markers must be turned into numbers before decode reads the list.
    auto c = FalconH1Configuration::decode(decodedFloatMarkers(parseJSON(k.text)));
    EXPECT_EQ(c.timeStepLimit, k.limit) << k.text;
    // An unbounded step reads back unbounded.
    EXPECT_EQ(FalconH1Configuration::decode(c.encode()).timeStepLimit.back(), k.limit.back())
        << k.text;
  }
}

// One record that must be refused: the keys to change in the tiny record and the key that the
// error has to name.
struct Refusal {
  const char* overrides;
  const char* key;
  const char* description = nullptr;  // checked when given
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// Refusal. Without it a failing case would be printed as raw bytes.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.overrides; }

class FalconH1Refusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(FalconH1Refusal, NamesTheKey) {
  // The overrides are merged into a record that is otherwise valid, so the refusal can only come
  // from the changed keys.
  auto json = writeJSON(tinyJSON(GetParam().overrides));
  try {
    create(json);
    FAIL() << GetParam().overrides;
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.codingPath(), GetParam().key) << e.message();
    if (GetParam().description) {
      EXPECT_EQ(e.description(), GetParam().description);
    }
  }
}

// Most cases break one rule; for instance 2 heads × 8 is 16, not 12. The last two concern size: 2
// × 2000000000 alone exceeds the 32-bit limit of 2147483647, whereas 100000000 gives 200000034
// projection rows, which fit until multiplied by the hidden size of 16. That is why the error
// names a different key.
INSTANTIATE_TEST_SUITE_P(
    Limits, FalconH1Refusal,
    ::testing::Values(Refusal{R"({"ssm_multipliers": [1, 1, 1, 1]})", "ssm_multipliers",
                              "ssm_multipliers must hold at least 5 elements; received 4"},
                      Refusal{R"({"ssm_multipliers": []})", "ssm_multipliers"},
                      Refusal{R"({"mlp_multipliers": [1]})", "mlp_multipliers",
                              "mlp_multipliers must hold at least 2 elements; received 1"},
                      Refusal{R"({"mamba_d_ssm": 12})", "mamba_d_ssm"},
                      Refusal{R"({"num_hidden_layers": 0})", "num_hidden_layers"},
                      Refusal{R"({"mamba_n_groups": 0})", "mamba_n_groups"},
                      Refusal{R"({"mamba_n_groups": 3})", "mamba_n_groups"},
                      Refusal{R"({"mamba_d_conv": 0})", "mamba_d_conv"},
                      Refusal{R"({"mamba_d_state": 0})", "mamba_d_state"},
                      Refusal{R"({"mamba_chunk_size": 0})", "mamba_chunk_size"},
                      Refusal{R"({"mamba_n_heads": -2, "mamba_d_ssm": 16})", "mamba_n_heads"},
                      Refusal{R"({"num_key_value_heads": 3})", "num_key_value_heads"},
                      Refusal{R"({"num_attention_heads": 0})", "num_attention_heads"},
                      Refusal{R"({"head_dim": 0})", "head_dim"},
                      Refusal{R"({"vocab_size": 0})", "vocab_size"},
                      Refusal{R"({"intermediate_size": 0})", "intermediate_size"},
                      Refusal{R"({"hidden_size": 0})", "hidden_size"},
                      Refusal{R"({"mamba_d_state": 2000000000})", "mamba_d_state"},
                      Refusal{R"({"mamba_d_state": 100000000})", "hidden_size"}));

TEST(FalconH1Configuration, TinyRecordBuildsTheTree) {
  auto model = create(writeJSON(tinyJSON()));
  auto* falcon = dynamic_cast<FalconH1Model*>(model.get());
  ASSERT_TRUE(falcon);
  // One entry per layer, so two layers with one key-value head each.
  EXPECT_EQ(falcon->kvHeads(), (std::vector<int>{1, 1}));
  // The length matches the rows of in_proj: 2 × 16 for the mixer width, 2 × 1 × 4 for groups and
  // states, and 2 for the heads, 42 in all.
  EXPECT_EQ(falcon->model->mupVector.shape(), (mx::Shape{42}));
  // 16 + 2 × 1 × 4 gives 24 channels. The kernel has 4 taps, and the final 1 is the single input
  // channel each filter sees.
  EXPECT_EQ(falcon->model->layers[0]->mamba->conv1d->weight.shape(), (mx::Shape{24, 4, 1}));
  EXPECT_EQ(falcon->model->layers[0]->mamba->inProj->outputDims(), 42);
  EXPECT_FALSE(falcon->model->layers[0]->mamba->norm);
  EXPECT_TRUE(falcon->lmHead);
}

}  // namespace
}  // namespace corlith
