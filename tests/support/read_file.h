// Test helper: a whole file as a string (empty when it cannot be read; the caller's checks on
// the contents then fail with the file named).
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace corlith::test_support {

inline std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace corlith::test_support
