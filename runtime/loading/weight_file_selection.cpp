/*
 * Chooses which safetensors files of a model folder to load. Automatic selection takes the files
 * named by the index, or falls back to name prefixes when the index is absent or names a missing
 * file; any other selection takes every top-level match. Additional files come last, in the order
 * given. A damaged index throws instead of falling back.
 */
#include "runtime/loading/weight_file_selection.h"

#include <algorithm>
#include <optional>
#include <set>
#include <system_error>

#include "platform/io/bounded_file.h"
#include "platform/json/json.h"
#include "runtime/loading/weight_loading_error.h"

namespace corlith {

namespace fs = std::filesystem;

namespace {

// Looks at the folder's own entries only, not at subfolders, and matches the extension
// case-sensitively.
std::vector<fs::path> topLevelSafetensorURLs(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;  // a folder that can't be listed counts as empty
  // A failure part-way ends the loop and keeps the entries found so far.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".safetensors") out.push_back(it->path());
  }
  // Directory iteration has no specified order, so sorting by name makes the result repeatable.
  std::stable_sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  return out;
}

std::optional<std::vector<fs::path>> indexedWeightURLs(const fs::path& dir) {
  auto indexPath = dir / "model.safetensors.index.json";
  std::error_code ec;
  if (!fs::exists(indexPath, ec)) return std::nullopt;
  std::optional<std::string> text;
  try {
    text = io::readBoundedFile(indexPath, io::kMaxIndexFileBytes);
  } catch (const io::FileReadError& e) {
    throw WeightLoadingError::unreadableFile(indexPath.string(), e.message());
  }
  if (!text) return std::nullopt;
  JSONValue index;
  try {
    index = parseJSON(*text);
  } catch (const std::exception& e) {
    throw WeightLoadingError::invalidIndex(indexPath.string(), e.what());
  }
  const JSONValue* map = index.find("weight_map");
  if (!map || !map->isObject())
    throw WeightLoadingError::invalidIndex(indexPath.string(), "no \"weight_map\" object");
  // Many tensors usually share one shard; the set keeps each name once and in sorted order, so
  // three tensors spread over two files give two entries.
  std::set<std::string> files;
  for (const auto& entry : map->asObject()) {
    if (!entry.second.isString())
      throw WeightLoadingError::invalidIndex(indexPath.string(),
                                             "weight_map value of " + entry.first + " is not text");
    // The index names shards inside this folder; a name that leads out of it is refused.
    fs::path shard = fs::path(entry.second.asString()).lexically_normal();
    // Normalising first folds inner steps: "a/../b" becomes "b" and passes, while "a/../../b"
    // becomes "../b" and is refused. Absolute names are caught by the root path test.
    if (shard.empty() || shard.has_root_path() || *shard.begin() == "..")
      throw WeightLoadingError::invalidIndex(
          indexPath.string(), "weight_map value of " + entry.first + " leaves the model folder");
    files.insert(entry.second.asString());
  }
  if (files.empty()) return std::nullopt;
  std::vector<fs::path> out;
  for (const auto& f : files) {
    auto p = dir / f;
    if (!fs::exists(p, ec))
      return std::nullopt;  // a stale index falls back to the conventional files
    out.push_back(p);
  }
  return out;
}

// The first prefix with a match decides alone, so groups are never mixed: "adapter", "model-1" and
// "weights" files give just "model-1". With no match for either prefix, every top-level file is
// used.
std::vector<fs::path> conventionalWeightURLs(const std::vector<fs::path>& top) {
  for (const char* prefix : {"model", "weight"}) {
    std::vector<fs::path> out;
    for (const auto& p : top)
      if (p.filename().string().rfind(prefix, 0) == 0) out.push_back(p);
    if (!out.empty()) return out;
  }
  return top;
}

fs::path standardized(const fs::path& p) { return p.lexically_normal(); }

}  // namespace

std::vector<fs::path> safetensorWeightURLs(const fs::path& dir, WeightFileSelection selection,
                                           const std::vector<std::string>& additionalFiles) {
  auto top = topLevelSafetensorURLs(dir);
  std::vector<fs::path> out;
  if (selection == WeightFileSelection::automatic) {
    auto indexed = indexedWeightURLs(dir);
    out = indexed ? *indexed : conventionalWeightURLs(top);
  } else {
    out = top;
  }
  for (const auto& name : additionalFiles) {
    auto p = dir / name;
    std::error_code ec;
    // An additional file that does not exist is skipped without an error.
    if (!fs::exists(p, ec)) continue;
    // Comparing normalised paths lets "./x.safetensors" match an already listed "x.safetensors",
    // so the file isn't returned twice. The comparison is purely textual and does not resolve
    // links.
    bool listed = std::any_of(out.begin(), out.end(), [&](const fs::path& q) {
      return standardized(q) == standardized(p);
    });
    if (!listed) out.push_back(p);
  }
  return out;
}

}  // namespace corlith
