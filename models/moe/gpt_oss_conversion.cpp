/*
 * Rewrites expert weights held in a map from name to array. One path unpacks 4-bit block and scale
 * pairs to bfloat16, then splits the fused gate and up matrix in two; the split matches the bare
 * "gate_up_proj" names that unpacking produces, so it runs second. The other path transposes
 * experts saved as (in, out) matrices into the row-interleaved form which that split reads, so it
 * belongs before it. Both take the map by value and throw on a missing or misshapen partner
 * instead of returning a partial result.
 */
#include "models/moe/gpt_oss_conversion.h"

#include <mlx/ops.h>

#include <string_view>
#include <vector>

namespace corlith::gptoss {

namespace mx = mlx::core;

namespace {

bool contains(std::string_view name, std::string_view part) {
  return name.find(part) != std::string_view::npos;
}

// The length test comes first: for a name shorter than the suffix the unsigned subtraction would
// wrap and substr would throw.
bool endsWith(std::string_view name, std::string_view suffix) {
  return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

std::vector<int> dims(const mx::Shape& s) { return {s.begin(), s.end()}; }

// Rows (axis -2 of a weight, -1 of a bias) 0, 2, 4 ... and 1, 3, 5 ..., each made contiguous.
std::pair<mx::array, mx::array> splitInterleaved(const mx::array& fused, int axis) {
  // A negative axis counts from the end, so -2 on a 3-D weight becomes 1, a valid index into
  // strides and start.
  const int a = axis < 0 ? fused.ndim() + axis : axis;
  mx::Shape strides(fused.ndim(), 1), start(fused.ndim(), 0);
  strides[a] = 2;
  auto even = mx::slice(fused, start, fused.shape(), strides);
  start[a] = 1;
  auto odd = mx::slice(fused, start, fused.shape(), strides);
  return {mx::contiguous(even), mx::contiguous(odd)};
}

}  // namespace

mx::array convertMoePackedTensors(const mx::array& blocks, const mx::array& scales,
                                  const std::string& scalesName) {
  auto expected = blocks.shape();
  if (expected.empty())
    throw nn::ModuleError::mismatchedShape(scalesName, {}, dims(scales.shape()));
  // One scale serves one block, so the scales have the blocks' shape without its last axis: blocks
  // [E, R, G, 16] need scales [E, R, G].
  expected.pop_back();
  if (scales.shape() != expected)
    throw nn::ModuleError::mismatchedShape(scalesName, dims(expected), dims(scales.shape()));
  // Indexed by the 4-bit code, whose top bit is the sign: code 5 is +3.0 and code 13 is -3.0.
  static const float kE2M1[16] = {+0.0f, +0.5f, +1.0f, +1.5f, +2.0f, +3.0f, +4.0f, +6.0f,
                                  -0.0f, -0.5f, -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f};
  auto table = mx::astype(mx::array(kE2M1, {16}, mx::float32), mx::bfloat16);
  const int B = blocks.shape(-1);
  // Widened to int32 before subtracting, since uint8 would wrap below 127. A scale of 125 gives
  // exponent -2 and so a factor of 0.25.
  auto exponents = mx::subtract(mx::astype(scales, mx::int32), mx::array(127, mx::int32));
  auto bytes = mx::reshape(mx::astype(blocks, mx::uint8), {-1, B});
  exponents = mx::reshape(exponents, {-1, 1});
  auto low = mx::bitwise_and(bytes, mx::array(15, mx::uint8));
  auto high = mx::right_shift(bytes, mx::array(4, mx::uint8));
  // Stacking on a new last axis puts each low nibble just before its high one, and the reshape
  // keeps that order. Byte 0xB5 has codes 5 and 11, giving 3.0 then -1.5; with a factor of 0.25
  // they become 0.75 and -0.375.
  auto values = mx::stack({mx::take(table, low), mx::take(table, high)}, -1);
  values = mx::reshape(values, {values.shape(0), 2 * B});
  // 2^e exactly, as float32 (bfloat16 keeps every power the scale bytes can name).
  auto factors = mx::power(mx::array(2.0f), mx::astype(exponents, mx::float32));
  auto out = mx::multiply(mx::astype(values, mx::float32), factors);
  auto shape = blocks.shape();
  shape.pop_back();
  shape.back() *= 2 * B;
  return mx::astype(mx::reshape(out, shape), mx::bfloat16);
}

nn::WeightMap convertPublishedCheckpoint(nn::WeightMap weights) {
  bool packed = false;
  for (const auto& [name, _] : weights) {
    // One split gate weight is enough to treat the whole map as converted, so a second run changes
    // nothing.
    if (contains(name, "gate_proj.weight")) return weights;
    packed = packed || contains(name, "gate_up_proj_scales");
  }
  nn::WeightMap out;
  if (packed) {
    // Every pair first, so a refused checkpoint leaves nothing half converted.
    for (const auto& [name, value] : weights) {
      // Scales are consumed along with their blocks; here only the partner is checked, so that
      // orphaned scales throw instead of vanishing.
      if (endsWith(name, "_scales")) {
        auto stem = name.substr(0, name.size() - 7);
        if (!weights.count(stem + "_blocks")) throw nn::ModuleError::keyNotFound(stem + "_blocks");
        continue;
      }
      if (!endsWith(name, "_blocks")) {
        out.insert_or_assign(name, value);
        continue;
      }
      auto stem = name.substr(0, name.size() - 7);
      auto scales = weights.find(stem + "_scales");
      if (scales == weights.end()) throw nn::ModuleError::keyNotFound(stem + "_scales");
      out.insert_or_assign(stem, convertMoePackedTensors(value, scales->second, scales->first));
    }
  } else {
    out = std::move(weights);
  }
  nn::WeightMap result;
  for (auto& [name, value] : out) {
    // Turns "experts.gate_up_proj" [E, 2I, H] into "experts.gate_proj.weight" and
    // "experts.up_proj.weight", each [E, I, H].
    if (endsWith(name, "gate_up_proj")) {
      auto stem = name.substr(0, name.size() - 12);
      auto [gate, up] = splitInterleaved(value, -2);
      result.insert_or_assign(stem + "gate_proj.weight", gate);
      result.insert_or_assign(stem + "up_proj.weight", up);
    } else if (endsWith(name, "gate_up_proj_bias")) {
      auto stem = name.substr(0, name.size() - 17);
      auto [gate, up] = splitInterleaved(value, -1);
      result.insert_or_assign(stem + "gate_proj.bias", gate);
      result.insert_or_assign(stem + "up_proj.bias", up);
    } else if (endsWith(name, "experts.down_proj")) {
      result.insert_or_assign(name + ".weight", mx::contiguous(value));
    } else if (endsWith(name, "experts.down_proj_bias")) {
      result.insert_or_assign(name.substr(0, name.size() - 5) + ".bias", value);
    } else {
      result.insert_or_assign(name, value);
    }
  }
  return result;
}

nn::WeightMap orientSavedExperts(nn::WeightMap weights, int hiddenSize, int intermediateSize) {
  const int h = hiddenSize, i = intermediateSize, twoI = 2 * intermediateSize;
  auto fits = [](const mx::array& a, int rows, int columns) {
    return a.ndim() == 3 && a.shape(1) == rows && a.shape(2) == columns;
  };
  std::vector<std::string> saved;
  for (const auto& [name, value] : weights) {
    // Packed names end in "_blocks" or "_scales", so they don't match here and stay as they are.
    if (!endsWith(name, "experts.gate_up_proj")) continue;
    const auto stem = name.substr(0, name.size() - std::string_view("gate_up_proj").size());
    auto down = weights.find(stem + "down_proj");
    if (down == weights.end()) throw nn::ModuleError::keyNotFound(stem + "down_proj");
    // With H = 8 and I = 4, gate_up_proj is [E, 8, 8] either way, and down_proj settles it: [E, 4,
    // 8] is saved, [E, 8, 4] published.
    const bool savedPair = fits(value, h, twoI) && fits(down->second, i, h);
    const bool publishedPair = fits(value, twoI, h) && fits(down->second, h, i);
    if (savedPair && !publishedPair) {
      // Only noted here and transposed after the loop, so that a bad later pair throws before any
      // matrix has changed.
      saved.push_back(stem);
    } else if (!publishedPair) {
      // Named by the first matrix that fits neither orientation (expected: the saved one).
      const int experts = value.ndim() == 3 ? value.shape(0) : 0;
      if (fits(value, h, twoI) || fits(value, twoI, h))
        throw nn::ModuleError::mismatchedShape(down->first, {experts, i, h},
                                               dims(down->second.shape()));
      throw nn::ModuleError::mismatchedShape(name, {experts, h, twoI}, dims(value.shape()));
    }
  }
  for (const auto& stem : saved)
    for (const char* tensor : {"gate_up_proj", "down_proj"}) {
      auto& matrix = weights.at(stem + tensor);
      // Swapping the last two axes turns column 2j into row 2j, which moves the gate and up
      // interleaving from columns to rows.
      matrix = mx::contiguous(mx::swapaxes(matrix, -1, -2));
    }
  return weights;
}

}  // namespace corlith::gptoss
