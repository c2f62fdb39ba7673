/*
 * Builds zero-filled arrays through a small MLX primitive that allocates its own output and clears
 * it in one pass.
 */
#include "runtime/cache/zero_buffer.h"

#include <mlx/allocator.h>
#include <mlx/primitives.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace corlith::cache_detail {

namespace mx = mlx::core;

namespace {

class ZeroBuffer : public mx::UnaryPrimitive {
 public:
  explicit ZeroBuffer(mx::Stream stream) : mx::UnaryPrimitive(stream) {}

  // The buffer is new, so no queued task can be reading it: it is filled here, off the stream.
  void eval_cpu(const std::vector<mx::array>&, mx::array& out) override {
    out.set_data(mx::allocator::malloc(out.nbytes()));
    // All-zero bytes represent zero in every MLX element type, so no per-type fill is needed.
    std::memset(out.data<void>(), 0, out.nbytes());
  }
  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::runtime_error("[ZeroBuffer] no GPU in this build");
  }
  const char* name() const override { return "ZeroBuffer"; }
  // The node has no parameters, so any two of them are interchangeable.
  bool is_equivalent(const mx::Primitive& other) const override {
    return dynamic_cast<const ZeroBuffer*>(&other) != nullptr;
  }
};

}  // namespace

mx::array zeroBuffer(const mx::Shape& shape, mx::Dtype dtype) {
  // The primitive can only evaluate on the CPU; with another default device, the ordinary MLX
  // zeros are used.
  if (mx::default_device() != mx::Device::cpu) return mx::zeros(shape, dtype);
  return mx::array(shape, dtype, std::make_shared<ZeroBuffer>(mx::default_stream(mx::Device::cpu)),
                   {});
}

}  // namespace corlith::cache_detail
