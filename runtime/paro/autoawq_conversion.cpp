/*
 * Rewrites a checkpoint's weight map in place so that its tensors take the names and layouts of
 * MLX layers; the array work only builds lazy MLX graphs. The passes share no state but the map.
 * Where the fused layer is packed, convertAutoAWQ has to run before splitFusedMambaProjections,
 * because the split looks for a ".weight" key with the outputs on the first axis, which the
 * conversion creates. Loops that erase and insert keys walk a list collected beforehand, never the
 * map itself.
 */
#include "runtime/paro/autoawq_conversion.h"

#include <mlx/ops.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "runtime/paro/paro_quant_error.h"

namespace corlith::paro {

namespace {

bool endsWith(const std::string& s, std::string_view suffix) { return s.ends_with(suffix); }

// A sorted copy of the keys: callers can erase and insert while they walk it, and the outcome does
// not depend on the map's own order.
std::vector<std::string> keysOf(const WeightMap& weights) {
  std::vector<std::string> keys;
  keys.reserve(weights.size());
  for (const auto& [k, v] : weights) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

bool isFloating(mx::Dtype t) {
  return t == mx::float16 || t == mx::float32 || t == mx::bfloat16 || t == mx::float64 ||
         t == mx::complex64;
}

// The first matching key in sorted order decides alone: if its tensor is not floating, the answer
// is nullopt even when a later match is.
std::optional<mx::Dtype> floatTypeOfSuffix(const WeightMap& weights, std::string_view suffix) {
  for (const auto& key : keysOf(weights))
    if (endsWith(key, suffix)) {
      auto t = weights.at(key).dtype();
      return isFloating(t) ? std::optional<mx::Dtype>(t) : std::nullopt;
    }
  return std::nullopt;
}

}  // namespace

mx::array unpackAndReorder(const mx::array& packed) {
  const int rows = packed.shape(0), cols = packed.shape(1);
  // A negative int32 word sign-extends here without harm: after a shift of at most 28 the mask
  // keeps only bits of the word itself.
  auto wide = mx::expand_dims(mx::astype(packed, mx::int64), -1);
  auto shifts = mx::reshape(mx::array({0, 4, 8, 12, 16, 20, 24, 28}, {8}, mx::int64), {1, 1, 8});
  auto nibbles = mx::astype(
      mx::bitwise_and(mx::right_shift(wide, shifts), mx::array(15, mx::int64)), mx::uint8);
  // AutoAWQ keeps the even columns of a word in its low nibbles and the odd ones above them.
  auto order = mx::array({0, 4, 1, 5, 2, 6, 3, 7}, {8}, mx::int32);
  auto logical = mx::take(nibbles, order, -1);
  return mx::reshape(logical, {rows, 8 * cols});
}

// Column n of each run of eight lands in bits 4n to 4n+3, so the values 1, 2, 3, 0, 0, 0, 0, 0
// become 0x321 = 801. Values above 15 would spill into the next column's bits.
mx::array packMLX(const mx::array& values) {
  const int rows = values.shape(0), cols = values.shape(1);
  auto grouped = mx::reshape(values, {rows, cols / 8, 8});
  auto nibble = [&](int n) {
    auto v = mx::slice(grouped, {0, 0, n}, {rows, cols / 8, n + 1});
    return mx::astype(mx::squeeze(v, -1), mx::uint32);
  };
  auto result = nibble(0);
  for (int n = 1; n < 8; ++n)
    result = mx::bitwise_or(
        result, mx::left_shift(nibble(n), mx::array(static_cast<uint32_t>(4 * n), mx::uint32)));
  return result;
}

mx::Dtype checkpointFloatDType(const WeightMap& weights) {
  if (auto t = floatTypeOfSuffix(weights, "theta")) return *t;
  if (auto t = floatTypeOfSuffix(weights, "channel_scales")) return *t;
  return mx::float16;
}

void convertAutoAWQ(WeightMap& weights, int groupSize) {
  (void)groupSize;
  std::set<std::string> prefixes;
  // Seven characters are cut from the eight of ".qweight", so a prefix keeps its final dot and
  // tensor names are appended directly.
  for (const auto& [key, value] : weights)
    if (endsWith(key, ".qweight")) prefixes.insert(key.substr(0, key.size() - 7));
  if (prefixes.empty()) return;
  // Words hold eight values; a row count that is no multiple of 8 cannot become MLX words.
  for (const auto& p : prefixes) {
    // All shapes are checked before the first change, so a refusal leaves the map as it was. The
    // expected shape in the error rounds the rows down: 12 rows are reported against 8.
    const auto& q = weights.at(p + "qweight");
    if (q.ndim() != 2 || q.shape(0) % 8 != 0) {
      auto expected = shapeOf(q);
      if (!expected.empty()) expected[0] = (expected[0] / 8) * 8;
      throw ParoQuantError::invalidTensorShape(p + "qweight", expected, shapeOf(q));
    }
  }
  const auto floatType = checkpointFloatDType(weights);
  // Biases come before the loop that transposes the scales: here scales and unpacked zeros are
  // both still [in/gs, out] and multiply element by element.
  for (const auto& p : prefixes) {
    auto z = weights.find(p + "qzeros");
    if (z == weights.end()) continue;
    auto qzeros = z->second;
    // The zeros leave the map even when no scales are found; the local handle keeps the array
    // alive after the erase.
    weights.erase(z);
    auto s = weights.find(p + "scales");
    if (s == weights.end()) continue;
    auto zeros = mx::astype(unpackAndReorder(qzeros), mx::float32);
    // (q - zero) * scale equals scale * q + bias with bias = -scale * zero. With scale 0.5 and
    // zero 8 the bias is -4, and q = 10 gives 1 either way.
    auto biases = mx::negative(mx::multiply(mx::astype(s->second, mx::float32), zeros));
    weights.insert_or_assign(p + "biases", mx::astype(mx::transpose(biases), floatType));
  }
  for (const auto& key : keysOf(weights)) {
    if (endsWith(key, "qweight")) {
      auto value = weights.at(key);
      weights.erase(key);
      // [in, out/8] words unpack to [in, out], turn to [out, in] and pack again along the inputs,
      // which is why the row count had to be a multiple of 8.
      weights.insert_or_assign(key.substr(0, key.size() - 7) + "weight",
                               packMLX(mx::transpose(unpackAndReorder(value))));
    } else if (endsWith(key, "channel_scales")) {
      // This suffix is tested ahead of plain "scales", which it also ends in; there the prefix
      // left after cutting six characters would match no layer.
      if (!prefixes.count(key.substr(0, key.size() - 14))) continue;
      auto& value = weights.at(key);
      if (value.ndim() == 1) value = mx::reshape(value, {1, -1});
    } else if (endsWith(key, "scales")) {
      if (!prefixes.count(key.substr(0, key.size() - 6))) continue;
      auto& value = weights.at(key);
      value = mx::astype(mx::transpose(value), floatType);
    }
  }
}

void splitFusedMambaProjections(WeightMap& weights) {
  const std::string fused = ".in_proj_ba.weight";
  for (const auto& key : keysOf(weights)) {
    if (!endsWith(key, fused)) continue;
    const std::string prefix = key.substr(0, key.size() - fused.size());
    if (weights.count(prefix + ".in_proj_b.weight")) continue;
    for (const char* ending : {".weight", ".scales", ".biases", ".bias"}) {
      auto it = weights.find(prefix + ".in_proj_ba" + ending);
      if (it == weights.end()) continue;
      auto value = it->second;
      weights.erase(it);
      // Rows are halved rounding down, so 6 rows split 3 and 3, and 7 split 3 and 4. Start and
      // stop follow the tensor's rank, so a 1-D bias takes the same path.
      const int n = value.shape(0), half = n / 2;
      auto start = mx::Shape(value.ndim(), 0);
      auto stop = value.shape();
      stop[0] = half;
      weights.insert_or_assign(prefix + ".in_proj_b" + ending, mx::slice(value, start, stop));
      start[0] = half;
      stop[0] = n;
      weights.insert_or_assign(prefix + ".in_proj_a" + ending, mx::slice(value, start, stop));
    }
  }
}

// Collects the keys as group, then expert number, then tensor name, and stacks a tensor only when
// experts 0 to n-1 all have it. Shared rotation keys such as ".experts.down_weight_theta" have one
// part after the marker, not three, and are passed over.
void stackMoEExpertWeights(WeightMap& weights) {
  const std::string marker = ".experts.";
  // group → tensor name → expert → key
  std::map<std::string, std::map<int, std::map<std::string, std::string>>> groups;
  for (const auto& [key, value] : weights) {
    auto at = key.find(marker);
    if (at == std::string::npos) continue;
    std::vector<std::string> parts;
    std::string rest = key.substr(at + marker.size()), piece;
    for (char c : rest) {
      if (c == '.') {
        if (!piece.empty()) parts.push_back(piece);
        piece.clear();
      } else {
        piece += c;
      }
    }
    if (!piece.empty()) parts.push_back(piece);
    if (parts.size() != 3) continue;
    const auto& t = parts[2];
    if (t != "weight" && t != "scales" && t != "biases") continue;
    std::string_view e = parts[0];
    // from_chars takes no leading plus sign, so it is removed first.
    if (!e.empty() && e.front() == '+') e.remove_prefix(1);
    long long expert = -1;
    auto [ptr, ec] = std::from_chars(e.data(), e.data() + e.size(), expert);
    if (ec != std::errc() || ptr != e.data() + e.size() || expert < 0 || expert > INT32_MAX)
      continue;
    const std::string group = key.substr(0, at) + ".switch_mlp." + parts[1];
    groups[group][static_cast<int>(expert)][t] = key;
  }
  for (const auto& [group, experts] : groups) {
    // The map is ordered, so its last key is the highest expert. With experts 0, 1 and 3, n is 4
    // but collecting stops at the gap with two keys, and the tensors stay unstacked.
    const int n = experts.rbegin()->first + 1;
    for (const char* t : {"weight", "scales", "biases"}) {
      const std::string target = group + "." + t;
      if (weights.count(target)) continue;
      std::vector<std::string> keys;
      for (int e = 0; e < n; ++e) {
        auto it = experts.find(e);
        if (it == experts.end()) break;
        auto k = it->second.find(t);
        if (k == it->second.end()) break;
        keys.push_back(k->second);
      }
      if (static_cast<int>(keys.size()) != n) continue;
      std::vector<mx::array> parts;
      parts.reserve(keys.size());
      for (const auto& k : keys) parts.push_back(weights.at(k));
      weights.insert_or_assign(target, mx::stack(parts, 0));
      for (const auto& k : keys) weights.erase(k);
    }
  }
}

// Replaces the matching key ending and keeps the block's prefix, giving the child names theta,
// pairs and channel_scales. One-dimensional channel scales become [1, n] on the way.
void remapSharedMoERotations(WeightMap& weights) {
  std::vector<std::pair<std::string, std::string>> renames;
  for (const char* proj : {"gate_up", "down"})
    for (const char* name : {"theta", "pairs", "channel_scales"})
      renames.emplace_back(std::string(".experts.") + proj + "_weight_" + name,
                           std::string(".switch_mlp.") + proj + "_rot." + name);
  for (const auto& key : keysOf(weights)) {
    for (const auto& [from, to] : renames) {
      if (!endsWith(key, from)) continue;
      auto value = weights.at(key);
      weights.erase(key);
      if (endsWith(to, "channel_scales") && value.ndim() == 1) value = mx::reshape(value, {1, -1});
      weights.insert_or_assign(key.substr(0, key.size() - from.size()) + to, value);
      break;
    }
  }
}

}  // namespace corlith::paro
