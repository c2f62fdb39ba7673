// Scaled dot-product attention on the CPU as one primitive: MLX's CPU build composes it from
// about a dozen ops (scale, grouped reshape, two products, mask, softmax), each a pass over
// memory on the stream's one thread. The kernel reads keys and values where the cache holds
// them (any strides, e.g. the used rows of a larger buffer), shares each key/value head among
// its query heads, accumulates in float32 with an online softmax and splits the work over the
// thread pool by key/value head, query rows and (for long caches) key blocks.
//
// A row's result depends on its query and the keys it sees, not on the other queries of the
// call, the keys past its last visible one or the thread count: row l of a causal call over K
// keys equals, bit for bit, the one-query call over the first K - L + l + 1 keys, so verified
// rows of speculative decoding pick the tokens plain decoding would.
//
// queries [B, Hq, L, D], keys [B, Hkv, K, D], values [B, Hkv, K, Dv], Hq a multiple of Hkv.
// `causal`: query l sits at position K - L + l and sees keys up to it. `mask` (broadcastable to
// [B, Hq, L, K]): boolean (true where a query may attend a key) or additive. `sinks` [Hq]: one
// logit per query head that joins each row's softmax without a value. Result [B, Hq, L, Dv] in
// the queries' dtype.
#pragma once

#include <mlx/array.h>

#include <cstdint>
#include <optional>

namespace corlith::nn {

// False when CORLITH_ATTENTION_KERNEL=mlx asks for MLX's composition everywhere.
bool attentionKernelEnabled();

// Whether attentionKernel covers these inputs (float dtypes, matching shapes, a mask that
// broadcasts, causal only with at least as many keys as queries).
bool attentionKernelSupports(const mlx::core::array& queries, const mlx::core::array& keys,
                             const mlx::core::array& values, bool causal,
                             const std::optional<mlx::core::array>& mask,
                             const std::optional<mlx::core::array>& sinks);

// The kernel; inputs it does not support throw std::invalid_argument.
mlx::core::array attentionKernel(const mlx::core::array& queries, const mlx::core::array& keys,
                                 const mlx::core::array& values, float scale, bool causal,
                                 const std::optional<mlx::core::array>& mask = std::nullopt,
                                 const std::optional<mlx::core::array>& sinks = std::nullopt);

class LayerProduct;

// Append and attend in one primitive, for a cache whose keys and values live in buffers
// [B, Hkv, capacity, D] with `offset` rows used: writes `newKeys` and `newValues` [B, Hkv, L, D]
// at rows [offset, offset + L) and attends the queries over rows [0, offset + L), as
// attentionKernel over the updated buffers' used rows would. Returns the attention result and
// the updated key and value buffers (same shapes as the given ones); with `mergeHeads` the
// result is [B, L, Hq · Dv], the heads side by side; with `then` (merged float32 heads) the
// output is that layer applied to them [B, L, width], in the same node. A buffer nobody else holds
// is written in place; one still held elsewhere (a saved state) is copied first and stays as it
// was.
struct AppendedAttention {
  mlx::core::array output, keyBuffer, valueBuffer;
};
bool appendAttentionKernelSupports(const mlx::core::array& queries,
                                   const mlx::core::array& keyBuffer,
                                   const mlx::core::array& valueBuffer,
                                   const mlx::core::array& newKeys,
                                   const mlx::core::array& newValues, int offset,
                                   const std::optional<mlx::core::array>& mask,
                                   const std::optional<mlx::core::array>& sinks);
// Inputs it does not support throw std::invalid_argument.
AppendedAttention appendAttentionKernel(
    const mlx::core::array& queries, const mlx::core::array& keyBuffer,
    const mlx::core::array& valueBuffer, const mlx::core::array& newKeys,
    const mlx::core::array& newValues, int offset, float scale, bool causal,
    const std::optional<mlx::core::array>& mask = std::nullopt,
    const std::optional<mlx::core::array>& sinks = std::nullopt, bool mergeHeads = false,
    const LayerProduct* then = nullptr);

// How many key or value buffers appendAttentionKernel has copied because they were held
// elsewhere, since the process started (diagnostics, tests: a decode loop writes in place).
std::uint64_t appendAttentionBufferCopies();

// Affine-quantized keys or values as MLX's quantize gives them along the head width: words
// [B, H, K, width * bits / 32] (uint32), scales and biases [B, H, K, width / groupSize].
struct QuantizedRows {
  mlx::core::array weights, scales, biases;
};

// The kernel over quantized keys and values, each pass of rows dequantized in float32 (2, 4 or 8
// bits; group size 32, 64 or 128). No gradient.
bool attentionKernelSupportsQuantized(const mlx::core::array& queries, const QuantizedRows& keys,
                                      const QuantizedRows& values, int groupSize, int bits,
                                      const std::optional<mlx::core::array>& mask,
                                      const std::optional<mlx::core::array>& sinks);
mlx::core::array quantizedAttentionKernel(
    const mlx::core::array& queries, const QuantizedRows& keys, const QuantizedRows& values,
    int groupSize, int bits, float scale, bool causal,
    const std::optional<mlx::core::array>& mask = std::nullopt,
    const std::optional<mlx::core::array>& sinks = std::nullopt);

// MLX's composition of the same attention (its fast op's CPU fallback): the reference the
// kernel is tested against and the route CORLITH_ATTENTION_KERNEL=mlx takes.
mlx::core::array attentionReference(const mlx::core::array& queries, const mlx::core::array& keys,
                                    const mlx::core::array& values, float scale, bool causal,
                                    const std::optional<mlx::core::array>& mask = std::nullopt,
                                    const std::optional<mlx::core::array>& sinks = std::nullopt);

}  // namespace corlith::nn
