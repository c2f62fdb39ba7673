#include "runtime/nn/thread_pool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log.h"
#include "runtime/nn/blas_threads.h"
#include "runtime/nn/kernel_switch.h"

// Present when OpenBLAS is linked into the program; null otherwise.
extern "C" void openblas_set_num_threads(int) __attribute__((weak));

namespace corlith::nn {

namespace {

constexpr int maxThreads = 256;

// A positive thread count from the environment, or 0 when unset; a malformed value is ignored
// with a notice.
int threadsFromEnvironment(const char* name) {
  const char* text = std::getenv(name);
  if (!text || !*text) return 0;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < 1 || value > maxThreads) {
    log::notice(std::string(name) + "=\"" + text + "\" is not a thread count from 1 to " +
                std::to_string(maxThreads) + "; it is ignored");
    return 0;
  }
  return static_cast<int>(value);
}

int machineThreads() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

int configuredThreads() {
  applyBlasThreadPolicy();
  int own = threadsFromEnvironment("CORLITH_THREADS");
  int blas = threadsFromEnvironment("OPENBLAS_NUM_THREADS");
  if (own > 0 && blas == 0 && openblas_set_num_threads) openblas_set_num_threads(own);
  if (own > 0) return own;
  if (blas > 0) return blas;
  return std::min(machineThreads(), maxThreads);
}

// The fields every thread reads share one cache line; the chunk counter, written on every claim,
// has a line of its own, so a claim does not evict the others' copy of the fields.
struct Job {
  alignas(64) RangeFunction body = nullptr;
  void* context = nullptr;
  std::size_t count = 0;
  std::size_t chunkSize = 0;
  std::size_t chunks = 0;
  alignas(64) std::atomic<std::size_t> next{0};
};

thread_local bool insideParallelFor = false;

void runChunks(Job& job) {
  for (;;) {
    std::size_t c = job.next.fetch_add(1, std::memory_order_relaxed);
    if (c >= job.chunks) return;
    std::size_t begin = c * job.chunkSize;
    job.body(job.context, begin, std::min(job.count, begin + job.chunkSize));
  }
}

// How long an idle thread polls before it sleeps: a decode step opens a few hundred small jobs
// tens of microseconds apart, and a futex wake-up per job costs more than the job. Polling yields
// now and then, so on a busy machine it gives way to other work.
long spinMicroseconds() {
  static const long us = [] {
    const char* text = std::getenv("CORLITH_POOL_SPIN_US");
    if (!text || !*text) return 1000L;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value < 0 || value > 1000000) {
      log::notice(std::string("CORLITH_POOL_SPIN_US=\"") + text +
                  "\" is not a number of microseconds from 0 to 1000000; it is ignored");
      return 1000L;
    }
    return value;
  }();
  return us;
}

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Polls until `changed()` holds or the spin budget is spent; true when it held. Idle workers
// yield now and then; the caller waiting for a job's last chunks does not for its first
// `unyieldingUs`: it is the thread the whole step waits on, and a yield on a busy machine can
// hand its core to another process for a time slice.
template <class Changed>
bool pollFor(Changed&& changed, long unyieldingUs = 0) {
  const long budget = spinMicroseconds();
  if (budget == 0) return changed();
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::microseconds(budget);
  const auto yieldFrom = start + std::chrono::microseconds(std::min(unyieldingUs, budget));
  for (unsigned i = 1;; ++i) {
    if (changed()) return true;
    cpuRelax();
    if (i % 256 == 0) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return changed();
      if (now >= yieldFrom) std::this_thread::yield();
    }
  }
}

// Workers wait for `generation_` (a futex word) and join the current job through `state_`:
// its low bits count the workers inside, `closed` says the caller has run out of chunks and
// waits for them. A worker may join only an open job, so the job's fields, written before it
// was opened, stay valid until every joiner has left. Both sides poll a while before they sleep,
// and the other side makes the wake-up call only when someone sleeps (the sleeper announces
// itself, then checks the word once more inside the futex wait, so no wake-up is lost).
class Pool {
 public:
  explicit Pool(int workers) {
    threads_.reserve(workers);
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  }
  // Never destroyed: workers may be blocked while static destructors run at exit.
  Pool(const Pool&) = delete;

