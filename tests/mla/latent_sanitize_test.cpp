// Checkpoint sanitizing of the latent-attention families: the multi-token-prediction layers
// dropped, the GLM-4 MoE Lite "kv_b_proj" split (float and quantized), and the refusals.
#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/random.h>
#include <mlx/transforms.h>

#include "models/moe/deepseek_v3.h"
#include "models/moe/glm4_moe_lite.h"
#include "platform/json/json.h"

namespace corlith {
namespace {

namespace mx = mlx::core;

// The second argument is the number of layers the model has, so with 12 the indices 0 to 11 stay
// and 12 is the first to go. The odd rows pin the parsing: a segment that is not a number keeps
// its key, and a name that ends right after the index is still dropped.
TEST(DeepseekV3Sanitize, MultiTokenPredictionLayersAreDropped) {
  struct Case {
    std::string name;
    bool dropped;
  } cases[] = {{"model.layers.12.mlp.gate.weight", true},
               {"model.layers.13.self_attn.kv_b_proj.weight", true},
               {"model.layers.11.mlp.gate.weight", false},
               {"model.norm.weight", false},
               {"lm_head.weight", false},
               {"model.layers.x.weight", false},
               {"model.layers.12", true}};
  for (const auto& k : cases)
    EXPECT_EQ(isMultiTokenPredictionLayer(k.name, 12), k.dropped) << k.name;
}

// Only the sizes that shape kv_b_proj vary: it has heads · (nope + v) rows and latent columns.
// num_key_value_heads stays at 4 while the tests use 2 heads, so a split by the wrong count would
// show in the shapes. Bare keys and single quotes make the json5 options necessary.
GLM4MoELiteConfiguration glm(int layers, int heads, int nope, int v, int latent) {
  return GLM4MoELiteConfiguration::decode(parseJSON(
      "{model_type: 'glm4_moe_lite', vocab_size: 256, hidden_size: 64, intermediate_size: 96,"
      " moe_intermediate_size: 32, num_hidden_layers: " +
          std::to_string(layers) + ", num_attention_heads: " + std::to_string(heads) +
          ", num_key_value_heads: 4, routed_scaling_factor: 1.8, kv_lora_rank: " +
          std::to_string(latent) + ", qk_rope_head_dim: 64, qk_nope_head_dim: " +
          std::to_string(nope) + ", v_head_dim: " + std::to_string(v) +
          ", norm_topk_prob: true, n_group: 1, topk_group: 1, num_experts_per_tok: 2,"
          " first_k_dense_replace: 1, max_position_embeddings: 256, rms_norm_eps: 1e-6,"
          " rope_theta: 10000, attention_bias: false, partial_rotary_factor: 1.0}",
      json5()));
}

TEST(GLM4MoELiteSanitize, FloatLatentProjectionSplitsPerHead) {
  // Four different sizes, so that a swapped axis cannot give the right shape by chance.
  const int H = 2, N = 3, V = 5, C = 4;
  auto c = glm(1, H, N, V, C);
  GLM4MoELiteModel model(c);
  // w is 16 x 4 and counts upwards, so w[r, c] = 4r + c and each value tells which row and column
  // it came from.
  auto w = mx::reshape(mx::arange(static_cast<float>(H * (N + V) * C)), {H * (N + V), C});
  WeightMap weights;
  weights.insert_or_assign("model.layers.0.self_attn.kv_b_proj.weight", w);
  weights.insert_or_assign("model.layers.0.mlp.gate_proj.weight", mx::zeros({96, 64}));
  auto out = model.sanitize(weights);
  EXPECT_FALSE(out.count("model.layers.0.self_attn.kv_b_proj.weight"));
  auto embedQ = out.at("model.layers.0.self_attn.embed_q.weight");
  auto unembed = out.at("model.layers.0.self_attn.unembed_out.weight");
  // embed_q is the transposed half: the latent size becomes its middle axis. The flat index
  // checked below, 12 + 6 + 1 = 19, is element [1, 2, 1], which must come from w[9, 2] = 38.
  EXPECT_EQ(embedQ.shape(), (mx::Shape{H, C, N}));
  EXPECT_EQ(unembed.shape(), (mx::Shape{H, V, C}));
  // embed_q[h, c, n] = w[h·(N+V) + n, c]; unembed_out[h, v, c] = w[h·(N+V) + N + v, c].
  EXPECT_EQ(mx::take(mx::reshape(embedQ, {-1}), 1 * C * N + 2 * N + 1).item<float>(),
            static_cast<float>((1 * (N + V) + 1) * C + 2));
  // Flat index 20 + 16 + 3 = 39 is element [1, 4, 3], the last one, and must hold w[15, 3] = 63,
  // the last value of w.
  EXPECT_EQ(mx::take(mx::reshape(unembed, {-1}), 1 * V * C + 4 * C + 3).item<float>(),
            static_cast<float>((1 * (N + V) + N + 4) * C + 3));
  // Already split: unchanged.
  auto again = model.sanitize(out);
  // Sanitizing its own output must add and lose no key, so weights that were saved after a split
  // can be loaded again.
  EXPECT_EQ(again.size(), out.size());
  EXPECT_TRUE(
      mx::array_equal(again.at("model.layers.0.self_attn.embed_q.weight"), embedQ).item<bool>());
}

TEST(GLM4MoELiteSanitize, QuantizedLatentProjectionTakesBitsAndGroupFromItsShapes) {
  // C = 512, a packed last dimension of 64 and 8 scales a row: 4 bits, groups of 64.
  const int H = 2, N = 64, V = 64, C = 512;
  // The configuration has no quantization entry, so the settings can only come from the arrays: 64
  // words of 32 bits over 512 columns is 4 bits, and 512 columns over 8 scales is a group of 64.
  auto c = glm(1, H, N, V, C);
  GLM4MoELiteModel model(c);
  auto w = mx::random::normal({H * (N + V), C});
  auto q = mx::quantize(w, 64, 4);
  ASSERT_EQ(q[0].shape(-1), 64);
  ASSERT_EQ(q[1].shape(-1), 8);
  WeightMap weights;
  const std::string a = "model.layers.0.self_attn.";
  weights.insert_or_assign(a + "kv_b_proj.weight", q[0]);
  weights.insert_or_assign(a + "kv_b_proj.scales", q[1]);
  weights.insert_or_assign(a + "kv_b_proj.biases", q[2]);
  auto out = model.sanitize(weights);
  // Weight, scales and biases for each of the two new projections; the three kv_b_proj arrays are
  // gone.
  EXPECT_EQ(out.size(), 6u);
  // The keys are quantized along N, so N has to be a multiple of the group size: 64 values at 4
  // bits pack into 8 words with one scale. The values are quantized along C and keep 64 words and
  // 8 scales.
  EXPECT_EQ(out.at(a + "embed_q.weight").shape(), (mx::Shape{H, C, N * 4 / 32}));
  EXPECT_EQ(out.at(a + "embed_q.scales").shape(), (mx::Shape{H, C, N / 64}));
  EXPECT_EQ(out.at(a + "unembed_out.weight").shape(), (mx::Shape{H, V, C * 4 / 32}));
  EXPECT_EQ(out.at(a + "unembed_out.biases").shape(), (mx::Shape{H, V, C / 64}));
  // They are the dequantized matrix, split and quantized again at those settings.
  auto dense = mx::reshape(mx::dequantize(q[0], q[1], q[2], 64, 4), {H, N + V, C});
  // Of the 128 rows each head owns, the first 64 are keys and the rest values. The keys must be
  // transposed before they are quantized again, because the groups run along the last axis; the
  // other order would give different scales.
  auto values = mx::contiguous(mx::slice(dense, {0, N, 0}, {H, N + V, C}));
  auto keys = mx::contiguous(mx::swapaxes(mx::slice(dense, {0, 0, 0}, {H, N, C}), -1, -2));
  EXPECT_TRUE(mx::array_equal(out.at(a + "unembed_out.weight"), mx::quantize(values, 64, 4)[0])
                  .item<bool>());
  EXPECT_TRUE(
      mx::array_equal(out.at(a + "embed_q.scales"), mx::quantize(keys, 64, 4)[1]).item<bool>());

  // Scales without their biases is a loading error naming the missing key.
  weights.erase(a + "kv_b_proj.biases");
  try {
    model.sanitize(weights);
    // Reached only if sanitize returns, which would mean that the incomplete triple was accepted.
    ADD_FAILURE();
  } catch (const nn::ModuleError& e) {
    EXPECT_NE(e.message().find(a + "kv_b_proj.biases"), std::string::npos) << e.message();
  }
}

// With 47 layers the last valid index is 46, so both keys of layer 47 go, while layer 46 and the
// final norm stay.
TEST(GLM4MoELiteSanitize, LayersAfterTheLastAreDropped) {
  GLM4MoELiteModel model(glm(47, 2, 3, 5, 4));
  WeightMap weights;
  // One-element arrays will do because the key names decide what is kept. They also show that
  // layer 47's kv_b_proj is discarded and not split, since one element could not be reshaped into
  // heads.
  for (auto name : {"model.layers.47.eh_proj.weight", "model.layers.47.self_attn.kv_b_proj.weight",
                    "model.layers.46.input_layernorm.weight", "model.norm.weight"})
    weights.insert_or_assign(name, mx::zeros({1}));
  auto out = model.sanitize(weights);
  EXPECT_EQ(out.size(), 2u);
  EXPECT_TRUE(out.count("model.layers.46.input_layernorm.weight"));
}

}  // namespace
}  // namespace corlith
