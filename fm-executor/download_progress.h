// Download progress of model loads, as a view for interface code on the main actor.
//
// Container loaders push `started`, `progress` and `ended` updates into one process-wide
// unbounded inbox from any thread; one main-actor drain applies them, in order, to
// `MLXDownloadProgress::shared()`. Readers run on the main actor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/loading/downloader.h"

namespace corlith {

struct DownloadProgressUpdate {
  enum class Kind { started, progress, ended };
  Kind kind = Kind::started;
  std::string modelID;
  std::string loadID;
  double fraction = 0;
  int64_t completed = 0;
  int64_t total = 0;

  static DownloadProgressUpdate started(std::string modelID, std::string loadID) {
    return {Kind::started, std::move(modelID), std::move(loadID), 0, 0, 0};
  }
  static DownloadProgressUpdate progress(std::string modelID, std::string loadID, double fraction,
                                         int64_t completed, int64_t total) {
    return {Kind::progress, std::move(modelID), std::move(loadID), fraction, completed, total};
  }
  static DownloadProgressUpdate ended(std::string modelID, std::string loadID) {
    return {Kind::ended, std::move(modelID), std::move(loadID), 0, 0, 0};
  }
};

class MLXDownloadProgress {
 public:
  using Clock = std::chrono::system_clock;

  struct Download {
    std::string modelID;
    const std::string& id() const { return modelID; }
    double fractionCompleted = 0;
    int64_t completedBytes = 0;
    int64_t totalBytes = 0;
    Clock::time_point startedAt;
    std::optional<double> throughputBytesPerSecond;
  };

  // The process's view, made on first use (which starts the drain). Main actor only.
  static MLXDownloadProgress& shared();

  // Producers: from any thread, never blocking.
  static void push(DownloadProgressUpdate update);
  static void report(const DownloadProgress& progress, const std::string& modelID,
                     const std::string& loadID);

  // Readers (main actor only).
  std::vector<Download> activeDownloads() const;
  std::optional<Download> download(const std::string& modelID) const;
  int64_t totalBytes() const;
  int64_t completedBytes() const;
  double fractionCompleted() const;
  std::optional<Clock::time_point> startedAt() const;
  std::optional<double> throughputBytesPerSecond() const;

  // Called on the main actor after each change of the view, with the update that made it.
  using Observer = std::function<void(const DownloadProgressUpdate&)>;
  // Returns a token for `removeObserver`.
  int addObserver(Observer observer);
  void removeObserver(int token);

  // A view of its own, fed only through `apply` (tests); `now` gives the time of each update.
  explicit MLXDownloadProgress(std::function<Clock::time_point()> now = Clock::now);
  void apply(const DownloadProgressUpdate& update);

 private:
  struct Sample {
    Clock::time_point time;
    int64_t bytes;
  };
  struct State {
    std::string loadID;
    std::optional<Download> download;
    std::vector<Sample> samples;
  };
  static std::optional<double> throughput(const std::vector<Sample>& samples);
  std::vector<Download> reportedDownloads() const;
  void changed(const DownloadProgressUpdate& update);
  void checkIsolation() const;

  std::function<Clock::time_point()> now_;
  std::map<std::string, State> states_;
  std::map<int, Observer> observers_;
  int nextObserver_ = 0;
  bool isShared_ = false;
};

}  // namespace corlith
