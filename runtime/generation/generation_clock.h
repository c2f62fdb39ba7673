#pragma once

#include <chrono>

namespace corlith {

// Seconds on the monotonic clock: what the generation loops' timings are taken on.
inline double steadySeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace corlith
