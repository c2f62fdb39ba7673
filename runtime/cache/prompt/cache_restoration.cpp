/*
 * Rebuilds cache objects from a class name, a flat list of arrays and a list of metadata texts,
 * and writes the matching header for composite caches. The class name selects a restorer, which
 * checks counts, shapes and number ranges before it passes the data to a new cache; a failed check
 * throws KVCacheError. A composite cache cuts both flat lists into child slices and sends each
 * through the same dispatcher, with a depth count that bounds the recursion. Saving and restoring
 * must agree on class names and header order.
 */
#include "runtime/cache/prompt/cache_restoration.h"

#include <limits>
#include <optional>
#include <set>

#include "runtime/cache/arrays_cache.h"
#include "runtime/cache/cache_list.h"
#include "runtime/cache/chunked_kv_cache.h"
#include "runtime/cache/decimal_text.h"
#include "runtime/cache/kv_cache_error.h"
#include "runtime/cache/kv_cache_simple.h"
#include "runtime/cache/mamba_cache.h"
#include "runtime/cache/quantized_kv_cache.h"
#include "runtime/cache/rotating_kv_cache.h"
#include "runtime/cache/turboquant/turbo_quant_kv_cache.h"
#include "runtime/cache/turboquant/turbo_quant_restoration.h"
#include "runtime/cache/varnorm/variance_normalized_kv_cache.h"

namespace mx = mlx::core;

