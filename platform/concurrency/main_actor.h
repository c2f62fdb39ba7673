// The main actor: one serial thread on which the process's interface-facing state lives.
#pragma once

#include "platform/concurrency/serial_queue.h"

namespace corlith {

// Made on first use, lives for the process.
SerialQueue& mainActor();
// Stops the process when called off the main actor (reading main-actor state elsewhere is a
// programming error).
void assertOnMainActor(const char* what);

}  // namespace corlith
