#include "lora_test_support.h"

#include <mlx/ops.h>

#include "models/text_model_loading.h"
#include "runtime/nn/linear.h"
#include "tests/models/tiny_folders.h"

namespace corlith::lora_test {

std::filesystem::path dataFolder() {
  return std::filesystem::path(CORLITH_SOURCE_DIR) / "tests/lora/data";
}

std::shared_ptr<LanguageModel> tinyModel(const std::string& name, bool quantized,
                                         const test_support::ScratchFolder& scratch) {
  auto folder = test_models::tinyFolder(name);
  // The twin is written once per scratch folder; a second call with the same name and folder loads
  // the files already there.
  if (!quantized) {
    auto twin = scratch / (name + "_float");
    if (!std::filesystem::exists(twin)) test_models::writeFloatTwin(folder, twin);
    folder = twin;
  }
  return loadTextModel(folder).model;
}

mx::array tokens(const std::vector<int>& ids) {
  return mx::array(ids.data(), {1, static_cast<int>(ids.size())}, mx::int32);
}

float maxDiff(const mx::array& a, const mx::array& b) {
  // Both sides go to float32 first, so half-precision logits can be compared with float
  // references.
  return mx::max(mx::abs(mx::subtract(mx::astype(a, mx::float32), mx::astype(b, mx::float32))))
      .item<float>();
}

bool bitwiseEqual(const mx::array& a, const mx::array& b) {
  // array_equal promotes mixed dtypes before comparing, so without the dtype check a float16 and a
  // float32 array of equal values would pass. A NaN on either side makes the result false.
  return a.shape() == b.shape() && a.dtype() == b.dtype() && mx::array_equal(a, b).item<bool>();
}

std::vector<int> ByteTokenizer::encode(const std::string& text, bool addSpecialTokens) const {
  std::vector<int> ids;
  if (addSpecialTokens) ids.push_back(1);
  // The unsigned type turns bytes above 127 into ids 128 to 255; where char is signed, a plain
  // char would give negative ids.
  for (unsigned char c : text) ids.push_back(c);
  return ids;
}

std::string ByteTokenizer::decode(const std::vector<int>& ids, bool) const {
  std::string s;
  for (int id : ids) s += static_cast<char>(id);
  return s;
}

namespace {
struct Block : nn::Module {
  std::shared_ptr<nn::Linear> proj;
  Block() { registerModule("proj", proj, std::make_shared<nn::Linear>(4, 4, false)); }
};
}  // namespace

StandInModel::StandInModel() {
  // The list is registered while empty and filled afterwards, yet the layer is found at
  // "layers.0.proj", so registration has to follow the live vector and not a snapshot of it.
  registerModuleList("layers", layers);
  layers.push_back(std::make_shared<Block>());
}

PrepareResult StandInModel::prepare(const LMInput& input, const KVCacheList&,
                                    const std::optional<LMOutput::State>&,
                                    const PrefillParameters&) {
  return PrepareResult::tokens(input.text);
}

mx::array StandInModel::callAsFunction(const mx::array& inputs, const KVCacheList&) {
  return mx::zeros({inputs.shape(0), inputs.shape(1), 4});
}

}  // namespace corlith::lora_test
