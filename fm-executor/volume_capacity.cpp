/*
 * Reads a volume's free space through one process-wide reader, created on first use and guarded by
 * a mutex. A lookup climbs from the path to its nearest existing ancestor, then asks the reader
 * about that.
 */
#include "fm-executor/volume_capacity.h"

#include <sys/statvfs.h>

#include <mutex>

#include "platform/io/bounded_file.h"

namespace corlith {

namespace {

class StatvfsVolumeCapacity : public VolumeCapacity {
 public:
  std::optional<int64_t> availableCapacityForImportantUsage(
      const std::filesystem::path& path) override {
    struct statvfs s {};
    if (::statvfs(path.c_str(), &s) != 0) return std::nullopt;
    // Blocks free to unprivileged users: what an application may still store.
    unsigned long long bytes = static_cast<unsigned long long>(s.f_bavail) * s.f_frsize;
    // A larger count would turn negative in the cast below, so it is capped.
    if (bytes > static_cast<unsigned long long>(INT64_MAX)) return INT64_MAX;
    return static_cast<int64_t>(bytes);
  }
};

std::mutex capacityMutex;
std::shared_ptr<VolumeCapacity> installed;

}  // namespace

bool VolumeCapacity::exists(const std::filesystem::path& path) { return !io::isAbsent(path); }

VolumeCapacity& volumeCapacity() {
  std::lock_guard lock(capacityMutex);
  if (!installed) installed = std::make_shared<StatvfsVolumeCapacity>();
  return *installed;
}

// References from volumeCapacity() are used after the lock is released, so don't replace the
// reader while one is in use.
void installVolumeCapacity(std::shared_ptr<VolumeCapacity> capacity) {
  std::lock_guard lock(capacityMutex);
  installed = std::move(capacity);
}

std::optional<int64_t> freeDiskSpaceBytes(const std::filesystem::path& location) {
  VolumeCapacity& capacity = volumeCapacity();
  std::filesystem::path current = location;
  while (!capacity.exists(current)) {
    std::filesystem::path parent = current.parent_path();
    // The root is its own parent and a bare "models" has an empty one; the climb ends at either.
    if (parent == current || parent.empty()) break;
    current = parent;
  }
  return capacity.availableCapacityForImportantUsage(current);
}

}  // namespace corlith
