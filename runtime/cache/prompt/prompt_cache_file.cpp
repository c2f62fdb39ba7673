/*
 * Writes layer caches, caller texts and an optional model state into one safetensors file, and
 * rebuilds them from it. The first piece of a metadata key names its group: 0 for cache meta
 * texts, 1 for caller texts, 2 for class names; a layer's arrays are named layer.position. Model
 * state travels under a reserved prefix, in tensor names and in group 1. Loading has a fixed
 * order: check the header, read and evaluate the tensors, unflatten the metadata, take the model
 * state out, and only then treat the remaining tensors as layer arrays.
 */
#include "runtime/cache/prompt/prompt_cache_file.h"

#include <mlx/io.h>
#include <mlx/transforms.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <unordered_map>

#include "platform/io/durable_write.h"
#include "runtime/cache/decimal_text.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/cache/kv_cache_error.h"
#include "runtime/cache/prompt/cache_restoration.h"
#include "runtime/loading/safetensors_header.h"
#include "runtime/loading/weight_loading_error.h"

namespace mx = mlx::core;
namespace fs = std::filesystem;

namespace corlith {

namespace {

using cache_detail::parseDecimal;

// Prefix of the model state's metadata keys: `version`, `count` and one `<k>_key` per tensor. The
// two names below begin with the same text.
const std::string kReserved = "__vantor_state_";
const std::string kStateTensor = "__vantor_state_tensor_";
const std::string kMarker = "__vantor_state_v1__:";
const std::string kExtension = ".safetensors";

// compare stops at the end of `s`, so a text shorter than the prefix compares unequal instead of
// throwing.
bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Empty pieces are dropped: "1.a..b." gives 1, a, b, and an empty key gives no pieces. Callers
// must therefore check the piece count before they read a piece.
std::vector<std::string> splitKey(const std::string& key) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= key.size()) {
    size_t dot = key.find('.', start);
    if (dot == std::string::npos) dot = key.size();
    if (dot > start) pieces.push_back(key.substr(start, dot - start));
    start = dot + 1;
  }
  return pieces;
}

// `from` skips leading pieces: 1, a, b joined from 1 gives "a.b".
std::string joinPieces(const std::vector<std::string>& pieces, size_t from) {
  std::string out;
  for (size_t i = from; i < pieces.size(); ++i) {
    if (i > from) out += ".";
    out += pieces[i];
  }
  return out;
}

// Negative numbers are refused here, so callers need only an upper bound check before they use the
// result as a position.
std::optional<int64_t> index(const std::string& piece) {
  auto v = parseDecimal(piece);
  if (!v || *v < 0) return std::nullopt;
  return v;
}

// Values keyed by index must cover exactly 0 ..< count: an index is never used to size a list.
template <typename T>
std::vector<T> contiguous(const std::map<int64_t, T>& byIndex, const std::string& message) {
  std::vector<T> out;
  out.reserve(byIndex.size());
  int64_t expected = 0;
  for (const auto& [i, value] : byIndex) {
    // The map yields indices in ascending order, so a gap shows up at once: with 0 and 2 the
    // second step expects 1 and throws. An empty map gives an empty list.
    if (i != expected++) throw KVCacheError(message);
    out.push_back(value);
  }
  return out;
}

struct Unflattened {
  std::vector<std::vector<std::string>> metaStates;
  std::map<std::string, std::string> user;
  std::vector<std::string> classNames;
};

