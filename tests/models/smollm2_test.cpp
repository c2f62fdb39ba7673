// The bundled SmolLM2-135M folder (made by scripts/setup_model.sh) against the oracle's logits,
// in float32. Skipped when the folder has not been made.
#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <cstdlib>

#include "models/text_model_loading.h"
#include "runtime/loading/record_decoding.h"
#include "tiny_folders.h"

namespace corlith {
namespace {

namespace mx = mlx::core;

// The environment variable wins outright and is not checked for existence. Without HOME the path
// becomes relative to the working directory.
std::filesystem::path smollm2Folder() {
  if (const char* dir = std::getenv("CORLITH_SMOLLM2_DIR")) return dir;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "") / ".cache/corlith/models/smollm2-135m-instruct";
}

TEST(SmolLM2, MatchesOracleInFloat32) {
  auto folder = smollm2Folder();
  // Looks for the weights rather than the folder, so a folder without its weights file also skips
  // the test.
  if (!std::filesystem::exists(folder / "model.safetensors"))
    GTEST_SKIP() << "no model folder at " << folder;
  auto ref = readJSON5File(test_models::dataFolder() / "smollm2_reference.json");
  auto loaded = loadTextModel(folder);
  // The stored weights may have another dtype, and their rounding would show in the logits. Names
  // are kept, so update puts each array back in its own place.
  nn::NamedArrays upcast;
  for (auto& [name, a] : loaded.model->parameters())
    upcast.emplace_back(name, mx::astype(a, mx::float32));
  loaded.model->update(upcast);

  std::vector<int> prompt;
  for (size_t i = 0; i < ref["prompt"].size(); ++i)
    prompt.push_back(static_cast<int>(ref["prompt"][i].asInt()));
  // One full pass with a batch axis and no cache, giving logits for every prompt position.
  auto logits = loaded.model->callAsFunction(
      mx::array(prompt.data(), {1, static_cast<int>(prompt.size())}, mx::int32), {});
  logits = mx::squeeze(logits, 0);
  // Taking by a plain integer drops the axis, leaving one value per vocabulary entry.
  auto last = mx::take(logits, static_cast<int>(prompt.size()) - 1, 0);
  auto first = mx::take(logits, 0, 0);
  // Evaluates both rows in one go, so the many single-item reads below do not each start from the
  // whole forward.
  mx::eval(last, first);
  for (size_t i = 0; i < ref["fixed_ids"].size(); ++i) {
    int id = static_cast<int>(ref["fixed_ids"][i].asInt());
    EXPECT_NEAR(mx::take(last, id).item<float>(), ref["fixed_logits"][i].asDouble(), 2e-3)
        << "id " << id;
    EXPECT_NEAR(mx::take(first, id).item<float>(), ref["first_position_fixed_logits"][i].asDouble(),
                2e-3)
        << "id " << id;
  }
  // argsort is ascending, so negating puts the largest logit first. Only the first three ranks are
  // compared by order; the rest of the top list is compared by value, so near ties may swap.
  auto order = mx::argsort(mx::negative(last));
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(mx::take(order, static_cast<int>(i)).item<uint32_t>(),
              static_cast<uint32_t>(ref["top_ids"][i].asInt()));
  for (size_t i = 0; i < ref["top_ids"].size(); ++i) {
    int id = static_cast<int>(ref["top_ids"][i].asInt());
    EXPECT_NEAR(mx::take(last, id).item<float>(), ref["top_logits"][i].asDouble(), 2e-3);
  }
}

}  // namespace
}  // namespace corlith
