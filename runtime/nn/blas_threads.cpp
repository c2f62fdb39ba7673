#include "runtime/nn/blas_threads.h"

#include <cstdlib>
#include <mutex>

// Present when OpenBLAS (pthreads build) is linked into the program; null otherwise.
extern "C" {
void openblas_read_env(void) __attribute__((weak));
int blas_thread_shutdown_(void) __attribute__((weak));
int blas_thread_init(void) __attribute__((weak));
}

namespace corlith::nn {

void applyBlasThreadPolicy() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!openblas_read_env || !blas_thread_shutdown_ || !blas_thread_init) return;
    // A timeout the user chose stays.
    if (std::getenv("OPENBLAS_THREAD_TIMEOUT")) return;
    // OpenBLAS reads its settings when it loads: set the variable, let it read them again and
    // restart its workers, which take the timeout when they start.
    setenv("OPENBLAS_THREAD_TIMEOUT", "4", 0);
    openblas_read_env();
    blas_thread_shutdown_();
    blas_thread_init();
  });
}

namespace {

// Before main: no product can be running while the workers restart.
[[maybe_unused]] const bool applied = (applyBlasThreadPolicy(), true);

}  // namespace

}  // namespace corlith::nn