// Sorts the flat entries back into the groups that savePromptCache wrote: "0.1.2" is meta text 2
// of cache 1, "1.a.b" is the caller's key "a.b", "2.1" is the class name of cache 1. Keys of
// another shape are passed over, not refused. Entries arrive in hash order, so ordered maps put
// them in sequence before the index checks.
Unflattened unflattenMetadata(const std::unordered_map<std::string, std::string>& metadata) {
  std::map<int64_t, std::map<int64_t, std::string>> part0;
  std::map<int64_t, std::string> part2;
  Unflattened out;
  for (const auto& [key, value] : metadata) {
    auto pieces = splitKey(key);
    if (pieces.size() > 2 && pieces[0] == "0") {
      auto i = index(pieces[1]);
      auto j = index(pieces[2]);
      if (i && j) part0[*i][*j] = value;
    } else if (pieces.size() >= 2 && pieces[0] == "1") {
      out.user[joinPieces(pieces, 1)] = value;
    } else if (pieces.size() >= 2 && pieces[0] == "2") {
      if (auto i = index(pieces[1])) part2[*i] = value;
    }
  }
  // The positions inside each cache are checked first, then the cache numbers themselves.
  std::map<int64_t, std::vector<std::string>> lists;
  for (const auto& [i, values] : part0)
    lists[i] = contiguous(values, "Corrupt prompt cache: cache " + std::to_string(i) +
                                      " has non-contiguous metadata indices.");
  out.metaStates =
      contiguous(lists, "Corrupt prompt cache: non-contiguous cache indices in metadata.");
  out.classNames = contiguous(part2, "Corrupt prompt cache: non-contiguous class name indices.");
  return out;
}

// Takes the model state out of `arrays` and `user`, or returns none when neither holds a reserved
// name. Both maps are changed only after the checks have passed; what stays in them is the layer
// arrays and the caller's own texts.
std::optional<LMOutput::State> loadPromptCacheState(
    std::unordered_map<std::string, mx::array>& arrays, std::map<std::string, std::string>& user) {
  size_t reserved = 0, tensors = 0;
  for (const auto& [key, _] : user)
    if (startsWith(key, kReserved)) ++reserved;
  for (const auto& [name, _] : arrays)
    if (startsWith(name, kStateTensor)) ++tensors;
  // One reserved entry of either kind is enough to go on, so a tensor without its metadata fails
  // at the version check instead of being overlooked.
  if (reserved == 0 && tensors == 0) return std::nullopt;

  auto version = user.find(kReserved + "version");
  if (version == user.end() || version->second != "1")
    throw KVCacheError("Unsupported prompt cache state format");
  auto countEntry = user.find(kReserved + "count");
  std::optional<int64_t> count;
  if (countEntry != user.end()) count = parseDecimal(countEntry->second);
  if (!count || *count < 1) throw KVCacheError("Invalid prompt cache state count");

  std::unordered_map<std::string, mx::array> state;
  std::vector<std::string> taken;
  // Each index needs its own entry and tensor, so a large count fails at the first missing one.
  for (int64_t k = 0; k < *count; ++k) {
    auto entry = user.find(kReserved + std::to_string(k) + "_key");
    auto tensor = arrays.find(kStateTensor + std::to_string(k));
    if (entry == user.end() || tensor == arrays.end())
      throw KVCacheError("Invalid prompt cache state entry at index " + std::to_string(k));
    // emplace keeps the first value for a key, so a second tensor under it would be lost without
    // this check.
    if (state.count(entry->second))
      throw KVCacheError("Duplicate prompt cache state key: " + entry->second);
    state.emplace(entry->second, tensor->second);
    taken.push_back(tensor->first);
  }
  // Each numbered entry was found above, so equal totals mean there are no strays. A count of 2
  // needs 4 metadata entries: two keys, the version and the count.
  if (reserved != static_cast<size_t>(*count) + 2)
    throw KVCacheError("Unexpected prompt cache state metadata");
  if (tensors != static_cast<size_t>(*count))
    throw KVCacheError("Unexpected prompt cache state tensors");
  for (const auto& name : taken) arrays.erase(name);
  for (auto it = user.begin(); it != user.end();)
    it = startsWith(it->first, kReserved) ? user.erase(it) : std::next(it);
  return LMOutput::State(state);
}

