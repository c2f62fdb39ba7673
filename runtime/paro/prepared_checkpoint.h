// The prepared checkpoint: the converted weight set of a rotation-quantized folder, kept in
// "prepared_checkpoint.safetensors" beside the checkpoint with a manifest (names, sizes and
// modification times of the source files) in its metadata. A load whose manifest matches reads
// it instead of converting again. Nothing here fails a model load: every problem is logged and
// the loader converts again.
//
// Writes go to a temporary file of their own in the folder ("prepared_checkpoint.incomplete.
// <pid>-<unique>.safetensors") that an atomic rename publishes, so concurrent writers never
// share, delete or publish each other's half-written files, and a reader sees no file or a whole
// one. A write removes the temporary files of writers whose process no longer exists.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runtime/nn/module.h"

namespace corlith::paro {

// What the folder's volume reports free, in bytes; absent when it reports nothing.
struct VolumeCapacity {
  std::optional<int64_t> availableForImportantUsage;
  std::optional<int64_t> available;
};

class VolumeCapacityReading {
 public:
  virtual ~VolumeCapacityReading() = default;
  // None when the volume cannot be asked.
  virtual std::optional<VolumeCapacity> capacity(const std::filesystem::path& directory) const = 0;
};

// statvfs: the blocks an unprivileged writer may use, as the plain available capacity.
class StatvfsVolumeCapacity : public VolumeCapacityReading {
 public:
  std::optional<VolumeCapacity> capacity(const std::filesystem::path& directory) const override;
};

struct ParoQuantPreparedCheckpoint {
  struct Manifest {
    struct Source {
      std::string name;
      int64_t size = 0;
      int64_t mtimeNs = 0;
      bool operator==(const Source&) const = default;
    };
    int formatVersion = 1;
    std::vector<Source> sources;
    bool operator==(const Manifest&) const = default;

    // Compact JSON {"formatVersion":…,"sources":[{"name":…,"size":…,"mtimeNs":…}]}.
    std::string json() const;
    // None unless every key is present with the right kind.
    static std::optional<Manifest> decode(const std::string& json);
  };

  static constexpr int kFormatVersion = 1;
  static constexpr const char* fileName = "prepared_checkpoint.safetensors";
  static constexpr const char* metadataKey = "paroquant.prepared_checkpoint.manifest";
  static const std::set<std::string>& excludedFileNames();
  // A write's own temporary file name, never the same twice in a process.
  static std::string temporaryFileName();
  // The shared name and every write's own name.
  static bool isTemporaryFileName(const std::string& name);

  // The folder's "*.safetensors" entries (one level, no hidden files, none of the cache's own
  // names), sorted by name. Throws std::filesystem::filesystem_error.
  static std::vector<std::filesystem::path> sourceURLs(const std::filesystem::path& directory);
  // Sources plus "config.json", sorted by name. Throws when a source cannot be read.
  static Manifest currentManifest(const std::filesystem::path& directory);
  // The cached weights when the file exists, reads and matches `manifest`; else none (a stale or
  // unreadable file is deleted). Never throws.
  static std::optional<nn::WeightMap> load(const std::filesystem::path& directory,
                                           const Manifest& manifest);
  // Writes the cache (arrays must be evaluated, or made on this thread). Never throws.
  static void write(const nn::WeightMap& weights, const Manifest& manifest,
                    const std::filesystem::path& directory,
                    const VolumeCapacityReading& volume = StatvfsVolumeCapacity());
};

// `write` on a background thread of its own, not waited for by the caller. The arrays must be
// evaluated.
void startPreparedCheckpointWrite(nn::WeightMap weights,
                                  ParoQuantPreparedCheckpoint::Manifest manifest,
                                  std::filesystem::path directory);
// Blocks until every background write started so far has finished (tests, orderly shutdown).
void waitForPreparedCheckpointWrites();

}  // namespace corlith::paro
