/*
 * Keeps keys and values in a rotated basis, the newest tokens as plain arrays and older ones as
 * compressed tiles of tileSize tokens. append rotates new tokens onto the tail; absorbTail
 * compresses the tail's full tiles, which wait in pending_ until four make a slab, and runs of
 * eight equal slabs merge into a larger one. Slabs, then pending_, then tail is token order, and
 * readers rely on it. update rebuilds full arrays, while updateAndAttend scores against the tiles.
 * On restore, setMetaState must run before setState, which needs its tile count and tail length.
 */
#include "runtime/cache/varnorm/variance_normalized_kv_cache.h"

#include <mlx/mlx.h>

#include <algorithm>

#include "platform/error/error.h"
#include "runtime/cache/decimal_text.h"
#include "runtime/cache/kv_cache_error.h"
#include "runtime/cache/kv_cache_simple.h"

namespace corlith {

namespace mx = mlx::core;

namespace {

bool supportedBits(int b) { return b == 2 || b == 3 || b == 4 || b == 5 || b == 6 || b == 8; }

bool isFloat(mx::Dtype t) { return t == mx::float16 || t == mx::bfloat16 || t == mx::float32; }

// Axis 2 is the token axis of keys and values and the tile axis of stacked records; stop is
// exclusive.
mx::array axis2(const mx::array& a, int start, int stop) {
  mx::Shape lo(a.ndim(), 0);
  mx::Shape hi = a.shape();
  lo[2] = start;
  hi[2] = stop;
  return mx::slice(a, lo, hi);
}

VarianceNormalizedKVTile mapTile(const VarianceNormalizedKVTile& t,
                                 const std::function<mx::array(const mx::array&)>& f) {
  auto a = t.arrays();
  for (auto& x : a) x = f(x);
  return VarianceNormalizedKVTile::fromArrays(a, 0);
}

// Undoes stackedRecords for one tile: the slice leaves axis 2 with length 1, and squeeze removes
// it.
VarianceNormalizedKVTile tileView(const VarianceNormalizedKVTile& r, int i) {
  return mapTile(r, [i](const mx::array& a) { return mx::squeeze(axis2(a, i, i + 1), 2); });
}

VarianceNormalizedKVTile contiguousRecords(const VarianceNormalizedKVTile& r, int start,
                                           int count) {
  return mapTile(
      r, [=](const mx::array& a) { return mx::contiguous(axis2(a, start, start + count)); });
}

VarianceNormalizedKVTile stackedRecords(const std::vector<VarianceNormalizedKVTile>& tiles) {
  std::vector<mx::array> out;
  for (size_t f = 0; f < 8; ++f) {
    std::vector<mx::array> parts;
    for (const auto& t : tiles) parts.push_back(t.arrays()[f]);
    out.push_back(mx::stack(parts, 2));
  }
  return VarianceNormalizedKVTile::fromArrays(out, 0);
}

}  // namespace

VarianceNormalizedKVCache::VarianceNormalizedKVCache(int tileSize, int keyBits, int valueBits,
                                                     int sinkhornIterations)
    : codec_{tileSize, keyBits, valueBits, sinkhornIterations, std::nullopt, std::nullopt} {
  if (!(tileSize == 32 || tileSize == 64 || tileSize == 128) || !supportedBits(keyBits) ||
      !supportedBits(valueBits) || sinkhornIterations < 1)
    fatalError("VarianceNormalizedKVCache: unsupported tile size, bit width or iteration count");
}

// Counts tiles, not slabs: slabs of 32 and 4 with two pending tiles give 38.
int VarianceNormalizedKVCache::tileCount() const {
  int n = static_cast<int>(pending_.size());
  for (const auto& s : slabs_) n += s.count;
  return n;
}

void VarianceNormalizedKVCache::append(const mx::array& keys, const mx::array& values) {
  if (!isFloat(keys.dtype()) || !isFloat(values.dtype()))
    fatalError("VarianceNormalizedKVCache takes float16, bfloat16 or float32 keys and values");
  if (!codec_.keyDType) codec_.keyDType = keys.dtype();
  if (!codec_.valueDType) codec_.valueDType = values.dtype();
  // Mixing element types inside one cache would corrupt its tail and tiles. A restored cache
  // records the types of the run that saved it, so this is a caller's mistake, not ours.
  if (keys.dtype() != *codec_.keyDType || values.dtype() != *codec_.valueDType)
    throw KVCacheError("VarianceNormalizedKVCache holds " +
                       varianceNormalizedDTypeName(codec_.keyDType) + " keys and " +
                       varianceNormalizedDTypeName(codec_.valueDType) +
                       " values; this model gives " + varianceNormalizedDTypeName(keys.dtype()) +
                       " and " + varianceNormalizedDTypeName(values.dtype()) + ".");
  // The type check above throws before the tail or offset change. Rotating here puts the tail in
  // the basis of the tiles, so absorbTail can compress it as it is.
  auto k = varianceNormalizedRotation(keys);
  auto v = varianceNormalizedRotation(values);
  if (tailKeys_) {
    tailKeys_ = mx::concatenate({*tailKeys_, k}, 2);
    tailValues_ = mx::concatenate({*tailValues_, v}, 2);
  } else {
    tailKeys_ = k;
    tailValues_ = v;
  }
  offset_ += keys.shape(2);
  absorbTail();
}

// Compresses at most 32 tiles per pass and leaves fewer than tileSize tokens. With tileSize 64, a
// tail of 200 gives c = 3 and d = 192, and 8 tokens stay.
void VarianceNormalizedKVCache::absorbTail() {
  const int t = tileSize();
  while (tailKeys_ && tailKeys_->shape(2) >= t) {
    const int len = tailKeys_->shape(2);
    const int c = std::min(len / t, 32), d = c * t;
    auto batch = codec_.compressedBatch(axis2(*tailKeys_, 0, d), axis2(*tailValues_, 0, d));
    appendCompressedBatch(batch, c);
    if (d == len) {
      // A tail used up exactly is dropped, not kept as a zero-length array, because other methods
      // test tailKeys_ for presence.
      tailKeys_.reset();
      tailValues_.reset();
    } else {
      tailKeys_ = axis2(*tailKeys_, d, len);
      tailValues_ = axis2(*tailValues_, d, len);
    }
  }
}

// Leaves at most three pending tiles. With three pending and a batch of six, the first tile
// completes a slab, the next four form another and the last one waits. Pending tiles are topped up
// first to keep token order.
void VarianceNormalizedKVCache::appendCompressedBatch(const VarianceNormalizedKVTile& batch,
                                                      int count) {
  if (batch.keyWeight.shape(2) != count) fatalError("appendCompressedBatch: count mismatch");
  int next = 0;
  while (!pending_.empty() && next < count) {
    pending_.push_back(tileView(batch, next++));
    if (pending_.size() == 4) {
      auto slab = stackedRecords(pending_);
      evaluate(slab);
      pending_.clear();
      appendSlab(slab, 4);
    }
  }
  // pending_ is empty here whenever batch tiles remain, so whole slabs can be cut from the batch
  // without unstacking it.
  while (count - next >= 4) {
    auto slab = contiguousRecords(batch, next, 4);
    evaluate(slab);
    appendSlab(slab, 4);
    next += 4;
  }
  if (count > next) {
    auto rest = contiguousRecords(batch, next, count - next);
    evaluate(rest);
    for (int i = 0; i < count - next; ++i) pending_.push_back(tileView(rest, i));
  }
}

// Merges the last eight slabs when their counts are equal, and repeats since the result may
// complete a run of its own: eight slabs of 4 become one of 32, eight of those one of 256. This
// keeps the slab list short as the cache grows.
void VarianceNormalizedKVCache::appendSlab(VarianceNormalizedKVTile records, int count) {
  slabs_.push_back({std::move(records), count});
  while (slabs_.size() >= 8) {
    const size_t first = slabs_.size() - 8;
    const int c = slabs_[first].count;
    bool same = true;
    for (size_t i = first; i < slabs_.size(); ++i) same &= slabs_[i].count == c;
    if (!same) break;
    std::vector<mx::array> merged;
    for (size_t f = 0; f < 8; ++f) {
      std::vector<mx::array> parts;
      for (size_t i = first; i < slabs_.size(); ++i) parts.push_back(slabs_[i].records.arrays()[f]);
      merged.push_back(mx::contiguous(mx::concatenate(parts, 2)));
    }
    auto record = VarianceNormalizedKVTile::fromArrays(merged, 0);
    evaluate(record);
    slabs_.erase(slabs_.begin() + static_cast<std::ptrdiff_t>(first), slabs_.end());
    slabs_.push_back({record, c * 8});
  }
}

// Tiles come back oldest first; state, update and trim depend on that order.
std::vector<VarianceNormalizedKVTile> VarianceNormalizedKVCache::allTiles() const {
  std::vector<VarianceNormalizedKVTile> out;
  for (const auto& s : slabs_)
    for (int i = 0; i < s.count; ++i) out.push_back(tileView(s.records, i));
  out.insert(out.end(), pending_.begin(), pending_.end());
  return out;
}

// Regroups from scratch: ten tiles give two slabs of four and two pending. pending_ is cleared
// first, so tiles must not refer to it.
void VarianceNormalizedKVCache::installTiles(const std::vector<VarianceNormalizedKVTile>& tiles) {
  slabs_.clear();
  pending_.clear();
  size_t i = 0;
  for (; i + 4 <= tiles.size(); i += 4) {
    auto slab = stackedRecords({tiles.begin() + i, tiles.begin() + i + 4});
    evaluate(slab);
    appendSlab(slab, 4);
  }
  for (; i < tiles.size(); ++i) pending_.push_back(tiles[i]);
}

// Each call decompresses the whole cache, so its cost grows with the stored length.
std::pair<mx::array, mx::array> VarianceNormalizedKVCache::update(const mx::array& keys,
                                                                  const mx::array& values) {
  append(keys, values);
  std::vector<mx::array> ks, vs;
  for (const auto& tile : allTiles()) {
    auto [k, v] = codec_.reconstructedRotated(tile);
    // Stored data is rotated; applying the same function again has to undo it.
    ks.push_back(varianceNormalizedRotation(k));
    vs.push_back(varianceNormalizedRotation(v));
  }
  if (tailKeys_) {
    ks.push_back(varianceNormalizedRotation(*tailKeys_));
    vs.push_back(varianceNormalizedRotation(*tailValues_));
  }
  return {mx::concatenate(ks, 2), mx::concatenate(vs, 2)};
}

mx::array VarianceNormalizedKVCache::updateAndAttend(const mx::array& queries,
                                                     const mx::array& keys, const mx::array& values,
                                                     float scale, const AttentionMaskMode& mask) {
  append(keys, values);
  return quantizedRotatedAttention(queries, scale, mask);
}

// Works in the rotated basis: queries are rotated to match, and only the result is turned back.
// Softmax has to see all tokens at once, so the scores are joined first and the weights then cut
// up again. Something must be stored, as mx::concatenate refuses an empty list.
mx::array VarianceNormalizedKVCache::quantizedRotatedAttention(
    const mx::array& queries, float scale, const AttentionMaskMode& mask) const {
  auto q = mx::astype(varianceNormalizedRotation(queries), mx::float32);
  const int hq = queries.shape(1), t = tileSize();
  std::vector<mx::array> parts;
  for (const auto& s : slabs_)
    parts.push_back(codec_.stackedTileScores(q, s.records, s.count, scale));
  for (const auto& p : pending_) parts.push_back(codec_.quantizedTileScores(q, p, scale));
  if (tailKeys_) parts.push_back(attentionScores(q, mx::astype(*tailKeys_, mx::float32), scale));
  auto scores = applyAttentionMask(mx::concatenate(parts, -1), mask);
  auto weights = mx::softmax(scores, -1, true);
  auto columns = [&](int start, int n) {
    mx::Shape lo(4, 0);
    mx::Shape hi = weights.shape();
    lo[3] = start;
    hi[3] = start + n;
    return mx::slice(weights, lo, hi);
  };
  std::optional<mx::array> out;
  auto add = [&](const mx::array& part) { out = out ? mx::add(*out, part) : part; };
  // cursor follows the order in which the scores were pushed. With tileSize 64, one slab of four,
  // one pending tile and a tail of 10 use columns 0-255, 256-319 and 320-329; another order would
  // pair weights with the wrong values.
  int cursor = 0;
  for (const auto& s : slabs_) {
    add(codec_.stackedTileValues(columns(cursor, s.count * t), s.records, s.count, hq));
    cursor += s.count * t;
  }
  for (const auto& p : pending_) {
    add(codec_.quantizedTileValues(columns(cursor, t), p, hq));
    cursor += t;
  }
  if (tailKeys_)
    add(attentionValues(columns(cursor, tailLength()), mx::astype(*tailValues_, mx::float32), hq));
  return mx::astype(varianceNormalizedRotation(*out), queries.dtype());
}

// Writes the arrays of each tile, then the two tail arrays if there is a tail, still rotated. Slab
// grouping is not saved; setState rebuilds it.
std::vector<mx::array> VarianceNormalizedKVCache::state() const {
  std::vector<mx::array> out;
  for (const auto& tile : allTiles())
    for (auto& a : tile.arrays()) out.push_back(a);
  if (tailKeys_) {
    out.push_back(*tailKeys_);
    out.push_back(*tailValues_);
  }
  return out;
}

// Without counts from setMetaState the tile count is taken as total / 8 and no tail is restored.
void VarianceNormalizedKVCache::setState(std::vector<mx::array> state) {
  const int64_t total = static_cast<int64_t>(state.size());
  const int64_t n = restoredTileCount_.value_or(total / 8);
  const int64_t a = restoredTailLength_ && *restoredTailLength_ > 0 ? 2 : 0;
  // Ten arrays per tile mark the older layout. For three tiles and a tail, 32 arrays leave 30 and
  // so give 10, while 26 leave 24 and give 8.
  const int64_t per = n * 10 == total - a ? 10 : 8;
  std::vector<VarianceNormalizedKVTile> tiles;
  size_t at = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (at + per > state.size())
      fatalError("VarianceNormalizedKVCache state is missing tile arrays");
    if (per == 8) {
      tiles.push_back(VarianceNormalizedKVTile::fromArrays(state, at));
    } else {
      // The older layout kept row scales apart; fold them into scales and biases.
      auto fold = [](const mx::array& x, const mx::array& rows) {
        return mx::astype(mx::multiply(mx::astype(x, mx::float32), mx::astype(rows, mx::float32)),
                          x.dtype());
      };
      // Arrays 4 and 9 are multiplied into 1, 2 and 6, 7; arrays 0, 3, 5 and 8 pass unchanged,
      // which makes eight.
      tiles.push_back({state[at], fold(state[at + 1], state[at + 4]),
                       fold(state[at + 2], state[at + 4]), state[at + 3], state[at + 5],
                       fold(state[at + 6], state[at + 9]), fold(state[at + 7], state[at + 9]),
                       state[at + 8]});
    }
    at += per;
  }
  installTiles(tiles);
  if (!restoredTailLength_ || *restoredTailLength_ <= 0) {
    tailKeys_.reset();
    tailValues_.reset();
    return;
  }
  if (at + 2 > state.size()) fatalError("VarianceNormalizedKVCache state is missing tail arrays");
  tailKeys_ = state[at];
  tailValues_ = state[at + 1];
  // The tail arrays show their own element types, which fills these in after seven-value metadata
  // has left them unset.
  codec_.keyDType = tailKeys_->dtype();
  codec_.valueDType = tailValues_->dtype();
}

