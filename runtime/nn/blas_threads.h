// How OpenBLAS's threads behave between calls. By default its workers keep polling (yielding)
// for about 2^28 cycles after each product before they sleep; in a decode or prefill step the
// products alternate with our own kernels, so those polling threads compete with the pool for
// the same cores. Unless OPENBLAS_THREAD_TIMEOUT is set, the workers are restarted at program
// start with the shortest timeout, so they sleep as soon as a product ends.
#pragma once

namespace corlith::nn {

// Idempotent; runs before main in every program that links the thread pool. Does nothing
// without OpenBLAS.
void applyBlasThreadPolicy();

}  // namespace corlith::nn
