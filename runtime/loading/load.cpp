/*
 * Reads safetensors files into one tensor map and installs it in a model. loadWeights picks the
 * files, has loadWeightArrays read them, passes the result through the model's sanitize, swaps in
 * quantized layers, then updates and materializes, in that order. loadWeightArrays plans work
 * items from tensor byte spans, runs them on the shared LoaderPool and merges the per-file results
 * once the pool reports completion. Workers leave their results and the first error in a
 * ConcurrentLoadState under its lock. loadWeightsAsync queues the same blocking call on one
 * background thread.
 */
#include "runtime/loading/load.h"

#include <mlx/io.h>
#include <mlx/transforms.h>
#include <mlx/utils.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/concurrency/exit_drain.h"
#include "platform/concurrency/serial_queue.h"
#include "platform/log/log.h"
#include "runtime/loading/inference_state.h"
#include "runtime/loading/safetensors_header.h"
#include "runtime/loading/weight_loading_error.h"
#include "runtime/nn/embedding.h"
#include "runtime/nn/float8.h"
#include "runtime/nn/linear.h"
#include "runtime/nn/quantize.h"

namespace corlith {

namespace fs = std::filesystem;
namespace mx = mlx::core;

// Closes a run when the running total reaches the next threshold, total * j / groupCount. Sizes
// {4, 4, 4, 4} in 2 groups have the threshold 8, reached at index 1, which gives {0, 2} and the
// tail {2, 4}.
std::vector<std::pair<size_t, size_t>> contiguousLoadGroups(const std::vector<int64_t>& sizes,
                                                            int groupCount) {
  const size_t n = sizes.size();
  if (n == 0) return {};
  int64_t total = 0;
  for (auto s : sizes) total += s;
  // A total of zero would make every threshold zero and cut after each tensor, so such input stays
  // in one run.
  if (groupCount < 2 || total < 1) return {{0, n}};
  std::vector<std::pair<size_t, size_t>> groups;
  int64_t running = 0;
  int64_t j = 1;
  size_t start = 0;
  for (size_t i = 0; i < n; ++i) {
    running += sizes[i];
    // j moves on by at most one per tensor, so a tensor that passes several thresholds cannot
    // create an empty run: {10, 1, 1} in 3 groups gives {0, 1}, {1, 2}, {2, 3}.
    if (j < groupCount && running >= total * j / groupCount) {
      groups.emplace_back(start, i + 1);
      start = i + 1;
      ++j;
    }
  }
  // The last run has no threshold of its own; it is whatever remains, and is left out when the
  // final cut already ended at n.
  if (start < n) groups.emplace_back(start, n);
  return groups;
}

int loadParallelism(int activeCores) { return std::clamp(activeCores, 4, 16); }

// The floor is 256 MiB, so small models are not cut into tiny reads. With 8 workers, 16 GiB gives
// a 2 GiB target, while 1 GiB would give 128 MiB and is raised to 256 MiB.
int64_t loadTargetBytes(int64_t totalBytes, int parallelism) {
  return std::max<int64_t>(totalBytes / parallelism, int64_t(256) << 20);
}

namespace {

// One read by one worker. file indexes the caller's file list; absent names mean the whole file.
struct WorkItem {
  size_t file;
  std::optional<std::vector<std::string>> names;
};

// Both vectors are indexed by file and must be sized before the tasks start. Keeping files apart
// lets the merge follow list order, whichever worker finishes first.
struct ConcurrentLoadState {
  std::mutex lock;
  std::vector<WeightMap> perFile;
  std::vector<StringMap> perFileMetadata;
  std::exception_ptr firstError;
};

// Long-lived loading threads, started on first use and kept. MLX gives every thread that
// evaluates its own CPU stream with a scheduler thread that is never given back, so fresh
// workers per load would leak threads; these are reused by every load (also concurrent ones:
// each runs one work item at a time).
class LoaderPool {
 public:
  static LoaderPool& shared() {
    static LoaderPool* instance = new LoaderPool();  // never destroyed: its threads stay parked
    return *instance;
  }