// setMetaState reads these by position, so the order is part of the saved format. The "1" is the
// version it checks.
std::vector<std::string> VarianceNormalizedKVCache::metaState() const {
  return {std::to_string(tileSize()),
          std::to_string(offset_),
          std::to_string(keyBits()),
          std::to_string(valueBits()),
          std::to_string(sinkhornIterations()),
          std::to_string(tileCount()),
          std::to_string(tailLength()),
          "1",
          varianceNormalizedDTypeName(codec_.keyDType),
          varianceNormalizedDTypeName(codec_.valueDType)};
}

// Applies only the offset, counts and types. Tile size, bit widths and iterations are not read
// from m, so the cache must have been constructed with matching ones.
void VarianceNormalizedKVCache::setMetaState(const std::vector<std::string>& m) {
  if (m.size() != 10 && m.size() != 7)
    fatalError("VarianceNormalizedKVCache metaState must have 7 or 10 values");
  auto off = cache_detail::parseDecimal(m[1]);
  auto tiles = cache_detail::parseDecimal(m[5]);
  auto tail = cache_detail::parseDecimal(m[6]);
  if (!off || !tiles || !tail) fatalError("Failed to parse VarianceNormalizedKVCache metaState");
  offset_ = static_cast<int>(*off);
  restoredTileCount_ = *tiles;
  restoredTailLength_ = *tail;
  if (m.size() == 7) {
    codec_.keyDType.reset();
    codec_.valueDType.reset();
    return;
  }
  if (cache_detail::parseDecimal(m[7]) != 1)
    fatalError("Unsupported VarianceNormalizedKVCache metadata version");
  auto typeOf = [](const std::string& name) -> std::optional<mx::Dtype> {
    if (name == "none") return std::nullopt;
    auto t = varianceNormalizedDType(name);
    if (!t || !isFloat(*t)) fatalError("Invalid VarianceNormalizedKVCache dtype metadata");
    return t;
  };
  codec_.keyDType = typeOf(m[8]);
  codec_.valueDType = typeOf(m[9]);
}

