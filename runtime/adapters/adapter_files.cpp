/*
 * Reads raw files and safetensors weights and writes paths in URL form; the three functions are
 * independent of each other.
 */
#include "runtime/adapters/adapter_files.h"

#include <mlx/io.h>
#include <mlx/transforms.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "runtime/loading/safetensors_header.h"

namespace corlith {

namespace mx = mlx::core;

std::string readWholeFile(const std::filesystem::path& file) {
  // Binary mode keeps line endings as they are on platforms that would translate them.
  std::ifstream in(file, std::ios::binary);
  if (!in)
    throw std::runtime_error("The file \"" + file.filename().string() + "\" couldn't be opened (" +
                             file.string() + ").");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

nn::WeightMap loadSafetensorsOnCPU(const std::filesystem::path& file) {
  validateSafetensorsFile(file);
  auto [arrays, metadata] = mx::load_safetensors(file.string(), mx::Device::cpu);
  std::vector<mx::array> all;
  for (auto& [_, a] : arrays) all.push_back(a);
  // MLX loads lazily, so this is where the tensors are read. The handles in the vector share their
  // data with those in arrays, which are returned filled.
  if (!all.empty()) mx::eval(all);
  return nn::WeightMap(arrays.begin(), arrays.end());
}

std::string percentEncodedPath(const std::filesystem::path& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Taken as unsigned so that c >> 4 stays within 0 to 15: "é" in UTF-8 becomes %C3%A9. A "%" is
  // escaped too, so encoding twice changes the result.
  for (unsigned char c : path.string()) {
    bool plain =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace corlith
