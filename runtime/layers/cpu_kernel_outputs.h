// Several-output form of nn::runOnCpuStream (runtime/nn/custom_kernel.h), for primitives that
// write more than one array. Include only from kernel .cpp files.
#pragma once

#include <utility>
#include <vector>

#include "runtime/nn/custom_kernel.h"

namespace corlith::layers {

// Allocates every output and enqueues `work()` on the stream's CPU worker after the producers
// of `inputs`. `work` captures what it reads and writes by value.
template <class Work>
void runOnCpuStreamOutputs(const mlx::core::Stream& stream,
                           const std::vector<mlx::core::array>& inputs,
                           std::vector<mlx::core::array>& outputs, Work&& work) {
  auto& encoder = mlx::core::cpu::get_command_encoder(stream);
  for (const auto& in : inputs) encoder.set_input_array(in);
  for (auto& out : outputs) {
    out.set_data(mlx::core::allocator::malloc(out.nbytes()));
    encoder.set_output_array(out);
  }
  nn::dispatchOnCpuStream(stream, nn::outputBytes(outputs), std::forward<Work>(work));
}

}  // namespace corlith::layers
