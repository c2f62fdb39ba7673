/*
 * Runs a causal convolution over a stream of inputs by carrying the most recent ones between
 * calls. One path hands the joined sequence to a Conv1d, the other computes a single position by
 * hand in float32. Both return the state that the next call must pass in.
 */
#include "runtime/layers/short_convolution.h"

#include <mlx/ops.h>

#include "platform/error/error.h"
#include "runtime/nn/conv1d.h"

namespace corlith::layers {

namespace mx = mlx::core;

ShortConvolutionResult shortConvolution(const mx::array& convState, const mx::array& x,
                                        const nn::Conv1d& conv) {
  auto joined = mx::concatenate({mx::astype(convState, x.dtype()), x}, 1);
  const int total = joined.shape(1), kept = convState.shape(1);
  // With K = 4 and two new inputs, joined has 5 rows: the convolution yields 2 outputs, and rows 2
  // … 4 (one old, two new) become the state.
  auto state = mx::contiguous(
      mx::slice(joined, {0, total - kept, 0}, {joined.shape(0), total, joined.shape(2)}));
  return {conv(joined), state};
}

ShortConvolutionResult shortConvolutionStep(const mx::array& convState, const mx::array& x,
                                            const mx::array& weight) {
  const int K = weight.shape(1);
  // K = 1 would leave no state row to drop below.
  if (K < 2 || x.shape(1) != 1 || convState.shape(1) != K - 1)
    fatalError("shortConvolutionStep needs one position, K >= 2 and a [B, K - 1, C] state");
  const int B = x.shape(0), channels = x.shape(2);
  auto tap = [&](int l) {
    return mx::astype(mx::reshape(mx::slice(weight, {0, l, 0}, {channels, l + 1, 1}), {channels}),
                      mx::float32);
  };
  auto position = [&](const mx::array& a, int l) {
    return mx::astype(mx::reshape(mx::slice(a, {0, l, 0}, {B, l + 1, channels}), {B, channels}),
                      mx::float32);
  };
  // Tap K − 1 belongs to the newest input and tap 0 to the oldest state row: for K = 4 the sum is
  // x·w3 + s0·w0 + s1·w1 + s2·w2.
  auto acc = mx::multiply(position(x, 0), tap(K - 1));
  for (int l = 0; l < K - 1; ++l) acc = mx::add(acc, mx::multiply(position(convState, l), tap(l)));
  auto out = mx::reshape(mx::astype(acc, x.dtype()), {B, 1, channels});
  // Drops the oldest row to make room for x; for K = 2 this slice is empty and the new state is x
  // alone.
  auto older = mx::slice(convState, {0, 1, 0}, {B, K - 1, channels});
  auto state = mx::concatenate({mx::astype(older, x.dtype()), x}, 1);
  return {out, state};
}

}  // namespace corlith::layers
