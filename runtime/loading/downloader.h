// Fetching a hub repository's files to a local folder. The runtime itself loads from local
// folders; the hub forms of the load operations take a downloader from their caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.h"

namespace corlith {

struct DownloadProgress {
  int64_t completedUnitCount = 0;
  int64_t totalUnitCount = 0;
  double fractionCompleted() const {
    return totalUnitCount > 0 ? static_cast<double>(completedUnitCount) / totalUnitCount : 0.0;
  }
};

// Implementations may be called from any thread, and must tolerate their progress handler
// being called from any thread.
class Downloader {
 public:
  using ProgressHandler = std::function<void(const DownloadProgress&)>;
  virtual ~Downloader() = default;

  // The local folder holding the files of repository `id` that match the glob patterns, at their
  // relative repository paths. Any failure propagates to the caller of the load unchanged.
  virtual std::filesystem::path download(const std::string& id,
                                         const std::optional<std::string>& revision,
                                         const std::vector<std::string>& matching, bool useLatest,
                                         const ProgressHandler& progressHandler) = 0;
};

// What a Hugging Face downloader reports for an id that is not "namespace/name".
class HuggingFaceDownloaderError : public Error {
 public:
  static HuggingFaceDownloaderError invalidRepositoryID(const std::string& id) {
    return HuggingFaceDownloaderError(
        "HuggingFaceDownloader", "invalidRepositoryID", {Error::quoted(id)},
        "Invalid Hugging Face repository ID: '" + id + "'. Expected format 'namespace/name'.");
  }

 private:
  using Error::Error;
};

}  // namespace corlith
