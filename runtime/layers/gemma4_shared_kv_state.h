// The keys and values one Gemma 4 layer hands to the later layers that share them, plain or
// quantized as the cache holds them.
#pragma once

#include <mlx/array.h>

#include <optional>
#include <string>
#include <variant>

namespace corlith::layers {

struct Gemma4SharedKVState {
  struct Regular {
    mlx::core::array keys;  // [B, heads, L, headDim]
    mlx::core::array values;
  };
  struct QuantizedTriple {
    mlx::core::array packed;
    mlx::core::array scales;
    std::optional<mlx::core::array> biases;
  };
  struct Quantized {
    QuantizedTriple keys;
    QuantizedTriple values;
    int groupSize;
    int bits;
    std::string mode;
  };

  std::variant<Regular, Quantized> storage;

  // Positions held: the keys' axis 2, or for quantized keys the packed array's axis -2.
  int sequenceLength() const {
    if (auto* r = std::get_if<Regular>(&storage)) return r->keys.shape(2);
    return std::get<Quantized>(storage).keys.packed.shape(-2);
  }
};

}  // namespace corlith::layers
