// The Mamba-2 record (time-step limit pairs, state size fallback, the encoded default read
// again), the conv weight layout rewrite and the grouped gated norm.
#include <gtest/gtest.h>
#include <mlx/fast.h>
#include <mlx/ops.h>
#include <mlx/random.h>

#include "models/hybrid/mamba2.h"
#include "models/tiny_folders.h"
#include "platform/json/json.h"

namespace corlith {
namespace {

namespace mx = mlx::core;

// Record tests decode a small base JSON object through this helper, which splices extra in before
// the closing brace, so extra must be empty or start with a comma. Limits are compared as the
// resolved pair, both on the first decode and after a trip through the encoder. The layer tests
// need no record: they feed hand-made arrays to the weight rewrite and the gated norm and check
// shapes or values.
Mamba2Configuration decodeWith(const std::string& extra) {
  return Mamba2Configuration::decode(parseJSON(
      R"({"num_heads": 4, "head_dim": 8, "vocab_size": 16, "hidden_size": 16, "state_size": 8,
          "num_hidden_layers": 1, "conv_kernel": 4)" +
      extra + "}"));
}

TEST(Mamba2Configuration, TimeStepLimitPairs) {
  struct Case {
    std::string extra;
    std::pair<float, float> pair;
  };
  // An empty list counts like an absent one, a single element sets just the low end, and entries
  // past the second are ignored: [0.0, 100.0, 5.0] gives (0, 100).
  for (const auto& c :
       std::vector<Case>{{"", {0.0f, kUnboundedTimeStep}},
                         {R"(, "time_step_limit": [])", {0.0f, kUnboundedTimeStep}},
                         {R"(, "time_step_limit": [0.001])", {0.001f, kUnboundedTimeStep}},
                         {R"(, "time_step_limit": [0.0, 100.0, 5.0])", {0.0f, 100.0f}}})
    EXPECT_EQ(timeStepLimitPair(decodeWith(c.extra).timeStepLimit), c.pair) << c.extra;
}

TEST(Mamba2Configuration, StateSizeFallsBackAndEncodedDefaultsDecodeAgain) {
  EXPECT_EQ(decodeWith("").ssmStateSize, 8);
  // An explicit value wins over the state_size of 8 that the line above falls back to.
  EXPECT_EQ(decodeWith(R"(, "ssm_state_size": 16)").ssmStateSize, 16);
  for (const std::string extra :
       {"", R"(, "time_step_limit": [0.001])", R"(, "time_step_limit": [0.5, 2.0])"}) {
    auto c = decodeWith(extra);
    auto text = writeJSON(c.encode());
    // JSON has no literal for infinity, so an open upper limit must be encoded some other way or
    // the text could not be parsed again.
    EXPECT_EQ(text.find("inf"), std::string::npos) << text;
    auto again = Mamba2Configuration::decode(parseJSON(text));
    EXPECT_EQ(timeStepLimitPair(again.timeStepLimit), timeStepLimitPair(c.timeStepLimit)) << text;
    EXPECT_EQ(again.ssmStateSize, c.ssmStateSize);
  }
}

TEST(Mamba2Configuration, RefusesShapesTheMixerCannotBuild) {
  // Four heads of 8 make 32 channels, which three groups cannot share evenly.
  for (const std::string extra :
       {R"(, "n_groups": 3)", R"(, "n_groups": 0)", R"(, "vocab_size": 0)"})
    EXPECT_THROW(decodeWith(extra), DecodingError) << extra;
}

TEST(Mamba2Layers, ConvWeightsMoveToChannelsLast) {
  // Three cases: kernel axis last (a), already channels-last (b), and a kernel of one where both
  // layouts look alike (c). Only a changes, so running the rewrite on converted weights does no
  // harm.
  nn::WeightMap w{{"a.conv1d.weight", mx::zeros({6, 1, 4})},
                  {"b.conv1d.weight", mx::zeros({6, 4, 1})},
                  {"c.conv1d.weight", mx::zeros({6, 1, 1})}};
  w = swapConvWeightAxes(std::move(w));
  EXPECT_EQ(w.at("a.conv1d.weight").shape(), (mx::Shape{6, 4, 1}));
  EXPECT_EQ(w.at("b.conv1d.weight").shape(), (mx::Shape{6, 4, 1}));
  EXPECT_EQ(w.at("c.conv1d.weight").shape(), (mx::Shape{6, 1, 1}));
}

TEST(Mamba2Layers, GroupedGatedNormNormalisesEachGroup) {
  // The last argument is the group size, so 8 channels fall into two groups of 4, matching the two
  // halves below.
  Mamba2RMSNormGated norm(8, 1e-5f, 4);
  norm.weight = mx::random::normal({8});
  auto x = mx::random::normal({2, 3, 8}), z = mx::random::normal({2, 3, 8});
  auto gated = mx::multiply(x, mx::multiply(z, mx::sigmoid(z)));
  auto halves = mx::split(gated, 2, -1);
  // Unit weights keep the fast norm from scaling; the learned weight is applied once, over all 8
  // channels, after the halves are joined.
  auto ones = mx::ones({4});
  auto expected =
      mx::multiply(norm.weight, mx::concatenate({mx::fast::rms_norm(halves[0], ones, 1e-5f),
                                                 mx::fast::rms_norm(halves[1], ones, 1e-5f)},
                                                -1));
  EXPECT_LT(test_models::maxAbsDifference(norm(x, z), expected), 1e-5f);
}

}  // namespace
}  // namespace corlith
