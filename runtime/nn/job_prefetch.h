// Which job follows which: a decode step runs the same products in the same order every step,
// so once a sequence has been seen, the job that followed each one is known before it starts,
// and the pool's threads prefetch its weights while they wait for it (thread_pool.h).
#pragma once

#include <cstddef>
#include <type_traits>

#include "runtime/nn/thread_pool.h"

namespace corlith::nn {

// A job, as far as telling repeats apart goes: what it reads first and how it is cut.
struct JobKey {
  const void* weights;
  std::size_t units, rows, columns, inputRows;
  bool operator==(const JobKey&) const = default;
};

// At most this much of a thread's first part of a job is worth prefetching while it waits for
// the job: about half of a core's L2, the rest left to the job it is finishing.
inline constexpr std::size_t footprintBytesPerThread = std::size_t{192} << 10;

using FootprintMaker = void (*)(void* context, JobFootprint& out);

// Before job `key` runs: notes that it followed the job noted last, and offers the pool the
// footprints of the job that followed `key` the last time and of the one that followed that.
// `make` fills `key`'s footprint the second time it is seen (a job seen once is not worth
// one). CORLITH_PREFETCH_NEXT=0 turns it off.
void noteJobStarts(const JobKey& key, FootprintMaker make, void* context);

template <class Make>
void noteJobStarts(const JobKey& key, Make&& make) {
  noteJobStarts(
      key,
      [](void* context, JobFootprint& out) {
        (*static_cast<std::remove_reference_t<Make>*>(context))(out);
      },
      const_cast<void*>(static_cast<const void*>(&make)));
}

// Fills `f` with each worker's first part of a job of parallelFor(count, grain, ...), or of
// parallelForEach(count, ...) with a grain of 0:
// `part(begin, end, range)` adds to `range` the memory that units [begin, end) read first. (The
// caller's range is left out: it does not prefetch.)
template <class Part>
void fillFootprint(JobFootprint& f, std::size_t count, std::size_t grain, Part&& part) {
  f.ranges.resize(static_cast<std::size_t>(cpuThreadCount() - 1));
  for (std::size_t r = 0; r < f.ranges.size(); ++r) {
    std::size_t begin = 0, end = 0;
    if (grain == 0) {
      startingUnitsEach(count, static_cast<int>(r), begin, end);
    } else {
      startingUnits(count, grain, static_cast<int>(r), begin, end);
    }
    part(begin, end, f.ranges[r]);
  }
}

// Footprints noted so far (tests).
std::size_t notedJobCount();

}  // namespace corlith::nn
