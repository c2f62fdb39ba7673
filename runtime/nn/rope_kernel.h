// Rotary position embedding as one CPU primitive. MLX's fast op falls back on the CPU to 29
// ops per call (positions, frequencies, cos, sin, slices, products, a concatenation), twice
// per attention layer and step.
#pragma once

#include <mlx/array.h>

#include <array>
#include <memory>
#include <optional>

namespace corlith::nn {

// Same as mx::fast::rope with a whole-number offset: the first `dims` features of x
// [..., L, D] rotated by angle (offset + l) · scale · f_i, with f_i = base^(-2i/dims) or
// 1 / freqs[i]; pairs (i, i + dims/2), or (2i, 2i + 1) when `traditional`. Angles in float32.
// CORLITH_ROPE_KERNEL=mlx (or inputs the kernel does not take) uses MLX's op.
mlx::core::array rope(const mlx::core::array& x, int dims, bool traditional,
                      std::optional<float> base, float scale, int offset,
                      const std::optional<mlx::core::array>& freqs = std::nullopt);

// rope over the heads of a projection x [B, L, heads · D] (any strides): the result
// [B, heads, L, D] is rope(transpose(reshape(x, {B, L, heads, D}), {0, 2, 1, 3}), ...), bit for
// bit, without the reshape and transpose nodes.
mlx::core::array ropeHeads(const mlx::core::array& x, int heads, int dims, bool traditional,
                           std::optional<float> base, float scale, int offset,
                           const std::optional<mlx::core::array>& freqs = std::nullopt);

// ropeHeads of one layer's queries and keys in one node: {ropeHeads(q, queryHeads, ...),
// ropeHeads(k, keyHeads, ...)}, bit for bit (the two ropeHeads calls where it does not apply).
std::array<mlx::core::array, 2> ropeHeadsPair(const mlx::core::array& q, const mlx::core::array& k,
                                              int queryHeads, int keyHeads, int dims,
                                              bool traditional, std::optional<float> base,
                                              float scale, int offset);

// ropeHeadsPair's rotation for kernels that make the queries and keys themselves.
struct RopeHeads {
  int queryHeads = 0, keyHeads = 0, dims = 0;
  bool traditional = false;
  float base = 0.0f, scale = 1.0f;
  int offset = 0;
  bool operator==(const RopeHeads&) const = default;
};

// Whether ropeHeadsPair runs its own kernel on float32 q [B, L, queryHeads · D] and k of these
// shapes (the kernel switch on, a base, a whole-number offset, widths the heads divide).
bool ropeHeadsPairTakes(const mlx::core::Shape& q, const mlx::core::Shape& k, const RopeHeads& p);

// ropeHeadsPair's outputs written into qOut [B, queryHeads, L, D] and kOut (allocated, float32)
// from evaluated float32 q and k, bit for bit; on the calling thread, the pool helping.
void ropeHeadsPairInto(const mlx::core::array& q, const mlx::core::array& k, mlx::core::array& qOut,
                       mlx::core::array& kOut, const RopeHeads& p);

// The rotation of whole heads at `positions` consecutive positions from p.offset (ropeHeadsPair's
// for that many tokens), for kernels that rotate each head where they make it: the angles are
// found once, then rotate() runs on any thread, bitwise ropeHeadsPairInto's rows.
class RopeRow {
 public:
  RopeRow(const RopeHeads& p, int headDim, int positions = 1);
  // `heads` consecutive heads of headDim floats at position p.offset + `position`, from `in`
  // into `out`.
  void rotate(const float* in, float* out, int heads, int position = 0) const;

 private:
  std::shared_ptr<const void> tables_;
  const float* cosines_ = nullptr;
  const float* sines_ = nullptr;
  int dims_, width_;
  bool traditional_;
};

// MLX's op, the reference of the tests.
mlx::core::array ropeReference(const mlx::core::array& x, int dims, bool traditional,
                               std::optional<float> base, float scale, int offset,
                               const std::optional<mlx::core::array>& freqs = std::nullopt);

}  // namespace corlith::nn
