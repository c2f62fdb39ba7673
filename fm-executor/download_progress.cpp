/*
 * Keeps one record per model being loaded and answers questions about progress, speed and totals
 * from those records. For the shared view, an update goes from any thread through `push` to the
 * main actor, where `apply` changes the record and `changed` then tells the observers. A load must
 * send `started` first, because progress and end updates count only while their load ID matches
 * the record's. The sums and the sorted list all read through `reportedDownloads`, which also
 * makes the isolation check for them.
 */
#include "fm-executor/download_progress.h"

#include <algorithm>
#include <cmath>

#include "platform/concurrency/main_actor.h"

namespace corlith {

namespace {

constexpr std::chrono::seconds kSampleWindow{5};
// A span of this length or less gives no rate, since dividing by a tiny time would produce wild
// numbers.
constexpr double kMinimumSpanSeconds = 0.1;

// Saturating, so that absurd byte counts cannot overflow.
int64_t addSaturating(int64_t a, int64_t b) {
  int64_t out;
  // Two numbers can only overflow when they have the same sign, so the sign of `b` alone tells
  // which end to clamp to.
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? INT64_MAX : INT64_MIN;
  return out;
}

}  // namespace

MLXDownloadProgress::MLXDownloadProgress(std::function<Clock::time_point()> now)
    : now_(std::move(now)) {}

MLXDownloadProgress& MLXDownloadProgress::shared() {
  static MLXDownloadProgress* instance = [] {
    // Never deleted, so updates still queued at process exit do not reach a destroyed view.
    auto* view = new MLXDownloadProgress();
    view->isShared_ = true;
    return view;
  }();
  return *instance;
}

// The inbox is the main actor's own queue: updates are applied there one by one, in the order
// they were pushed, however busy the main actor is when they arrive.
void MLXDownloadProgress::push(DownloadProgressUpdate update) {
  mainActor().async([update = std::move(update)] { shared().apply(update); });
}

void MLXDownloadProgress::report(const DownloadProgress& progress, const std::string& modelID,
                                 const std::string& loadID) {
  push(DownloadProgressUpdate::progress(modelID, loadID, progress.fractionCompleted(),
                                        progress.completedUnitCount, progress.totalUnitCount));
}

void MLXDownloadProgress::checkIsolation() const {
  // A view constructed directly leaves `isShared_` false and so may be used off the main actor.
  if (isShared_) assertOnMainActor("MLXDownloadProgress.shared");
}

void MLXDownloadProgress::apply(const DownloadProgressUpdate& update) {
  checkIsolation();
  switch (update.kind) {
    case DownloadProgressUpdate::Kind::started:
      // Replaces any earlier record of the model, so late updates from the previous load no longer
      // match. With no download set yet, the model stays out of the readers' answers until its
      // first accepted progress.
      states_[update.modelID] = State{update.loadID, std::nullopt, {}};
      break;
    case DownloadProgressUpdate::Kind::progress: {
      // A fraction of 1 (or NaN) is the load's last word before it ends; it is not shown.
      if (!(update.fraction < 1.0)) return;
      auto it = states_.find(update.modelID);
      // Dropped updates return here without reaching `changed`, so observers hear nothing of them.
      if (it == states_.end() || it->second.loadID != update.loadID) return;
      State& state = it->second;
      Clock::time_point now = now_();
      state.samples.push_back({now, update.completed});
      // The sample just added carries the time `now` and always survives. With samples at 0, 2 and
      // 6 seconds the cutoff is 1, so the first goes and the rate covers 2 to 6.
      std::erase_if(state.samples, [&](const Sample& s) { return s.time < now - kSampleWindow; });
      // The start time is that of the first accepted progress, not of `started`, and later updates
      // carry it over.
      Clock::time_point startedAt = state.download ? state.download->startedAt : now;
      state.download = Download{update.modelID, update.fraction, update.completed,
                                update.total,   startedAt,       throughput(state.samples)};
      break;
    }
    case DownloadProgressUpdate::Kind::ended: {
      auto it = states_.find(update.modelID);
      // The end of a replaced load must not erase the record of the load that took its place.
      if (it == states_.end() || it->second.loadID != update.loadID) return;
      states_.erase(it);
      break;
    }
  }
  changed(update);
}

std::optional<double> MLXDownloadProgress::throughput(const std::vector<Sample>& samples) {
  if (samples.size() < 2) return std::nullopt;
  double span = std::chrono::duration<double>(samples.back().time - samples.front().time).count();
  // The negated test also turns away a negative span, which a system clock set backwards can
  // cause. For example, 1,000,000 bytes at 0 s and 5,000,000 at 2 s give 2,000,000 bytes per
  // second.
  if (!(span > kMinimumSpanSeconds)) return std::nullopt;
  double bytes =
      static_cast<double>(samples.back().bytes) - static_cast<double>(samples.front().bytes);
  return bytes / span;
}

std::vector<MLXDownloadProgress::Download> MLXDownloadProgress::reportedDownloads() const {
  checkIsolation();
  std::vector<Download> out;
  for (const auto& [id, state] : states_) {
    if (state.download) out.push_back(*state.download);
  }
  return out;
}

std::vector<MLXDownloadProgress::Download> MLXDownloadProgress::activeDownloads() const {
  std::vector<Download> out = reportedDownloads();
  std::stable_sort(out.begin(), out.end(), [](const Download& a, const Download& b) {
    // Model IDs are unique map keys, so equal start times still give one fixed order.
    if (a.startedAt != b.startedAt) return a.startedAt < b.startedAt;
    return a.modelID < b.modelID;
  });
  return out;
}

std::optional<MLXDownloadProgress::Download> MLXDownloadProgress::download(
    const std::string& modelID) const {
  checkIsolation();
  auto it = states_.find(modelID);
  if (it == states_.end()) return std::nullopt;
  return it->second.download;
}

int64_t MLXDownloadProgress::totalBytes() const {
  int64_t sum = 0;
  for (const auto& d : reportedDownloads()) sum = addSaturating(sum, d.totalBytes);
  return sum;
}

int64_t MLXDownloadProgress::completedBytes() const {
  int64_t sum = 0;
  for (const auto& d : reportedDownloads()) sum = addSaturating(sum, d.completedBytes);
  return sum;
}

double MLXDownloadProgress::fractionCompleted() const {
  int64_t total = totalBytes();
  // Weighted by size: 50 of 100 bytes and 0 of 300 give 50 / 400 = 0.125, not the mean of the two
  // fractions.
  return total > 0 ? static_cast<double>(completedBytes()) / static_cast<double>(total) : 0.0;
}

std::optional<MLXDownloadProgress::Clock::time_point> MLXDownloadProgress::startedAt() const {
  std::optional<Clock::time_point> earliest;
  for (const auto& d : reportedDownloads()) {
    if (!earliest || d.startedAt < *earliest) earliest = d.startedAt;
  }
  return earliest;
}

std::optional<double> MLXDownloadProgress::throughputBytesPerSecond() const {
  std::optional<double> sum;
  for (const auto& d : reportedDownloads()) {
    // Downloads without a rate are skipped, and the sum stays empty, rather than 0, when none has
    // one.
    if (d.throughputBytesPerSecond) sum = sum.value_or(0.0) + *d.throughputBytesPerSecond;
  }
  return sum;
}

int MLXDownloadProgress::addObserver(Observer observer) {
  checkIsolation();
  int token = nextObserver_++;
  observers_[token] = std::move(observer);
  return token;
}

void MLXDownloadProgress::removeObserver(int token) {
  checkIsolation();
  observers_.erase(token);
}

void MLXDownloadProgress::changed(const DownloadProgressUpdate& update) {
  // Copied first: an observer may remove itself.
  auto observers = observers_;
  // The loop runs over the copy, so an observer removed during this round is still called in it,
  // and one added waits for the next change.
  for (auto& [token, observer] : observers) observer(update);
}

}  // namespace corlith