  void run(RangeFunction body, void* context, std::size_t count, std::size_t chunkSize) {
    std::lock_guard exclusive(runMutex_);
    job_.body = body;
    job_.context = context;
    job_.count = count;
    job_.chunkSize = chunkSize;
    job_.chunks = (count + chunkSize - 1) / chunkSize;
    job_.next.store(0, std::memory_order_relaxed);
    state_.store(0, std::memory_order_release);
    generation_.fetch_add(1, std::memory_order_seq_cst);
    if (sleepingWorkers_.load(std::memory_order_seq_cst) > 0) generation_.notify_all();
    runChunks(job_);
    std::uint32_t s = state_.fetch_or(closed, std::memory_order_seq_cst) | closed;
    if (s == closed) return;
    auto finished = [&] { return state_.load(std::memory_order_acquire) == closed; };
    if (pollFor(finished, 200)) return;
    callerSleeping_.store(true, std::memory_order_seq_cst);
    for (s = state_.load(std::memory_order_seq_cst); s != closed;
         s = state_.load(std::memory_order_seq_cst))
      state_.wait(s, std::memory_order_seq_cst);
    callerSleeping_.store(false, std::memory_order_relaxed);
  }

 private:
  static constexpr std::uint32_t closed = 1u << 31;

  void work() {
    insideParallelFor = true;
    std::uint32_t seen = generation_.load(std::memory_order_acquire);
    for (;;) {
      auto opened = [&] { return generation_.load(std::memory_order_acquire) != seen; };
      if (!pollFor(opened)) {
        sleepingWorkers_.fetch_add(1, std::memory_order_seq_cst);
        generation_.wait(seen, std::memory_order_seq_cst);
        sleepingWorkers_.fetch_sub(1, std::memory_order_relaxed);
      }
      seen = generation_.load(std::memory_order_acquire);
      std::uint32_t s = state_.load(std::memory_order_relaxed);
      bool joined = false;
      while (!(s & closed)) {
        if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
          joined = true;
          break;
        }
      }
      if (!joined) continue;
      runChunks(job_);
      std::uint32_t after = state_.fetch_sub(1, std::memory_order_seq_cst) - 1;
      if (after == closed && callerSleeping_.load(std::memory_order_seq_cst)) state_.notify_one();
    }
  }

  // Idle workers poll generation_ while joiners and leavers write state_: separate lines, so
  // the pollers' copy is not invalidated by every join and leave.
  std::mutex runMutex_;
  Job job_;
  alignas(64) std::atomic<std::uint32_t> generation_{0};
  std::atomic<int> sleepingWorkers_{0};
  alignas(64) std::atomic<std::uint32_t> state_{closed};
  std::atomic<bool> callerSleeping_{false};
  alignas(64) std::vector<std::thread> threads_;
};

Pool& pool() {
  static Pool* instance = new Pool(cpuThreadCount() - 1);
  return *instance;
}

}  // namespace

int cpuThreadCount() {
  static const int count = configuredThreads();
  return count;
}

void preferBatchScheduling() {
  static const bool enabled = settingOn("CORLITH_BATCH_SCHEDULING");
  thread_local bool done = false;
  if (!enabled || done) return;
  done = true;
  // One thread alone is never oversubscribed: nothing to gain.
  if (cpuThreadCount() == 1) return;
  // Only a thread under the normal policy moves: a real-time or idle one keeps what it was given.
  if (sched_getscheduler(0) != SCHED_OTHER) return;
  sched_param parameters{};
  sched_setscheduler(0, SCHED_BATCH, &parameters);
}

void parallelForRaw(std::size_t count, std::size_t grain, RangeFunction body, void* context) {
  if (count == 0) return;
  grain = std::max<std::size_t>(grain, 1);
  int threads = cpuThreadCount();
  if (threads == 1 || count <= grain || insideParallelFor) {
    body(context, 0, count);
    return;
  }
  // A few chunks per thread balance a loaded machine without much hand-out traffic, and none
  // larger than a few grains: a job waits for its last chunk, and a 1B model's 64 MiB gated
  // projections in 32 chunks of 2 MiB left threads idle for a chunk's time (8 threads, a
  // loaded machine: decode 27 -> 33 tokens/s with chunks of at most 4 grains).
  constexpr std::size_t maxGrainsPerChunk = 4;
  const std::size_t grains = (count + grain - 1) / grain;
  std::size_t chunks = std::max(std::min<std::size_t>(grains, static_cast<std::size_t>(threads) * 4),
                                (grains + maxGrainsPerChunk - 1) / maxGrainsPerChunk);
  std::size_t chunkSize = (count + chunks - 1) / chunks;
  insideParallelFor = true;
  pool().run(body, context, count, chunkSize);
  insideParallelFor = false;
}

}  // namespace corlith::nn
