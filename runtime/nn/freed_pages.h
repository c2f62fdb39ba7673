// How freed memory goes back to the kernel. jemalloc (linked where installed) hands freed pages
// back with MADV_DONTNEED, in full as soon as they are freed for allocations of 8 MiB and more
// (an arena of their own), and a prompt chunk's larger activations (its MLP rows, attention
// scores) are that size: every chunk faulted them in afresh, all threads at once contending for
// the page-table locks, about a third of a small model's prefill time at eight threads. Without
// jemalloc these do nothing.
#pragma once

namespace corlith::nn {

// Hands freed pages back lazily instead (MADV_FREE: the kernel takes them when it needs memory,
// and until then they are reused without a fault). Once per process; a delay set through
// MALLOC_CONF is kept.
void returnFreedPagesLazily();

// Hands every freed page back to the kernel now (jemalloc's purge, else malloc_trim).
void returnFreedPages();

}  // namespace corlith::nn
