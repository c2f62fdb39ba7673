// For tests of lock orders: a deadlock leaves the executor wedged for the rest of the process,
// so a wait that does not end reports and stops the process instead of hanging the suite.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

namespace corlith {

template <class T>
void waitOrStop(std::future<T>& f, const char* what) {
  if (f.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return;
  std::fprintf(stderr, "deadlock: %s did not finish\n", what);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace corlith
