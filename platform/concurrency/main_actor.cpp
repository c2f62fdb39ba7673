#include "platform/concurrency/main_actor.h"

#include <string>

#include "platform/error/error.h"

namespace corlith {

SerialQueue& mainActor() {
  // Never destroyed: jobs may still be queued while the process exits.
  static SerialQueue* queue = new SerialQueue();
  return *queue;
}

void assertOnMainActor(const char* what) {
  if (!mainActor().isCurrent()) fatalError(std::string(what) + " must be used on the main actor");
}

}  // namespace corlith
