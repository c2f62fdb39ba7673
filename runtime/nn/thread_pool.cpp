#include "runtime/nn/thread_pool.h"

#include <dlfcn.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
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

// The current job. Its fields are written between an odd and the next even value of the job
// number (a sequence lock, stores releasing and loads acquiring so a later load of the number
// sees the odd one): a worker copies them and keeps the copy only if the number did not change
// meanwhile, so a worker that wakes late never runs with half of the next job's fields.
struct Job {
  alignas(64) std::atomic<std::uint64_t> serial{0};
  std::atomic<RangeFunction> body{nullptr};
  std::atomic<void*> context{nullptr};
  std::atomic<std::size_t> count{0};
  std::atomic<std::size_t> chunkSize{0};
  std::atomic<std::uint32_t> chunks{0};
};

struct JobView {
  std::uint64_t serial;
  RangeFunction body;
  void* context;
  std::size_t count;
  std::size_t chunkSize;
  std::uint32_t chunks;
};

// Counters below hold (job serial << chunkBits) | a chunk index or count: 40 bits of serial do
// not come round again in centuries of jobs, so a counter left from an old job never passes for
// the current one.
constexpr int chunkBits = 24;
constexpr std::uint32_t maxChunks = (1u << chunkBits) - 1;
constexpr std::uint64_t serialMask = (std::uint64_t{1} << (64 - chunkBits)) - 1;

constexpr std::uint64_t tagged(std::uint64_t serial, std::uint32_t low) {
  return (serial << chunkBits) | low;
}
constexpr std::uint64_t serialOf(std::uint64_t v) { return v >> chunkBits; }
constexpr std::uint32_t lowOf(std::uint64_t v) { return static_cast<std::uint32_t>(v) & maxChunks; }

// A job's chunks are dealt out in one range per thread; each range's counter has a line of its
// own and holds the next chunk. A thread takes its own range's chunks, then what is left of the
// others'. On a quiet machine no two threads write one line (a single shared counter cost every
// claim a cache-line transfer, 40 a job at 8 threads: two microseconds), consecutive chunks of
// a thread are neighbours in memory (the prefetchers keep streaming), and a thread that is late
// or asleep leaves its range to the others. A counter that carries an earlier job's serial is
// this job's range, untouched.
struct alignas(64) Range {
  std::atomic<std::uint64_t> next{0};
};

// The chunks a worker has completed of the current job, on a line of its own. The caller adds
// these up to know when the job is over.
struct alignas(64) Progress {
  std::atomic<std::uint64_t> done{0};
};

thread_local bool insideParallelFor = false;

// CORLITH_POOL_TRACE=<file>: a timeline of the pool's jobs as the calling thread saw them,
// written at exit, one line a job: start, the end of the caller's own chunks and the job's end
// (steady-clock nanoseconds), the body's address as an offset into its binary (for addr2line)
// and the job's chunk count. bench/decode/pool_timeline.py sums it up. Jobs are recorded under
// the pool's run lock, the first 2^21 of them.
class Timeline {
 public:
  struct Job {
    std::uint64_t start, ownDone, end;
    const void* body;
    std::uint32_t chunks;
  };
  static Timeline& instance() {
    static Timeline* t = new Timeline();  // never destroyed: written by atexit
    return *t;
  }
  bool on() const { return on_; }
  static std::uint64_t now() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }
  // Jobs come from the pool's caller under its run lock, marks from the stream's thread.
  void add(const Job& job) {
    std::lock_guard lock(mutex_);
    if (jobs_.size() < maxJobs) jobs_.push_back(job);
  }

 private:
  static constexpr std::size_t maxJobs = std::size_t{1} << 21;
  Timeline() {
    const char* path = std::getenv("CORLITH_POOL_TRACE");
    if (!path || !*path) return;
    path_ = path;
    on_ = true;
    std::atexit([] { instance().write(); });
  }
  void write() const {
    FILE* f = std::fopen(path_.c_str(), "w");
    if (!f) {
      log::notice("CORLITH_POOL_TRACE: cannot write " + path_);
      return;
    }
    for (const Job& j : jobs_) {
      auto offset = reinterpret_cast<std::uintptr_t>(j.body);
      Dl_info info{};
      if (dladdr(j.body, &info) && info.dli_fbase)
        offset -= reinterpret_cast<std::uintptr_t>(info.dli_fbase);
      std::fprintf(f, "%llu %llu %llu %llx %u\n", static_cast<unsigned long long>(j.start),
                   static_cast<unsigned long long>(j.ownDone),
                   static_cast<unsigned long long>(j.end), static_cast<unsigned long long>(offset),
                   j.chunks);
    }
    std::fclose(f);
  }
  bool on_ = false;
  std::string path_;
  std::mutex mutex_;
  std::vector<Job> jobs_;
};