// The marker and the model state must come together: with a state every class name needs the
// marker, without one no name may have it. It is stripped here, so "__vantor_state_v1__:KVCache"
// becomes "KVCache", the form that restoreCacheFromMetaState is given.
std::vector<std::string> loadPromptCacheClasses(std::vector<std::string> names, bool hasState) {
  if (hasState) {
    if (names.empty())
      throw KVCacheError("Prompt cache model state is missing its compatibility marker");
    for (auto& name : names) {
      if (!startsWith(name, kMarker))
        throw KVCacheError("Prompt cache model state is missing its compatibility marker");
      name = name.substr(kMarker.size());
    }
    return names;
  }
  for (const auto& name : names)
    if (startsWith(name, kMarker))
      throw KVCacheError("Prompt cache compatibility marker has no model state");
  return names;
}

// Sorts tensors named "layer.position" into one list per cache. `cacheCount` comes from the class
// names, and a layer number outside it is refused before it indexes `byLayer`. A cache without
// tensors gets an empty list.
std::vector<std::vector<mx::array>> unflattenArrays(
    const std::unordered_map<std::string, mx::array>& arrays, size_t cacheCount) {
  std::vector<std::map<int64_t, mx::array>> byLayer(cacheCount);
  for (const auto& [name, array] : arrays) {
    auto pieces = splitKey(name);
    std::optional<int64_t> i, j;
    if (pieces.size() == 2) {
      i = index(pieces[0]);
      j = index(pieces[1]);
    }
    if (!i || !j || *i >= static_cast<int64_t>(cacheCount))
      throw KVCacheError("Corrupt prompt cache: invalid array key '" + name + "'.");
    // mx::array has no default constructor, so the map's operator[] cannot be used here.
    byLayer[*i].insert_or_assign(*j, array);
  }
  std::vector<std::vector<mx::array>> out;
  out.reserve(cacheCount);
  for (size_t i = 0; i < cacheCount; ++i)
    out.push_back(contiguous(byLayer[i], "Corrupt prompt cache: cache " + std::to_string(i) +
                                             " has non-contiguous array indices."));
  return out;
}

// The comparison is case-sensitive, and the bare extension with nothing before it is refused.
void requireSafetensorsPath(const std::string& path) {
  if (path.size() <= kExtension.size() ||
      path.compare(path.size() - kExtension.size(), kExtension.size(), kExtension) != 0)
    throw KVCacheError("Prompt cache file name must end in .safetensors: " + path);
}

}  // namespace

