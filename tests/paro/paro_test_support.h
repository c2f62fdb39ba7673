// Shared by the rotation-quantized checkpoint tests: the data folder, text files, and the
// largest difference of two arrays.
#pragma once

#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace corlith::paro::test_data {

inline const std::filesystem::path& dataFolder() {
  static const auto path = std::filesystem::path(CORLITH_SOURCE_DIR) / "tests/paro/data";
  return path;
}

inline std::string readText(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline float maxDiff(const mlx::core::array& a, const mlx::core::array& b) {
  namespace mx = mlx::core;
  auto d = mx::max(mx::abs(mx::subtract(mx::astype(a, mx::float32), mx::astype(b, mx::float32))));
  mx::eval(d);
  return d.item<float>();
}

}  // namespace corlith::paro::test_data
