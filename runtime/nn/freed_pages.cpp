#include "runtime/nn/freed_pages.h"

#include <dlfcn.h>
#include <malloc.h>
#include <sys/types.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace corlith::nn {

namespace {

using Mallctl = int (*)(const char*, void*, std::size_t*, void*, std::size_t);

Mallctl mallctlFunction() {
  static const auto function = reinterpret_cast<Mallctl>(dlsym(RTLD_DEFAULT, "mallctl"));
  return function;
}

// Once per process, on jemalloc only.
void setLazyReturn(Mallctl mallctl) {
  // Delays asked for through MALLOC_CONF are kept.
  ssize_t dirty = 0, muzzy = 0;
  std::size_t size = sizeof dirty;
  if (mallctl("opt.dirty_decay_ms", &dirty, &size, nullptr, 0) != 0 || dirty == 0 ||
      mallctl("opt.muzzy_decay_ms", &muzzy, &size, nullptr, 0) != 0 || muzzy != 0)
    return;
  ssize_t never = -1;
  mallctl("arenas.muzzy_decay_ms", nullptr, nullptr, &never, sizeof never);
  // The large-allocation arena is made on the first such allocation: make it now (its pages
  // are never touched).
  std::size_t threshold = 0;
  std::size_t thresholdSize = sizeof threshold;
  if (mallctl("opt.oversize_threshold", &threshold, &thresholdSize, nullptr, 0) == 0 &&
      threshold > 0) {
    // Through a volatile pointer: the compiler drops a malloc whose block is only freed.
    static void* (*volatile allocate)(std::size_t) = std::malloc;
    std::free(allocate(threshold));
  }
  unsigned arenas = 0;
  std::size_t length = sizeof arenas;
  if (mallctl("arenas.narenas", &arenas, &length, nullptr, 0) != 0) return;
  // Arenas are counted from the start but made on first use and answer with an error until
  // then (those made later take the default above). The large-allocation one keeps no freed
  // page at all (no delay): it gets the others' delay.
  for (unsigned i = 0; i < arenas; ++i) {
    const std::string prefix = "arena." + std::to_string(i) + ".";
    ssize_t delay = 0;
    std::size_t delaySize = sizeof delay;
    if (mallctl((prefix + "dirty_decay_ms").c_str(), &delay, &delaySize, nullptr, 0) != 0) continue;
    mallctl((prefix + "muzzy_decay_ms").c_str(), nullptr, nullptr, &never, sizeof never);
    if (delay == 0)
      mallctl((prefix + "dirty_decay_ms").c_str(), nullptr, nullptr, &dirty, sizeof dirty);
  }
}

}  // namespace

void returnFreedPagesLazily() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (const Mallctl mallctl = mallctlFunction()) setLazyReturn(mallctl);
  });
}

void returnFreedPages() {
  const Mallctl mallctl = mallctlFunction();
  // 4096 is jemalloc's MALLCTL_ARENAS_ALL.
  if (!mallctl || mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0) != 0) malloc_trim(0);
}

}  // namespace corlith::nn
