/*
 * Creates serial queues for generations, and keeps one process-wide queue that is built on first
 * use and never destroyed.
 */
#include "runtime/generation/generation_executor.h"

namespace corlith {

GenerationExecutor makeGenerationExecutor() { return std::make_shared<SerialQueue>(); }

GenerationExecutor sharedGenerationExecutor() {
  static GenerationExecutor* shared = new GenerationExecutor(makeGenerationExecutor());
  return *shared;
}

}  // namespace corlith
