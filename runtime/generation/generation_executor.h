// Where generations run. MLX binds streams to threads and leaves a scheduler thread behind for
// every thread that ever evaluates, so generations run on long-lived serial queues instead of
// a fresh thread each. One queue per model also keeps a model's forward passes off two
// threads at once: generations on one model take turns, whole loop by whole loop.
#pragma once

#include <memory>

#include "platform/concurrency/serial_queue.h"

namespace corlith {

using GenerationExecutor = std::shared_ptr<SerialQueue>;

// A fresh long-lived executor (one per loaded model).
GenerationExecutor makeGenerationExecutor();
// The process-wide executor for generations started without a model container.
GenerationExecutor sharedGenerationExecutor();

}  // namespace corlith