// The next chunk of a range of job `job`, or UINT32_MAX once the range is used up or the job is
// over. `open` tells whether the job is still the current one: a counter with another serial is
// either this job's untouched range or, for a thread that comes late, a newer job's, which it
// must leave alone.
template <class Open>
std::uint32_t claim(Range& range, std::uint64_t job, std::uint32_t begin, std::uint32_t end,
                    Open&& open) {
  if (begin == end) return UINT32_MAX;
  std::uint64_t v = range.next.load(std::memory_order_acquire);
  for (;;) {
    std::uint32_t c = begin;
    if (serialOf(v) == job) {
      c = lowOf(v);
      if (c >= end) return UINT32_MAX;
    } else if (!open()) {
      return UINT32_MAX;
    }
    if (range.next.compare_exchange_weak(v, tagged(job, c + 1), std::memory_order_acq_rel,
                                         std::memory_order_acquire))
      return c;
  }
}

// The chunks [begin, end) of range r of `parts`.
inline void rangeChunks(std::uint32_t chunks, std::size_t r, std::size_t parts,
                        std::uint32_t& begin, std::uint32_t& end) {
  begin = static_cast<std::uint32_t>(std::uint64_t{chunks} * r / parts);
  end = static_cast<std::uint32_t>(std::uint64_t{chunks} * (r + 1) / parts);
}