// Holds while n more tokens would not complete a tile: with tileSize 64 and a tail of 60, 3 passes
// and 4 does not.
bool VarianceNormalizedKVCache::isTrimmableAfter(int n) const {
  return n >= 0 && n + tailLength() < tileSize();
}

// Cuts to m tokens: i whole tiles and r tokens of tail. With tileSize 64 and offset 200, removing
// 20 leaves 180, so i = 2 and r = 52: tiles 0 and 1 stay and the first 52 tokens of tile 2 become
// the tail. Removing 5 leaves i = 3, the tile count, and only shortens the tail.
int VarianceNormalizedKVCache::trim(int n) {
  if (n <= 0 || offset_ <= 0) return 0;
  const int t = tileSize();
  const int k = std::min(n, offset_), m = offset_ - k, r = m % t, i = m / t;
  auto tiles = allTiles();
  const int count = static_cast<int>(tiles.size());
  if (r != 0) {
    if (i < count) {
      // The result is still in the rotated basis, which is what the tail holds, so it is not
      // rotated again.
      auto [rk, rv] = codec_.reconstructedRotated(tiles[i]);
      tailKeys_ = axis2(rk, 0, r);
      tailValues_ = axis2(rv, 0, r);
    } else {
      tailKeys_ = axis2(*tailKeys_, 0, r);
      tailValues_ = axis2(*tailValues_, 0, r);
    }
  } else {
    tailKeys_.reset();
    tailValues_.reset();
  }
  if (i < count) installTiles({tiles.begin(), tiles.begin() + i});
  // Counts from an earlier restore no longer describe the cache and would mislead a later
  // setState.
  restoredTileCount_.reset();
  restoredTailLength_.reset();
  offset_ = m;
  return k;
}

