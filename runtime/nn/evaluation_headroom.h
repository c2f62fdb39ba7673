// How far ahead of its stream MLX may queue a graph, in memory. MLX allocates a node's outputs
// as it queues the node, and a prompt's forward is queued whole in a few milliseconds while the
// stream takes seconds to run it: a 512-token chunk of a 1B model held a quarter of its graph's
// activations at once (370 MiB over the weights). MLX stops queueing while the memory in use is
// over its memory limit and nodes are still running; this scope lowers that limit to the memory
// in use when the scope begins plus `headroom`, and puts it back at the end.
//
//   {
//     nn::EvaluationHeadroom headroom;   // the prompt's chunks queued within 128 MiB
//     ... mx::eval(prefill) ...
//   }
//
// Only the queueing slows down, and only by as much as keeps the limit: a node whose outputs
// alone exceed it still runs (MLX queues it once nothing else is running). Scopes may nest and
// overlap on several threads; while any is open the lowest limit asked for holds, and the
// limit from before the first is back once the last ends.
#pragma once

#include <cstddef>

namespace corlith::nn {

class EvaluationHeadroom {
 public:
  static constexpr std::size_t defaultHeadroom = std::size_t{128} << 20;
  explicit EvaluationHeadroom(std::size_t headroom = defaultHeadroom);
  ~EvaluationHeadroom();
  EvaluationHeadroom(const EvaluationHeadroom&) = delete;
  EvaluationHeadroom& operator=(const EvaluationHeadroom&) = delete;
};

}  // namespace corlith::nn
