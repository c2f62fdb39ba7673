// Test helpers for model families: parameters of a module tree by name, random weights, the
// largest difference of two arrays, and the DecodingError a call throws.
#pragma once

#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/random.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/loading/record_decoding.h"
#include "runtime/nn/module.h"

namespace corlith::test_support {

// The shape of a parameter, empty when the tree has none of that name.
inline std::vector<int> shapeOf(const nn::Module& m, const std::string& name) {
  auto params = m.parameterMap();
  auto it = params.find(name);
  if (it == params.end()) return {};
  return std::vector<int>(it->second.shape().begin(), it->second.shape().end());
}

inline bool hasParameter(const nn::Module& m, const std::string& name) {
  return m.parameterMap().count(name) != 0;
}

// Every parameter replaced by a random array of its shape (normal, deviation 0.2).
inline void randomize(nn::Module& m, uint64_t seed) {
  namespace mx = mlx::core;
  auto key = mx::random::key(seed);
  nn::WeightMap w;
  for (const auto& [name, a] : m.parameterMap()) {
    auto [k1, k2] = mx::random::split(key);
    key = k1;
    w.insert_or_assign(
        name, mx::multiply(mx::random::normal(a.shape(), mx::float32, k2), mx::array(0.2f)));
  }
  m.update(w);
}

inline float maxDiff(const mlx::core::array& a, const mlx::core::array& b) {
  return mlx::core::max(mlx::core::abs(mlx::core::subtract(a, b))).item<float>();
}

// The DecodingError `f` throws; a test failure when it throws none.
template <class F>
DecodingError decodingError(F&& f) {
  try {
    f();
  } catch (const DecodingError& e) {
    return e;
  }
  ADD_FAILURE() << "no DecodingError";
  return DecodingError::dataCorrupted("", "");
}

}  // namespace corlith::test_support
