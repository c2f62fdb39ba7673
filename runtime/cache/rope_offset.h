// The position from which a cache's next tokens are rotary-encoded: one start for every batch
// row, or one per row.
#pragma once

#include <mlx/array.h>

#include <variant>

namespace corlith {

class RoPEOffset {
 public:
  static RoPEOffset scalar(int offset) { return RoPEOffset(offset); }
  static RoPEOffset batch(mlx::core::array offsets) { return RoPEOffset(std::move(offsets)); }

  bool isScalar() const { return std::holds_alternative<int>(value_); }
  bool isBatch() const { return !isScalar(); }
  int scalarValue() const { return std::get<int>(value_); }
  const mlx::core::array& batchValue() const { return std::get<mlx::core::array>(value_); }

 private:
  explicit RoPEOffset(int offset) : value_(offset) {}
  explicit RoPEOffset(mlx::core::array offsets) : value_(std::move(offsets)) {}

  std::variant<int, mlx::core::array> value_;
};

}  // namespace corlith