namespace corlith {

namespace {

using cache_detail::parseDecimal;

// Composite layers nest; a file could nest them deeply enough to exhaust the stack.
constexpr int kMaxNesting = 32;
// Slots a saved state-space cache may declare beyond the arrays it carries.
constexpr int64_t kMaxEmptySlots = 64;
// Metadata is parsed as 64-bit integers while the caches take int, so values are held against this
// limit before a cast.
constexpr int64_t kIntMax = std::numeric_limits<int>::max();

[[noreturn]] void shapeError(const std::string& name) {
  throw KVCacheError("Corrupt prompt cache: invalid " + name + " state or metadata shape.");
}

void requireFourDimensions(const std::vector<mx::array>& state, const std::string& name) {
  for (const auto& a : state)
    if (a.ndim() != 4) shapeError(name);
}

// Batch, heads and token axes of two arrays agree.
bool sameRows(const mx::array& a, const mx::array& b) {
  // The last axis is left out because keys and values may differ in head dimension. Callers check
  // for four dimensions first, since shape(2) needs at least three.
  return a.shape(0) == b.shape(0) && a.shape(1) == b.shape(1) && a.shape(2) == b.shape(2);
}

bool fitsInt(int64_t v) { return v >= 0 && v <= kIntMax; }

std::shared_ptr<KVCache> restore(const std::string& className, const std::vector<mx::array>& state,
                                 const std::vector<std::string>& metaState, int depth);

std::shared_ptr<KVCache> restoreSimple(const std::vector<mx::array>& state,
                                       const std::vector<std::string>& metaState) {
  const std::string name = "KVCacheSimple";
  if ((state.size() != 0 && state.size() != 2) || metaState.size() != 1) shapeError(name);
  requireFourDimensions(state, name);
  if (!metaState[0].empty())
    throw KVCacheError(
        "Corrupt prompt cache: KVCacheSimple metadata must contain its single empty placeholder.");
  if (state.size() == 2 && !sameRows(state[0], state[1])) shapeError(name);
  auto cache = std::make_shared<KVCacheSimple>();
  // setState takes exactly two arrays, so without arrays the cache stays as constructed.
  if (!state.empty()) cache->setState(state);
  return cache;
}

std::shared_ptr<KVCache> restoreRotating(const std::vector<mx::array>& state,
                                         const std::vector<std::string>& metaState) {
  const std::string name = "RotatingKVCache";
  if ((state.size() != 0 && state.size() != 2) || metaState.size() < 5 || metaState.size() > 7)
    shapeError(name);
  requireFourDimensions(state, name);
  // Only the first five texts are integers. The optional sixth is the capacity origin and the
  // optional seventh the wrapped flag, both checked as text below.
  auto v = promptCacheIntegers({metaState.begin(), metaState.begin() + 5}, name);
  if (metaState.size() >= 6 && !RotatingKVCache::capacityOriginFromRaw(metaState[5]))
    throw KVCacheError("Corrupt prompt cache: invalid RotatingKVCache capacity origin '" +
                       metaState[5] + "'.");
  if (metaState.size() == 7 && metaState[6] != "true" && metaState[6] != "false")
    throw KVCacheError("Corrupt prompt cache: invalid RotatingKVCache wrapped flag '" +
                       metaState[6] + "'.");
  const int64_t keep = v[0], maxSize = v[1], step = v[2], offset = v[3], idx = v[4];
  // Without arrays this is 0, and the checks below then accept no idx but 0.
  const int64_t rows = state.empty() ? 0 : state[0].shape(2);
  // The ring invariants its own operations rely on.
  if (!fitsInt(keep) || !fitsInt(maxSize) || !fitsInt(step) || !fitsInt(offset) || !fitsInt(idx) ||
      maxSize < 1 || step < 1 || keep > maxSize || idx > rows || idx > offset ||
      (state.size() == 2 && !sameRows(state[0], state[1])))
    shapeError(name);
  auto cache = std::make_shared<RotatingKVCache>(static_cast<int>(maxSize), 0, 256);
  if (!state.empty()) cache->setState(state);
  cache->setMetaState(metaState);
  return cache;
}

std::shared_ptr<KVCache> restoreQuantized(const std::vector<mx::array>& state,
                                          const std::vector<std::string>& metaState) {
  const std::string name = "QuantizedKVCache";
  if ((state.size() != 0 && state.size() != 4 && state.size() != 6) || metaState.size() != 4)
    shapeError(name);
  requireFourDimensions(state, name);
  auto v = promptCacheIntegers(metaState, name);
  const int64_t step = v[0], offset = v[1], groupSize = v[2], bits = v[3];
  static const std::set<int64_t> widths{2, 3, 4, 5, 6, 8};
  if (!fitsInt(step) || !fitsInt(offset) || step < 1 || !widths.count(bits) ||
      (groupSize != 32 && groupSize != 64 && groupSize != 128))
    shapeError(name);
  if (!state.empty()) {
    // Per side: packed words, scales and (with six arrays) biases, all over the same rows, and
    // the packed width must unpack to whole groups.
    const size_t per = state.size() / 2;
    for (size_t side = 0; side < 2; ++side) {
      // The value side starts at index 2 when there are four arrays and at index 3 when there are
      // six.
      const auto& wq = state[side * per];
      const auto& scales = state[side * per + 1];
      if (wq.dtype() != mx::uint32 || !sameRows(wq, state[0]) || !sameRows(scales, wq))
        shapeError(name);
      // Elements are packed into 32-bit words. Sixteen words at 4 bits hold 512 bits, so dim is
      // 128, and a groupSize of 64 then needs 2 scales per row. At 3 bits the same 512 bits are no
      // whole number of elements and are refused.
      const int64_t packed = wq.shape(3);
      if ((packed * 32) % bits != 0) shapeError(name);
      const int64_t dim = packed * 32 / bits;
      if (dim % groupSize != 0 || scales.shape(3) != dim / groupSize) shapeError(name);
      if (per == 3 && state[side * per + 2].shape() != scales.shape()) shapeError(name);
    }
    // The offset may fall short of the stored rows but not pass them: 300 over 256 rows is
    // refused.
    if (offset > state[0].shape(2)) shapeError(name);
  }
  auto cache = std::make_shared<QuantizedKVCache>(static_cast<int>(groupSize),
                                                  static_cast<int>(bits), QuantizationMode::affine);
  if (!state.empty()) cache->setState(state);
  cache->setMetaState(metaState);
  return cache;
}

std::shared_ptr<KVCache> restoreChunked(const std::vector<mx::array>& state,
                                        const std::vector<std::string>& metaState) {
  const std::string name = "ChunkedKVCache";
  if ((state.size() != 0 && state.size() != 2) || metaState.size() != 2) shapeError(name);
  requireFourDimensions(state, name);
  std::optional<int> chunkSize;
  // The text None means no chunk size; otherwise an integer from 1 to INT_MAX is required.
  if (metaState[0] != "None") {
    const int64_t c = promptCacheInteger(metaState[0], name);
    if (c < 1 || c > kIntMax) shapeError(name);
    chunkSize = static_cast<int>(c);
  }
  const int64_t start = promptCacheInteger(metaState[1], name);
  const int64_t rows = state.empty() ? 0 : state[0].shape(2);
  // Subtracting rows from the limit avoids overflow from a huge start, and ensures that start +
  // rows fits the int given to setOffset. A start of 512 with 256 rows ends at 768.
  if (start < 0 || start > kIntMax - rows || (state.size() == 2 && !sameRows(state[0], state[1])))
    shapeError(name);
  auto cache = std::make_shared<ChunkedKVCache>(chunkSize);
  if (!state.empty()) cache->setState(state);
  cache->setMetaState(metaState);
  // The saved rows start at the start position, so the position after them is start + rows.
  cache->setOffset(static_cast<int>(start + rows));
  return cache;
}

// State-space caches: the slot list must describe exactly the arrays present.
void checkArraysLayout(const std::vector<mx::array>& state,
                       const std::vector<std::string>& metaState, const std::string& name) {
  if (metaState.size() < 2) return;  // older layout: one array per slot
  auto count = parseDecimal(metaState[0]);
  // Without a numeric slot count this check does not apply, and the texts go on to
  // restoreFromMetaState as they are.
  if (!count) return;
  const std::string message = "Corrupt prompt cache: invalid " + name + " slot layout.";
  // Ties the slot count to the arrays actually carried, so a short header cannot ask for a huge
  // slot list. With 2 arrays, at most 66 slots pass.
  if (*count < 0 || *count > static_cast<int64_t>(state.size()) + kMaxEmptySlots)
    throw KVCacheError(message);
  std::set<int64_t> indices;
  std::string_view text = metaState[1];
  size_t pieces = 0;
  // Empty pieces are skipped, so "0,,1" reads like "0,1". A repeated index such as "1,1" is
  // refused, because insert then reports false.
  while (!text.empty()) {
    auto comma = text.find(',');
    auto piece = text.substr(0, comma);
    if (!piece.empty()) {
      auto i = parseDecimal(piece);
      if (!i || *i < 0 || *i >= *count || !indices.insert(*i).second) throw KVCacheError(message);
      ++pieces;
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // Each listed index needs its own array: a count of 3 with "0,2" requires two arrays and leaves
  // slot 1 empty.
  if (pieces != state.size()) throw KVCacheError(message);
}

std::shared_ptr<KVCache> restoreList(const std::vector<mx::array>& state,
                                     const std::vector<std::string>& metaState, int depth) {
  // The outermost list has depth 0 and each level adds 1, so a list at depth 32 is still accepted.
  if (depth > kMaxNesting) throw KVCacheError("Corrupt prompt cache: CacheList nested too deeply.");
  // Must come before the size() - 1 below, which is unsigned and would wrap on an empty list.
  if (metaState.empty()) throw KVCacheError("CacheList metaState missing child count");
  auto count = parseDecimal(metaState[0]);
  if (!count) throw KVCacheError("CacheList metaState missing child count");
  // Every child takes at least three header texts.
  if (*count < 0 || *count > static_cast<int64_t>(metaState.size() - 1) / 3)
    throw KVCacheError("CacheList metaState truncated");
  std::vector<std::shared_ptr<KVCache>> children;
  // Read positions in the two flat lists. A child with 2 arrays and 1 metadata text moves meta by
  // 4 (three header texts and its own) and arrays by 2, which is where the next child begins.
  size_t meta = 1, arrays = 0;
  for (int64_t c = 0; c < *count; ++c) {
    if (metaState.size() - meta < 3) throw KVCacheError("CacheList metaState truncated");
    const std::string& childName = metaState[meta];
    auto stateCount = parseDecimal(metaState[meta + 1]);
    if (!stateCount) throw KVCacheError("CacheList: invalid stateCount for child");
    auto metaCount = parseDecimal(metaState[meta + 2]);
    if (!metaCount) throw KVCacheError("CacheList: invalid metaStateCount for child");
    meta += 3;
    // Compared with what is left rather than with the total, so the iterator ranges cut below stay
    // inside the lists.
    if (*stateCount < 0 || *stateCount > static_cast<int64_t>(state.size() - arrays))
      throw KVCacheError("CacheList: invalid stateCount for child");
    if (*metaCount < 0 || *metaCount > static_cast<int64_t>(metaState.size() - meta))
      throw KVCacheError("CacheList: invalid metaStateCount for child");
    std::vector<mx::array> childState(state.begin() + arrays, state.begin() + arrays + *stateCount);
    std::vector<std::string> childMeta(metaState.begin() + meta,
                                       metaState.begin() + meta + *metaCount);
    children.push_back(restore(childName, childState, childMeta, depth + 1));
    arrays += *stateCount;
    meta += *metaCount;
  }
  return std::make_shared<CacheList>(std::move(children));
}

// The shapes and element types a variance-normalized cache writes, so that a damaged file is
// refused here instead of failing inside attention later.
bool varianceNormalizedTilesFit(const std::vector<mx::array>& state, int64_t tiles, int64_t tail,
                                int64_t tileSize, int64_t keyBits, int64_t valueBits, int per) {
  auto isFloat = [](const mx::array& a) {
    return a.dtype() == mx::float16 || a.dtype() == mx::bfloat16 || a.dtype() == mx::float32;
  };
  // Compares just the axes listed in dims and does not test the rank; restoreVarianceNormalized
  // has already required four dimensions of each array.
  auto shaped = [](const mx::array& a, std::initializer_list<int64_t> dims) {
    size_t i = 0;
    for (int64_t d : dims)
      if (a.shape(static_cast<int>(i++)) != d) return false;
    return true;
  };
  // Taken from the first tile and required of the later ones. An empty b after the loop means
  // there were no tiles.
  std::optional<int64_t> b, h, dk, dv;
  const int64_t t = tileSize;
  for (int64_t i = 0; i < tiles; ++i) {
    // A tile is `per` consecutive arrays, the key half first. With per 10, tile 2 starts at index
    // 20 and its value half at 25.
    const size_t at = static_cast<size_t>(i * per);
    const auto& kw = state[at];
    const auto& vw = state[at + (per == 10 ? 5 : 4)];
    if (!b) {
      b = kw.shape(0);
      h = kw.shape(1);
      dk = kw.shape(2);
      // The last axis of the packed value words depends on valueBits, so the value head dimension
      // is read from the fourth array of the value half, whose last axis is unpacked.
      dv = state[at + (per == 10 ? 8 : 7)].shape(3);
      if (*dk < 1 || *dv < 32 || *dv % 32 != 0) return false;
    }
    // The request is the value head dimension held between 32 and 128. For 256 it is 128, giving 2
    // groups per row; for 96 it resolves to 32, the only supported size that divides it, giving 3.
    const int64_t groupRequest = std::min<int64_t>(std::max<int64_t>(*dv, 32), 128);
    auto resolved = resolvedKVQuantizationGroupSize(static_cast<int>(groupRequest),
                                                    static_cast<int>(*dv), static_cast<int>(*dv));
    if (!resolved) return false;
    const int64_t vg = *resolved;
    size_t k = at;
    // Keys are packed along the token axis: a tile of 64 tokens at 4 bits takes 64 * 4 / 32 = 8
    // words for each head dimension.
    if (!(kw.dtype() == mx::uint32 && shaped(kw, {*b, *h, *dk, t * keyBits / 32}))) return false;
    for (int j = 1; j <= 2; ++j)
      if (!(isFloat(state[k + j]) && shaped(state[k + j], {*b, *h, *dk, 1}))) return false;
    if (!(isFloat(state[k + 3]) && shaped(state[k + 3], {*b, *h, 1, t}))) return false;
    // From here k addresses the value half, while `at` stays on the tile's start to reach the
    // extra arrays of the ten-array layout.
    k += per == 10 ? 5 : 4;
    if (per == 10 && !(isFloat(state[at + 4]) && shaped(state[at + 4], {*b, *h, *dk, 1})))
      return false;
    // Values are packed along the head dimension instead, with tokens on axis 2: a dimension of
    // 128 at 8 bits takes 32 words per token.
    if (!(vw.dtype() == mx::uint32 && shaped(vw, {*b, *h, t, *dv * valueBits / 32}))) return false;
    for (int j = 1; j <= 2; ++j)
      if (!(isFloat(state[k + j]) && shaped(state[k + j], {*b, *h, t, *dv / vg}))) return false;
    if (!(isFloat(state[k + 3]) && shaped(state[k + 3], {*b, *h, 1, *dv}))) return false;
    if (per == 10 && !(isFloat(state[at + 9]) && shaped(state[at + 9], {*b, *h, t, 1})))
      return false;
  }
  if (tail > 0) {
    const auto& tk = state[state.size() - 2];
    const auto& tv = state[state.size() - 1];
    if (!isFloat(tk) || !isFloat(tv) || tk.shape(2) != tail || tv.shape(2) != tail ||
        tk.shape(0) != tv.shape(0) || tk.shape(1) != tv.shape(1))
      return false;
    // Without tiles there are no sizes to match, so the tail's keys and values need only agree
    // with each other.
    if (b && !(shaped(tk, {*b, *h, tail, *dk}) && shaped(tv, {*b, *h, tail, *dv}))) return false;
  }
  return true;
}

std::shared_ptr<KVCache> restoreVarianceNormalized(const std::vector<mx::array>& state,
                                                   const std::vector<std::string>& metaState) {
  const std::string name = "VarianceNormalizedKVCache";
  if (metaState.size() != 7 && metaState.size() != 10)
    throw KVCacheError(
        "Corrupt prompt cache: VarianceNormalizedKVCache metadata must contain 7 "
        "legacy or 10 versioned values.");
  auto v = promptCacheIntegers({metaState.begin(), metaState.begin() + 7}, name);
  const int64_t tileSize = v[0], offset = v[1], keyBits = v[2], valueBits = v[3], iterations = v[4],
                tiles = v[5], tail = v[6];
  auto bitsOk = [](int64_t b) { return b == 2 || b == 3 || b == 4 || b == 5 || b == 6 || b == 8; };
  auto typeOk = [](const std::string& t) {
    return t == "none" || t == "float16" || t == "float32" || t == "bfloat16";
  };
  bool metaOk = bitsOk(keyBits) && bitsOk(valueBits) &&
                (tileSize == 32 || tileSize == 64 || tileSize == 128) && iterations >= 1 &&
                iterations <= kIntMax && offset >= 0 && tiles >= 0 && tail >= 0 && tail < tileSize;
  // Text 7 must parse to 1; an unparsable one gives an empty optional, which compares unequal.
  if (metaOk && metaState.size() == 10)
    metaOk = parseDecimal(metaState[7]) == 1 && typeOk(metaState[8]) && typeOk(metaState[9]);
  if (!metaOk)
    throw KVCacheError("Corrupt prompt cache: invalid VarianceNormalizedKVCache metadata.");
  const int64_t tailArrays = tail > 0 ? 2 : 0;
  const int64_t count = static_cast<int64_t>(state.size());
  bool stateOk = count >= tailArrays;
  const int64_t tileArrays = count - tailArrays;
  // The cap is tested first, so the products are formed only for tile counts where they stay
  // small.
  if (stateOk)
    stateOk = tiles <= kIntMax / 10 && (tileArrays == tiles * 8 || tileArrays == tiles * 10);
  // Dividing bounds the token total by INT_MAX before it is multiplied out. With a tileSize of 64,
  // 3 tiles and a tail of 10, offset must be 202.
  if (stateOk) stateOk = tiles <= (kIntMax - tail) / tileSize && offset == tiles * tileSize + tail;
  for (const auto& a : state) stateOk = stateOk && a.ndim() == 4;
  // With no tiles both layouts come to zero arrays; 8 is then passed, and the tile loop does not
  // run.
  if (stateOk)
    stateOk = varianceNormalizedTilesFit(state, tiles, tail, tileSize, keyBits, valueBits,
                                         tileArrays == tiles * 10 && tiles > 0 ? 10 : 8);
  if (!stateOk)
    throw KVCacheError("Corrupt prompt cache: invalid VarianceNormalizedKVCache state.");
  auto cache = std::make_shared<VarianceNormalizedKVCache>(
      static_cast<int>(tileSize), static_cast<int>(keyBits), static_cast<int>(valueBits),
      static_cast<int>(iterations));
  cache->setMetaState(metaState);
  cache->setState(state);
  return cache;
}

std::shared_ptr<KVCache> restore(const std::string& className, const std::vector<mx::array>& state,
                                 const std::vector<std::string>& metaState, int depth) {
  // cacheClassName writes the first name for a simple cache, while its own typeName() gives the
  // second.
  if (className == "KVCache" || className == "KVCacheSimple")
    return restoreSimple(state, metaState);
  if (className == "RotatingKVCache") return restoreRotating(state, metaState);
  if (className == "QuantizedKVCache") return restoreQuantized(state, metaState);
  if (className == "VarianceNormalizedKVCache") return restoreVarianceNormalized(state, metaState);
  if (className == "ChunkedKVCache") return restoreChunked(state, metaState);
  if (className == "MambaCache" || className == "ArraysCache") {
    checkArraysLayout(state, metaState, className);
    std::shared_ptr<ArraysCache> cache;
    if (className == "MambaCache")
      cache = std::make_shared<MambaCache>();
    else
      cache = std::make_shared<ArraysCache>(0);
    cache->restoreFromMetaState(state, metaState);
    return cache;
  }
  if (className == "TurboQuantKVCache") return restoreTurboQuantKVCache(state, metaState);
  if (className == "CacheList") return restoreList(state, metaState, depth);
  throw KVCacheError("Unknown cache class: " + className);
}

}  // namespace

// Checks only that the text parses; the result may be negative or too large for int, so callers
// test the range.
int64_t promptCacheInteger(const std::string& text, const std::string& className) {
  auto v = parseDecimal(text);
  if (!v)
    throw KVCacheError("Corrupt prompt cache: " + className + " metadata must contain integers.");
  return *v;
}

// The first bad text throws, so a returned vector has one value per text and can be indexed by
// position.
std::vector<int64_t> promptCacheIntegers(const std::vector<std::string>& texts,
                                         const std::string& className) {
  std::vector<int64_t> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(promptCacheInteger(t, className));
  return out;
}

// dynamic_cast also matches derived objects, so a derived class must be tested before its base:
// MambaCache extends ArraysCache and would otherwise be saved under that name, losing its type on
// restore.
std::string cacheClassName(const KVCache& cache) {
  if (dynamic_cast<const ChunkedKVCache*>(&cache)) return "ChunkedKVCache";
  if (dynamic_cast<const MambaCache*>(&cache)) return "MambaCache";
  if (dynamic_cast<const ArraysCache*>(&cache)) return "ArraysCache";
  if (dynamic_cast<const RotatingKVCache*>(&cache)) return "RotatingKVCache";
  if (dynamic_cast<const VarianceNormalizedKVCache*>(&cache)) return "VarianceNormalizedKVCache";
  if (dynamic_cast<const QuantizedKVCache*>(&cache)) return "QuantizedKVCache";
  if (dynamic_cast<const TurboQuantKVCache*>(&cache)) return "TurboQuantKVCache";
  if (dynamic_cast<const KVCacheSimple*>(&cache)) return "KVCache";
  if (dynamic_cast<const CacheList*>(&cache)) return "CacheList";
  return "KVCache";
}

std::shared_ptr<KVCache> restoreCacheFromMetaState(const std::string& className,
                                                   const std::vector<mx::array>& state,
                                                   const std::vector<std::string>& metaState) {
  return restore(className, state, metaState, 0);
}

// Writes the child count, then for each child its name, array count, metadata count and metadata,
// the order restoreList reads. A child with 2 metadata texts adds 5 entries. Arrays are not
// labelled, so they must be saved in this same child order.
std::vector<std::string> CacheList::metaState() const {
  std::vector<std::string> out{std::to_string(caches_.size())};
  for (const auto& child : caches_) {
    auto childMeta = child->metaState();
    out.push_back(cacheClassName(*child));
    out.push_back(std::to_string(child->state().size()));
    out.push_back(std::to_string(childMeta.size()));
    out.insert(out.end(), childMeta.begin(), childMeta.end());
  }
  return out;
}

std::shared_ptr<CacheList> CacheList::fromState(const std::vector<mx::array>& state,
                                                const std::vector<std::string>& metaState) {
  // The static cast holds because restoreList either throws or returns a CacheList.
  return std::static_pointer_cast<CacheList>(restoreList(state, metaState, 0));
}

}  // namespace corlith
