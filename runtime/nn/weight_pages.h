// A decode step streams every weight once, a few hundred MiB of 4 KiB pages: a TLB miss every
// 64 cache lines, and the hardware prefetchers stop at every page end. Moving the weights onto
// 2 MiB pages once they are loaded took a one-thread SmolLM2-135M pass over its half weights
// from 12 to 16 GB/s.
//
// Loading gives each array its own buffer, and an array under 4 MiB seldom holds a whole 2 MiB
// page: so the arrays that would mostly miss them are first copied, in the order a forward reads
// them, into blocks that start on a 2 MiB boundary and are faulted in on huge pages (SmolLM2-135M:
// 53 of 257 MiB were on huge pages before, 254 after; its load took 0.1 s longer).
//
// The larger arrays are collapsed in place (the addresses stay, so nothing holding the arrays
// notices). Where the kernel refuses (no transparent huge pages, a file-backed buffer), nothing
// changes. A collapse waits for free 2 MiB blocks: from 0.1 s to several seconds for 270 MiB on
// a fragmented machine, so loading hands it to a thread of its own at the lowest priority, and
// decoding starts at once, on 4 KiB pages until then. CORLITH_HUGE_PAGES=0 turns both off.
//
// The move goes on only while no kernel has been queued for a while (noteKernelActivity,
// custom_kernel.h): a page being moved stalls the threads that read it, and the copies take
// memory bandwidth. Moving a 1B model's 2 GiB during its first decode steps took several seconds
// and slowed them by a tenth to a fifth; between requests it costs nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "runtime/nn/module.h"

namespace corlith::nn {

struct MemoryRange {
  const void* begin;
  std::size_t bytes;
};

// The 2 MiB pages wholly inside `ranges` of at least `minimumBytes` each (touching or
// overlapping ranges merged first), as sorted, disjoint spans.
std::vector<MemoryRange> hugePageSpans(const std::vector<MemoryRange>& ranges,
                                       std::size_t minimumBytes);

// Asks for huge pages over hugePageSpans(ranges, minimumBytes) and collapses what is already
// resident. Returns the bytes the kernel placed. `quietPeriod` > 0: before each page, waits
// until no kernel has been queued for that long.
std::size_t placeOnHugePages(const std::vector<MemoryRange>& ranges, std::size_t minimumBytes = 0,
                             std::chrono::milliseconds quietPeriod = std::chrono::milliseconds(0));

// Copies the evaluated, contiguous parameters of at least `minimumBytes` each, in tree order,
// into blocks of MLX's allocator starting on 2 MiB boundaries, and writes the copies, views of
// the blocks, into the tree (an array under two names stays one array). A block goes when its
// last view does. Returns the blocks' used ranges.
std::vector<MemoryRange> gatherParameters(Module& root, std::size_t minimumBytes);

// gatherParameters, then placeOnHugePages for the parameters of a tree (of at least 64 KiB
// each) on a detached thread, unless CORLITH_HUGE_PAGES=0. The thread keeps only addresses: a
// range freed meanwhile is at worst collapsed with its contents kept, or refused once unmapped.
void placeParametersOnHugePages(Module& root);

// Waits until every background move started by placeParametersOnHugePages has ended (it waits
// for the kernels to be quiet, so a benchmark calls this between runs). False on timeout.
bool waitForWeightPages(std::chrono::milliseconds timeout);

// Whether the kernel has transparent huge pages ("always" or "madvise"). Read once.
bool transparentHugePagesOn();

// Whether CORLITH_HUGE_PAGES is not "0". Read once.
bool usesHugePagesForWeights();

constexpr std::size_t hugePageBytes = std::size_t{2} << 20;

}  // namespace corlith::nn
