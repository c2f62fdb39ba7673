// Free space of the volume that holds a path, as "available for important usage": what may
// still be stored there. Read through statvfs; replaceable in tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace corlith {

class VolumeCapacity {
 public:
  virtual ~VolumeCapacity() = default;
  // Absent when the figure cannot be read for the path.
  virtual std::optional<int64_t> availableCapacityForImportantUsage(
      const std::filesystem::path& path) = 0;
  // Whether anything exists at the path, links followed (a dangling link is nothing).
  virtual bool exists(const std::filesystem::path& path);
};

VolumeCapacity& volumeCapacity();
// Null restores the statvfs reader.
void installVolumeCapacity(std::shared_ptr<VolumeCapacity> capacity);

// Free space for `location`, measured at the nearest existing folder above it (the location
// itself when it exists, the root when nothing else does).
std::optional<int64_t> freeDiskSpaceBytes(const std::filesystem::path& location);

}  // namespace corlith
