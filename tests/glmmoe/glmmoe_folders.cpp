/*
 * Locates the test checkpoints, reads their reference outputs, edits JSON5 records as text and
 * rewrites a checkpoint's experts into the other layout. The record helpers take and return text,
 * so edits can be nested before a single decode. The layout change is left to the softmoe writer.
 * Folders whose name starts with "afmoe" are first renamed to the names that writer works on and
 * renamed back afterwards, by way of two extra folders next to the target.
 */
#include "glmmoe_folders.h"

#include <mlx/io.h>
#include <mlx/ops.h>

#include <algorithm>
#include <regex>

#include "../softmoe/softmoe_folders.h"
#include "runtime/loading/record_decoding.h"
#include "support/model_folder.h"

namespace corlith::test_glmmoe {

namespace mx = mlx::core;
namespace fs = std::filesystem;

fs::path folder(const std::string& name) {
  return fs::path(CORLITH_SOURCE_DIR) / "tests/glmmoe/data" / name;
}

std::vector<std::string> folderNames() {
  std::vector<std::string> names;
  for (const auto& entry :
       fs::directory_iterator(fs::path(CORLITH_SOURCE_DIR) / "tests/glmmoe/data"))
    if (entry.is_directory()) names.push_back(entry.path().filename().string());
  // Directory iteration has no specified order, so sorting keeps the list the same on every
  // machine.
  std::sort(names.begin(), names.end());
  return names;
}

test_mla::Reference reference(const std::string& name) {
  auto [arrays, _] = mx::load_safetensors((folder(name) / "reference_logits.safetensors").string());
  // The prompt is stored as a plain token row and gets a batch axis of 1 here, while the logits
  // are returned as stored.
  return {mx::expand_dims(arrays.at("prompt"), 0), arrays.at("logits")};
}

bool isQuantized(const std::string& name) {
  return readJSON5File(folder(name) / "config.json").find("quantization") != nullptr;
}

JSONValue json(const std::string& text) { return parseJSON(text, json5()); }

std::string with(const std::string& text, const std::string& key, const std::string& value) {
  auto object = json(text).asObject();
  // The value is parsed as the only element of an array, so a bare 96, null or 'greedy' all work.
  // String values need their own quotes.
  object.set(key, json("[" + value + "]").asArray()[0]);
  return writeJSON(object);
}

std::string without(const std::string& text, const std::string& key) {
  JSONObject out;
  // A named copy keeps the object alive for the whole loop. A key that is not there leaves the
  // content as it was.
  auto object = json(text).asObject();
  for (const auto& [k, v] : object)
    if (k != key) out.set(k, v);
  return writeJSON(out);
}

namespace {

// Every array of the folder's checkpoint renamed by `rename`, written to `target`.
void renameArrays(const fs::path& source, const fs::path& target,
                  const std::function<std::string(const std::string&)>& rename) {
  auto [arrays, _] = mx::load_safetensors((source / "model.safetensors").string());
  test_support::ArrayMap out;
  // `emplace` keeps the first array when two names end up equal, so `rename` has to keep names
  // distinct.
  for (const auto& [name, a] : arrays) out.emplace(rename(name), a);
  fs::create_directories(target);
  test_support::writeModelFolder(target, out);
  fs::copy_file(source / "config.json", target / "config.json",
                fs::copy_options::overwrite_existing);
}

}  // namespace

void writeOtherLayout(const std::string& name, const fs::path& target) {
  if (!name.starts_with("afmoe")) {
    test_softmoe::writeOtherLayout(folder(name), target);
    return;
  }
  // Matches a stacked name such as ".mlp.experts.up_proj." but not ".mlp.experts.3.up_proj.",
  // because only letters may follow "experts.".
  const std::regex stackedAt(R"(\.mlp\.experts\.([a-z]+_proj)\.)");
  // The intermediate folders are named after the target and are left in its parent directory.
  auto staged = target.parent_path() / (target.filename().string() + ".staged");
  renameArrays(folder(name), staged, [&](const std::string& n) {
    return std::regex_replace(n, stackedAt, ".mlp.switch_mlp.$1.");
  });
  auto converted = target.parent_path() / (target.filename().string() + ".converted");
  test_softmoe::writeOtherLayout(staged, converted);
  // Only stacks carry "switch_mlp", so per-expert names pass through this last step unchanged.
  renameArrays(converted, target, [](const std::string& n) {
    return std::regex_replace(n, std::regex(R"(\.mlp\.switch_mlp\.)"), ".mlp.experts.");
  });
}

}  // namespace corlith::test_glmmoe
