// Helpers shared by the cache tests.
#pragma once

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <string>
#include <vector>

namespace corlith::testing {

namespace mx = mlx::core;

// The death-test pattern matching exactly the fatal message.
inline std::string fatalPattern(const std::string& message) {
  std::string out;
  for (char c : message) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return "Fatal error: " + out;
}

template <typename T>
std::vector<T> values(const mx::array& a) {
  auto flat = mx::flatten(a);
  if constexpr (std::is_same_v<T, bool>) {
    flat = mx::astype(flat, mx::bool_);
  } else if constexpr (std::is_same_v<T, int>) {
    flat = mx::astype(flat, mx::int32);
  } else {
    flat = mx::astype(flat, mx::float32);
  }
  mx::eval(flat);
  std::vector<T> out;
  if constexpr (std::is_same_v<T, bool>) {
    const bool* p = flat.data<bool>();
    out.assign(p, p + flat.size());
  } else if constexpr (std::is_same_v<T, int>) {
    const int32_t* p = flat.data<int32_t>();
    out.assign(p, p + flat.size());
  } else {
    const float* p = flat.data<float>();
    out.assign(p, p + flat.size());
  }
  return out;
}

// Rows of a boolean mask as strings of 1 and 0, e.g. {"100", "110", "111"}.
inline std::vector<std::string> maskRows(const mx::array& mask) {
  auto v = values<bool>(mask);
  int width = mask.shape(-1);
  std::vector<std::string> rows;
  for (size_t i = 0; i < v.size(); i += width) {
    std::string row;
    for (int j = 0; j < width; ++j) row += v[i + j] ? '1' : '0';
    rows.push_back(row);
  }
  return rows;
}

// Keys [1, 1, count, 1] whose token t holds the value first + t: rows name their tokens.
inline mx::array tokenIds(int first, int count) {
  return mx::reshape(mx::arange(first, first + count, mx::float32), {1, 1, count, 1});
}

// The token ids a [1, 1, S, 1] buffer holds, in row order.
inline std::vector<int> tokenIdsOf(const mx::array& a) { return values<int>(a); }

inline std::vector<int> range(int first, int end) {
  std::vector<int> out;
  for (int i = first; i < end; ++i) out.push_back(i);
  return out;
}

}  // namespace corlith::testing
