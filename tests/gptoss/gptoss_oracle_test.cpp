// The tiny GPT-OSS folders (tests/gptoss/data, written by scripts/oracle/tiny_gptoss.py): the
// published layout (MXFP4-packed experts, interleaved gate_up) and its converted twin against
// the oracle's logits, and one-token decoding past the window of 3 against the full forward.
#include <gtest/gtest.h>
#include <mlx/io.h>
#include <mlx/ops.h>

#include "../mla/mla_folders.h"
#include "models/llm_model.h"
#include "models/text_model_loading.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/layers/switch_linear.h"
#include "runtime/nn/quantize.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
namespace fs = std::filesystem;
using test_mla::maxAbsDifference;

fs::path data(const std::string& name) {
  return fs::path(CORLITH_SOURCE_DIR) / "tests/gptoss/data" / name;
}

test_mla::Reference reference() {
  auto [arrays, _] = mx::load_safetensors(data("reference_logits.safetensors").string());
  return {mx::expand_dims(arrays.at("prompt"), 0), arrays.at("logits")};
}

TEST(GPTOSSOracle, PublishedAndConvertedFoldersMatchOracleAndEachOther) {
  auto ref = reference();
  auto packed = loadTextModel(data("packed")).model->callAsFunction(ref.prompt, {});
  auto converted = loadTextModel(data("converted")).model->callAsFunction(ref.prompt, {});
  ASSERT_EQ(packed.shape(), (mx::Shape{1, 16, 256}));
  EXPECT_LT(maxAbsDifference(mx::take(packed, 0, 0), ref.logits), 1e-4f);
  EXPECT_TRUE(mx::array_equal(packed, converted).item<bool>())
      << "largest difference " << maxAbsDifference(packed, converted);
}

// The experts' bfloat16 values are E2M1 codes times powers of two in blocks of 32 along the
// input, so MLX's own mxfp4 form of the converted folder (as converted and quantized
// checkpoints ship) holds the same numbers.
TEST(GPTOSSOracle, MXFP4QuantizedExpertsMatchOracle) {
  auto ref = reference();
  auto loaded = loadTextModel(data("converted"));
  auto replaced = nn::quantize(
      *loaded.model,
      [](const std::string& path, const nn::Module&) -> std::optional<nn::QuantizationSpec> {
        if (path.find(".experts.") == std::string::npos) return std::nullopt;
        return nn::QuantizationSpec{32, 4, "mxfp4"};
      });
  ASSERT_EQ(replaced.size(), 12u);
  auto logits = loaded.model->callAsFunction(ref.prompt, {});
  EXPECT_LT(maxAbsDifference(mx::take(logits, 0, 0), ref.logits), 1e-4f);
}

TEST(GPTOSSOracle, OneTokenStepsPastTheWindowEqualTheFullForward) {
  auto ref = reference();
  auto loaded = loadTextModel(data("converted"));
  auto& model = dynamic_cast<LLMModel&>(*loaded.model);
  auto full = mx::take(model.callAsFunction(ref.prompt, {}), 0, 0);
  auto caches = model.newCache(nullptr);
  for (int t = 0; t < 16; ++t) {
    auto token = mx::slice(ref.prompt, {0, t}, {1, t + 1});
    auto step = model.callAsFunction(token, caches);
    EXPECT_LT(maxAbsDifference(mx::reshape(step, {-1}), mx::take(full, t, 0)), 1e-4f)
        << "step " << t;
  }
}

}  // namespace
}  // namespace corlith