// Goes through the save and restore path, metadata first. With nothing stored, state() is empty
// and setState is skipped.
std::shared_ptr<KVCache> VarianceNormalizedKVCache::copy() const {
  auto out = std::make_shared<VarianceNormalizedKVCache>(tileSize(), keyBits(), valueBits(),
                                                         sinkhornIterations());
  out->setMetaState(metaState());
  auto s = state();
  if (!s.empty()) out->setState(s);
  out->restoredTileCount_.reset();
  out->restoredTailLength_.reset();
  return out;
}

std::string VarianceNormalizedKVCache::debugDescription() const {
  std::string tail = "-";
  if (tailKeys_) {
    tail = "[";
    for (int i = 0; i < static_cast<int>(tailKeys_->ndim()); ++i)
      tail += (i ? ", " : "") + std::to_string(tailKeys_->shape(i));
    tail += "]";
  }
  return "VarianceNormalizedKVCache offset: " + std::to_string(offset_) +
         ", tileSize: " + std::to_string(tileSize()) + ", keyBits: " + std::to_string(keyBits()) +
         ", valueBits: " + std::to_string(valueBits()) + ", tiles: " + std::to_string(tileCount()) +
         ", slabs: " + std::to_string(slabs_.size()) +
         ", pending: " + std::to_string(pending_.size()) + ", tail: " + tail;
}

