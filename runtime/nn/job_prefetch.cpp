#include "runtime/nn/job_prefetch.h"

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "runtime/nn/kernel_switch.h"

namespace corlith::nn {

namespace {

struct KeyHash {
  std::size_t operator()(const JobKey& k) const {
    std::size_t h = std::hash<const void*>()(k.weights);
    for (std::size_t v : {k.units, k.rows, k.columns, k.inputRows})
      h = h * 1000003u ^ std::hash<std::size_t>()(v);
    return h;
  }
};

struct Entry {
  JobFootprint footprint;
  bool built = false;  // the footprint is made when the job is seen a second time
  const Entry* next = nullptr;
};

// Entries are never erased, and a footprint never changes once built: the pool's threads read
// it whenever they get to it. A job seen once (an expert gather's one-off mix, say) costs an
// entry but no footprint. Past this many distinct jobs, new ones are not noted.
constexpr std::size_t maxEntries = 4096;

struct Sequence {
  std::mutex mutex;
  std::unordered_map<JobKey, std::unique_ptr<Entry>, KeyHash> entries;
  Entry* last = nullptr;
};

Sequence& sequence() {
  static Sequence* s = new Sequence();  // never destroyed: the pool may read it at exit
  return *s;
}

}  // namespace

void noteJobStarts(const JobKey& key, FootprintMaker make, void* context) {
  static const bool on = settingOn("CORLITH_PREFETCH_NEXT");
  // A nested job runs inline on one thread: not a job of the pool's sequence.
  if (!on || cpuThreadCount() == 1 || insidePoolJob()) return;
  Sequence& s = sequence();
  const JobFootprint* predicted = nullptr;
  const JobFootprint* after = nullptr;
  {
    std::lock_guard lock(s.mutex);
    auto it = s.entries.find(key);
    if (it == s.entries.end()) {
      if (s.entries.size() >= maxEntries) {
        s.last = nullptr;
      } else {
        it = s.entries.emplace(key, std::make_unique<Entry>()).first;
      }
    } else if (!it->second->built) {
      make(context, it->second->footprint);
      it->second->built = true;
    }
    if (it != s.entries.end()) {
      Entry* e = it->second.get();
      if (s.last) s.last->next = e;
      s.last = e;
      if (e->next && e->next->built) {
        predicted = &e->next->footprint;
        if (e->next->next && e->next->next->built) after = &e->next->next->footprint;
      }
    }
  }
  offerNextFootprints(predicted, after);
}

std::size_t notedJobCount() {
  Sequence& s = sequence();
  std::lock_guard lock(s.mutex);
  return s.entries.size();
}

}  // namespace corlith::nn
