// The greedy pick fused into the product that makes the logits (a decode step's output head):
// each thread keeps the best (value, index) of the weight rows it multiplies, in a few slots of
// its own, and the caller folds the slots in index order. A large vocabulary's row of logits
// (262,144 floats, 1 MiB) is then neither written to memory nor read back by a pick on one
// thread after the product. The values are the product's own, bit for bit, and the pick is
// argmaxLastAxis's: the first index on ties (0.0 and -0.0 tie), the first NaN of a row ahead of
// everything, an all -inf row gives 0.
#pragma once

#include <mlx/array.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "runtime/nn/thread_pool.h"

namespace corlith::nn {

// Bests per unit of a product's weight rows, each unit (a run of neighbouring weight rows)
// taken by one thread, its values handed over in increasing index order.
class RowArgmaxSink {
 public:
  // `units` units for each of `rows` input rows; every slot starts empty.
  void reset(std::size_t units, std::size_t rows);
  // Folds the values of weight rows [first, first + count) for input row `row` (values[j] is
  // weight row first + j's) into unit `unit`'s slot.
  void take(std::size_t unit, std::size_t row, const float* values, std::size_t first,
            std::size_t count);
  // The pick of each input row over all units, into out[rows].
  void finish(std::uint32_t* out) const;

  std::size_t units() const { return units_; }

 private:
  struct Best {
    float value;
    std::uint32_t index;  // UINT32_MAX: nothing taken yet
  };
  static void fold(Best& into, Best later);
  std::vector<Best> best_;  // rows × units, row-major
  std::size_t units_ = 0, rows_ = 0;
};

// Weight rows a fused product computes at a time before it hands their values over: eight input
// rows' values stay in L1.
constexpr std::size_t fusedPieceRows = 256;

// This thread's buffer for one piece's values (fusedPieceRows × 8 floats).
float* fusedPieceValues();

// The weight rows [begin, end) of unit `unit` for `rows` (at most 8) input rows, a piece at a
// time: product(first, count, values) writes weight row first + j's value for input row r at
// values[r·count + j].
template <class Product>
void takePieces(RowArgmaxSink& sink, std::size_t unit, std::size_t rows, std::size_t begin,
                std::size_t end, Product&& product) {
  float* values = fusedPieceValues();
  for (std::size_t first = begin; first < end; first += fusedPieceRows) {
    const std::size_t count = end - first < fusedPieceRows ? end - first : fusedPieceRows;
    product(first, count, values);
    for (std::size_t r = 0; r < rows; ++r) sink.take(unit, r, values + r * count, first, count);
  }
}

// The few-row float and half products' pool loop over N weight rows for M input rows:
// rowsInto(first, count, o, stride) writes weight rows [first, first + count), input row m's at
// o + m·stride. Without picks into out (row m at out + m·N); with picks a piece at a time into
// them, one unit per chunk of the loop.
template <class RowsInto>
void productRowsOnPool(std::size_t N, std::size_t M, std::size_t grain, float* out,
                       RowArgmaxSink* picks, RowsInto&& rowsInto) {
  const std::size_t chunk = parallelChunkSize(N, grain);
  if (picks) picks->reset((N + chunk - 1) / chunk, M);
  parallelFor(N, grain, [&](std::size_t begin, std::size_t end) {
    if (picks)
      return takePieces(*picks, begin / chunk, M, begin, end,
                        [&](std::size_t first, std::size_t count, float* values) {
                          rowsInto(first, count, values, count);
                        });
    rowsInto(begin, end - begin, out + begin, N);
  });
}

// A product primitive that can compute the pick of its own output rows without them.
class ArgmaxFusibleProduct {
 public:
  virtual ~ArgmaxFusibleProduct() = default;
  // The uint32 pick over the last axis of this product's output (shape `outShape`) for the
  // node's `inputs`, or nullopt where this product's kernels cannot fuse it (too many rows,
  // a format without the fused loop).
  virtual std::optional<mlx::core::array> fusedArgmax(const std::vector<mlx::core::array>& inputs,
                                                      const mlx::core::Shape& outShape) const = 0;
};

// A node of shape `shape` (uint32) whose task runs `run(inputs, sink)` on the stream and then
// writes the sink's picks: the fused products' common primitive.
using FusedArgmaxRun =
    std::function<void(const std::vector<mlx::core::array>& inputs, RowArgmaxSink& sink)>;
mlx::core::array fusedArgmaxNode(mlx::core::Shape shape, std::vector<mlx::core::array> inputs,
                                 FusedArgmaxRun run);

// The fused pick of a product of inputs {x [..., K], w [N, K]} (output shape `outShape`), or
// nullopt where w is empty or x has more than `maxRows` rows.
std::optional<mlx::core::array> fusedRowsArgmax(const std::vector<mlx::core::array>& inputs,
                                                const mlx::core::Shape& outShape,
                                                std::size_t maxRows, FusedArgmaxRun run);

// argmaxLastAxis(logits) computed inside the product, where `logits` is the not yet computed
// output of one of our few-row products (a float32, half or 4-/8-bit affine head), directly or
// through views that keep its values in order (reshape, squeeze, expand_dims, a slice of all of
// it): nothing else may then need the logits, or the product runs twice. nullopt otherwise,
// with CORLITH_FUSED_ARGMAX=0 or CORLITH_ARGMAX_KERNEL=mlx.
std::optional<mlx::core::array> argmaxFromProduct(const mlx::core::array& logits);

// How many picks argmaxFromProduct has fused in this process (tests).
std::size_t fusedArgmaxCount();

}  // namespace corlith::nn
