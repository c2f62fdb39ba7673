/*
 * Runs the MTP helpers on tiny hand-made inputs. The first test passes weight maps through
 * qwenMTPSanitizeWeights and checks the renamed, stacked and shifted entries by key, shape and
 * sum. The second checks token shapes, then uses an identity embedding as a toy model, so that
 * seeds and drafted blocks can be worked out by hand.
 */
#include "runtime/generation/qwen_mtp_helpers.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "runtime/cache/kv_cache_simple.h"
#include "runtime/generation/logit_sampler.h"
#include "runtime/nn/embedding.h"
#include "runtime/nn/module.h"

using namespace corlith;
namespace mx = mlx::core;

TEST(QwenMTPHelpers, SanitizeMovesExpertsAndShiftsNorms) {
  WeightMap w;
  const std::string p = "mtp.layers.0.mlp";
  for (int e = 0; e < 4; ++e)
    for (const char* n : {"gate_proj", "up_proj", "down_proj"})
      w.insert_or_assign(p + ".experts." + std::to_string(e) + "." + n + ".weight",
                         mx::full({3, 2}, float(e)));
  w.insert_or_assign("model.layers.0.mlp.up_proj.weight", mx::zeros({2, 2}));
  w.insert_or_assign("mtp.norm.weight", mx::zeros({4}));
  w.insert_or_assign("mtp.layers.0.self_attn.q_norm.weight", mx::zeros({2, 2}));
  auto out = qwenMTPSanitizeWeights(w, 0, 4, true);
  // 15 entries go in: the 12 expert matrices stack into 3, both norm entries stay, and the key
  // outside the mtp prefix is dropped.
  EXPECT_EQ(out.size(), 5u);
  for (const char* n : {"gate_proj", "up_proj", "down_proj"})
    EXPECT_EQ(out.at(p + ".switch_mlp." + n + ".weight").shape(), (mx::Shape{4, 3, 2}));
  EXPECT_FALSE(out.count("model.layers.0.mlp.up_proj.weight"));
  // Four zeros that now sum to 4 had 1 added to each; the two-dimensional q_norm entry is left
  // alone.
  EXPECT_EQ(mx::sum(out.at("mtp.norm.weight")).item<float>(), 4.0f);
  EXPECT_EQ(mx::sum(out.at("mtp.layers.0.self_attn.q_norm.weight")).item<float>(), 0.0f);
  EXPECT_EQ(mx::sum(qwenMTPSanitizeWeights(w, 1, 4, false).at("mtp.norm.weight")).item<float>(),
            0.0f);

  // The fused matrix is cut along axis 1: of 7 rows the gate gets 3 and up the other 4.
  WeightMap fused{{p + ".experts.gate_up_proj", mx::zeros({2, 7, 3})},
                  {p + ".experts.down_proj", mx::zeros({2, 3, 3})}};
  auto dense = qwenMTPSanitizeWeights(fused, 1, 0, false);
  EXPECT_EQ(dense.at(p + ".switch_mlp.gate_proj.weight").shape(), (mx::Shape{2, 3, 3}));
  EXPECT_EQ(dense.at(p + ".switch_mlp.up_proj.weight").shape(), (mx::Shape{2, 4, 3}));
  EXPECT_EQ(dense.at(p + ".switch_mlp.down_proj.weight").shape(), (mx::Shape{2, 3, 3}));

  // A stack needs all 4 experts, so one gap must throw rather than give a shorter stack.
  w.erase(p + ".experts.2.down_proj.weight");
  try {
    qwenMTPSanitizeWeights(w, 1, 4, false);
    FAIL();
  } catch (const nn::ModuleError& e) {
    EXPECT_EQ(e.caseName(), "keyNotFound");
  }
}

TEST(QwenMTPHelpers, ShapesSeedAndBlock) {
  auto ids = [](std::vector<int> v, mx::Shape s) { return mx::array(v.data(), s, mx::int32); };
  EXPECT_EQ(normalizedMTPColumn(ids({1, 2, 3, 4, 5}, {1, 5})).shape(), (mx::Shape{1, 1}));
  EXPECT_EQ(normalizedMTPColumn(ids({1, 2, 3, 4, 5}, {1, 5})).item<int>(), 5);
  EXPECT_EQ(normalizedMTPColumn(ids({7}, {1})).shape(), (mx::Shape{1, 1}));
  EXPECT_EQ(normalizedMTPColumn(ids({1, 2}, {2, 1})).shape(), (mx::Shape{2, 1}));
  EXPECT_EQ(normalizedMTPTokenBatch(ids({1, 2, 3}, {3})).shape(), (mx::Shape{1, 3}));

  // Identity embedding over 4 tokens: the head's argmax of a one-hot hidden is its token.
  nn::Embedding embed(mx::eye(4));
  ArgMaxSampler sampler;
  mx::array hidden = mx::reshape(mx::eye(4), {1, 4, 4});
  // The last of the four positions is the one-hot row of token 3, so the seed is 3.
  EXPECT_EQ(sampleMTPSeed(hidden, embed, nullptr, sampler).item<int>(), 3);

  // Each step moves to the next token.
  std::vector<int64_t> positions;
  MTPForward next = [&](const mx::array& e, const mx::array&, const KVCacheList&,
                        int64_t position) {
    positions.push_back(position);
    // Rolling a one-hot row by 1 turns token t into t + 1, so a start at token 0 drafts 1, 2, 3.
    return mx::roll(e, 1, -1);
  };
  KVCacheList cache{std::make_shared<KVCacheSimple>()};
  auto block =
      draftMTPTokenBlock(embed, nullptr, embed, ids({0}, {1}), hidden, 9, 4, sampler, cache, next);
  EXPECT_EQ(block.shape(), (mx::Shape{1, 3}));
  auto values = mx::astype(block, mx::int32);
  mx::eval(values);
  EXPECT_EQ(std::vector<int>(values.data<int>(), values.data<int>() + 3),
            (std::vector<int>{1, 2, 3}));
  // A block size of 4 counts the start token, so only 3 steps run, at positions 9, 10 and 11.
  EXPECT_EQ(positions, (std::vector<int64_t>{9, 10, 11}));
}
