/*
 * Sends MLX device calls through one process-wide object that can be replaced. The MLX-backed
 * object is made on first use, under the same mutex that guards replacement.
 */
#include "fm-executor/device_services.h"

#include <mlx/memory.h>
#include <mlx/mlx.h>

#include <mutex>

namespace corlith {

namespace {

class MLXDeviceServices : public DeviceServices {
 public:
  void setCacheLimit(size_t bytes) override { mlx::core::set_cache_limit(bytes); }
  void synchronizeStream() override { mlx::core::synchronize(); }
  bool hasDefaultDevice() override { return mlx::core::is_available(mlx::core::default_device()); }
};

std::mutex servicesMutex;
std::shared_ptr<DeviceServices> installed;

}  // namespace

// The lock covers only the lookup. The reference does not own the object, so it must not be held
// across a call to installDeviceServices().
DeviceServices& deviceServices() {
  std::lock_guard lock(servicesMutex);
  if (!installed) installed = std::make_shared<MLXDeviceServices>();
  return *installed;
}

void installDeviceServices(std::shared_ptr<DeviceServices> services) {
  std::lock_guard lock(servicesMutex);
  installed = std::move(services);
}

void synchronizeGPUStream() { deviceServices().synchronizeStream(); }

}  // namespace corlith