// Runs chunks of `job`, starting with range `self`, until none is left; `onChunk` after each.
template <class Open, class OnChunk>
void runChunks(const JobView& job, std::vector<Range>& ranges, std::size_t self, Open&& open,
               OnChunk&& onChunk) {
  const std::size_t parts = ranges.size();
  for (std::size_t k = 0; k < parts; ++k) {
    const std::size_t r = (self + k) % parts;
    std::uint32_t begin, end;
    rangeChunks(job.chunks, r, parts, begin, end);
    for (std::uint32_t c; (c = claim(ranges[r], job.serial, begin, end, open)) != UINT32_MAX;) {
      const std::size_t first = c * job.chunkSize;
      job.body(job.context, first, std::min(job.count, first + job.chunkSize));
      onChunk();
    }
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

// Where a thread is in prefetching its range of the offered footprints.
struct PrefetchCursor {
  std::uint32_t serial = 0;  // the offer it belongs to
  int footprint = 0;         // the next job's, then the one after it
  int segment = 0;
  std::size_t offset = 0;
};

// Prefetches the rest of `range` of the offered footprints (offer `serial`) into this thread's
// caches, checking `stop()` every 2 KiB; returns when done or stopped, the cursor kept for later.
template <class Stop>
void prefetchRange(const std::atomic<const JobFootprint*>* footprints, std::uint32_t serial,
                   std::size_t range, PrefetchCursor& cursor, Stop&& stop) {
  if (cursor.serial != serial) cursor = {serial, 0, 0, 0};
  for (; cursor.footprint < 2; ++cursor.footprint, cursor.segment = 0, cursor.offset = 0) {
    const JobFootprint* footprint = footprints[cursor.footprint].load(std::memory_order_acquire);
    if (!footprint || range >= footprint->ranges.size()) continue;
    const JobFootprint::Range& r = footprint->ranges[range];
    for (; cursor.segment < r.count; ++cursor.segment, cursor.offset = 0) {
      const JobFootprint::Segment& s = r.segments[cursor.segment];
      for (; cursor.offset < s.bytes; cursor.offset += 64) {
        if (cursor.offset % 2048 == 0 && stop()) return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_prefetch(s.begin + cursor.offset, 0, 2);
#endif
      }
    }
  }
}

// Workers wait for `generation_` (a futex word, the current job's number: even once the job is
// open), run chunks and count the ones they complete in their own `Progress` line; the caller
// returns once its own and the workers' counts make the job's chunks. Both sides poll a while
// before they sleep, and the other side makes the wake-up call only when someone sleeps (the
// sleeper announces itself, then checks once more before the futex wait, so no wake-up is lost).
class Pool {
 public:
  explicit Pool(int workers)
      : ranges_(static_cast<std::size_t>(workers) + 1),
        progress_(static_cast<std::size_t>(workers)) {
    threads_.reserve(workers);
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this, i] { work(i); });
  }
  // Never destroyed: workers may be blocked while static destructors run at exit.
  Pool(const Pool&) = delete;

  void run(RangeFunction body, void* context, std::size_t count, std::size_t chunkSize,
           std::uint32_t chunks) {
    std::lock_guard exclusive(runMutex_);
    Timeline& timeline = Timeline::instance();
    Timeline::Job traced{};
    if (timeline.on())
      traced = {Timeline::now(), 0, 0, reinterpret_cast<const void*>(body), chunks};
    // Recorded on every way out, while the run lock is still held.
    struct Record {
      Timeline& timeline;
      Timeline::Job& job;
      ~Record() {
        if (!timeline.on()) return;
        job.end = Timeline::now();
        timeline.add(job);
      }
    } record{timeline, traced};
    serial_ = (serial_ + 1) & serialMask;
    const JobView job{serial_, body, context, count, chunkSize, chunks};
    const std::uint32_t number = generation_.load(std::memory_order_relaxed) + 2;
    generation_.store(number - 1, std::memory_order_relaxed);
    job_.serial.store(job.serial, std::memory_order_release);
    job_.body.store(body, std::memory_order_release);
    job_.context.store(context, std::memory_order_release);
    job_.count.store(count, std::memory_order_release);
    job_.chunkSize.store(chunkSize, std::memory_order_release);
    job_.chunks.store(chunks, std::memory_order_release);
    generation_.store(number, std::memory_order_seq_cst);
    if (sleepingWorkers_.load(std::memory_order_seq_cst) > 0) generation_.notify_all();
    std::uint32_t own = 0;
    runChunks(
        job, ranges_, ranges_.size() - 1, [] { return true; }, [&] { ++own; });
    if (timeline.on()) traced.ownDone = Timeline::now();
    auto finished = [&] {
      std::uint32_t done = own;
      for (const Progress& p : progress_) {
        const std::uint64_t d = p.done.load(std::memory_order_acquire);
        if (serialOf(d) == job.serial) done += lowOf(d);
      }
      return done == chunks;
    };
    if (pollFor(finished, 200)) return;
    callerSleeping_.store(true, std::memory_order_seq_cst);
    for (;;) {
      const std::uint32_t w = wake_.load(std::memory_order_seq_cst);
      if (finished()) break;
      wake_.wait(w, std::memory_order_seq_cst);
    }
    callerSleeping_.store(false, std::memory_order_relaxed);
  }

 private:
  void work(int index) {
    insideParallelFor = true;
    Progress& progress = progress_[static_cast<std::size_t>(index)];
    std::uint32_t seen = generation_.load(std::memory_order_acquire) & ~1u;
    PrefetchCursor cursor;
    for (;;) {
      // An odd number: the caller is writing the next job's fields.
      auto opened = [&] {
        const std::uint32_t g = generation_.load(std::memory_order_acquire);
        return g != seen && !(g & 1);
      };
      prefetchRange(footprints_, footprintSerial_.load(std::memory_order_acquire),
                    static_cast<std::size_t>(index), cursor, opened);
      if (!pollFor(opened)) {
        sleepingWorkers_.fetch_add(1, std::memory_order_seq_cst);
        generation_.wait(seen, std::memory_order_seq_cst);
        sleepingWorkers_.fetch_sub(1, std::memory_order_relaxed);
        continue;
      }
      const std::uint32_t number = generation_.load(std::memory_order_acquire);
      if (number & 1) continue;
      const JobView job{job_.serial.load(std::memory_order_acquire),
                        job_.body.load(std::memory_order_acquire),
                        job_.context.load(std::memory_order_acquire),
                        job_.count.load(std::memory_order_acquire),
                        job_.chunkSize.load(std::memory_order_acquire),
                        job_.chunks.load(std::memory_order_acquire)};
      seen = number;
      // Changed meanwhile: the caller is past this job and writing the next.
      if (generation_.load(std::memory_order_relaxed) != number) continue;
      auto open = [&] { return generation_.load(std::memory_order_acquire) == number; };
      std::uint32_t mine = 0;
      runChunks(job, ranges_, static_cast<std::size_t>(index), open, [&] {
        progress.done.store(tagged(job.serial, ++mine), std::memory_order_seq_cst);
        if (callerSleeping_.load(std::memory_order_seq_cst)) {
          wake_.fetch_add(1, std::memory_order_seq_cst);
          wake_.notify_one();
        }
      });
    }
  }

  friend void corlith::nn::offerNextFootprints(const JobFootprint* next, const JobFootprint* after);
  friend const JobFootprint* corlith::nn::offeredFootprint(int ahead);
  // The next job's footprint and the one after it.
  alignas(64) std::atomic<const JobFootprint*> footprints_[2] = {nullptr, nullptr};
  std::atomic<std::uint32_t> footprintSerial_{0};
  // Idle workers poll generation_ while claims write the ranges: separate lines, so the
  // pollers' copy is not invalidated by every claim.
  std::mutex runMutex_;
  std::uint64_t serial_ = 0;  // under runMutex_
  Job job_;
  alignas(64) std::atomic<std::uint32_t> generation_{0};
  std::atomic<int> sleepingWorkers_{0};
  alignas(64) std::atomic<bool> callerSleeping_{false};
  std::atomic<std::uint32_t> wake_{0};
  std::vector<Range> ranges_;
  std::vector<Progress> progress_;
  std::vector<std::thread> threads_;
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

namespace {

// A few chunks per thread balance a loaded machine without much hand-out traffic, and none
// larger than a few grains: a job waits for its last chunk, and a 1B model's 64 MiB gated
// projections in 32 chunks of 2 MiB left threads idle for a chunk's time (8 threads, a
// loaded machine: decode 27 -> 33 tokens/s with chunks of at most 4 grains).
std::size_t chunkSizeFor(std::size_t count, std::size_t grain, int threads) {
  constexpr std::size_t maxGrainsPerChunk = 4;
  const std::size_t grains = (count + grain - 1) / grain;
  std::size_t chunks =
      std::max(std::min<std::size_t>(grains, static_cast<std::size_t>(threads) * 4),
               (grains + maxGrainsPerChunk - 1) / maxGrainsPerChunk);
  chunks = std::min<std::size_t>(chunks, maxChunks);
  return (count + chunks - 1) / chunks;
}

}  // namespace

std::size_t parallelChunkSize(std::size_t count, std::size_t grain) {
  grain = std::max<std::size_t>(grain, 1);
  const int threads = cpuThreadCount();
  if (threads == 1 || count <= grain) return count;
  return chunkSizeFor(count, grain, threads);
}

bool JobFootprint::Range::add(const void* begin, std::size_t bytes) {
  const char* b = static_cast<const char*>(begin);
  if (count > 0) {
    Segment& last = segments[count - 1];
    if (last.begin + last.bytes == b) {
      last.bytes += bytes;
      return true;
    }
  }
  if (count == maxSegments) return false;
  segments[count++] = {b, bytes};
  return true;
}

bool insidePoolJob() { return insideParallelFor; }

void offerNextFootprints(const JobFootprint* next, const JobFootprint* after) {
  if (cpuThreadCount() == 1) return;
  Pool& p = pool();
  p.footprints_[0].store(next, std::memory_order_release);
  p.footprints_[1].store(after, std::memory_order_release);
  p.footprintSerial_.fetch_add(1, std::memory_order_acq_rel);
}

namespace {
void startingUnitsOfChunks(std::size_t count, std::size_t chunkSize, int range, std::size_t& begin,
                           std::size_t& end) {
  const auto chunks =
      static_cast<std::uint32_t>(chunkSize ? (count + chunkSize - 1) / chunkSize : 0);
  std::uint32_t first, last;
  rangeChunks(chunks, static_cast<std::size_t>(range), static_cast<std::size_t>(cpuThreadCount()),
              first, last);
  begin = std::min(count, first * chunkSize);
  end = std::min(count, last * chunkSize);
}

std::size_t eachChunkSize(std::size_t count) { return (count + maxChunks - 1) / maxChunks; }
}  // namespace

void startingUnits(std::size_t count, std::size_t grain, int range, std::size_t& begin,
                   std::size_t& end) {
  startingUnitsOfChunks(count, parallelChunkSize(count, grain), range, begin, end);
}

void startingUnitsEach(std::size_t count, int range, std::size_t& begin, std::size_t& end) {
  startingUnitsOfChunks(count, cpuThreadCount() == 1 ? count : eachChunkSize(count), range, begin,
                        end);
}

const JobFootprint* offeredFootprint(int ahead) {
  return cpuThreadCount() == 1 ? nullptr
                               : pool().footprints_[ahead != 0].load(std::memory_order_acquire);
}

bool tracingJobs() { return Timeline::instance().on(); }

void traceMark(const void* tag) {
  Timeline& timeline = Timeline::instance();
  if (!timeline.on()) return;
  const std::uint64_t t = Timeline::now();
  timeline.add({t, t, t, tag, 0});
}

void nodeWorkBegins() { traceMark(reinterpret_cast<const void*>(&nodeWorkBegins)); }
void nodeWorkEnds() { traceMark(reinterpret_cast<const void*>(&nodeWorkEnds)); }

namespace {
// Runs `body` over [0, count) in chunks of `chunkSize` on the pool, or inline where a job cannot
// be handed out (one thread, one chunk, inside a body).
void runInChunks(std::size_t count, std::size_t chunkSize, RangeFunction body, void* context) {
  if (cpuThreadCount() == 1 || count <= chunkSize || insideParallelFor) {
    body(context, 0, count);
    return;
  }
  const std::size_t chunks = (count + chunkSize - 1) / chunkSize;
  insideParallelFor = true;
  pool().run(body, context, count, chunkSize, static_cast<std::uint32_t>(chunks));
  insideParallelFor = false;
}
}  // namespace

void parallelForRaw(std::size_t count, std::size_t grain, RangeFunction body, void* context) {
  if (count == 0) return;
  grain = std::max<std::size_t>(grain, 1);
  if (count <= grain) return body(context, 0, count);
  runInChunks(count, chunkSizeFor(count, grain, cpuThreadCount()), body, context);
}

void parallelForEachRaw(std::size_t count, RangeFunction body, void* context) {
  if (count == 0) return;
  runInChunks(count, eachChunkSize(count), body, context);
}

}  // namespace corlith::nn
