// One pool of CPU threads for our own kernels (quantized products, one-row float products,
// attention). Kernels split their loop with parallelFor:
//
//   nn::parallelFor(rows, 16, [&](std::size_t begin, std::size_t end) {
//     for (std::size_t r = begin; r < end; ++r) ...;
//   });
//
// - The range [0, count) is cut into chunks of at least `grain` items, dealt out in one run of
//   neighbouring chunks per thread; the pool's threads and the calling thread take their own
//   run's chunks, then what is left of the others', and parallelFor returns when every chunk
//   has run. A thread the OS pre-empts does not hold up the others: they take its chunks.
// - The body runs on several threads at once: it must only touch raw memory (never MLX arrays or
//   streams: MLX binds streams to threads), must not throw, and must write disjoint outputs.
// - A parallelFor inside a body runs inline on that thread. Calls from different threads take
//   the pool one at a time; the others wait.
// - Threads are long-lived. Between jobs they poll for up to CORLITH_POOL_SPIN_US microseconds
//   (1000 by default, 0 turns polling off), yielding now and then, and then sleep on a futex: a
//   decode step's jobs come tens of microseconds apart, and an idle process spins no longer than
//   that budget.
//
// The size: CORLITH_THREADS if set, else OPENBLAS_NUM_THREADS, else the CPUs this process may
// run on. When CORLITH_THREADS is set and OPENBLAS_NUM_THREADS is not, OpenBLAS is told the same
// count, so MLX's float products and our kernels use the same number of cores (they never run
// at the same time on one stream).
#pragma once

#include <cstddef>
#include <type_traits>
#include <vector>

namespace corlith::nn {

// Threads our kernels use, the calling thread included (at least 1).
int cpuThreadCount();

// Called by a thread that builds and queues decode steps (the generation loops): it stops that
// thread's wake-ups from preempting a running thread. MLX wakes the queueing thread dozens of
// times a step to queue more work, while MLX's stream thread and our pool keep every core busy;
// each wake-up that preempted the stream thread stalled the step it waits on (a third of an
// 8-thread decode step). With batch scheduling the woken thread takes a core when one frees up
// (an idle pool thread yields within microseconds). Once per thread; CORLITH_BATCH_SCHEDULING=0
// turns it off. It leaves the thread's priority alone.
void preferBatchScheduling();

// The size of the chunks parallelFor(count, grain, ...) hands out when called outside a body
// (count on one thread).
std::size_t parallelChunkSize(std::size_t count, std::size_t grain);

// With CORLITH_POOL_TRACE set, the timeline of jobs also takes marks: a zero-chunk entry named
// by `tag` (a function's address, so the timeline tool can name it).
bool tracingJobs();
void traceMark(const void* tag);
// Marks for a graph node's task on the stream's thread.
void nodeWorkBegins();
void nodeWorkEnds();

// Memory a coming job will read, cut the way that job's chunks will be dealt out: while they
// wait for it, the pool's workers prefetch their own range's part into their own caches. A
// decode step's jobs are tens of microseconds each, too short for the hardware prefetchers to
// reach full speed in a thread's range; the idle time between jobs fetches its start instead.
// The caller does not: its own small data between jobs (the norms, the roundings) is what the
// step waits on, and prefetching evicted it. Only the addresses are used (a prefetch never
// faults), so a footprint that no longer matches costs bandwidth, never correctness.
struct JobFootprint {
  static constexpr int maxSegments = 12;
  struct Segment {
    const char* begin;
    std::size_t bytes;
  };
  struct Range {
    Segment segments[maxSegments];
    int count = 0;
    // Adds [begin, begin + bytes), joined to the last segment where it continues it; false
    // once the segments are used up.
    bool add(const void* begin, std::size_t bytes);
  };
  // Range i is what worker i starts with (fewer ranges than workers: the rest prefetch nothing).
  std::vector<Range> ranges;
};

// True inside a parallelFor body (where a nested parallelFor runs inline).
bool insidePoolJob();

// Offers the footprints of the job expected next and of the one after it (null: none), to be
// prefetched in that order. They must stay valid and unchanged for as long as the process runs.
void offerNextFootprints(const JobFootprint* next, const JobFootprint* after = nullptr);
// The footprints offered last: the next job's (ahead 0) or the one after it (tests).
const JobFootprint* offeredFootprint(int ahead = 0);

// The units [begin, end) that range `range` of cpuThreadCount() starts with in a job of
// parallelFor(count, grain, ...).
void startingUnits(std::size_t count, std::size_t grain, int range, std::size_t& begin,
                   std::size_t& end);
// The same for a job of parallelForEach(count, ...).
void startingUnitsEach(std::size_t count, int range, std::size_t& begin, std::size_t& end);

// The non-template core of parallelFor.
using RangeFunction = void (*)(void* context, std::size_t begin, std::size_t end);
void parallelForRaw(std::size_t count, std::size_t grain, RangeFunction body, void* context);

// parallelFor with every unit a chunk of its own, for units long enough that handing one out
// costs nothing beside them (a tiled product's blocks of weight rows, tens of microseconds and
// more): the last units spread over the threads one at a time, where chunks of up to four left
// a thread finishing a run of them while the others waited.
void parallelForEachRaw(std::size_t count, RangeFunction body, void* context);

template <class Body>
void parallelFor(std::size_t count, std::size_t grain, Body&& body) {
  auto call = [](void* context, std::size_t begin, std::size_t end) {
    (*static_cast<std::remove_reference_t<Body>*>(context))(begin, end);
  };
  parallelForRaw(count, grain, call, const_cast<void*>(static_cast<const void*>(&body)));
}

template <class Body>
void parallelForEach(std::size_t count, Body&& body) {
  auto call = [](void* context, std::size_t begin, std::size_t end) {
    (*static_cast<std::remove_reference_t<Body>*>(context))(begin, end);
  };
  parallelForEachRaw(count, call, const_cast<void*>(static_cast<const void*>(&body)));
}

}  // namespace corlith::nn
