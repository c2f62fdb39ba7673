// The MLX device calls of the adapter, behind one replaceable object: the buffer-cache limit,
// waiting until the compute stream has finished its queued work, and whether a default
// accelerator device exists. This CPU build's compute stream stands in for the GPU stream.
#pragma once

#include <cstddef>
#include <memory>

namespace corlith {

class DeviceServices {
 public:
  virtual ~DeviceServices() = default;
  virtual void setCacheLimit(size_t bytes) = 0;
  // Returns once no queued work remains on the default stream.
  virtual void synchronizeStream() = 0;
  // Whether the machine has a default compute device the model can run on.
  virtual bool hasDefaultDevice() = 0;
};

// The installed services (MLX's own unless replaced).
DeviceServices& deviceServices();
// Replaces them for the rest of the process (test programs); null restores MLX's.
void installDeviceServices(std::shared_ptr<DeviceServices> services);

// deviceServices().synchronizeStream().
void synchronizeGPUStream();

}  // namespace corlith
