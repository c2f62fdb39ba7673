/*
 * Builds the shared logger on first use and never destroys it.
 */
#include "runtime/loading/message_content_log.h"

namespace corlith {

const log::Logger& messageContentLog() {
  static const log::Logger* logger = new log::Logger("corlith.input", "MessageContent");
  return *logger;
}

}  // namespace corlith
