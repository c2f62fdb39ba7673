#include "bridge/mlx_bridge.h"

#include "platform/error/error.h"

namespace corlith::bridge {

struct MLXBridge::State {};

MLXBridge::MLXBridge() : state_(std::make_unique<State>()) {}
MLXBridge::~MLXBridge() = default;

void MLXBridge::handle(const CheckedRequest&, EventWriter&) {
  // Model loading and generation are not wired in yet.
  throw Error("Bridge", "modelLayerMissing", {}, "The model layer is not available.");
}

}  // namespace corlith::bridge