void savePromptCache(const std::string& path, const std::vector<std::shared_ptr<KVCache>>& cache,
                     const std::map<std::string, std::string>& metadata,
                     const std::optional<LMOutput::State>& state) {
  requireSafetensorsPath(path);
  // A key is read back with its empty dot pieces removed, so the check is on that form.
  for (const auto& [key, _] : metadata)
    if (startsWith(key, kReserved) || startsWith(joinPieces(splitKey(key), 0), kReserved))
      throw KVCacheError("User metadata uses the reserved prompt cache state namespace");

  std::vector<std::pair<std::string, mx::array>> stateArrays;
  if (state) {
    for (auto& [name, array] : state->serializedArrays()) stateArrays.emplace_back(name, array);
    // Sorting fixes which number each state tensor gets, whatever order serializedArrays returns
    // them in.
    std::sort(stateArrays.begin(), stateArrays.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  // The marker sits on the class names, so a state without a cache would have nowhere to put it
  // and could not be loaded again. A state with no arrays is saved as no state.
  if (!stateArrays.empty() && cache.empty())
    throw KVCacheError("Model state requires at least one prompt cache");

  std::unordered_map<std::string, mx::array> tensors;
  std::unordered_map<std::string, std::string> flat;
  // For layer 1, array 0 goes to tensor "1.0", meta text 0 to "0.1.0" and the class name to "2.1".
  for (size_t i = 0; i < cache.size(); ++i) {
    const auto layer = std::to_string(i);
    auto arrays = cache[i]->state();
    for (size_t j = 0; j < arrays.size(); ++j)
      tensors.insert_or_assign(layer + "." + std::to_string(j), arrays[j]);
    auto meta = cache[i]->metaState();
    for (size_t j = 0; j < meta.size(); ++j) flat["0." + layer + "." + std::to_string(j)] = meta[j];
    auto name = cacheClassName(*cache[i]);
    flat["2." + layer] = stateArrays.empty() ? name : kMarker + name;
  }
  for (const auto& [key, value] : metadata) flat["1." + key] = value;
  if (!stateArrays.empty()) {
    flat["1." + kReserved + "version"] = "1";
    flat["1." + kReserved + "count"] = std::to_string(stateArrays.size());
    for (size_t k = 0; k < stateArrays.size(); ++k) {
      tensors.insert_or_assign(kStateTensor + std::to_string(k), stateArrays[k].second);
      flat["1." + kReserved + std::to_string(k) + "_key"] = stateArrays[k].first;
    }
  }

  // The callback moves both maps away, so it can be run only once.
  io::writeDurably(path, [&](const fs::path& temporary) {
    mx::save_safetensors(temporary.string(), std::move(tensors), std::move(flat));
  });
}

PromptCacheSnapshot loadPromptCacheSnapshot(const std::string& path) {
  requireSafetensorsPath(path);
  // MLX's reader trusts the header; a saved file is outside input, so it is checked first.
  try {
    validateSafetensorsFile(path);
  } catch (const WeightLoadingError& e) {
    throw KVCacheError("Cannot load prompt cache: " + e.message());
  }
  // MLX's own header reader is stricter than ours in places (it refuses ill-formed UTF-8).
  std::pair<std::unordered_map<std::string, mx::array>,
            std::unordered_map<std::string, std::string>>
      loaded;
  try {
    loaded = mx::load_safetensors(path, mx::Device(mx::Device::cpu));
  } catch (const std::exception& e) {
    throw KVCacheError("Cannot load prompt cache: " + std::string(e.what()));
  }
  auto& [arrays, flat] = loaded;
  // Read the tensors now: MLX keeps an unevaluated array on the thread that made it, and a
  // restored cache is often used on another thread (the generation executor).
  {
    std::vector<mx::array> pending;
    pending.reserve(arrays.size());
    // Copies of an mx::array share the same underlying data, so evaluating these also evaluates
    // the entries in `arrays`.
    for (auto& [name, a] : arrays) pending.push_back(a);
    mx::eval(pending);
  }
  auto parts = unflattenMetadata(flat);
  PromptCacheSnapshot snapshot;
  snapshot.metadata = std::move(parts.user);
  // This must come before unflattenArrays: a name such as "__vantor_state_tensor_0" is a single
  // piece, which that function refuses as an array key.
  snapshot.state = loadPromptCacheState(arrays, snapshot.metadata);
  auto names = loadPromptCacheClasses(std::move(parts.classNames), snapshot.state.has_value());
  // The loop below uses one counter for three lists. unflattenArrays sizes its result from
  // `names`, so only the meta texts need this check.
  if (parts.metaStates.size() != names.size()) throw KVCacheError("Mismatch in cache counts");
  auto states = unflattenArrays(arrays, names.size());
  for (size_t i = 0; i < names.size(); ++i)
    snapshot.cache.push_back(restoreCacheFromMetaState(names[i], states[i], parts.metaStates[i]));
  return snapshot;
}

// The return type has no room for a model state, so one is refused and not silently dropped. The
// whole file has been loaded and restored by then.
std::pair<std::vector<std::shared_ptr<KVCache>>, std::map<std::string, std::string>>
loadPromptCache(const std::string& path) {
  auto snapshot = loadPromptCacheSnapshot(path);
  if (snapshot.state)
    throw KVCacheError(
        "Prompt cache contains model state; use loadPromptCacheSnapshot(url:) to restore it");
  return {std::move(snapshot.cache), std::move(snapshot.metadata)};
}

}  // namespace corlith
