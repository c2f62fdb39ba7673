// The pattern for our own kernels. Where a fused GPU kernel would go, we write an MLX
// primitive whose CPU evaluation is plain C++ (or, when it is simpler, an equivalent graph of
// MLX ops with the same results up to rounding).
//
// A kernel is three pieces, in one .cpp (see soft_cap.cpp):
//  1. the public op (`softCap(x, cap, s)`), declared in a small header without MLX internals:
//     it checks its inputs (say what was wrong and what was received) and builds the array
//     with `mx::array(shape, dtype, std::make_shared<ThePrimitive>(stream, params), inputs)`,
//     the inputs as they come: `mx::contiguous` would cost a graph node even for an array that
//     already is; a kernel on a decode step's path reads a strided input through
//     `rowContiguous` (row_contiguous.h) inside its task instead;
//  2. the primitive class deriving mx::UnaryPrimitive (or mx::Primitive for several outputs),
//     holding its parameters; name() and is_equivalent() let MLX's graph tools compare nodes;
//     eval_gpu throws (this build has no GPU);
//  3. eval_cpu: allocate the output, then hand the loop to the CPU stream's command encoder
//     with `runOnCpuStream` below. MLX evaluates CPU work asynchronously on the stream's
//     thread: the inputs' data is ready only inside the dispatched task, never in eval_cpu
//     itself, so eval_cpu must not touch input memory directly.
// Gradients: override vjp when a kernel is used in training; without it MLX reports that the
// primitive has no vjp.
//
// Include this header only from kernel .cpp files: it pulls in MLX's backend headers.
#pragma once

#include <mlx/allocator.h>
#include <mlx/array.h>
#include <mlx/backend/cpu/encoder.h>
#include <mlx/primitives.h>

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "runtime/nn/thread_pool.h"

namespace corlith::nn {

// MLX counts every tenth CPU task and, while more than ten counted tasks are in flight, holds the
// queueing thread back and wakes it as each one finishes: dozens of wake-ups for one decode step,
// each a chance for the step's threads to lose a core. A task whose new outputs are small goes to
// the stream's queue uncounted (same queue, same order), so a decode step is queued in one go;
// tasks with large outputs (prefill, training) stay counted, which keeps MLX's bound on the
// buffers a graph holds at once.
inline constexpr std::size_t uncountedTaskBytes = std::size_t{1} << 18;

// Marks that our kernels are being queued now: the background move of weights onto huge pages
// (weight_pages.h) waits for a quiet moment. One clock read and one relaxed store.
void noteKernelActivity();

// The stream's queue, uncounted for small outputs (see above).
template <class Work>
void enqueueOnCpuStream(const mlx::core::Stream& stream, std::size_t newOutputBytes, Work&& work) {
  if (newOutputBytes <= uncountedTaskBytes) {
    mlx::core::scheduler::enqueue(stream, std::function<void()>(std::forward<Work>(work)));
    return;
  }
  mlx::core::cpu::get_command_encoder(stream).dispatch(std::forward<Work>(work));
}

template <class Work>
void dispatchOnCpuStream(const mlx::core::Stream& stream, std::size_t newOutputBytes, Work&& work) {
  noteKernelActivity();
  if (!tracingJobs()) return enqueueOnCpuStream(stream, newOutputBytes, std::forward<Work>(work));
  // The timeline then shows where each node's task begins and ends.
  enqueueOnCpuStream(stream, newOutputBytes,
                     [inner = std::function<void()>(std::forward<Work>(work))] {
                       nodeWorkBegins();
                       inner();
                       nodeWorkEnds();
                     });
}

// The bytes of `outputs`' buffers.
inline std::size_t outputBytes(const std::vector<mlx::core::array>& outputs) {
  std::size_t bytes = 0;
  for (const auto& o : outputs) bytes += o.nbytes();
  return bytes;
}

// Allocates `out` and enqueues `work()` on the stream's CPU worker, after every task already
// queued (the producers of `inputs`). `work` captures the arrays it reads by value so they stay
// alive until it runs.
template <class Work>
void runOnCpuStream(const mlx::core::Stream& stream, const std::vector<mlx::core::array>& inputs,
                    mlx::core::array& out, Work&& work) {
  out.set_data(mlx::core::allocator::malloc(out.nbytes()));
  auto& encoder = mlx::core::cpu::get_command_encoder(stream);
  for (const auto& in : inputs) encoder.set_input_array(in);
  encoder.set_output_array(out);
  dispatchOnCpuStream(stream, out.nbytes(), std::forward<Work>(work));
}

}  // namespace corlith::nn
