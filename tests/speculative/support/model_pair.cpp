/*
 * Builds the models that the speculative tests share. A tiny two-layer folder is written as float
 * weights, and two altered copies are derived from it: one cut to a single layer, one with a
 * weakened second layer. All four models are loaded from these folders and run once, and
 * modelPair() keeps them for the rest of the process. The full folder has to be written first, as
 * both copies read it.
 */
#include "speculative/support/model_pair.h"

#include <mlx/io.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include "models/text_model_loading.h"
#include "models/tiny_folders.h"
#include "platform/json/json.h"
#include "runtime/loading/record_decoding.h"
#include "support/model_folder.h"

namespace corlith::test_speculative {

namespace mx = mlx::core;

namespace {
// Weights and config must change together: the tensors of layer 1 are dropped and
// num_hidden_layers becomes 1. All other settings are copied, so the vocabulary stays that of the
// main model.
void writeShallowCopy(const std::filesystem::path& source, const std::filesystem::path& target) {
  auto [arrays, metadata] = mx::load_safetensors((source / "model.safetensors").string());
  test_support::ArrayMap kept;
  for (const auto& [name, a] : arrays)
    if (name.find("layers.1.") == std::string::npos) kept.emplace(name, a);
  std::filesystem::create_directories(target);
  test_support::writeModelFolder(target, kept);
  auto config = readJSON5File(source / "config.json");
  JSONObject edited;
  for (const auto& [k, v] : config.asObject())
    edited.set(k, k == "num_hidden_layers" ? JSONValue(1) : v);
  test_support::writeText(target / "config.json", writeJSON(edited));
}

// The same model with its second layer's MLP output weakened: it mostly agrees.
void writeNearCopy(const std::filesystem::path& source, const std::filesystem::path& target,
                   float scale) {
  auto [arrays, metadata] = mx::load_safetensors((source / "model.safetensors").string());
  test_support::ArrayMap changed;
  for (const auto& [name, a] : arrays)
    changed.emplace(name, name == "model.layers.1.mlp.down_proj.weight"
                              ? mx::multiply(a, mx::array(scale, a.dtype()))
                              : a);
  std::filesystem::create_directories(target);
  test_support::writeModelFolder(target, changed);
  // The layer count is unchanged, so the config is copied as it is. copy_file throws if the target
  // already exists, so the folder has to be new.
  std::filesystem::copy_file(source / "config.json", target / "config.json");
}

ModelPair load() {
  test_support::ScratchFolder scratch;
  auto full = scratch / "full";
  auto shallow = scratch / "shallow";
  test_models::writeFloatTwin(test_models::tinyFolder("llama_untied_llama3_rope"), full);
  writeShallowCopy(full, shallow);
  auto near = scratch / "near";
  writeNearCopy(full, near, 0.5f);
  ModelPair pair;
  pair.main = loadTextModel(full).model;
  // A second load of the same folder gives equal weights in a separate model object.
  pair.twinDraft = loadTextModel(full).model;
  pair.shallowDraft = loadTextModel(shallow).model;
  pair.nearDraft = loadTextModel(near).model;
  // Constants a model builds lazily (rotary frequencies) belong to the thread that made them
  // until evaluated; one forward here lets other threads (the generation executor) use them.
  for (const auto& m : {pair.main, pair.twinDraft, pair.shallowDraft, pair.nearDraft})
    mx::eval(m->callAsFunction(mx::array({1}, {1, 1}, mx::int32), KVCacheList{}));
  return pair;
}
}  // namespace

const ModelPair& modelPair() {
  // A function-local static is initialised once even when several threads call at the same time;
  // the others wait.
  static const ModelPair pair = load();
  return pair;
}

// 12 ids, with 17 appearing twice.
std::vector<int> prompt() { return {1, 17, 42, 99, 3, 250, 8, 64, 17, 5, 128, 77}; }

// One-dimensional, so callers that run a model directly add the batch axis. The array copies the
// ids, so the local vector may go.
mx::array promptArray() {
  auto p = prompt();
  return mx::array(p.data(), {static_cast<int>(p.size())}, mx::int32);
}

}  // namespace corlith::test_speculative
