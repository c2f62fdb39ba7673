// Work that ends after its caller stopped waiting for it. A queue job or a detached thread
// signals its result and then still lets go of what it captured (a model, its caches); if the
// process exits in that window, that release races the array framework's own teardown and
// corrupts the heap. Such work is counted while it runs, and the end of the process waits
// (a bounded time) until none is left.
#pragma once

namespace corlith {

// Counts one piece of work from construction to destruction; construct it before the work,
// destroy it after everything the work captured.
class ExitDrainToken {
 public:
  ExitDrainToken();
  ~ExitDrainToken();
  ExitDrainToken(const ExitDrainToken&) = delete;
  ExitDrainToken& operator=(const ExitDrainToken&) = delete;
};

// Work that is running now (tests).
int exitDrainPendingCount();

}  // namespace corlith
