// Loading's cast to float32: plain half-precision weights stay as stored (read widened);
// quantized layers and a quantized embedding keep their stored scales, which our kernels read
// directly, the embedding's looked-up rows widened so the hidden states start in float32.
#include "runtime/nn/precision.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "runtime/nn/embedding.h"
#include "runtime/nn/half_weight_product.h"
#include "runtime/nn/linear.h"
#include "runtime/nn/quantized_matmul.h"

namespace corlith::precision_test {

namespace mx = mlx::core;
using namespace corlith::nn;

namespace {
struct Tiny : Module {
  ModulePtr embed, proj, head;
  Tiny() {
    Embedding table(32, 64);
    table.weight = mx::astype(table.weight, mx::float16);
    registerModule("embed", embed, std::make_shared<QuantizedEmbedding>(table, 64, 4));
    Linear linear(64, 64, false);
    linear.weight = mx::astype(linear.weight, mx::float16);
    registerModule("proj", proj, std::make_shared<QuantizedLinear>(linear, 64, 4, "affine"));
    registerModule("head", head,
                   std::make_shared<Linear>(mx::astype(mx::random::normal({8, 64}), mx::float16),
                                            std::nullopt));
  }
};
}  // namespace

TEST(Precision, QuantizedLayersKeepTheirScalesEmbeddingsStartInFloat32) {
  Tiny m;
  // Bytes cast: none when half weights and half scales are both read as stored.
  const size_t cast = upcastHalfPrecisionParameters(m);
  if (keepsHalfPrecisionWeights() && quantizedKernelsReadHalfScales())
    EXPECT_EQ(cast, 0u);
  else
    EXPECT_GT(cast, 0u);
  auto p = m.parameterMap();
  // A plain layer's weight stays as stored unless CORLITH_HALF_WEIGHTS=0 (half_weight_product.h).
  EXPECT_EQ(p.at("head.weight").dtype(), keepsHalfPrecisionWeights() ? mx::float16 : mx::float32);
  auto kept = quantizedKernelsReadHalfScales() ? mx::float16 : mx::float32;
  EXPECT_EQ(p.at("embed.scales").dtype(), kept);
  EXPECT_EQ(p.at("embed.biases").dtype(), kept);
  EXPECT_EQ(p.at("proj.scales").dtype(), kept);
  EXPECT_EQ(p.at("proj.biases").dtype(), kept);
  // The forward stays in float32 from the first lookup on.
  auto& embed = dynamic_cast<QuantizedEmbedding&>(*m.embed);
  auto& proj = dynamic_cast<QuantizedLinear&>(*m.proj);
  auto h = embed(mx::array({3, 7}, {2}));
  EXPECT_EQ(h.dtype(), mx::float32);
  EXPECT_EQ(proj(h).dtype(), mx::float32);
  // The rows and the tied head equal those of the same table with float32 scales.
  QuantizedEmbedding widened(embed.weight, mx::astype(embed.scales, mx::float32),
                             mx::astype(*embed.biases, mx::float32), embed.groupSize, embed.bits);
  EXPECT_TRUE(mx::array_equal(h, widened(mx::array({3, 7}, {2}))).item<bool>());
  auto x = mx::random::normal({2, 64});
  EXPECT_TRUE(mx::array_equal(embed.asLinear(x), widened.asLinear(x)).item<bool>());
}

}  // namespace corlith::precision_test