  // Runs every task on up to `parallelism` pool threads and returns when all have finished.
  void runAll(const std::vector<std::function<void()>>& tasks, int parallelism) {
    // Tasks must not throw: an exception would leave a detached thread and skip the countdown
    // below.
    if (tasks.empty()) return;
    std::mutex doneLock;
    std::condition_variable doneSignal;
    size_t remaining = tasks.size();
    {
      std::lock_guard<std::mutex> guard(lock_);
      // The pool grows only when this call needs more threads than exist. With parallelism 8 and 3
      // tasks, at most 3 threads are needed.
      while (threadCount_ < std::min<size_t>(static_cast<size_t>(parallelism), tasks.size())) {
        std::thread([this] { work(); }).detach();
        ++threadCount_;
      }
      for (const auto& task : tasks)
        jobs_.push_back([&, task] {
          task();
          std::lock_guard<std::mutex> g(doneLock);
          // Notifying with doneLock held keeps runAll from returning and destroying doneSignal
          // during the call.
          if (--remaining == 0) doneSignal.notify_all();
        });
    }
    jobSignal_.notify_all();
    std::unique_lock<std::mutex> wait(doneLock);
    doneSignal.wait(wait, [&] { return remaining == 0; });
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> guard(lock_);
        jobSignal_.wait(guard, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      ExitDrainToken running;  // the waiter is answered inside the job, before its captures go
      job();
      // Destroys the job's captures while the exit token is still held; otherwise they would last
      // until after the token is released.
      job = nullptr;
    }
  }
  std::mutex lock_;
  std::condition_variable jobSignal_;
  std::deque<std::function<void()>> jobs_;
  size_t threadCount_ = 0;
};

// MLX's reader behind our own check of the file; MLX's errors become ours. MLX hands 8-bit
// float tensors over as their uint8 codes: E4M3 ones are decoded here (so no family multiplies
// raw codes), and a flavour we cannot decode is refused rather than loaded as bytes.
mx::SafetensorsLoad checkedLoad(const fs::path& file) {
  auto dtypes = validateSafetensorsFile(file);
  for (const auto& [name, dtype] : dtypes)
    if (dtype == nn::kFloat8E5M2)
      throw WeightLoadingError::unreadableFile(
          file.string(), "tensor " + name + " is stored as " + dtype +
                             ", an 8-bit float format that cannot be decoded");
  // MLX loads lazily: this call sets up the arrays, and their data is read when runWorkItem
  // evaluates them.
  mx::SafetensorsLoad loaded;
  try {
    loaded = mx::load_safetensors(file.string(), mx::Device::cpu);
  } catch (const std::exception& e) {
    throw WeightLoadingError::unreadableFile(file.string(), e.what());
  }
  for (auto& [name, a] : loaded.first) {
    auto dtype = dtypes.find(name);
    if (dtype == dtypes.end() || dtype->second != nn::kFloat8E4M3) continue;
    if (a.dtype() != mx::uint8)
      throw WeightLoadingError::unreadableFile(
          file.string(), "tensor " + name + " (F8_E4M3) was not read as codes");
    // Decoding is lazy too, so a tensor that the work item drops costs no decoding.
    a = nn::decodeFloat8E4M3(a);
  }
  return loaded;
}

// Work items of the same file each open it again and keep only their own names. No exception
// leaves this function, as LoaderPool requires.
void runWorkItem(const WorkItem& item, const fs::path& file, ConcurrentLoadState& state) {
  try {
    auto [tensors, metadata] = checkedLoad(file);
    if (item.names) {
      std::unordered_map<std::string, mx::array> kept;
      for (const auto& name : *item.names)
        if (auto it = tensors.find(name); it != tensors.end())
          kept.insert_or_assign(name, it->second);
      // Discarding the other arrays before eval is what limits this worker's read to its own run.
      tensors = std::move(kept);
    }
    if (!tensors.empty()) {
      std::vector<mx::array> all;
      all.reserve(tensors.size());
      for (auto& [_, a] : tensors) all.push_back(a);
      try {
        // The data is read here, outside the lock, so workers read in parallel; read failures
        // surface here and are rethrown with the file name.
        mx::eval(all);
      } catch (const std::exception& e) {
        throw WeightLoadingError::unreadableFile(file.string(), e.what());
      }
    }
    std::lock_guard<std::mutex> guard(state.lock);
    for (auto& [name, a] : tensors) state.perFile[item.file].insert_or_assign(name, std::move(a));
    // Each run of a file stores the same metadata, so overwriting is harmless.
    state.perFileMetadata[item.file] = StringMap(metadata.begin(), metadata.end());
  } catch (...) {
    std::lock_guard<std::mutex> guard(state.lock);
    if (!state.firstError) state.firstError = std::current_exception();
  }
}

}  // namespace

LoadedWeights loadWeightArrays(const std::vector<fs::path>& files) {
  std::vector<std::optional<std::vector<SafetensorSpan>>> spans;
  int64_t total = 0;
  for (const auto& f : files) {
    spans.push_back(safetensorSpansInFileOrder(f));
    if (spans.back())
      for (const auto& s : *spans.back()) total += s.byteCount;
  }
  unsigned cores = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown; the clamp then still yields 4
  // workers.
  const int parallelism = loadParallelism(cores == 0 ? 1 : static_cast<int>(cores));
  const int64_t target = loadTargetBytes(total, parallelism);

  std::vector<WorkItem> items;
  for (size_t i = 0; i < files.size(); ++i) {
    // Without spans the file cannot be split. A file listing no tensors is still read, so that its
    // metadata is not lost.
    if (!spans[i] || spans[i]->empty()) {
      items.push_back({i, std::nullopt});
      continue;
    }
    std::vector<int64_t> counts;
    int64_t fileBytes = 0;
    for (const auto& s : *spans[i]) {
      counts.push_back(s.byteCount);
      fileBytes += s.byteCount;
    }
    // Rounds down, with at least one run: a 600 MiB file with a 256 MiB target gets 2 runs, not 3.
    int groupCount = static_cast<int>(std::max<int64_t>(fileBytes / target, 1));
    for (auto [first, last] : contiguousLoadGroups(counts, groupCount)) {
      std::vector<std::string> names;
      for (size_t k = first; k < last; ++k) names.push_back((*spans[i])[k].name);
      items.push_back({i, std::move(names)});
    }
  }

  ConcurrentLoadState state;
  state.perFile.resize(files.size());
  state.perFileMetadata.resize(files.size());
  std::vector<std::function<void()>> tasks;
  for (const auto& item : items)
    tasks.push_back([&, item] { runWorkItem(item, files[item.file], state); });
  LoaderPool::shared().runAll(tasks, parallelism);

  std::lock_guard<std::mutex> guard(state.lock);
  if (state.firstError) std::rethrow_exception(state.firstError);
  LoadedWeights out;
  // Merging in list order, not completion order, makes a later file's tensor replace an earlier
  // one of the same name.
  for (auto& m : state.perFile)
    for (auto& [name, a] : m) out.weights.insert_or_assign(name, std::move(a));
  for (auto& m : state.perFileMetadata)
    if (!m.empty()) {
      out.metadata = std::move(m);
      break;
    }
  return out;
}

void loadWeights(const fs::path& dir, BaseLanguageModel& model,
                 const LayerQuantization& quantization, WeightFileSelection selection) {
  std::vector<std::string> additional;
  if (auto* p = dynamic_cast<AdditionalWeightFilesProviding*>(&model))
    additional = p->additionalWeightFiles();
  auto files = safetensorWeightURLs(dir, selection, additional);
  auto loaded = loadWeightArrays(files);
  // From here on names are the sanitized ones, and both the ".scales" lookup and the update depend
  // on them.
  WeightMap weights = model.sanitize(std::move(loaded.weights), loaded.metadata);

  if (quantization) {
    // Must come before the update: the quantized layers have to exist before their scales can be
    // installed under full verification.
    nn::quantize(
        model,
        [&](const std::string& path, const nn::Module&) -> std::optional<nn::QuantizationSpec> {
          if (!weights.count(path + ".scales")) return std::nullopt;
          return quantization(path);
        });
  }
  model.update(weights, nn::UpdateVerification::all());

  materializeModelForInference(model);
}

std::future<void> loadWeightsAsync(fs::path dir, std::shared_ptr<BaseLanguageModel> model,
                                   LayerQuantization quantization, WeightFileSelection selection) {
  // One long-lived thread for background loads: a fresh thread per load would leave an MLX
  // stream thread behind each time. Loads queued together run one after another.
  static SerialQueue* queue = new SerialQueue();
  // packaged_task is move-only, so it is held by shared_ptr to keep the queued lambda copyable. It
  // also puts any exception into the future, and its captured pointer keeps the model alive until
  // the load has run.
  auto task = std::make_shared<std::packaged_task<void()>>(
      [dir = std::move(dir), model = std::move(model), quantization = std::move(quantization),
       selection] { loadWeights(dir, *model, quantization, selection); });
  auto result = task->get_future();
  queue->async([task] { (*task)(); });
  return result;
}

int64_t numParameters(const nn::Module& model) {
  int64_t total = 0;
  for (const auto& [_, leaf] : model.leafModules()) {
    if (auto* q = dynamic_cast<const nn::QuantizedLinear*>(leaf.get())) {
      // Each scale stands for groupSize weight elements, so packed storage does not distort the
      // count: a 4096 x 4096 weight in groups of 64 has 262144 scales, which gives back 16777216.
      total += static_cast<int64_t>(q->scales.size()) * q->groupSize;
    } else if (auto* e = dynamic_cast<const nn::QuantizedEmbedding*>(leaf.get())) {
      total += static_cast<int64_t>(e->scales.size()) * e->groupSize;
    } else {
      for (const auto& [__, a] : leaf->localParameters()) total += static_cast<int64_t>(a.size());
    }
  }
  return total;
}

}  // namespace corlith
