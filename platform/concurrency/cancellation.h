// Cancellation: a stop token is handed to every long-running operation and checked where
// the work can stop cleanly (before each generated token and each prefill chunk).
#pragma once

#include <stop_token>

#include "platform/error/error.h"

namespace corlith {

using StopSource = std::stop_source;
using StopToken = std::stop_token;

class CancellationError : public Error {
 public:
  CancellationError() : Error("Concurrency", "cancelled", {}, "The operation was cancelled.") {}
};

// Throws CancellationError when stop was requested.
inline void checkCancellation(const StopToken& token) {
  if (token.stop_requested()) throw CancellationError();
}

}  // namespace corlith
