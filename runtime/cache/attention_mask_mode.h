// The mask a forward call hands every attention layer: nothing, the fused kernel's own causal
// rule, or explicit mask arrays (boolean: true where a query may attend a key; otherwise additive).
#pragma once

#include <mlx/array.h>

#include <vector>

namespace corlith {

class AttentionMaskMode {
 public:
  enum class Kind { none, causal, array, arrays };

  static AttentionMaskMode none() { return AttentionMaskMode(Kind::none, {}); }
  static AttentionMaskMode causal() { return AttentionMaskMode(Kind::causal, {}); }
  static AttentionMaskMode array(mlx::core::array mask) {
    return AttentionMaskMode(Kind::array, {std::move(mask)});
  }
  static AttentionMaskMode arrays(std::vector<mlx::core::array> masks) {
    return AttentionMaskMode(Kind::arrays, std::move(masks));
  }

  Kind kind() const { return kind_; }
  bool isNone() const { return kind_ == Kind::none; }
  bool isCausal() const { return kind_ == Kind::causal; }
  bool isArray() const { return kind_ == Kind::array; }
  // The one array of `array`, the list of `arrays`; empty for the symbolic kinds.
  const std::vector<mlx::core::array>& masks() const { return masks_; }
  // The array of `array`; a programming error for other kinds.
  const mlx::core::array& maskArray() const;

 private:
  AttentionMaskMode(Kind kind, std::vector<mlx::core::array> masks)
      : kind_(kind), masks_(std::move(masks)) {}

  Kind kind_;
  std::vector<mlx::core::array> masks_;
};

}  // namespace corlith