std::shared_ptr<VarianceNormalizedKVCache> toVarianceNormalized(const KVCacheSimple& simple,
                                                                int tileSize, int keyBits,
                                                                int valueBits,
                                                                int sinkhornIterations) {
  auto cache =
      std::make_shared<VarianceNormalizedKVCache>(tileSize, keyBits, valueBits, sinkhornIterations);
  const int offset = simple.offset();
  // Only the first offset tokens are taken, as the arrays may be longer. Without arrays just the
  // offset carries over.
  if (simple.keys() && simple.values()) {
    if (offset > 0)
      cache->append(axis2(*simple.keys(), 0, offset), axis2(*simple.values(), 0, offset));
  } else {
    cache->setOffset(offset);
  }
  return cache;
}

// Knows more names than setMetaState accepts, which narrows the result to the three float types.
std::optional<mx::Dtype> varianceNormalizedDType(const std::string& name) {
  static const std::vector<std::pair<std::string, mx::Dtype>> table{
      {"bool", mx::bool_},          {"uint8", mx::uint8},     {"uint16", mx::uint16},
      {"uint32", mx::uint32},       {"uint64", mx::uint64},   {"int8", mx::int8},
      {"int16", mx::int16},         {"int32", mx::int32},     {"int64", mx::int64},
      {"float16", mx::float16},     {"float32", mx::float32}, {"bfloat16", mx::bfloat16},
      {"complex64", mx::complex64}, {"float64", mx::float64}};
  for (const auto& [n, t] : table)
    if (n == name) return t;
  return std::nullopt;
}

// Types other than the three floats give "none", the same text as an unset type.
std::string varianceNormalizedDTypeName(const std::optional<mx::Dtype>& dtype) {
  if (!dtype) return "none";
  if (*dtype == mx::float16) return "float16";
  if (*dtype == mx::bfloat16) return "bfloat16";
  if (*dtype == mx::float32) return "float32";
  return "none";
}

}  // namespace corlith
