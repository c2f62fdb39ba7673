// The wired-memory reservation around one generation: the ticket starts (waiting for admission)
// before the iterator is built and ends on the executor after the loop, which runs there too.
#pragma once

#include <memory>

#include "runtime/generation/generation_executor.h"
#include "runtime/generation/wired_memory_ticket.h"

namespace corlith {

// `start` builds the iterator and starts the loop task on `executor`. Without a ticket it is
// only called. A failure of `start` ends the ticket at once.
template <class Start>
auto underWiredMemoryTicket(const std::shared_ptr<WiredMemoryTicket>& ticket,
                            const GenerationExecutor& executor, Start start) -> decltype(start()) {
  if (!ticket) return start();
  ticket->start();
  try {
    auto task = start();
    executor->async([ticket] { ticket->end(); });
    return task;
  } catch (...) {
    ticket->end();
    throw;
  }
}

}  // namespace corlith
