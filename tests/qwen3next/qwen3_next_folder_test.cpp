// Tiny "qwen3_next" folders in the original checkpoint layout (scripts/oracle/tiny_qwen3next.py),
// 4-bit and float, against transformers' Qwen3-Next logits for a 16-token prompt; and chunked
// prefill followed by one-token decoding against the full forward.
#include <gtest/gtest.h>
#include <mlx/ops.h>

#include "models/hybrid/qwen3_next.h"
#include "models/model_type_table.h"
#include "models/text_model_loading.h"
#include "models/tiny_folders.h"
#include "platform/json/json.h"
#include "runtime/cache/mamba_cache.h"
#include "runtime/generation/generate_parameters.h"
#include "runtime/generation/token_iterator.h"
#include "runtime/layers/switch_linear.h"
#include "runtime/loading/convert/model_conversion.h"
#include "runtime/loading/record_decoding.h"
#include "support/model_folder.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using test_models::maxAbsDifference;
using test_models::promptArray;

const std::filesystem::path& dataFolder() {
  static const auto path = std::filesystem::path(CORLITH_SOURCE_DIR) / "tests/qwen3next/data";
  return path;
}

std::vector<std::string> folderNames() {
  return test_models::recipeNames(dataFolder() / "recipes.json");
}

// test_models resolves reference names under tests/models/data.
test_models::ReferenceLogits reference(const std::string& name) {
  return test_models::referenceLogits("../../qwen3next/data/" + name);
}

mx::array at(const mx::array& a, int i) { return mx::take(a, i < 0 ? a.shape(0) + i : i, 0); }

class TinyQwen3Next : public ::testing::TestWithParam<std::string> {};

TEST_P(TinyQwen3Next, QuantizedFolderMatchesOracle) {
  auto ref = reference(GetParam());
  auto loaded = loadTextModel(dataFolder() / GetParam());
  auto* model = dynamic_cast<Qwen3NextModel*>(loaded.model.get());
  ASSERT_TRUE(model);
  // The experts were stacked with their scales and loaded quantized.
  auto* moe = dynamic_cast<Qwen3NextSparseMoeBlock*>(model->model->layers[1]->mlp.get());
  ASSERT_TRUE(moe);
  EXPECT_TRUE(std::dynamic_pointer_cast<layers::QuantizedSwitchLinear>(moe->switchMlp->upProj));
  auto logits = loaded.model->callAsFunction(promptArray(ref.prompt), {});
  ASSERT_EQ(logits.shape(), (mx::Shape{1, 16, 256}));
  EXPECT_LT(maxAbsDifference(at(logits, 0), ref.logits), 1e-4f);
}

TEST_P(TinyQwen3Next, FloatFolderMatchesOracle) {
  test_models::expectFloatTwinMatchesReference(dataFolder() / GetParam());
}

TEST_P(TinyQwen3Next, PrefillThenDecodeEqualsFullForward) {
  auto loaded = loadTextModel(dataFolder() / GetParam());
  auto& model = dynamic_cast<Qwen3NextModel&>(*loaded.model);
  // Layer 1 holds full attention; the linear layers' caches carry both states afterwards.
  test_models::expectPrefillThenDecodeEqualsFullForward(model, reference(GetParam()).prompt, 1);
  auto cache = model.newCache(nullptr);
  model.callAsFunction(promptArray(reference(GetParam()).prompt), cache);
  auto* linear = dynamic_cast<MambaCache*>(cache[0].get());
  ASSERT_TRUE(linear && (*linear)[0] && (*linear)[1]);
}

// Greedy generation through the engine's token iterator, with plain and with quantized
// attention caches (the linear layers' caches stay as they are), equals the argmax of the full
// forward over the growing sequence.
TEST_P(TinyQwen3Next, GreedyGenerationFollowsTheFullForward) {
  test_models::expectGreedyGenerationFollowsFullForward(dataFolder() / GetParam(), 5);
}

// Converting the float folder writes this model's own layout; reloading it must not rewrite it
// again (no second norm shift): the reloaded model computes what the converted one did.
TEST_P(TinyQwen3Next, ConvertedFolderReloadsAsConverted) {
  test_models::expectConvertedFolderReloadsAsConverted(dataFolder() / GetParam());
}

INSTANTIATE_TEST_SUITE_P(Folders, TinyQwen3Next, ::testing::ValuesIn(folderNames()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace corlith
