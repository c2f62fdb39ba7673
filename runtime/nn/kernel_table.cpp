/*
 * Binds the loops of each kernel family to scalar, AVX2 and AVX-512 tables fixed at compile time,
 * and hands out a reference to one of them that stays valid for the whole run and can be read from
 * several threads without a lock.
 */
#include "runtime/nn/kernel_table.h"

#include "runtime/nn/activation_kernel_isa.h"
#include "runtime/nn/argmax_kernel_isa.h"
#include "runtime/nn/attention_kernel_isa.h"
#include "runtime/nn/quantized_kernels_isa.h"
#include "runtime/nn/rms_norm_kernel_isa.h"
#include "runtime/nn/rope_kernel_isa.h"

namespace corlith::nn {

namespace {

using namespace detail;

// Entries match KernelTable's fields by position alone, so a new field needs its entry at the same
// place in all three tables. rotateHalves and rotatePairs share a signature: swapping them would
// still compile.
constexpr KernelTable scalarTable{
    KernelPath::scalar, rowsDotsScalar,    weightedRowsSumScalar,
    maxOfScalar,        expShiftedScalar,  sigmoidGateScalar,
    sumSquaresScalar,   scaleRowScalar,    addRowScalar,
    rotateHalvesScalar, rotatePairsScalar, argmaxRowScalar,
    dotScalar,          dotRowsScalar,     axpyScalar,
};

constexpr KernelTable avx2Table{
    KernelPath::avx2, rowsDotsAvx2,    weightedRowsSumAvx2,
    maxOfAvx2,        expShiftedAvx2,  sigmoidGateAvx2,
    sumSquaresAvx2,   scaleRowAvx2,    addRowAvx2,
    rotateHalvesAvx2, rotatePairsAvx2, argmaxRowAvx2,
    dotAvx2,          dotRowsAvx2,     axpyAvx2,
};

constexpr KernelTable avx512Table{
    KernelPath::avx512, rowsDotsAvx512,    weightedRowsSumAvx512,
    maxOfAvx512,        expShiftedAvx512,  sigmoidGateAvx512,
    sumSquaresAvx512,   scaleRowAvx512,    addRowAvx512,
    rotateHalvesAvx512, rotatePairsAvx512, argmaxRowAvx512,
    dotAvx512,          dotRowsAvx512,     axpyAvx512,
};

// `runnable` must already be a path this CPU can execute, or the AVX loops would hit illegal
// instructions.
const KernelTable& tableOf(KernelPath runnable) {
  switch (runnable) {
    case KernelPath::avx512:
      return avx512Table;
    case KernelPath::avx2:
      return avx2Table;
    case KernelPath::scalar:
      break;
  }
  return scalarTable;
}

}  // namespace

const KernelTable& kernelTable(KernelPath path) { return tableOf(runnablePath(path)); }

// kernelPath() is always one this machine runs.
const KernelTable& kernels() { return tableOf(kernelPath()); }

}  // namespace corlith::nn
